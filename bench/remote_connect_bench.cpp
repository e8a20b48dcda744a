// The sync client's connection cost: Start to the state "connected" against
// the loopback fake sync server with an agent token (dial, upgrade, session
// opening with its 16 workers and the sync request), beside a bare Beast
// WebSocket handshake to the same server. Target: within 1.5 x the bare
// handshake. Both are timed by hand per iteration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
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

quirn::testsupport::FakeSyncServer& Server() {
  static auto* server = new quirn::testsupport::FakeSyncServer();
  return *server;
}

void BM_SyncStartToConnected(benchmark::State& state) {
  quirn::log::SetDefault(nullptr);
  ::setenv("QUIRN_AGENT_TOKEN", "bench-token", 1);
  const std::string dir = quirn::base::MakeTempDir("", "remote-connect-bench-").value();
  auto engine = std::make_shared<quirn::automerge::AutomergeEngine>(dir + "/.quirn");
  const std::string url = Server().RemoteURL("bench");
  for (auto _ : state) {
    auto sync = quirn::remote::NewSync(url, std::nullopt, engine, nullptr, "main", nullptr, nullptr)
                    .value();
    const auto start = Clock::now();
    (void)sync->Start(quirn::base::Context::Background());
    // Polled with short sleeps, so that the wait does not take a CPU from
    // the threads it waits for.
    while (!sync->IsConnected()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    sync->Stop();
  }
  engine->Shutdown();
  (void)quirn::base::RemoveAll(dir);
}
BENCHMARK(BM_SyncStartToConnected)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The client's own connection type alone, without the session opening.
void BM_WebSocketDial(benchmark::State& state) {
  const quirn::websocket::Endpoint endpoint{
      .TLS = false,
      .Host = "127.0.0.1",
      .Port = Server().Port(),
      .HostHeader = "127.0.0.1:" + std::to_string(Server().Port()),
      .Target = "/ws/bench"};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto conn = quirn::websocket::Dial(quirn::base::Context::Background(), endpoint).value();
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    (void)conn->Close(1000, "", std::chrono::seconds(2));
  }
}
BENCHMARK(BM_WebSocketDial)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
