// Round trips of a small RPC method over the real socket, with 1 and 32
// concurrent clients, beside a bare echo server (newline-framed lines over a
// Unix socket) as the baseline. Prints p50/p99 per round trip and the rate.
//
//   build/release/bench/rpc_bench [calls per client, default 20000]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/client/rpc_client.h"
#include "pkg/log/log.h"
#include "pkg/service/rpc/rpc_server.h"

using namespace quirn;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double rate = 0;  // round trips per second, all clients together
};

// RoundTrip is a callable that performs one blocking call. Every thread makes its own through
// make_client, which therefore runs on several threads at once and must allow that. `clients` and
// `calls` must be at least 1, or there are no samples to take percentiles from.
template <typename RoundTrip>
Figures Measure(int clients, int calls, const std::function<RoundTrip()>& make_client) {
  std::vector<std::vector<double>> lat(clients);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      RoundTrip rt = make_client();
      for (int i = 0; i < 200; ++i) rt();  // warm-up
      // Reserving here keeps reallocation out of the measured loop. Each thread writes only its
      // own slot of `lat`, and the outer vector never changes size, so no lock is needed.
      lat[c].reserve(calls);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        rt();
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  // Taken again once every client has connected and warmed up, and before `go` is set, so the rate
  // covers the measured calls alone.
  start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  // Percentiles are read by index from the sorted samples: with 20,000 of them p50 is at 10,000
  // and p99 at 19,800.
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.rate = static_cast<double>(all.size()) / secs;
  return f;
}

// The path must be shorter than sun_path; the zeroed address supplies its terminator.
int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  return fd;
}

// The baseline: each line read is written back.
class EchoServer {
 public:
  // The socket is bound and listening before the constructor returns, so clients may connect at
  // once, even if the accept thread has not yet run.
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    ::listen(fd_, 128);
    accept_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Detached, and holding only the descriptor by value, so it touches no member and may
        // outlive the server object. It ends when its client closes the connection.
        std::thread([c] {
          std::string buf;
          char chunk[4096];
          while (true) {
            ssize_t n = ::read(c, chunk, sizeof(chunk));
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            // A read may bring part of a line or several. With "a\nb" in the buffer, "a\n" is sent
            // back and "b" waits for the rest.
            while ((nl = buf.find('\n')) != std::string::npos) {
              std::string line = buf.substr(0, nl + 1);
              buf.erase(0, nl + 1);
              (void)::send(c, line.data(), line.size(), MSG_NOSIGNAL);
            }
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // The shutdown makes the blocked accept fail, which ends the thread. The descriptor is closed
  // only after the join, so its number cannot be reused while accept still holds it.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
  }

 private:
  std::string path_;
  int fd_;
  std::thread accept_;
};

struct EchoClient {
  explicit EchoClient(const std::string& path) : fd(Dial(path)) {}
  // The source is left with -1, so only one of the two objects closes the descriptor.
  EchoClient(EchoClient&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~EchoClient() {
    if (fd >= 0) ::close(fd);
  }
  void operator()() {
    static const std::string line =
        R"({"jsonrpc":"2.0","method":"correlation.stats","id":12345,"pad":"0123456789abcdef"})"
        "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    size_t got = 0;
    char chunk[512];
    // A reply may arrive in pieces, so bytes are counted up to the length sent. That suffices
    // because only one line is in flight per connection.
    while (got < line.size()) {
      ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
  }
  int fd;
};

struct RPCCaller {
  std::shared_ptr<client::RPCClient> client;
  void operator()() {
    auto r = client->callContext(base::Context::Background(), "correlation.stats", std::nullopt);
    // Both a failed call and an error reply abort, so a quick failure can't pass for a fast round
    // trip.
    if (!r || r->Error) std::abort();
  }
};

void Print(const char* what, int clients, const Figures& f) {
  std::printf("%-8s clients=%-3d p50=%8.1f us  p99=%8.1f us  rate=%10.0f calls/s\n", what, clients,
              f.p50_us, f.p99_us, f.rate);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and ends in the usage message below.
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (calls <= 0) {
    std::fprintf(stderr, "usage: rpc_bench [calls per client, at least 1]\n");
    return 2;
  }
  log::SetDefault(nullptr);  // no log output while measuring
  std::string dir = base::MakeTempDir("", "rpc-bench-").value();
  {
    // The inner block makes sure both servers are gone before the folder with their sockets is
    // removed.
    auto server = service::NewRPCServer(service::RPCServerOptions{
        .Daemon = nullptr, .SocketPath = dir + "/rpc.sock", .CRDT = nullptr, .GitMetadata = {}});
    if (!server->Start()) return 1;
    EchoServer echo(dir + "/echo.sock");
    for (int clients : {1, 32}) {
      // With 32 clients each makes an eighth of the calls, but at least 500: the default 20,000
      // gives 2,500 each and 80,000 together, while 1,000 would give 125 and is raised to 500.
      int per = clients == 1 ? calls : std::max(500, calls / 8);
      Figures base =
          Measure<EchoClient>(clients, per, [&] { return EchoClient(dir + "/echo.sock"); });
      // Each caller connects its own client, so the 32 threads do not share a connection.
      Figures rpc = Measure<RPCCaller>(clients, per, [&] {
        auto c = std::make_shared<client::RPCClient>(dir + "/rpc.sock");
        if (!c->Connect()) std::abort();
        return RPCCaller{c};
      });
      Print("echo", clients, base);
      Print("rpc", clients, rpc);
      std::printf("rpc/echo rate at %d clients: %.0f%%\n", clients, 100.0 * rpc.rate / base.rate);
    }
    (void)server->Stop();
  }
  (void)base::RemoveAll(dir);
  return 0;
}
