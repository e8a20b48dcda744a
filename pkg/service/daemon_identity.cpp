/*
 * Decides whether a process id belongs to a daemon of a given project by reading its command line
 * from /proc. ParsePid and ReadPidFile turn a pid file into an id; IsDaemonProcess fetches the
 * arguments and working folder of that id and leaves the decision to IsDaemonCommandLine, which
 * apart from resolving paths works on its parameters alone. Whatever cannot be read or parsed ends
 * in "no daemon" or no id.
 */
#include "pkg/service/daemon_identity.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/pathutil/pathutil.h"

namespace quirn::service {
namespace {

// The value of --project-root, given as "--project-root X" or
// "--project-root=X"; the last one wins, as flag parsers do.
bool ProjectRootArgument(const std::vector<std::string>& args, std::string* root) {
  constexpr std::string_view kFlag = "--project-root";
  bool found = false;
  // Starts at 3, past the program path and the two command words.
  for (size_t i = 3; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg == kFlag && i + 1 < args.size()) {
      *root = args[++i];
      found = true;
    } else if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=') {
      *root = std::string(arg.substr(kFlag.size() + 1));
      found = true;
    }
  }
  return found;
}

// A path that cannot be resolved is only cleaned as text, so two roots can still be compared.
std::string Canonical(std::string_view path) {
  auto canonical = pathutil::CanonicalPath(path);
  return canonical ? *canonical : base::path::Clean(path);
}

// The arguments of a live process; empty when they cannot be read.
std::vector<std::string> ProcessArguments(const std::string& proc) {
  std::vector<std::string> args;
  auto cmdline = base::ReadFile(proc + "/cmdline");
  if (!cmdline) return args;
  size_t start = 0;
  // Each argument ends in a NUL: "a\0b\0" gives "a" and "b" with no empty one after them, while an
  // empty argument in the middle is kept and the positions stay right.
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.emplace_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

bool IsMPDCommandLine(const std::vector<std::string>& args) {
  return args.size() >= 3 && args[1] == "mpd" && args[2] == "run-daemon";
}

bool IsMPDProcess(pid_t pid) {
  if (pid <= 0) return false;
  return IsMPDCommandLine(ProcessArguments("/proc/" + std::to_string(pid)));
}

bool IsDaemonCommandLine(const std::vector<std::string>& args, std::string_view project_root,
                         std::string_view cwd) {
  if (args.size() < 3 || args[2] != "run-daemon") return false;
  // Accepted for whatever project is asked about, since this command line names no root.
  if (args[1] == "mpd") return true;
  if (args[1] != "service") return false;
  std::string root;
  if (!ProjectRootArgument(args, &root) || root.empty()) return false;
  if (!root.starts_with('/')) {
    if (cwd.empty()) return false;
    root = base::path::Join(cwd, root);
  }
  return Canonical(root) == Canonical(project_root);
}

bool IsDaemonProcess(pid_t pid, std::string_view project_root) {
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> args = ProcessArguments(proc);
  if (args.empty()) return false;
  std::error_code ec;
  const std::string cwd = std::filesystem::read_symlink(proc + "/cwd", ec).string();
  // An unreadable working folder is passed as empty, which rules out only a relative root.
  return IsDaemonCommandLine(args, project_root, ec ? "" : cwd);
}

Result<pid_t> ParsePid(std::string_view text) {
  text = base::TrimSpace(text);
  // Wider than pid_t, so that 4294967297 is refused by the range check instead of wrapping to 1.
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x" stops early and is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Failf("invalid syntax: {}", base::json::EncodeString(text));
  }
  // Zero and negative values address process groups in kill, so they must not pass as ids.
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) {
    return Failf("not a process id: {}", value);
  }
  return static_cast<pid_t>(value);
}

std::optional<pid_t> ReadPidFile(const std::string& pid_file) {
  auto text = base::ReadFile(pid_file);
  if (!text) return std::nullopt;
  auto pid = ParsePid(*text);
  if (!pid) return std::nullopt;
  return *pid;
}

}  // namespace quirn::service
