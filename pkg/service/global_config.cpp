#include "pkg/service/global_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "pkg/base/files.h"
#include "pkg/base/json.h"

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

using base::json::OrderedJson;

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The member the decoder would read for `key` (exact name, else the first
// name in byte order that differs only in letter case), so an update lands
// where the next load looks; end() when there is none.
OrderedJson::iterator FindMember(OrderedJson& object, std::string_view key) {
  auto found = object.end();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return it;
    if (EqualFoldASCII(it.key(), key) && (found == object.end() || it.key() < found.key())) {
      found = it;
    }
  }
  return found;
}

OrderedJson& Member(OrderedJson& object, std::string_view key) {
  auto it = FindMember(object, key);
  if (it != object.end()) return *it;
  return object[std::string(key)];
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

Status UpdateEpisodeBrowserPrefs(const EpisodeBrowserPrefs& change) {
  QUIRN_ASSIGN_OR_RETURN(std::string dir, GlobalConfigDir());
  const std::string path = dir + "/config.json";
  OrderedJson root = OrderedJson::object();
  auto text = base::ReadFile(path);
  if (text) {
    auto parsed = base::json::ParseOrdered(*text);
    if (!parsed) return Fail(Wrapf(parsed.error(), "parse {}", path));
    if (parsed->is_object()) {
      root = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return Failf("parse {}: expected an object, got {}", path, parsed->type_name());
    }
  } else if (!text.error().Is(base::ErrNotExist)) {
    return Fail(text.error());
  }

  OrderedJson& browser = Member(root, "episodeBrowser");
  if (browser.is_null()) browser = OrderedJson::object();
  if (!browser.is_object()) {
    return Failf("parse {}: episodeBrowser: expected an object, got {}", path, browser.type_name());
  }
  if (change.PinnedEpisodes.has_value()) {
    std::vector<std::string> names = *change.PinnedEpisodes;
    std::ranges::sort(names);
    if (names.empty()) {
      if (auto it = FindMember(browser, "pinnedEpisodes"); it != browser.end()) browser.erase(it);
    } else {
      Member(browser, "pinnedEpisodes") = std::move(names);
    }
  }
  if (change.ShowLineNumbers.has_value()) {
    Member(browser, "showLineNumbers") = *change.ShowLineNumbers;
  }

  if (auto made = base::EnsurePrivateDir(dir); !made) {
    return Fail(Wrapf(made.error(), "ensure {}", dir));
  }
  return base::WriteFileAtomic(path, base::json::EncodeIndent(root, "  "), kConfigFileMode);
}

}  // namespace quirn::service
