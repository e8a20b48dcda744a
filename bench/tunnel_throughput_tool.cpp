// Times bytes through the tunnel for bench/tunnel_throughput.sh: the Go
// tunnel peer (tests/support/chisel_peer) as a child and a local echo server
// in this process, the tunnel client
// forwarding the server's listen port to the echo server. One connection to
// the listen port sends <MiB> and reads them back (a writer thread and a
// reader); then the same copy over a direct TCP connection to the echo
// server. Also times Start to the first byte that came back through the
// tunnel on a fresh connection.
//   tunnel_throughput_tool [MiB]
//   -> "<tunnel ms> <direct ms> <ratio> <start to first byte ms>"
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/socket.h"
#include "pkg/tunnel/ssh_client.h"
#include "tests/support/chisel_peer.h"
#include "tests/support/echo_server.h"

namespace {

namespace base = quirn::base;
namespace tunnel = quirn::tunnel;
using Steady = std::chrono::steady_clock;

constexpr char kSecret[] = "bench-tunnel-secret";
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tunnel_throughput_tool: %s\n", what.c_str());
  std::exit(1);
}

double MsSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

base::UniqueFd Connect(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die(fmt::format("connect to port {}: {}", port, std::strerror(errno)));
  }
  timeval limit{60, 0};  // a stalled tunnel ends the run instead of hanging it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The byte at offset `i` of the stream; 251 is prime, so the pattern does not
// line up with any chunk size and a shifted or repeated chunk is caught.
char PatternAt(size_t i) { return static_cast<char>(i % 251); }

// Sends `total` bytes through `port` and reads them back at the same time;
// the milliseconds from the connection to the last byte back.
double Copy(uint16_t port, size_t total) {
  std::string pattern(kChunk + 251, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = PatternAt(i);
  const auto start = Steady::now();
  base::UniqueFd fd = Connect(port);
  std::jthread writer([&] {
    for (size_t sent = 0; sent < total;) {
      const size_t n = std::min(kChunk, total - sent);
      if (!base::SendAll(fd.get(), std::string_view(pattern).substr(sent % 251, n))) {
        Die(fmt::format("send after {} bytes", sent));
      }
      sent += n;
    }
    // No half-close: the tunnel server ends the whole connection at the
    // first end it sees, so the sending side stays open until all is back.
  });
  std::string buf(kChunk, '\0');
  size_t got = 0;
  while (got < total) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n <= 0) Die(fmt::format("connection ended after {} of {} bytes", got, total));
    if (std::memcmp(buf.data(), pattern.data() + got % 251, static_cast<size_t>(n)) != 0) {
      Die(fmt::format("wrong bytes back at offset {}", got));
    }
    got += static_cast<size_t>(n);
  }
  writer.join();
  return MsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  if (mib == 0) Die("usage: tunnel_throughput_tool [MiB]");
  const size_t total = mib * 1024 * 1024;

  if (!quirn::testsupport::ChiselPeer::Available())
    Die(quirn::testsupport::ChiselPeer::SkipReason());
  quirn::testsupport::ChiselPeer server({.Auth = std::string("user:") + kSecret});
  if (!server.Started()) Die("the Go tunnel peer did not start");
  quirn::testsupport::EchoServer echo;
  auto client = tunnel::NewSSHClient(
      {.Server = server.URL(),
       .Auth = std::string("user:") + kSecret,
       .Remotes = {fmt::format("R:{}:localhost:{}", server.ListenPort(), echo.Port())}});
  if (!client) Die(client.error().message());

  const auto started = Steady::now();
  if (auto st = (*client)->Start(base::Context::Background()); !st) Die(st.error().message());
  double first_byte_ms = 0;
  {
    base::UniqueFd fd = Connect(server.ListenPort());
    if (!base::SendAll(fd.get(), "x")) Die("send the first byte");
    char c = 0;
    if (::read(fd.get(), &c, 1) != 1 || c != 'x') Die("no first byte back through the tunnel");
    first_byte_ms = MsSince(started);
  }

  const double tunnel_ms = Copy(server.ListenPort(), total);
  const double direct_ms = Copy(echo.Port(), total);
  (*client)->Close();
  std::printf("%.1f %.1f %.2f %.1f\n", tunnel_ms, direct_ms, tunnel_ms / direct_ms, first_byte_ms);
  return 0;
}
