// The sync client's connection cost: Start to the state "connected" against
// the loopback fake sync server with an agent token (dial, upgrade, session
// opening with its 16 workers and the sync request), beside a bare Beast
// WebSocket handshake to the same server. Target: within 1.5 x the bare
// handshake. Both are timed by hand per iteration.
//
// The end of a connection is the moment the client logs "Connected
// successfully", which it does on its own thread right after the state
// became "connected": a poll of GetStatus from here would add its own
// interval and the wake-up of this thread to every figure.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "pkg/automerge/engine.h"
#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "pkg/remote/sync.h"
#include "pkg/websocket/conn.h"
#include "tests/support/fake_sync_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;

// Notes when the client logs that it connected; every other record is
// dropped, as a null default handler would.
class ConnectedMark : public quirn::log::Handler {
 public:
  bool Enabled(quirn::log::Level level) const override { return level >= quirn::log::Level::kInfo; }
  quirn::Status Handle(const quirn::log::Record& record) const override {
    if (record.message != "Connected successfully") return quirn::Ok();
    std::lock_guard lock(mu_);
    at_ = Clock::now();
    seen_ = true;
    cv_.notify_all();
    return quirn::Ok();
  }
  std::shared_ptr<const quirn::log::Handler> WithAttrs(
      std::span<const quirn::log::Attr>) const override {
    return self_.lock();
  }
  std::shared_ptr<const quirn::log::Handler> WithGroup(std::string_view) const override {
    return self_.lock();
  }

  static std::shared_ptr<ConnectedMark> Make() {
    auto mark = std::make_shared<ConnectedMark>();
    mark->self_ = mark;
    return mark;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    seen_ = false;
  }
  std::optional<Clock::time_point> Wait() const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_; })) return std::nullopt;
    return at_;
  }

 private:
  std::weak_ptr<const ConnectedMark> self_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool seen_ = false;
  mutable Clock::time_point at_;
};

quirn::testsupport::FakeSyncServer& Server() {
  static auto* server = new quirn::testsupport::FakeSyncServer();
  return *server;
}

void BM_SyncStartToConnected(benchmark::State& state) {
  auto mark = ConnectedMark::Make();
  quirn::log::SetDefault(mark);
  ::setenv("QUIRN_AGENT_TOKEN", "bench-token", 1);
  const std::string dir = quirn::base::MakeTempDir("", "remote-connect-bench-").value();
  auto engine = std::make_shared<quirn::automerge::AutomergeEngine>(dir + "/.quirn");
  const std::string url = Server().RemoteURL("bench");
  for (auto _ : state) {
    auto sync = quirn::remote::NewSync(url, std::nullopt, engine, nullptr, "main", nullptr, nullptr)
                    .value();
    mark->Reset();
    const auto start = Clock::now();
    (void)sync->Start(quirn::base::Context::Background());
    const auto end = mark->Wait();
    if (!end || sync->GetStatus().State != quirn::remote::kStateConnected) {
      state.SkipWithError("not connected");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*end - start).count());
    sync->Stop();
  }
  quirn::log::SetDefault(nullptr);
  engine->Shutdown();
  (void)quirn::base::RemoveAll(dir);
}
BENCHMARK(BM_SyncStartToConnected)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The fake server's endpoint, dialled in plain text.
quirn::websocket::Endpoint BenchEndpoint() {
  return quirn::websocket::Endpoint{.TLS = false,
                                    .Host = "127.0.0.1",
                                    .Port = Server().Port(),
                                    .HostHeader = "127.0.0.1:" + std::to_string(Server().Port()),
                                    .Target = "/ws/bench"};
}

// The client's own connection type alone, without the session opening.
void BM_WebSocketDial(benchmark::State& state) {
  const quirn::websocket::Endpoint endpoint = BenchEndpoint();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto conn = quirn::websocket::Dial(quirn::base::Context::Background(), endpoint).value();
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (void)conn->Close(1000, "", std::chrono::seconds(2));
  }
}
BENCHMARK(BM_WebSocketDial)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same dial made on a thread started for it, as the client's connection
// manager makes it, timed from before the thread starts: the floor of the
// figure for a client whose manager runs on its own thread. The difference
// from the dial above is what the thread's start and its first wake-ups on
// another CPU cost.
void BM_WebSocketDialOnNewThread(benchmark::State& state) {
  const quirn::websocket::Endpoint endpoint = BenchEndpoint();
  for (auto _ : state) {
    const auto start = Clock::now();
    Clock::time_point end;
    std::shared_ptr<quirn::websocket::Conn> conn;
    std::thread dialer([&] {
      conn = quirn::websocket::Dial(quirn::base::Context::Background(), endpoint).value();
      end = Clock::now();
    });
    dialer.join();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (void)conn->Close(1000, "", std::chrono::seconds(2));
  }
}
BENCHMARK(BM_WebSocketDialOnNewThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BareBeastHandshake(benchmark::State& state) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  const auto found = resolver.resolve("127.0.0.1", std::to_string(Server().Port()));
  const std::string host = "127.0.0.1:" + std::to_string(Server().Port());
  for (auto _ : state) {
    const auto start = Clock::now();
    ws::stream<beast::tcp_stream> stream(ioc);
    beast::get_lowest_layer(stream).connect(found);
    stream.handshake(host, "/ws/bench");
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    beast::error_code ignored;
    stream.close(ws::close_code::normal, ignored);
  }
}
BENCHMARK(BM_BareBeastHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
