#include "pkg/service/global_config.h"

#include <sys/stat.h>

#include "pkg/base/files.h"

namespace quirn::service {
namespace {

constexpr mode_t kConfigFileMode = 0600;

Result<std::string> GlobalConfigDir() {
  auto home = base::HomeDir();
  if (!home) return Fail(Wrap(home.error(), "determine home directory"));
  if (home->empty()) return Failf("determine home directory: home directory is empty");
  std::string dir = *home;
  if (!dir.ends_with('/')) dir += '/';
  return dir + ".quirn";
}

}  // namespace

Result<std::string> GlobalConfigPath() {
  QUIRN_ASSIGN_OR_RETURN(std::string dir, GlobalConfigDir());
  return dir + "/config.json";
}

Result<std::optional<Config>> LoadGlobalConfig() {
  QUIRN_ASSIGN_OR_RETURN(std::string path, GlobalConfigPath());
  auto text = base::ReadFile(path);
  if (!text) {
    // A user without the file simply has no user-wide settings.
    if (text.error().Is(base::ErrNotExist)) return std::optional<Config>();
    return Fail(text.error());
  }
  QUIRN_ASSIGN_OR_RETURN(Config config, DecodeConfig(*text));
  return std::optional<Config>(std::move(config));
}

Status SaveGlobalConfig(const Config* config) {
  if (config == nullptr) return Fail("global config is nil");
  QUIRN_ASSIGN_OR_RETURN(std::string dir, GlobalConfigDir());
  // The folder holds the sign-in and the registry too: the user's own.
  if (auto made = base::EnsurePrivateDir(dir); !made) {
    return Fail(Wrapf(made.error(), "ensure {}", dir));
  }
  return base::WriteFileAtomic(dir + "/config.json", EncodeConfig(*config), kConfigFileMode);
}

}  // namespace quirn::service
