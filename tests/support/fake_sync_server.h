// A fake sync server on a loopback address for tests of the remote sync
// client, on Boost.Beast: one port serves the WebSocket upgrade and the
// blob HTTP endpoints, in the clear or over TLS with a certificate the test
// made (test_ca.h).
//
// It records every upgrade request (target and headers, as sent), every
// frame a client sends, the close frame of each connection, and every HTTP
// request. An upgrade is answered 101, or declined with the status and
// headers a test scripts per attempt (426 with or without X-Min-Version,
// 401, 403...). A test can send frames of its own, close or drop a
// connection, and stop reading so that a client's close is never answered.
//
// In CRDT mode it keeps one document per (episode, document id) and one
// sync state per (connection, episode, document), through the project's own
// CRDT binding: "sync-request" is answered with every document it holds,
// each "automerge-sync" with the server's next message, and a change one
// connection brings is sent on to the others. "episode-catalog" is
// acknowledged.
//
// Blob routes: POST /api/<project>/blobs/upload-url and download-url hand out
// signed URLs on the same port (/signed/<hash>), which PUT and GET store and
// serve the bytes. A test may answer any HTTP request itself first.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/automerge/ffi/ffi.h"
#include "pkg/automerge/value.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"

namespace quirn::testsupport {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

inline std::string FakeHeader(const FakeHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

struct FakeUpgrade {
  int Conn = 0;  // 0 when declined
  std::string Target;
  FakeHeaders Headers;  // in the order sent
  std::string Header(std::string_view name) const { return FakeHeader(Headers, name); }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (::strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

struct FakeUpgradeReply {
  int Status = 101;  // anything else declines the upgrade
  FakeHeaders Headers;
  std::string Body = "declined";
};

struct FakeFrame {
  int Conn = 0;
  std::string Text;
};

struct FakeClose {
  int Code = 0;
  std::string Reason;
};

struct FakeHTTPRequest {
  std::string Method;
  std::string Target;
  FakeHeaders Headers;
  std::string Body;
  std::string Header(std::string_view name) const { return FakeHeader(Headers, name); }
  std::string Path() const { return Target.substr(0, Target.find('?')); }
};

struct FakeHTTPReply {
  int Status = 200;
  FakeHeaders Headers{};
  std::string Body{};
  // Waited before answering (cut short when the server stops).
  std::chrono::milliseconds Delay{0};
};

// A file document as the daemon's engine writes one.
struct FakeFileDocument {
  std::string Episode = "main";
  std::string ID{};
  std::string Path{};
  std::string Content{};
  std::string ChangeType = "modify";
  std::string OldPath{};
  std::string BlobRef{};  // a blob document when set
};

class FakeSyncServer {
 public:
  struct Options {
    std::string Address = "127.0.0.1";
    uint16_t Port = 0;  // 0: an ephemeral port
    std::string CertPEM{};  // TLS when set
    std::string KeyPEM{};
    bool CRDT = false;
  };

  FakeSyncServer() : FakeSyncServer(Options{}) {}
  explicit FakeSyncServer(Options options) : options_(std::move(options)) {
    if (!options_.CertPEM.empty()) {
      tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain(boost::asio::buffer(options_.CertPEM));
      tls_->use_private_key(boost::asio::buffer(options_.KeyPEM), boost::asio::ssl::context::pem);
    }
    Start();
  }
  ~FakeSyncServer() { Stop(); }
  FakeSyncServer(const FakeSyncServer&) = delete;
  FakeSyncServer& operator=(const FakeSyncServer&) = delete;

  uint16_t Port() const { return port_; }
  // quirn://<address>:<port>/<project>
  std::string RemoteURL(const std::string& project = "p1") const {
    return "quirn://" + options_.Address + ":" + std::to_string(port_) + "/" + project;
  }
  std::string HTTPBase() const {
    return std::string(tls_ ? "https" : "http") + "://" + options_.Address + ":" +
           std::to_string(port_);
  }

  // Listens (again, on the same port after a Stop).
  void Start() {
    std::lock_guard lock(mu_);
    if (listen_fd_ >= 0) return;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, options_.Address.c_str(), &addr.sin_addr);
    addr.sin_port = htons(port_ != 0 ? port_ : options_.Port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      throw std::runtime_error("fake sync server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stopping_ = false;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  // Stops listening and drops every connection; what was recorded and the
  // documents stay.
  void Stop() {
    std::thread accept;
    std::map<int, std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(mu_);
      if (listen_fd_ < 0) return;
      stopping_ = true;
      accept.swap(accept_thread_);
      SignalLocked();
    }
    accept.join();
    {
      std::lock_guard lock(mu_);
      ::close(listen_fd_);
      listen_fd_ = -1;
      sessions.swap(sessions_);
    }
    for (auto& [id, s] : sessions) s->Shutdown();
    sessions.clear();
  }

  // ---- scripting

  // The answer to the n-th upgrade request (0-based); 101 when unset.
  void SetUpgradeReplies(std::function<FakeUpgradeReply(const FakeUpgrade&, int attempt)> fn) {
    std::lock_guard lock(mu_);
    upgrade_replies_ = std::move(fn);
  }
  // Called on the connection's thread for every frame after it is recorded
  // (and after the CRDT mode's own answer).
  void SetOnFrame(std::function<void(int conn, const std::string& text)> fn) {
    std::lock_guard lock(mu_);
    on_frame_ = std::move(fn);
  }
  // Answers HTTP requests before the built-in routes when it returns a reply.
  void SetHTTPOverride(std::function<std::optional<FakeHTTPReply>(const FakeHTTPRequest&)> fn) {
    std::lock_guard lock(mu_);
    http_override_ = std::move(fn);
  }
  // A frame for which `fn` holds is lost: the connection drops before the
  // server applies it, as when a link dies with the frame in flight.
  void SetLoseFrames(std::function<bool(int conn, const std::string& text)> fn) {
    std::lock_guard lock(mu_);
    lose_frames_ = std::move(fn);
  }
  // A restart that lost its storage: every connection drops and the
  // documents, their sync states and the blobs are gone; it listens again.
  void RestartEmpty() {
    Stop();
    {
      std::lock_guard lock(crdt_mu_);
      docs_.clear();
      states_.clear();
    }
    {
      std::lock_guard lock(mu_);
      blobs_.clear();
    }
    Start();
  }
  // False: accepted connections are not read at all, so a client's close
  // frame is never answered.
  void SetReading(bool reading) {
    std::lock_guard lock(mu_);
    reading_ = reading;
  }

  void Send(int conn, const std::string& text) {
    if (auto s = SessionFor(conn)) s->Send(text);
  }
  void Close(int conn, int code, const std::string& reason) {
    if (auto s = SessionFor(conn)) s->Close(code, reason);
  }
  void Drop(int conn) {
    if (auto s = SessionFor(conn)) s->Shutdown();
  }

  // ---- records

  std::vector<FakeUpgrade> Upgrades() {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  std::vector<FakeFrame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<FakeFrame> FramesOf(int conn) {
    std::lock_guard lock(mu_);
    std::vector<FakeFrame> out;
    for (const FakeFrame& f : frames_) {
      if (f.Conn == conn) out.push_back(f);
    }
    return out;
  }
  std::optional<FakeClose> CloseOf(int conn) {
    std::lock_guard lock(mu_);
    auto it = closes_.find(conn);
    if (it == closes_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<FakeHTTPRequest> HTTPRequests() {
    std::lock_guard lock(mu_);
    return http_requests_;
  }
  // The id of the newest open connection; 0 when none.
  int LastConnection() {
    std::lock_guard lock(mu_);
    return last_conn_;
  }
  std::set<int> OpenConnections() {
    std::lock_guard lock(mu_);
    return open_;
  }

  // Waits (up to `limit`) until `done` holds; it is tested again after
  // every recorded event. `done` runs without the server's lock (the record
  // getters take it), so a count of events read before each test tells
  // whether one came meanwhile: a notification sent while `done` ran is
  // never missed.
  bool WaitFor(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      const uint64_t seen = events_;
      lock.unlock();
      const bool ok = done();
      lock.lock();
      if (ok) return true;
      if (!wake_.wait_until(lock, deadline, [&] { return events_ != seen; })) {
        lock.unlock();
        return done();
      }
    }
  }
  bool WaitForUpgrades(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return WaitFor([&] { return Upgrades().size() >= n; }, limit);
  }
  // The first `n` frames of a connection, waiting for them.
  bool WaitForFrames(int conn, size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return WaitFor([&] { return FramesOf(conn).size() >= n; }, limit);
  }

  // ---- documents (CRDT mode)

  // Runs `edit` on the document (made when absent), commits it and sends the
  // change to every open connection.
  void EditDocument(const std::string& episode, const std::string& id,
                    const std::function<void(automerge::ffi::Doc&)>& edit,
                    const std::string& message = "{}") {
    {
      std::lock_guard lock(crdt_mu_);
      auto& doc = docs_[{episode, id}];
      if (!doc) doc = automerge::ffi::NewDoc();
      edit(*doc);
      (void)doc->Commit(message, NowMillis());
    }
    PushToAll(episode, id, 0);
    Notify();
  }

  void PutFileDocument(const FakeFileDocument& f) {
    EditDocument(f.Episode, f.ID, [&](automerge::ffi::Doc& doc) {
      using automerge::ffi::kRoot;
      (void)doc.PutString(kRoot, "documentId", f.ID);
      (void)doc.PutString(kRoot, "filePath", f.Path);
      (void)doc.PutString(kRoot, "episodeName", f.Episode);
      (void)doc.PutString(kRoot, "lastChangeType", f.ChangeType);
      (void)doc.PutString(kRoot, "type", "file");
      if (!f.OldPath.empty()) (void)doc.PutString(kRoot, "oldFilePath", f.OldPath);
      if (!f.BlobRef.empty()) {
        (void)doc.PutString(kRoot, "docType", "blob");
        (void)doc.PutString(kRoot, "blobRef", f.BlobRef);
        return;
      }
      auto [text, ok] = doc.GetObjID(kRoot, "content");
      if (!ok) text = doc.PutObjectText(kRoot, "content").value();
      (void)doc.UpdateText(text, f.Content);
    }, base::json::Encode(base::json::Json{{"changeType", f.ChangeType}}));
  }

  void PutSessionDocument(const std::string& episode, const std::string& id,
                          const std::string& session_id, const std::string& type = "session") {
    EditDocument(episode, id, [&](automerge::ffi::Doc& doc) {
      (void)doc.PutString(automerge::ffi::kRoot, "type", type);
      (void)doc.PutString(automerge::ffi::kRoot, "sessionId", session_id);
    });
  }

  std::vector<std::pair<std::string, std::string>> DocumentKeys() {
    std::lock_guard lock(crdt_mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, doc] : docs_) out.push_back(key);
    return out;
  }
  // A root text of the document ("content" gives its text); nothing when the
  // document or the key is absent.
  std::optional<std::string> DocumentText(const std::string& episode, const std::string& id,
                                          const std::string& key) {
    std::lock_guard lock(crdt_mu_);
    auto it = docs_.find({episode, id});
    if (it == docs_.end()) return std::nullopt;
    automerge::ffi::Doc& doc = *it->second;
    if (key == "content") {
      auto [obj, ok] = doc.GetObjID(automerge::ffi::kRoot, "content");
      if (!ok) return std::nullopt;
      auto text = doc.Text(obj);
      if (!text) return std::nullopt;
      return *text;
    }
    auto [s, ok] = doc.GetString(automerge::ffi::kRoot, key);
    if (!ok) return std::nullopt;
    return s;
  }
  // The id of the document whose "filePath" is `path`; empty when none.
  std::string DocumentForPath(const std::string& episode, const std::string& path) {
    for (const auto& [ep, id] : DocumentKeys()) {
      if (ep == episode && DocumentText(ep, id, "filePath") == path) return id;
    }
    return "";
  }
  std::optional<std::string> Blob(const std::string& hash) {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(hash);
    if (it == blobs_.end()) return std::nullopt;
    return it->second;
  }
  // Without a copy of the bytes, which for a large blob would cost the
  // URL requests as much as the transfer itself.
  std::optional<size_t> BlobSize(const std::string& hash) {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(hash);
    if (it == blobs_.end()) return std::nullopt;
    return it->second.size();
  }
  void PutBlob(const std::string& hash, std::string bytes) {
    std::lock_guard lock(mu_);
    blobs_[hash] = std::move(bytes);
  }

 private:
  using tcp = boost::asio::ip::tcp;

  static int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void Notify() {
    std::lock_guard lock(mu_);
    SignalLocked();
  }

  // With mu_ held: a recorded event for the waiters of WaitFor.
  void SignalLocked() {
    ++events_;
    wake_.notify_all();
  }

  // One accepted TCP connection with its own I/O thread.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(FakeSyncServer* server, int fd, int id)
        : server_(server), id_(id), work_(std::in_place, ioc_.get_executor()) {
      socket_ = std::make_unique<boost::beast::tcp_stream>(ioc_);
      socket_->socket().assign(tcp::v4(), fd);
    }
    ~Session() {
      if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach();
        return;
      }
      Shutdown();
    }

    void Run() {
      thread_ = std::thread([self = shared_from_this()] {
        net_run(self);
      });
    }
    bool Finished() const { return finished_; }

    void Send(const std::string& text) {
      boost::asio::post(ioc_, [this, text] {
        queue_.push_back(text);
        if (!writing_) WriteNext();
      });
    }
    void Close(int code, const std::string& reason) {
      boost::asio::post(ioc_, [this, code, reason] {
        WithWs([&](auto& ws) {
          ws.async_close(boost::beast::websocket::close_reason(
                             static_cast<boost::beast::websocket::close_code>(code), reason),
                         [](boost::beast::error_code) {});
        });
      });
    }
    // Drops the connection and joins the thread.
    void Shutdown() {
      if (!thread_.joinable()) return;
      if (std::this_thread::get_id() == thread_.get_id()) return;
      boost::asio::post(ioc_, [this] { Abort(); });
      thread_.join();
    }

   private:
    static void net_run(const std::shared_ptr<Session>& self) {
      self->Begin();
      for (;;) {
        try {
          self->ioc_.run();
          break;
        } catch (const std::exception&) {
          self->Abort();
        }
      }
      self->finished_ = true;
      self->server_->ConnectionEnded(self->id_);
    }

    template <class F>
    void WithWs(F&& f) {
      if (secure_ws_) {
        f(*secure_ws_);
      } else if (plain_ws_) {
        f(*plain_ws_);
      }
    }

    boost::beast::tcp_stream& Lowest() {
      if (secure_ws_) return boost::beast::get_lowest_layer(*secure_ws_);
      if (plain_ws_) return boost::beast::get_lowest_layer(*plain_ws_);
      if (tls_stream_) return boost::beast::get_lowest_layer(*tls_stream_);
      return *socket_;
    }

    // Ends the connection; the thread ends once its handlers have run.
    void Abort() {
      work_.reset();
      boost::beast::error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest().socket().close(ignored);
    }

    void Begin() {
      if (server_->tls_) {
        tls_stream_ = std::make_unique<boost::beast::ssl_stream<boost::beast::tcp_stream>>(
            std::move(*socket_), *server_->tls_);
        tls_stream_->async_handshake(boost::asio::ssl::stream_base::server,
                                     [this](boost::beast::error_code ec) {
                                       if (ec) return Abort();
                                       ReadRequest(*tls_stream_);
                                     });
        return;
      }
      ReadRequest(*socket_);
    }

    template <class Stream>
    void ReadRequest(Stream& stream) {
      parser_.emplace();
      parser_->body_limit(std::numeric_limits<uint64_t>::max());
      boost::beast::http::async_read(
          stream, buffer_, *parser_,
          [this, &stream](boost::beast::error_code ec, size_t) {
            if (ec) return Abort();
            auto request = parser_->release();
            if (boost::beast::websocket::is_upgrade(request)) return Upgrade(stream, request);
            ServeHTTP(stream, request);
          });
    }

    template <class Stream>
    void Upgrade(Stream& stream, const boost::beast::http::request<boost::beast::http::string_body>&
                                     request) {
      FakeUpgrade upgrade;
      upgrade.Target = std::string(request.target());
      for (const auto& field : request) {
        upgrade.Headers.emplace_back(std::string(field.name_string()),
                                     std::string(field.value()));
      }
      FakeUpgradeReply reply = server_->UpgradeReply(upgrade);
      if (reply.Status != 101) {
        upgrade.Conn = 0;
        server_->RecordUpgrade(upgrade);
        auto response = std::make_shared<
            boost::beast::http::response<boost::beast::http::string_body>>(
            static_cast<boost::beast::http::status>(reply.Status), request.version());
        for (const auto& [k, v] : reply.Headers) response->set(k, v);
        response->body() = reply.Body;
        response->keep_alive(false);
        response->prepare_payload();
        boost::beast::http::async_write(stream, *response,
                                        [this, response](boost::beast::error_code, size_t) {
                                          Abort();
                                        });
        return;
      }
      upgrade.Conn = id_;
      auto req = std::make_shared<boost::beast::http::request<boost::beast::http::string_body>>(
          request);
      if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
        plain_ws_.emplace(std::move(stream));
      } else {
        secure_ws_.emplace(std::move(stream));
      }
      // Recorded before the 101 goes out, so a client that sees it finds
      // its connection listed.
      server_->RecordUpgrade(upgrade);
      WithWs([&](auto& ws) {
        ws.read_message_max(0);
        ws.async_accept(*req, [this, req](boost::beast::error_code ec) {
          if (ec) return Abort();
          accepted_ = true;
          if (!writing_) WriteNext();
          if (server_->Reading()) ReadFrame();
        });
      });
    }

    void ReadFrame() {
      WithWs([this](auto& ws) {
        frame_buffer_.clear();
        ws.async_read(frame_buffer_, [this, &ws](boost::beast::error_code ec, size_t) {
          if (ec) {
            if (ec == boost::beast::websocket::error::closed) {
              server_->RecordClose(id_, FakeClose{static_cast<int>(ws.reason().code),
                                                  std::string(ws.reason().reason.c_str())});
            }
            return Abort();
          }
          std::string text = boost::beast::buffers_to_string(frame_buffer_.data());
          if (!server_->HandleFrame(id_, text, *this)) return Abort();
          ReadFrame();
        });
      });
    }

    void WriteNext() {
      if (!accepted_) return;
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      writing_ = true;
      auto text = std::make_shared<std::string>(std::move(queue_.front()));
      queue_.pop_front();
      WithWs([this, text](auto& ws) {
        ws.text(true);
        ws.async_write(boost::asio::buffer(*text), [this, text](boost::beast::error_code ec,
                                                                size_t) {
          if (ec) {
            queue_.clear();
            writing_ = false;
            return;
          }
          WriteNext();
        });
      });
      if (!plain_ws_ && !secure_ws_) writing_ = false;
    }

    template <class Stream>
    void ServeHTTP(Stream& stream,
                   const boost::beast::http::request<boost::beast::http::string_body>& request) {
      FakeHTTPRequest r;
      r.Method = std::string(request.method_string());
      r.Target = std::string(request.target());
      for (const auto& field : request) {
        r.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      r.Body = request.body();
      FakeHTTPReply reply = server_->HandleHTTP(r);
      if (reply.Delay.count() > 0 && !server_->Pause(reply.Delay)) return Abort();
      auto response =
          std::make_shared<boost::beast::http::response<boost::beast::http::string_body>>(
              static_cast<boost::beast::http::status>(reply.Status), request.version());
      for (const auto& [k, v] : reply.Headers) response->set(k, v);
      response->body() = std::move(reply.Body);
      response->keep_alive(false);
      response->prepare_payload();
      boost::beast::http::async_write(stream, *response,
                                      [this, response](boost::beast::error_code, size_t) {
                                        Abort();
                                      });
    }

    FakeSyncServer* server_;
    const int id_;
    boost::asio::io_context ioc_;
    // Keeps the thread for later sends, closes and drops while the
    // connection lasts, even when nothing is being read.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<boost::beast::tcp_stream> socket_;
    std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_stream_;
    std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> plain_ws_;
    std::optional<
        boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>
        secure_ws_;
    boost::beast::flat_buffer buffer_;
    boost::beast::flat_buffer frame_buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool accepted_ = false;
    std::atomic<bool> finished_{false};
    std::thread thread_;
  };

  void AcceptLoop() {
    for (;;) {
      int fd;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        fd = listen_fd_;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::shared_ptr<Session> session;
      std::vector<std::shared_ptr<Session>> finished;
      {
        std::lock_guard lock(mu_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
          if (it->second->Finished()) {
            finished.push_back(it->second);
            it = sessions_.erase(it);
          } else {
            ++it;
          }
        }
        const int id = ++next_conn_;
        session = std::make_shared<Session>(this, c, id);
        sessions_[id] = session;
      }
      // The new connection is served first; joining the finished ones
      // would only delay its answer.
      session->Run();
      for (auto& f : finished) f->Shutdown();
    }
  }

  std::shared_ptr<Session> SessionFor(int conn) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(conn);
    return it == sessions_.end() ? nullptr : it->second;
  }

  bool Reading() {
    std::lock_guard lock(mu_);
    return reading_;
  }

  // Sleeps for `d` unless the server stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !wake_.wait_for(lock, d, [&] { return stopping_; });
  }

  FakeUpgradeReply UpgradeReply(const FakeUpgrade& upgrade) {
    std::function<FakeUpgradeReply(const FakeUpgrade&, int)> fn;
    int attempt;
    {
      std::lock_guard lock(mu_);
      fn = upgrade_replies_;
      attempt = upgrade_attempts_++;
    }
    return fn ? fn(upgrade, attempt) : FakeUpgradeReply{};
  }

  void RecordUpgrade(const FakeUpgrade& upgrade) {
    std::lock_guard lock(mu_);
    upgrades_.push_back(upgrade);
    if (upgrade.Conn != 0) {
      open_.insert(upgrade.Conn);
      last_conn_ = upgrade.Conn;
    }
    SignalLocked();
  }

  void RecordClose(int conn, FakeClose close) {
    std::lock_guard lock(mu_);
    closes_[conn] = std::move(close);
    SignalLocked();
  }

  void ConnectionEnded(int conn) {
    {
      std::lock_guard lock(crdt_mu_);
      for (auto it = states_.begin(); it != states_.end();) {
        it = std::get<0>(it->first) == conn ? states_.erase(it) : std::next(it);
      }
    }
    std::lock_guard lock(mu_);
    open_.erase(conn);
    if (last_conn_ == conn) last_conn_ = open_.empty() ? 0 : *open_.rbegin();
    SignalLocked();
  }

  // False when the frame was lost (and the connection is being dropped).
  bool HandleFrame(int conn, const std::string& text, Session& session) {
    std::function<void(int, const std::string&)> on_frame;
    std::function<bool(int, const std::string&)> lose;
    {
      std::lock_guard lock(mu_);
      lose = lose_frames_;
    }
    if (lose && lose(conn, text)) {
      Notify();
      return false;
    }
    {
      std::lock_guard lock(mu_);
      frames_.push_back(FakeFrame{conn, text});
      on_frame = on_frame_;
    }
    if (options_.CRDT) HandleCRDT(conn, text, session);
    if (on_frame) on_frame(conn, text);
    Notify();
    return true;
  }

  static std::string SyncFrame(const std::string& episode, const std::string& id,
                               const automerge::Bytes& message) {
    base::json::Json j = base::json::Json::object();
    j["type"] = "automerge-sync";
    j["documentId"] = id;
    j["episodeName"] = episode;
    j["syncMessage"] =
        base::Base64Encode(std::string_view(reinterpret_cast<const char*>(message.data()),
                                            message.size()));
    return base::json::Encode(j);
  }

  void HandleCRDT(int conn, const std::string& text, Session& session) {
    auto parsed = base::json::Parse(text);
    if (!parsed || !parsed->is_object()) return;
    const std::string type = base::json::GetString(*parsed, "type");
    if (type == "episode-catalog") {
      size_t count = 0;
      if (auto it = parsed->find("episodes"); it != parsed->end() && it->is_array()) {
        count = it->size();
      }
      session.Send(base::json::Encode(
          base::json::Json{{"type", "episode-catalog-ack"}, {"episodeCount", count}}));
      return;
    }
    if (type == "sync-request") {
      base::json::Json docs = base::json::Json::array();
      for (const auto& [episode, id] : DocumentKeys()) {
        docs.push_back({{"documentId", id}, {"episodeName", episode}});
      }
      session.Send(base::json::Encode(
          base::json::Json{{"type", "sync-response"}, {"documents", std::move(docs)}}));
      return;
    }
    if (type != "automerge-sync") return;
    const std::string episode = base::json::GetString(*parsed, "episodeName");
    const std::string id = base::json::GetString(*parsed, "documentId");
    auto bytes = base::Base64Decode(base::json::GetString(*parsed, "syncMessage"));
    if (episode.empty() || id.empty() || !bytes) return;
    automerge::Bytes message(bytes->begin(), bytes->end());
    bool changed = false;
    automerge::Bytes reply;
    {
      std::lock_guard lock(crdt_mu_);
      auto& doc = docs_[{episode, id}];
      if (!doc) doc = automerge::ffi::NewDoc();
      auto& state = states_[{conn, episode, id}];
      if (!state) state = automerge::ffi::NewSyncState();
      const auto before = doc->GetHeads();
      if (!doc->ReceiveSyncMessage(*state, message)) return;
      changed = doc->GetHeads() != before;
      auto next = doc->GenerateSyncMessage(*state);
      if (next) reply = std::move(*next);
    }
    if (!reply.empty()) session.Send(SyncFrame(episode, id, reply));
    if (changed) PushToAll(episode, id, conn);
  }

  // Sends the document's next message to every open connection but `except`.
  void PushToAll(const std::string& episode, const std::string& id, int except) {
    std::vector<std::pair<std::shared_ptr<Session>, automerge::Bytes>> out;
    std::vector<std::pair<int, std::shared_ptr<Session>>> sessions;
    {
      std::lock_guard lock(mu_);
      for (int conn : open_) {
        auto it = sessions_.find(conn);
        if (conn != except && it != sessions_.end()) sessions.emplace_back(conn, it->second);
      }
    }
    {
      std::lock_guard lock(crdt_mu_);
      auto& doc = docs_[{episode, id}];
      if (!doc) return;
      for (auto& [conn, session] : sessions) {
        auto& state = states_[{conn, episode, id}];
        if (!state) state = automerge::ffi::NewSyncState();
        auto next = doc->GenerateSyncMessage(*state);
        if (next && !next->empty()) out.emplace_back(session, std::move(*next));
      }
    }
    for (auto& [session, message] : out) session->Send(SyncFrame(episode, id, message));
  }

  static FakeHTTPReply JSONReply(const base::json::Json& body, int status = 200) {
    return FakeHTTPReply{status, {{"Content-Type", "application/json"}}, base::json::Encode(body)};
  }

  FakeHTTPReply HandleHTTP(const FakeHTTPRequest& r) {
    std::function<std::optional<FakeHTTPReply>(const FakeHTTPRequest&)> override_fn;
    {
      std::lock_guard lock(mu_);
      http_requests_.push_back(r);
      override_fn = http_override_;
      SignalLocked();
    }
    if (override_fn) {
      if (auto reply = override_fn(r)) return *reply;
    }
    const std::string path = r.Path();
    if (r.Method == "POST" && path.starts_with("/api/") &&
        (path.ends_with("/blobs/upload-url") || path.ends_with("/blobs/download-url"))) {
      auto body = base::json::Parse(r.Body);
      if (!body || !body->is_object()) return FakeHTTPReply{400, {}, "bad json"};
      const std::string hash = base::json::GetString(*body, "hash");
      const std::optional<size_t> size = BlobSize(hash);
      if (path.ends_with("/upload-url")) {
        return JSONReply({{"exists", size.has_value()},
                          {"uploadUrl", HTTPBase() + "/signed/" + hash},
                          {"expiresAt", "2099-01-01T00:00:00Z"}});
      }
      if (!size) return FakeHTTPReply{404, {}, "no such blob"};
      return JSONReply({{"downloadUrl", HTTPBase() + "/signed/" + hash},
                        {"expiresAt", "2099-01-01T00:00:00Z"},
                        {"size", *size}});
    }
    if (path.starts_with("/signed/")) {
      const std::string hash = path.substr(std::string_view("/signed/").size());
      if (r.Method == "PUT") {
        PutBlob(hash, r.Body);
        Notify();
        return FakeHTTPReply{200, {}, ""};
      }
      if (r.Method == "GET") {
        if (auto blob = Blob(hash)) return FakeHTTPReply{200, {}, std::move(*blob)};
        return FakeHTTPReply{404, {}, "no such blob"};
      }
    }
    return FakeHTTPReply{404, {}, "not found"};
  }

  const Options options_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread accept_thread_;

  std::mutex mu_;
  std::condition_variable wake_;
  uint64_t events_ = 0;  // counts the notifications of wake_
  bool stopping_ = false;
  bool reading_ = true;
  int next_conn_ = 0;
  int last_conn_ = 0;
  int upgrade_attempts_ = 0;
  std::map<int, std::shared_ptr<Session>> sessions_;
  std::set<int> open_;
  std::function<FakeUpgradeReply(const FakeUpgrade&, int)> upgrade_replies_;
  std::function<void(int, const std::string&)> on_frame_;
  std::function<bool(int, const std::string&)> lose_frames_;
  std::function<std::optional<FakeHTTPReply>(const FakeHTTPRequest&)> http_override_;
  std::vector<FakeUpgrade> upgrades_;
  std::vector<FakeFrame> frames_;
  std::map<int, FakeClose> closes_;
  std::vector<FakeHTTPRequest> http_requests_;
  std::map<std::string, std::string> blobs_;

  std::mutex crdt_mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<automerge::ffi::Doc>> docs_;
  std::map<std::tuple<int, std::string, std::string>, std::shared_ptr<automerge::ffi::SyncState>>
      states_;
};

}  // namespace quirn::testsupport
