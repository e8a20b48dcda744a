/*
 * Finds out which user and host to record for a change. DetectActor asks a System for the raw
 * facts, cleans the host name and leaves the user name to DetectUsername, which tries one source
 * after another. Resolver::Get runs that detection once and lays the configured fields over the
 * result. A failed detection is logged and leaves its field empty, so callers get an Info in
 * either case.
 */
#include "pkg/actor/actor.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/log/log.h"

namespace quirn::actor {
namespace {

Result<std::string> OsHostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (gethostname(buf.data(), buf.size()) != 0) {
    return Fail(base::SysError("gethostname", errno));
  }
  // POSIX does not promise a terminator when the name is cut to fit, so one is forced.
  buf.back() = '\0';
  return std::string(buf.data());
}

std::string OsAccountUsername() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  // ERANGE means the record did not fit, so the buffer doubles (16384, then 32768) and the call is
  // repeated. Other errors end the loop with `found` null, which gives an empty name.
  while (getpwuid_r(getuid(), &record, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_name == nullptr) return "";
  return found->pw_name;
}

std::optional<std::string> OsGetenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

std::string Info::String() const {
  if (!Username.empty() && !Hostname.empty()) return Username + "@" + Hostname;
  if (!Username.empty()) return Username;
  if (!Hostname.empty()) return Hostname;
  return "unknown";
}

const System& Machine() {
  static const System machine{OsHostname, OsAccountUsername, OsGetenv};
  return machine;
}

std::string DetectUsername(const System& system) {
  if (std::string name = system.account_username(); !name.empty()) return name;
  for (const char* var : {"USER", "LOGNAME", "USERNAME"}) {
    if (auto value = system.getenv(var); value && !value->empty()) return *value;
  }
  if (auto home = system.getenv("HOME"); home && !home->empty()) {
    std::string_view path = *home;
    while (path.ends_with('/')) path.remove_suffix(1);
    // "/home/carol//" has become "/home/carol" by now and gives "carol"; "/" has become empty and
    // gives nothing.
    const size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Home folders named after their parent say nothing about the user.
    if (!base.empty() && base != "root" && base != "home" && base != "Users") {
      return std::string(base);
    }
  }
  log::Warn("Failed to detect username; all strategies exhausted", {{"component", "actor"}});
  return "";
}

Info DetectActor(const System& system) {
  Info info;
  if (auto host = system.hostname(); !host) {
    log::Warn("Failed to detect hostname", {{"component", "actor"}, {"error", host.error()}});
  } else {
    std::string_view name = TrimSpace(*host);
    // Machines on mDNS report "name.local"; the name alone identifies them.
    if (name.size() >= 6 && name.ends_with(".local")) name.remove_suffix(6);
    info.Hostname = std::string(name);
  }
  info.Username = DetectUsername(system);
  return info;
}

Info Resolver::Get() const {
  // Concurrent first callers wait here until detection is done. `detected_` is not written again
  // afterwards, so the reads below need no lock.
  std::call_once(detect_once_, [this] { detected_ = DetectActor(system_); });
  Info effective;
  effective.Username = configured_.Username.empty() ? detected_.Username : configured_.Username;
  effective.Hostname = configured_.Hostname.empty() ? detected_.Hostname : configured_.Hostname;
  return effective;
}

}  // namespace quirn::actor
