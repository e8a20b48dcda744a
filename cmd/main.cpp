#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "cmd/service_run_daemon.h"
#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and one
  // waiter takes the signals.
  if (quirn::Status st = quirn::base::BlockTerminationSignals(); !st) {
    fmt::print(stderr, "Error: {}\n", st.error().message());
    return 1;
  }
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // The root's --debug/-d may come before the command words.
  bool debug = false;
  size_t first = 0;
  while (first < args.size() && (args[first] == "--debug" || args[first] == "-d")) {
    debug = true;
    ++first;
  }
  std::span<const std::string_view> words(args.data() + first, args.size() - first);

  if (!words.empty() && (words[0] == "--version" || words[0] == "version")) {
    fmt::print("quirn {}\n", quirn::buildinfo::Version());
    return 0;
  }
  if (words.size() >= 2 && words[0] == "service" && words[1] == "run-daemon") {
    return quirn::cmd::RunServiceDaemon(words.subspan(2), debug);
  }
  fmt::print(stderr, "quirn {}: the command line is not built yet; try --version\n",
             quirn::buildinfo::Version());
  return 1;
}
