/*
 * Sets up a project's .quirn folder on its first start and, on later ones, only brings the remote
 * address in its settings up to date. Whether config.json can be found decides between the two
 * paths. A first start makes the folders before the settings file, which lives inside them, then
 * adds the main episode and the ignore file; the first failing step ends the call with an error
 * naming it.
 */
#include "pkg/mpd/project_init.h"

#include <sys/stat.h>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/episode/manager.h"
#include "pkg/log/log.h"

namespace quirn::mpd {

std::function<void(service::Config&)> ProjectConfigHook = [](service::Config&) {};

namespace {

constexpr mode_t kDirMode = 0755;
// The settings file later holds keys: owner-only, as the service's own saves.
constexpr mode_t kProjectConfigMode = 0600;
constexpr mode_t kGitIgnoreMode = 0644;
// The lone star matches .gitignore as well, so git lists nothing of the folder as untracked.
constexpr std::string_view kGitIgnore =
    "# Ignore everything in .quirn - this is local/ephemeral data\n*\n";

}  // namespace

Status syncRemoteURL(const std::string& quirn_dir, const std::string& server) {
  const std::string path = base::path::Join(quirn_dir, "config.json");
  auto text = base::ReadFile(path);
  if (!text) return Ok();
  auto parsed = base::json::Parse(*text);
  if (!parsed || !parsed->is_object()) {
    // JSON such as null or [1] parses without an error, so one is made here for the log.
    Error err = parsed ? Error("not a JSON object") : parsed.error();
    log::Warn("Could not parse project config for URL sync, leaving as-is",
              {{"path", path}, {"error", err}});
    return Ok();
  }
  base::json::Json& doc = *parsed;
  auto remote = doc.find("remote");
  if (remote != doc.end() && remote->is_object()) {
    auto url = remote->find("url");
    // A missing or non-string url counts as empty, so an empty `server` matches it and the file
    // stays untouched, as with a url of 5.
    std::string old_url = (url != remote->end() && url->is_string()) ? url->get<std::string>() : "";
    if (old_url == server) return Ok();
    // Keeps apart for the log what old_url merges: no url at all, and a value that is not a
    // string.
    std::string old_text = url == remote->end() ? "<nil>"
                           : url->is_string()   ? url->get<std::string>()
                                                : base::json::Encode(*url);
    log::Info("Updating project remote URL", {{"projectRoot", base::path::Join(quirn_dir, "..")},
                                              {"oldURL", old_text},
                                              {"newURL", server}});
    (*remote)["url"] = server;
    // Only a missing flag is filled in: a remote with enabled set to false gets the new address
    // but stays disabled.
    if (!remote->contains("enabled")) (*remote)["enabled"] = true;
  } else {
    // Here remote is absent or not an object, for example a bare string; its old value is dropped
    // as a whole.
    doc["remote"] = base::json::Json{{"enabled", true}, {"url", server}};
  }
  std::string out = base::json::EncodeIndent(doc, "  ");
  auto written = base::WriteFileAtomic(path, out, kProjectConfigMode);
  if (!written) return Fail(Wrap(written.error(), "write updated project config"));
  return Ok();
}

Status EnsureProjectInit(const std::string& project_root, const std::string& server) {
  const std::string quirn_dir = base::path::Join(project_root, ".quirn");
  const std::string config_path = base::path::Join(quirn_dir, "config.json");
  struct stat st {};
  if (::stat(config_path.c_str(), &st) == 0) return syncRemoteURL(quirn_dir, server);

  log::Info("Initialising project for MPD", {{"root", project_root}});
  for (const char* dir : {"episodes/main/db", "episodes/main/crdt-storage"}) {
    std::string full = base::path::Join(quirn_dir, dir);
    if (Status made = base::MakeDirs(full, kDirMode); !made) {
      return Fail(Wrapf(made.error(), "create directory {}", full));
    }
  }

  service::Config config;
  config.Version = "1.0";
  config.ProjectRoot = project_root;
  config.Remote.Enabled = true;
  config.Remote.URL = server;
  config.Rename.PendingCreateTTLMillis = 500;
  config.Rename.PendingDeleteTTLMillis = 500;
  // Runs after the defaults so that it can override them, and before the encoding so that its
  // changes reach the file. Calling an empty std::function would throw, hence the check.
  if (ProjectConfigHook) ProjectConfigHook(config);
  auto written =
      base::WriteFileAtomic(config_path, service::EncodeConfig(config), kProjectConfigMode);
  if (!written) return Fail(Wrap(written.error(), "write project config"));

  if (Status ensured = episode::EnsureMainEpisode(quirn_dir); !ensured) {
    return Fail(Wrap(ensured.error(), "ensure main episode"));
  }
  auto ignore =
      base::WriteFileAtomic(base::path::Join(quirn_dir, ".gitignore"), kGitIgnore, kGitIgnoreMode);
  if (!ignore) return Fail(Wrap(ignore.error(), "write .quirn/.gitignore"));
  log::Info("Project initialised", {{"root", project_root}});
  return Ok();
}

}  // namespace quirn::mpd
