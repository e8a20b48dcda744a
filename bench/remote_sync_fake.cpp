// The servers and clients of bench/remote_sync.sh and bench/blob_sync.sh.
//   remote_sync_fake crdt <port file> <sizes file>: the CRDT-mode fake sync
//     server on loopback; its port goes to <port file>, and on SIGTERM the
//     size of every frame a client sent goes to <sizes file>, one a line.
//   remote_sync_fake echo <sizes file>: a raw WebSocket echo server on
//     loopback and a client that sends frames of those sizes, one round trip
//     each; prints the elapsed seconds.
//   remote_sync_fake serve <port file>: the fake's blob routes until SIGTERM.
//   remote_sync_fake blob <port> <MiB> <runs>: BlobSync Upload, then Download
//     into an empty cache, of a new random blob per run against the fake on
//     <port>; prints the median seconds of each.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/blob/blob.h"
#include "pkg/remote/blob_sync.h"
#include "pkg/log/log.h"
#include "pkg/websocket/conn.h"
#include "tests/support/fake_sync_server.h"

namespace {

void WaitForTerm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
}

int Crdt(const std::string& port_file, const std::string& sizes_file) {
  quirn::testsupport::FakeSyncServer server(quirn::testsupport::FakeSyncServer::Options{.CRDT = true});
  std::ofstream(port_file) << server.Port() << "\n";
  WaitForTerm();
  std::ofstream out(sizes_file);
  for (const auto& f : server.Frames()) out << f.Text.size() << "\n";
  return 0;
}

int Echo(const std::string& sizes_file) {
  std::vector<size_t> sizes;
  std::ifstream in(sizes_file);
  for (size_t n; in >> n;) sizes.push_back(n);
  quirn::testsupport::FakeSyncServer server;
  server.SetOnFrame([&](int conn, const std::string& text) { server.Send(conn, text); });
  auto conn = quirn::websocket::Dial(
      quirn::base::Context::Background(),
      {.TLS = false, .Host = "127.0.0.1", .Port = server.Port(),
       .HostHeader = "127.0.0.1:" + std::to_string(server.Port()), .Target = "/ws/echo"});
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Err.message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t n : sizes) {
    if (!(*conn)->WriteText(std::string(n, 'x'))) return 1;
    if (!(*conn)->Read(quirn::base::Context::Background())) return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", elapsed.count());
  return 0;
}

int Serve(const std::string& port_file) {
  quirn::testsupport::FakeSyncServer server;
  std::ofstream(port_file) << server.Port() << "\n";
  WaitForTerm();
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Blob(int port, size_t mib, int runs) {
  const std::string dir = quirn::base::MakeTempDir("", "blob-bench-").value();
  const std::string url = "quirn://127.0.0.1:" + std::to_string(port) + "/bench";
  std::mt19937_64 random(42);
  std::vector<double> up, down;
  for (int run = 0; run < runs; ++run) {
    std::string bytes(mib << 20, '\0');
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t r = random();
      std::memcpy(bytes.data() + i, &r, 8);
    }
    const std::string ref = quirn::blob::ComputeBlobRef(bytes);
    auto source = quirn::blob::NewCache(dir + "/source" + std::to_string(run)).value();
    (void)source->Store(ref, bytes);
    auto uploader = quirn::remote::NewBlobSync(url, std::nullopt, source, dir, [] { return true; },
                                               nullptr, false, dir, nullptr, "main")
                        .value();
    auto t0 = std::chrono::steady_clock::now();
    if (!uploader->Upload(quirn::base::Context::Background(), ref)) return 1;
    auto t1 = std::chrono::steady_clock::now();
    auto target = quirn::blob::NewCache(dir + "/target" + std::to_string(run)).value();
    auto downloader = quirn::remote::NewBlobSync(url, std::nullopt, target, dir, [] { return true; },
                                                 nullptr, false, dir, nullptr, "main")
                          .value();
    auto t2 = std::chrono::steady_clock::now();
    if (!downloader->Download(quirn::base::Context::Background(), ref)) return 1;
    auto t3 = std::chrono::steady_clock::now();
    up.push_back(std::chrono::duration<double>(t1 - t0).count());
    down.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  std::printf("%.6f %.6f\n", Median(up), Median(down));
  (void)quirn::base::RemoveAll(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quirn::log::SetDefault(nullptr);
  // Blocked before any thread starts, so that sigwait receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "crdt" && argc == 4) return Crdt(argv[2], argv[3]);
  if (mode == "echo" && argc == 3) return Echo(argv[2]);
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "blob" && argc == 5) return Blob(std::stoi(argv[2]), std::stoul(argv[3]), std::stoi(argv[4]));
  std::fprintf(stderr, "usage: remote_sync_fake crdt <port file> <sizes file> | echo <sizes file>\n");
  return 2;
}
