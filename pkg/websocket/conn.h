// The program's WebSocket client connection, over Boost.Beast: the sync
// client's session and the localhost-sharing tunnel both speak through it.
//
//   auto conn = websocket::Dial(ctx, {.TLS = true, .Host = "sync.example", .Port = 443,
//                                     .Target = "/ws/p1"}, options);
//   if (!conn) { ... conn.error().Status ... }
//   (*conn)->WriteText(R"({"type":"sync-request"})");
//   auto message = (*conn)->Read(ctx);
//   (*conn)->Close(1000, "client shutting down", std::chrono::seconds(2));
//
// TLS verifies the peer against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), sends the host name as SNI and checks the
// certificate against it. Each connection has one I/O thread, started by the
// first read or close (until then a writer sends its frame itself); every
// frame a caller writes goes out whole and in the order the writes were
// made, one at a time, however many threads write at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::websocket {

// The connection has ended (closed by either side, or broken).
inline const ErrorKind ErrClosed{"websocket: connection closed"};
// An incoming message was larger than the read limit; the connection is
// closed with 1009.
inline const ErrorKind ErrMessageTooBig{"websocket: message too big"};
// A write did not finish within its limit. Its frame still goes out whole
// (or the connection ends), so the stream is never left with half a frame.
inline const ErrorKind ErrWriteTimeout{"websocket: write timed out"};

inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{5};

// Where to dial: the parts of a ws:// or wss:// URL.
struct Endpoint {
  bool TLS = false;
  std::string Host;        // name or address, without brackets
  uint16_t Port = 0;
  std::string HostHeader;  // the Host header, "host:port" (brackets kept)
  std::string Target;      // path and query as sent, already escaped
};

struct DialOptions {
  // Extra request headers, in order.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Bounds name resolution, connect, TLS and the upgrade together (the
  // context may end it sooner).
  std::chrono::nanoseconds HandshakeTimeout = kDefaultHandshakeTimeout;
  // When set: a ping goes out after half of it passes with nothing received,
  // and a connection that receives nothing (no pong either) for all of it
  // ends, so a silently dead peer fails the read instead of leaving it
  // waiting forever. Only while a read is under way.
  std::chrono::nanoseconds KeepAlive{0};
};

// A dial that did not give a connection. When the server answered the
// upgrade with something other than 101, Status and the answer's headers
// and body are kept.
struct DialError {
  Error Err;
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first value of a response header (names without regard to case).
  std::string Header(std::string_view name) const;
};

enum class MessageType { kText, kBinary };

struct Message {
  MessageType Type = MessageType::kText;
  std::string Data;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl);
  // Drops the TCP connection if still open and joins the I/O thread.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The largest incoming message accepted; 0 means no limit (the default).
  void SetReadLimit(uint64_t bytes);

  // The next whole message. One reader at a time. When the context ends the
  // call returns its error at once; the read under way is kept for the next
  // call, so no bytes are lost. A message over the read limit gives
  // ErrMessageTooBig with the bytes received so far in its text.
  Result<Message> Read(const base::Context& ctx);

  // Writes one frame. Safe from any number of threads at once.
  Status WriteText(std::string_view data,
                   std::chrono::nanoseconds limit = kDefaultWriteTimeout);
  Status WriteBinary(std::string_view data,
                     std::chrono::nanoseconds limit = kDefaultWriteTimeout);

  // The closing handshake with a status and reason; after `limit` without
  // the peer's answer (or on any failure) the TCP connection is dropped.
  // Later calls do nothing.
  Status Close(int code, std::string_view reason, std::chrono::nanoseconds limit);

 private:
  Status Write(MessageType type, std::string_view data, std::chrono::nanoseconds limit);

  std::shared_ptr<Impl> impl_;
};

// Opens a connection: TCP, TLS when asked, then the upgrade request with
// the options' headers.
std::expected<std::shared_ptr<Conn>, DialError> Dial(const base::Context& ctx,
                                                     const Endpoint& endpoint,
                                                     const DialOptions& options = {});

}  // namespace quirn::websocket
