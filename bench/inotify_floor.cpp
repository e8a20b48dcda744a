// The floor of bench/daemon_changes.sh: the least a program that records
// every change of a folder must do. It watches one folder with inotify and,
// for every file written and closed (or moved in), reads it and hashes it,
// nothing more. It stops after <count> files were hashed, or after
// <timeout> seconds, and prints how many it hashed.
// Usage: inotify_floor <folder> <count> [timeout seconds]
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/base/hash.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <count> [timeout seconds]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long want = std::strtol(argv[2], nullptr, 10);
  const long timeout = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 120;
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    std::perror("inotify");
    return 1;
  }
  // Ready: the writer may start.
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  long hashed = 0;
  size_t bytes = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  std::string content;
  while (hashed < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + ev->len;
      if (ev->len == 0) continue;
      std::string path = dir + "/" + ev->name;
      int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0) continue;
      content.clear();
      char chunk[16 * 1024];
      for (ssize_t r; (r = read(file, chunk, sizeof chunk)) > 0;) content.append(chunk, size_t(r));
      close(file);
      bytes += quirn::base::Sha256Hex(content).size();
      ++hashed;
    }
  }
  std::printf("hashed %ld\n", hashed);
  return bytes > 0 || hashed == 0 ? 0 : 1;
}
