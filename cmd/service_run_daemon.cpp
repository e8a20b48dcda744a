#include "cmd/service_run_daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cmd/daemon_stdin.h"
#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "pkg/service/daemon.h"

namespace quirn::cmd {
namespace {

struct RunDaemonFlags {
  std::string project_root;
  std::string pid_file;
  std::string log_file;
  bool debug = false;
};

// "--name value" and "--name=value"; words that are no flag are accepted and
// ignored.
Status ParseFlags(std::span<const std::string_view> args, RunDaemonFlags& flags) {
  struct TextFlag {
    std::string_view name;
    std::string* value;
  };
  const TextFlag text_flags[] = {{"--project-root", &flags.project_root},
                                 {"--pid-file", &flags.pid_file},
                                 {"--log-file", &flags.log_file}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg == "--debug" || arg == "-d" || arg == "--debug=true") {
      flags.debug = true;
      continue;
    }
    if (arg == "--debug=false") {
      flags.debug = false;
      continue;
    }
    bool matched = false;
    for (const TextFlag& flag : text_flags) {
      if (arg == flag.name) {
        if (i + 1 >= args.size()) return Failf("flag needs an argument: {}", flag.name);
        *flag.value = std::string(args[++i]);
        matched = true;
      } else if (arg.starts_with(flag.name) && arg.size() > flag.name.size() &&
                 arg[flag.name.size()] == '=') {
        *flag.value = std::string(arg.substr(flag.name.size() + 1));
        matched = true;
      }
      if (matched) break;
    }
    if (!matched && arg.starts_with('-') && arg != "-") return Failf("unknown flag: {}", arg);
  }
  return Ok();
}

Status Run(std::span<const std::string_view> args, bool debug) {
  RunDaemonFlags flags;
  flags.debug = debug;
  QUIRN_RETURN_IF_ERROR(ParseFlags(args, flags));
  DetachStandardInput();
  if (flags.project_root.empty()) return Fail("--project-root is required");
  if (flags.log_file.empty()) return Fail("--log-file is required");
  // --pid-file is accepted and not used: the daemon derives its pid file
  // from the project root.
  return service::RunDaemon(flags.project_root, flags.log_file, flags.debug);
}

}  // namespace

int RunServiceDaemon(std::span<const std::string_view> args, bool debug) {
  if (Status st = Run(args, debug); !st) {
    fmt::print(stderr, "Error: {}\n", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace quirn::cmd
