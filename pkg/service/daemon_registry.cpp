/*
 * Keeps the user's daemon list as one JSON file that is rewritten whole for each change. Register,
 * Unregister and UnregisterIfPID pass a small function to Update, which locks, loads the map, lets
 * the function edit it and saves only when told that something changed. The lock lives in a local
 * variable of Update or SaveRegistry, so it is held until the write is over. LoadRegistry takes no
 * lock and relies on the file being replaced in one step; its result may be out of date as soon as
 * it returns.
 */
#include "pkg/service/daemon_registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace quirn::service {
namespace {

// The registry names every project of the user and its log: the user's own.
constexpr mode_t kRegistryFileMode = 0600;

log::Logger RegistryLog() { return log::Default().With("component", "daemon_registry"); }

// RFC 3339 in the local zone with up to nine fractional digits, trailing
// zeros dropped, and "Z" for a zero offset.
std::string FormatLocalNano(base::Time t) {
  base::CivilTime c = base::ToCivil(t, true);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // Zero must skip this block: the loop below would strip all nine zeros and then call back() on
  // an empty string.
  if (c.nanosecond != 0) {
    // Padding to nine digits keeps the place value: 500000000 becomes "5", while 1234567 becomes
    // "001234567".
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (c.offset_seconds == 0) return out + "Z";
  int offset = c.offset_seconds;
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first, since dividing a negative offset would give negative parts. For
  // -12600 the sign is '-', 12600 / 3600 is 3 and 210 % 60 is 30, giving "-03:30".
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

Result<std::string> RegistryDir() {
  auto home = base::HomeDir();
  if (!home) return Fail(Wrap(home.error(), "failed to get home directory"));
  return base::path::Join(*home, ".quirn");
}

// Serialises changes between processes (and threads: each lock is its own
// open file). Absent when the folder does not exist and `create` is unset:
// there is then no file whose change could race.
Result<std::optional<base::UniqueFd>> LockRegistry(const std::string& dir, bool create) {
  // The folder has to exist before the open below, because O_CREAT makes the file but not its
  // parent.
  if (create) {
    if (Status st = base::EnsurePrivateDir(dir); !st) {
      return Fail(Wrap(st.error(), "failed to create .quirn directory"));
    }
  } else if (!base::FileExists(dir)) {
    // Success without a lock: Update then goes on with an empty map, and an unregister finds
    // nothing to remove or save.
    return std::optional<base::UniqueFd>();
  }
  // The lock needs a file of its own. Each save puts a new file in place of daemons.json, so a
  // lock on the old one would not stop a process that opens the new one.
  const std::string path = base::path::Join(dir, "daemons.json.lock");
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kRegistryFileMode));
  if (fd.get() < 0)
    return Fail(Wrap(base::PathError("open", path, errno), "failed to lock registry"));
  // Waits without a time limit; a signal that interrupts the wait only starts it again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return Fail(Wrap(base::PathError("lock", path, errno), "failed to lock registry"));
    }
  }
  return std::optional<base::UniqueFd>(std::move(fd));
}

Result<DaemonRegistry> LoadFrom(const std::string& path) {
  log::Logger logger = RegistryLog();
  logger.Debug("Loading registry", {{"path", path}});
  struct stat st {};
  // Only a missing file counts as an empty registry. Other failures go on to ReadFile, so that
  // Update does not take an unreadable file for an empty one and write over it.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    logger.Info("Registry file does not exist", {{"path", path}});
    return DaemonRegistry{};
  }
  auto text = base::ReadFile(path);
  if (!text) return Fail(Wrap(text.error(), "failed to read registry"));
  logger.Debug("Registry file size", {{"bytes", static_cast<int64_t>(text->size())}});
  auto registry = DecodeRegistry(*text);
  if (!registry) return Fail(Wrap(registry.error(), "failed to parse registry"));
  logger.Info("Loaded projects from registry", {{"count", static_cast<int64_t>(registry->size())}});
  return registry;
}

// The caller must hold the lock, and `dir` must exist already.
Status SaveTo(const std::string& dir, const DaemonRegistry& registry) {
  const std::string path = base::path::Join(dir, "daemons.json");
  log::Logger logger = RegistryLog();
  logger.Debug("Saving registry", {{"path", path}});
  if (Status st = base::WriteFileAtomic(path, EncodeRegistry(registry), kRegistryFileMode); !st) {
    return Fail(Wrap(st.error(), "failed to write registry"));
  }
  logger.Info("Saved registry", {{"count", static_cast<int64_t>(registry.size())}});
  return Ok();
}

// Load, change, save under the lock. `change` returns false when nothing
// needs writing.
template <typename Change>
Status Update(bool create, Change change) {
  QUIRN_ASSIGN_OR_RETURN(std::string dir, RegistryDir());
  // Locking comes before loading: otherwise two processes could read the same map and the later
  // save would drop the other's entry. `lock` is not used again but must stay in scope until the
  // save is done.
  QUIRN_ASSIGN_OR_RETURN(std::optional<base::UniqueFd> lock, LockRegistry(dir, create));
  auto registry = LoadFrom(base::path::Join(dir, "daemons.json"));
  if (!registry) return Fail(Wrap(registry.error(), "failed to load registry"));
  if (!change(*registry)) return Ok();
  if (Status st = SaveTo(dir, *registry); !st) {
    return Fail(Wrap(st.error(), "failed to save registry"));
  }
  return Ok();
}

}  // namespace

