// For tests: an RPC server over a real journal and document manager in a
// temporary project, and a raw socket peer that writes and reads bytes.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/rebuild.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/rpc/rpc_server.h"

namespace quirn::service::testing {

// Connects to a Unix socket; -1 on failure.
inline int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer that speaks bytes: what a test writes goes out unchanged.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) : fd_(DialUnix(path)) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next line without its newline; nullopt at the end of the stream or
  // after `wait` without one.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  base::json::Json ReadReply() {
    std::optional<std::string> line = ReadLine();
    EXPECT_TRUE(line.has_value()) << "no reply";
    if (!line) return nullptr;
    return base::json::Parse(*line).value();
  }
  // Sends one request (`params` is raw JSON text, left out when empty) and
  // returns its reply.
  base::json::Json Call(std::string_view method, std::string_view params = {}, int id = 1) {
    std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")";
    request.append(method);
    request += '"';
    if (!params.empty()) {
      request += R"(,"params":)";
      request.append(params);
    }
    Send(request + "}\n");
    return ReadReply();
  }
  // True when the server closed the connection (after any buffered lines).
  bool ClosedByServer() {
    while (!eof_) {
      if (!ReadLine()) break;
    }
    return eof_;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// The daemon as the methods see it, over a real journal; no remote sync
// unless a test sets the status.
class FakeDaemon : public RPCDaemon {
 public:
  std::string ActiveEpisode() override { return episode; }
  std::shared_ptr<types::Timeline> Timeline() override { return timeline; }
  std::string ProjectRoot() override { return root; }
  std::shared_ptr<enrichment::SessionHistoryReader> Sessions() override { return sessions; }
  std::shared_ptr<digest::Analyzer> DigestAnalyzer() override { return analyzer; }
  std::shared_ptr<journal::Journal> Journal() override { return journal; }
  std::shared_ptr<AmbrelDB> SideDatabase() override { return side_db; }
  Result<std::unique_ptr<journal::RebuildRun>> RebuildCRDT(
      const base::Context& ctx, const journal::RebuildOptions& options) override {
    if (!journal) return Fail("journal not initialised");
    if (!crdt) return Fail("CRDT manager not initialised");
    if (!rebuilder) rebuilder = std::make_unique<journal::Rebuilder>(journal, crdt, "main");
    return rebuilder->Start(ctx, options);
  }
  base::json::OrderedJson GetStatus() override {
    return base::json::OrderedJson{{"running", true}, {"projectRoot", root}};
  }
  Result<CorrelationStatsSnapshot> CorrelationStats(const base::Context&) override { return stats; }
  Result<RemoteStatus> GetRemoteStatus() override { return remote; }
  Status EnableRemoteSync(const std::string& url, std::optional<int64_t>) override {
    if (!url.starts_with("quirn://") && !url.starts_with("ambrel://")) {
      return Fail("invalid URL scheme: must start with 'quirn://'");
    }
    remote = RemoteStatus{};
    remote.Enabled = true;
    remote.URL = url;
    remote.State = "not_initialized";
    return Ok();
  }
  Status DisableRemoteSync() override {
    remote = RemoteStatus{};
    return Ok();
  }

  std::string root;
  std::string episode = "main";
  std::shared_ptr<types::Timeline> timeline;                   // null: no timeline service
  std::shared_ptr<enrichment::SessionHistoryReader> sessions;  // null: no summaries
  std::shared_ptr<digest::Analyzer> analyzer;                  // null: no LLM
  std::shared_ptr<AmbrelDB> side_db;                           // null: no side database
  std::shared_ptr<journal::SQLiteJournal> journal;
  std::shared_ptr<crdt::Manager> crdt;
  std::unique_ptr<journal::Rebuilder> rebuilder;
  CorrelationStatsSnapshot stats;
  RemoteStatus remote;
};

// The export writers' text forms, compared with golden files under UTC.
class ExportGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  static std::string Golden(const std::string& name) {
    return base::ReadFile(std::string(QUIRN_TESTDATA_DIR) + "/rpc_exports/" + name).value();
  }
  std::optional<std::string> saved_tz_;
};

class RPCServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "rpc-server-").value();
    ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn", 0755));
    socket_ = root_ + "/.quirn/daemon.sock";
    daemon_ = std::make_shared<FakeDaemon>();
    daemon_->root = root_;
    daemon_->journal = journal::NewSQLiteJournal(root_ + "/.quirn/db/journal.db").value();
    crdt_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(crdt_->SetActiveEpisode("main"));
    daemon_->crdt = crdt_;
  }
  void TearDown() override {
    server_.reset();
    daemon_->rebuilder.reset();
    if (crdt_) (void)crdt_->Shutdown();
    if (daemon_->journal) (void)daemon_->journal->Close(base::Context::Background());
    (void)base::RemoveAll(root_);
  }
  // "<code> <message>" of an error reply, for one-line comparisons.
  static std::string ErrorOf(const base::json::Json& reply) {
    if (!reply.contains("error")) return "<no error> " + reply.dump();
    return std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }
  void StartServer() {
    server_ = NewRPCServer(RPCServerOptions{
        .Daemon = daemon_, .SocketPath = socket_, .CRDT = crdt_, .GitMetadata = {}});
    ASSERT_TRUE(server_->Start());
  }

  std::string root_;
  std::string socket_;
  std::shared_ptr<FakeDaemon> daemon_;
  std::shared_ptr<crdt::Manager> crdt_;
  std::shared_ptr<RPCServerImpl> server_;
};

}  // namespace quirn::service::testing
