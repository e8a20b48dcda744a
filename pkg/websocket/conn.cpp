#include "pkg/websocket/conn.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/base/duration.h"
#include "pkg/base/format.h"

namespace quirn::websocket {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

using PlainStream = ws::stream<beast::tcp_stream>;
using SecureStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// What one read takes from the socket at a time.
constexpr size_t kReadChunk = 256 * 1024;
// How far a frame's announced length is believed ahead of the bytes that
// came: beyond it the buffer at most doubles, so a header that announces
// much and sends little cannot make the client hold what never arrives.
constexpr size_t kMaxReadAhead = size_t{16} << 20;
// What one masked write hands the socket at a time (Beast's default of 4 KiB
// makes a system call of every 4 KiB of a large message).
constexpr size_t kWriteChunk = 64 * 1024;

DialError Failure(Error err) {
  DialError out;
  out.Err = std::move(err);
  return out;
}

struct WriteOp {
  std::string data;
  bool text = true;
  bool done = false;
  bool abandoned = false;  // its caller stopped waiting before it started
  Status result;
};

}  // namespace

// Everything below the public surface runs on whichever thread runs the
// context, one at a time, and the waits meet it under `mu`. Until the first
// read or close nobody else runs it: a writer runs it itself while its frame
// goes out (`driving`), so the frames a session opens with cost no hand-over
// between threads. The connection's own thread starts with the first read or
// close and, once the writer driving at that moment is done, runs it from
// then on.
struct Conn::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::optional<ssl::context> tls;        // made for wss only: it is not cheap
  std::optional<tcp::resolver> resolver;  // made for a host name only
  std::optional<PlainStream> plain;
  std::optional<SecureStream> secure;
  std::thread thread;
  bool opened = false;  // the dial succeeded

  std::mutex mu;
  std::condition_variable cv;
  // Dial.
  bool dial_done = false;
  std::optional<DialError> dial_error;
  ws::response_type response;
  // Reading (I/O thread state beside the shared flags).
  std::atomic<uint64_t> read_limit{0};  // set from any thread
  // The message being read, its first read_used bytes taken in so far.
  std::string read_data;
  size_t read_used = 0;
  bool read_pending = false;
  std::optional<Result<Message>> read_result;
  std::optional<Error> read_failed;  // sticky once the stream broke
  // Writing. The queue is shared (under `mu`), so frames go out in the
  // order the writes took it, whoever runs the context.
  std::deque<std::shared_ptr<WriteOp>> write_queue;
  bool writing = false;
  std::optional<Error> write_failed;
  // Closing.
  bool close_started = false;
  bool close_done = false;
  Status close_result;
  bool aborted = false;
  // Who runs the context (under `mu`).
  bool driving = false;
  bool thread_started = false;

  ~Impl() {
    if (thread.joinable()) {
      net::post(ioc, [this] { Abort(); });
      work.reset();
      thread.join();
    } else if (opened) {
      // No thread ever took over and no caller is left: end the pending
      // operations here, as the thread would have.
      Abort();
      work.reset();
      RunUntilIdle();
    }
  }

  void RunUntilIdle() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception&) {
        // A handler threw (an allocation, say): the stream is no longer
        // trustworthy; drop it and let the waits see the failure.
        Abort();
      }
    }
  }

  // Starts the connection's thread once; it takes over the context when
  // the writer driving it (if any) is done.
  void EnsureThread() {
    std::lock_guard lock(mu);
    if (thread_started) return;
    thread_started = true;
    thread = std::thread([this] {
      {
        std::unique_lock wait(mu);
        cv.wait(wait, [&] { return !driving; });
      }
      RunUntilIdle();
    });
  }

  // Runs I/O work on a writer that holds `driving`. A handler that throws
  // leaves the stream untrustworthy, as on the thread.
  template <class F>
  void Guarded(F&& f) {
    try {
      f();
    } catch (const std::exception&) {
      Abort();
    }
  }

  template <class F>
  void WithStream(F&& f) {
    if (secure) {
      f(*secure);
    } else if (plain) {
      f(*plain);
    }
  }

  beast::tcp_stream& Lowest() {
    if (secure) return beast::get_lowest_layer(*secure);
    return beast::get_lowest_layer(*plain);
  }

  void Notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  // Drops the TCP connection: every pending operation ends with an error.
  void Abort() {
    if (aborted) return;
    aborted = true;
    if (resolver) resolver->cancel();
    if (secure || plain) {
      // The keep-alive timer would otherwise hold the context (and a
      // joining destructor) until it next fires.
      WithStream([](auto& stream) {
        ws::stream_base::timeout off{};
        off.handshake_timeout = ws::stream_base::none();
        off.idle_timeout = ws::stream_base::none();
        off.keep_alive_pings = false;
        stream.set_option(off);
      });
      beast::error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest().socket().close(ignored);
    }
  }

  // ---- dial

  void FinishDial(std::optional<DialError> error) {
    std::lock_guard lock(mu);
    if (dial_done) return;
    dial_done = true;
    dial_error = std::move(error);
    cv.notify_all();
  }

  void FailDial(std::string text) { FinishDial(Failure(Error(std::move(text)))); }

  void StartDial(const Endpoint& endpoint, const DialOptions& options) {
    if (endpoint.TLS) {
      secure.emplace(ioc, *tls);
    } else {
      plain.emplace(ioc);
    }
    // An address needs no resolver (whose first use starts a thread, and
    // whose making alone sets up a scheduler of its own).
    beast::error_code not_address;
    const auto address = net::ip::make_address(endpoint.Host, not_address);
    if (!not_address) {
      const tcp::endpoint to(address, endpoint.Port);
      Lowest().async_connect(to, [this, endpoint, options](beast::error_code ec) {
        Connected(ec, endpoint, options);
      });
      return;
    }
    resolver.emplace(ioc);
    resolver->async_resolve(
        endpoint.Host, std::to_string(endpoint.Port),
        [this, endpoint, options](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec) return FailDial(fmt::format("resolve {}: {}", endpoint.Host, ec.message()));
          Lowest().async_connect(
              found, [this, endpoint, options](beast::error_code ec, const tcp::endpoint&) {
                Connected(ec, endpoint, options);
              });
        });
  }

  void Connected(beast::error_code ec, const Endpoint& endpoint, const DialOptions& options) {
    if (ec) {
      return FailDial(
          fmt::format("dial tcp {}:{}: {}", endpoint.Host, endpoint.Port, ec.message()));
    }
    beast::error_code ignored;
    Lowest().socket().set_option(tcp::no_delay(true), ignored);
    if (!endpoint.TLS) return StartUpgrade(*plain, endpoint, options);
    StartTLS(endpoint, options);
  }

  void StartTLS(const Endpoint& endpoint, const DialOptions& options) {
    SSL* native = secure->next_layer().native_handle();
    beast::error_code addr_ec;
    (void)net::ip::make_address(endpoint.Host, addr_ec);
    // A name goes out as SNI; an address literal may not (RFC 6066).
    if (addr_ec && !SSL_set_tlsext_host_name(native, endpoint.Host.c_str())) {
      return FailDial(fmt::format("tls handshake with {}: cannot set server name", endpoint.Host));
    }
    secure->next_layer().set_verify_callback(ssl::host_name_verification(endpoint.Host));
    secure->next_layer().async_handshake(
        ssl::stream_base::client, [this, endpoint, options](beast::error_code ec) {
          if (ec) {
            return FailDial(fmt::format("tls handshake with {}: {}", endpoint.Host, ec.message()));
          }
          StartUpgrade(*secure, endpoint, options);
        });
  }

  template <class Stream>
  void StartUpgrade(Stream& stream, const Endpoint& endpoint, const DialOptions& options) {
    auto headers = options.Headers;
    stream.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    stream.async_handshake(
        response, endpoint.HostHeader, endpoint.Target,
        [this, &stream, keep_alive = options.KeepAlive](beast::error_code ec) {
          if (!ec) {
            // Incoming sizes are checked by Read against its own limit.
            stream.read_message_max(0);
            stream.auto_fragment(false);
            stream.write_buffer_bytes(kWriteChunk);
            if (keep_alive.count() > 0) {
              ws::stream_base::timeout timeouts{};
              timeouts.handshake_timeout = ws::stream_base::none();
              timeouts.idle_timeout =
                  std::chrono::duration_cast<ws::stream_base::duration>(keep_alive);
              timeouts.keep_alive_pings = true;
              stream.set_option(timeouts);
            }
            return FinishDial(std::nullopt);
          }
          DialError err;
          err.Status = static_cast<int>(response.result_int());
          if (err.Status != 0 && err.Status != 101) {
            err.Err = Error(fmt::format("websocket: bad handshake (status {})", err.Status));
            for (const auto& field : response) {
              err.Headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
            }
            err.Body = response.body();
          } else {
            err.Status = 0;
            err.Err = Error(fmt::format("websocket handshake: {}", ec.message()));
          }
          FinishDial(std::move(err));
        });
  }

  // ---- read

  void StartRead() {
    if (read_failed) return FinishRead(Fail(*read_failed));
    read_used = 0;
    // The library then refuses a frame by the length its header announces,
    // before any of its payload is taken in.
    const uint64_t limit = read_limit.load(std::memory_order_relaxed);
    WithStream([limit](auto& stream) { stream.read_message_max(limit); });
    ReadMore();
  }

  // Drops the message being read, and the memory it took.
  void DropReadData() {
    std::string().swap(read_data);
    read_used = 0;
  }

  void ReadMore() {
    WithStream([this](auto& stream) {
      // A message is read into the string it is handed on in. Once its
      // frame header is in, the stream knows what is left of the frame, and
      // the string grows once to hold it all (up to kMaxReadAhead past what
      // came) instead of doubling its way there with a copy at each step.
      const size_t want = read_used == 0 ? kReadChunk
                                         : std::min(stream.read_size_hint(kReadChunk),
                                                    std::max(read_used, kMaxReadAhead));
      if (read_data.size() < read_used + want) read_data.resize(read_used + want);
      stream.async_read_some(
          net::buffer(read_data.data() + read_used, read_data.size() - read_used),
          [this, &stream](beast::error_code ec, size_t n) {
            read_used += n;
            if (ec == ws::error::message_too_big) {
              Error err(ErrMessageTooBig,
                        fmt::format("websocket: incoming message of more than {} bytes exceeds "
                                    "the limit",
                                    read_limit.load(std::memory_order_relaxed)));
              read_failed = err;
              DropReadData();
              return FinishRead(Fail(std::move(err)));
            }
            if (ec) {
              Error err =
                  ec == ws::error::closed
                      ? Error(ErrClosed,
                              fmt::format("websocket: closed by peer ({} {})",
                                          static_cast<int>(stream.reason().code),
                                          base::Quote(std::string(stream.reason().reason.c_str()))))
                      : Error(ErrClosed, fmt::format("websocket read: {}", ec.message()));
              read_failed = err;
              DropReadData();
              return FinishRead(Fail(std::move(err)));
            }
            const uint64_t limit = read_limit.load(std::memory_order_relaxed);
            if (limit > 0 && read_used > limit) {
              Error err(ErrMessageTooBig,
                        fmt::format("websocket: incoming message of more than {} bytes ({} "
                                    "received) exceeds the limit",
                                    limit, read_used));
              read_failed = err;
              DropReadData();
              BeginClose(ws::close_code::too_big, "message too big");
              return FinishRead(Fail(std::move(err)));
            }
            if (!stream.is_message_done()) return ReadMore();
            Message m;
            m.Type = stream.got_text() ? MessageType::kText : MessageType::kBinary;
            if (read_used < read_data.size() / 2) {
              // Mostly unused (a small message in the first chunk): copied
              // out, and the chunk kept for the next message.
              m.Data.assign(read_data.data(), read_used);
            } else {
              read_data.resize(read_used);
              m.Data = std::move(read_data);
              DropReadData();
            }
            FinishRead(std::move(m));
          });
    });
  }

  void FinishRead(Result<Message> result) {
    std::lock_guard lock(mu);
    read_pending = false;
    read_result = std::move(result);
    cv.notify_all();
  }

  // ---- write

  // Starts on the queue unless a write is under way (whose end goes on).
  void KickWrites() {
    if (!writing) WriteNext();
  }

  void CompleteWrite(const std::shared_ptr<WriteOp>& op, Status result) {
    std::lock_guard lock(mu);
    op->done = true;
    op->result = std::move(result);
    cv.notify_all();
  }

  void WriteNext() {
    for (;;) {
      std::shared_ptr<WriteOp> op;
      {
        std::lock_guard lock(mu);
        if (write_queue.empty()) {
          writing = false;
          return;
        }
        op = std::move(write_queue.front());
        write_queue.pop_front();
        if (op->abandoned) continue;
      }
      if (write_failed || aborted || close_started) {
        CompleteWrite(op, Fail(write_failed ? *write_failed
                                            : Error(ErrClosed, "websocket: connection closed")));
        continue;
      }
      writing = true;
      WithStream([this, op](auto& stream) {
        stream.text(op->text);
        stream.async_write(net::buffer(op->data), [this, op](beast::error_code ec, size_t) {
          if (ec) {
            write_failed = Error(ErrClosed, fmt::format("websocket write: {}", ec.message()));
            CompleteWrite(op, Fail(*write_failed));
          } else {
            CompleteWrite(op, Ok());
          }
          WriteNext();
        });
      });
      return;
    }
  }

  // ---- close

  void BeginClose(ws::close_code code, std::string reason) {
    if (close_started || aborted) return;
    close_started = true;
    WithStream([this, code, reason](auto& stream) {
      stream.async_close(ws::close_reason(code, reason), [this](beast::error_code ec) {
        Status result = ec ? Status(Failf("websocket close: {}", ec.message())) : Ok();
        Abort();
        std::lock_guard lock(mu);
        close_done = true;
        close_result = std::move(result);
        cv.notify_all();
      });
    });
  }
};