Result<std::string> RegistryPath() {
  QUIRN_ASSIGN_OR_RETURN(std::string dir, RegistryDir());
  return base::path::Join(dir, "daemons.json");
}

std::string EncodeRegistry(const DaemonRegistry& registry) {
  base::json::OrderedJson object = base::json::OrderedJson::object();
  for (const auto& [root, info] : registry) {  // std::map: byte order
    // Ordered, so the fields appear in the file in the order they are assigned here.
    base::json::OrderedJson entry = base::json::OrderedJson::object();
    entry["project_root"] = info.ProjectRoot;
    entry["pid"] = info.PID;
    entry["pid_file"] = info.PIDFile;
    entry["log_file"] = info.LogFile;
    entry["start_time"] = FormatLocalNano(info.StartTime);
    object[root] = std::move(entry);
  }
  return base::json::EncodeIndent(object, "  ");
}

Result<DaemonRegistry> DecodeRegistry(std::string_view text) {
  QUIRN_ASSIGN_OR_RETURN(base::json::Json value, base::json::Parse(text));
  DaemonRegistry registry;
  // A file holding just `null` reads as an empty registry, not as damage.
  if (value.is_null()) return registry;
  if (!value.is_object()) return Fail("registry is not a JSON object");
  for (const auto& [root, entry] : value.items()) {
    // A null entry keeps its root, with PID 0, empty paths and the zero time.
    if (entry.is_null()) {
      registry[root] = DaemonInfo{};
      continue;
    }
    if (!entry.is_object())
      return Failf("entry {} is not a JSON object", base::json::EncodeString(root));
    DaemonInfo info;
    info.ProjectRoot = base::json::GetString(entry, "project_root");
    info.PID = base::json::GetInt(entry, "pid");
    info.PIDFile = base::json::GetString(entry, "pid_file");
    info.LogFile = base::json::GetString(entry, "log_file");
    // A missing start time leaves the zero time, but one that cannot be decoded fails the whole
    // load, not just this entry.
    if (const base::json::Json* start = base::json::Find(entry, "start_time")) {
      auto t = base::json::DecodeTime(*start);
      if (!t) return Fail(Wrapf(t.error(), "entry {}", base::json::EncodeString(root)));
      info.StartTime = *t;
    }
    registry[root] = std::move(info);
  }
  return registry;
}

Result<DaemonRegistry> LoadRegistry() {
  QUIRN_ASSIGN_OR_RETURN(std::string path, RegistryPath());
  return LoadFrom(path);
}

// The lock covers this write only, not an earlier LoadRegistry by the caller. The given map
// replaces the whole file without merging, so single changes belong in Register and the unregister
// functions.
Status SaveRegistry(const DaemonRegistry& registry) {
  QUIRN_ASSIGN_OR_RETURN(std::string dir, RegistryDir());
  QUIRN_ASSIGN_OR_RETURN(std::optional<base::UniqueFd> lock, LockRegistry(dir, true));
  return SaveTo(dir, registry);
}

Status Register(const std::string& project_root, pid_t pid, const std::string& pid_file,
                const std::string& log_file, base::Time start_time) {
  QUIRN_RETURN_IF_ERROR(Update(true, [&](DaemonRegistry& registry) {
    // An existing entry for the same root is overwritten, so the latest registration wins.
    registry[project_root] = DaemonInfo{.ProjectRoot = project_root,
                                        .PID = pid,
                                        .PIDFile = pid_file,
                                        .LogFile = log_file,
                                        .StartTime = start_time};
    return true;
  }));
  RegistryLog().Info("Registered daemon", {{"projectRoot", project_root}, {"pid", pid}});
  return Ok();
}

Status Unregister(const std::string& project_root) {
  bool removed = false;
  QUIRN_RETURN_IF_ERROR(Update(false, [&](DaemonRegistry& registry) {
    // A root that is not listed is a warning and still a success, so unregistering twice does no
    // harm.
    if (registry.erase(project_root) == 0) {
      RegistryLog().Warn("Project not found in registry", {{"projectRoot", project_root}});
      return false;
    }
    // Only noted here; the message is logged after Update has returned without an error, when the
    // removal is on disk.
    removed = true;
    return true;
  }));
  if (removed) RegistryLog().Info("Unregistered daemon", {{"projectRoot", project_root}});
  return Ok();
}

Status UnregisterIfPID(const std::string& project_root, pid_t pid) {
  bool removed = false;
  QUIRN_RETURN_IF_ERROR(Update(false, [&](DaemonRegistry& registry) {
    auto it = registry.find(project_root);
    if (it == registry.end()) {
      RegistryLog().Warn("Project not found in registry", {{"projectRoot", project_root}});
      return false;
    }
    // Compared under the same lock as the erase, so a new daemon cannot register between the check
    // and the removal.
    if (it->second.PID != pid) {
      RegistryLog().Warn(
          "Skipping unregister for different daemon process",
          {{"projectRoot", project_root}, {"expectedPID", pid}, {"registryPID", it->second.PID}});
      return false;
    }
    registry.erase(it);
    removed = true;
    return true;
  }));
  if (removed) {
    RegistryLog().Info("Unregistered daemon", {{"projectRoot", project_root}, {"pid", pid}});
  }
  return Ok();
}

}  // namespace quirn::service