std::string DialError::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() = default;

void Conn::SetReadLimit(uint64_t bytes) {
  impl_->read_limit.store(bytes, std::memory_order_relaxed);
}

Result<Message> Conn::Read(const base::Context& ctx) {
  Impl* impl = impl_.get();
  impl->EnsureThread();
  // Held by the callback, which may still run after this read returned.
  base::CancelRegistration wake = ctx.OnCancel([held = impl_] { held->Notify(); });
  std::unique_lock lock(impl->mu);
  if (!impl->read_result && !impl->read_pending) {
    impl->read_pending = true;
    net::post(impl->ioc, [impl] { impl->StartRead(); });
  }
  impl->cv.wait(lock, [&] { return impl->read_result.has_value() || ctx.Done(); });
  if (!impl->read_result) return Fail(ctx.Err().error());
  Result<Message> out = std::move(*impl->read_result);
  impl->read_result.reset();
  return out;
}

Status Conn::WriteText(std::string_view data, std::chrono::nanoseconds limit) {
  return Write(MessageType::kText, data, limit);
}

Status Conn::WriteBinary(std::string_view data, std::chrono::nanoseconds limit) {
  return Write(MessageType::kBinary, data, limit);
}

Status Conn::Write(MessageType type, std::string_view data, std::chrono::nanoseconds limit) {
  Impl* impl = impl_.get();
  auto op = std::make_shared<WriteOp>();
  op->data.assign(data);
  op->text = type == MessageType::kText;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto may_drive = [impl] { return !impl->thread_started && !impl->driving; };
  std::unique_lock lock(impl->mu);
  impl->write_queue.push_back(op);
  bool kicked = false;
  if (!may_drive()) {
    net::post(impl->ioc, [impl] { impl->KickWrites(); });
    kicked = true;
  }
  for (;;) {
    if (op->done) return op->result;
    if (may_drive()) {
      impl->driving = true;
      lock.unlock();
      if (!kicked) {
        // The one running the context may touch the stream itself.
        impl->Guarded([impl] { impl->KickWrites(); });
        kicked = true;
      }
      // Until this frame is out, the limit passes or the thread wants the
      // context (a read or close posts work, which ends the wait at once).
      for (;;) {
        {
          std::lock_guard check(impl->mu);
          if (op->done || impl->thread_started) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        impl->Guarded([&] { impl->ioc.run_one_until(deadline); });
      }
      lock.lock();
      impl->driving = false;
      impl->cv.notify_all();
      if (op->done) return op->result;
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    if (!impl->cv.wait_until(lock, deadline, [&] { return op->done || may_drive(); })) break;
  }
  op->abandoned = true;
  lock.unlock();
  // A frame already under way still goes out whole: someone must keep
  // running the context.
  impl->EnsureThread();
  return Fail(Error(ErrWriteTimeout, fmt::format("websocket: write timed out after {}",
                                                 base::FormatDuration(limit))));
}

Status Conn::Close(int code, std::string_view reason, std::chrono::nanoseconds limit) {
  Impl* impl = impl_.get();
  impl->EnsureThread();
  {
    std::lock_guard lock(impl->mu);
    if (impl->close_done) return Ok();
  }
  const std::string why(reason);
  net::post(impl->ioc, [impl, code, why] {
    if (impl->close_started || impl->aborted) {
      // Already closing, or the stream is gone: nothing more to say.
      if (impl->aborted) {
        std::lock_guard lock(impl->mu);
        impl->close_done = true;
        impl->cv.notify_all();
      }
      return;
    }
    impl->BeginClose(static_cast<ws::close_code>(code), why);
  });
  std::unique_lock lock(impl->mu);
  if (!impl->cv.wait_for(lock, limit, [&] { return impl->close_done; })) {
    lock.unlock();
    net::post(impl->ioc, [impl] { impl->Abort(); });
    return Failf("websocket close: no answer within {}", base::FormatDuration(limit));
  }
  return impl->close_result;
}

std::expected<std::shared_ptr<Conn>, DialError> Dial(const base::Context& ctx,
                                                     const Endpoint& endpoint,
                                                     const DialOptions& options) {
  auto impl = std::make_shared<Conn::Impl>();
  try {
    if (endpoint.TLS) {
      impl->tls.emplace(ssl::context::tls_client);
      impl->tls->set_default_verify_paths();
      impl->tls->set_verify_mode(ssl::verify_peer);
    }
  } catch (const std::exception& e) {
    return std::unexpected(Failure(Errorf("tls set-up: {}", e.what())));
  }
  Conn::Impl* raw = impl.get();
  // The handshake runs on the caller's thread, so a dial costs no hand-over
  // between threads.
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, options.HandshakeTimeout);
  // The callback holds the state: it may still be running on the
  // cancelling thread after this function returned.
  base::CancelRegistration stop_dial = dial_ctx.OnCancel([impl] {
    Conn::Impl* state = impl.get();
    net::post(state->ioc, [state] {
      state->Abort();
      state->FailDial("websocket dial: cancelled");
    });
  });
  raw->StartDial(endpoint, options);
  auto dialled = [raw] {
    std::lock_guard lock(raw->mu);
    return raw->dial_done;
  };
  while (!dialled()) {
    try {
      raw->ioc.run_one();
    } catch (const std::exception& e) {
      raw->Abort();
      raw->FailDial(fmt::format("websocket dial: {}", e.what()));
    }
  }
  stop_dial.Reset();
  const bool ended = dial_ctx.Done();
  cancel();
  std::optional<DialError> failed;
  {
    std::lock_guard lock(raw->mu);
    failed = std::move(raw->dial_error);
  }
  if (ended) {
    raw->Abort();
    // Whatever the handshake was waiting for, the deadline or the caller
    // ended it.
    if (!ctx.Done()) {
      return std::unexpected(
          Failure(Errorf("websocket dial {}:{}: timed out after {}", endpoint.Host, endpoint.Port,
                         base::FormatDuration(options.HandshakeTimeout))));
    }
    return std::unexpected(Failure(Wrap(ctx.Err().error(), "websocket dial")));
  }
  if (failed) {
    raw->Abort();
    return std::unexpected(std::move(*failed));
  }
  // The thread starts with the first read or close (see Impl).
  raw->opened = true;
  return std::make_shared<Conn>(std::move(impl));
}

}  // namespace quirn::websocket
