// The multi-project tree: ~/Quirn holds teams that hold projects, listed in
// ~/Quirn/.config.toml. Reading and writing that file, the rule that decides
// which projects run, and the test whether a folder lies inside the tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quirn::mpd {

struct ProjectConfig {
  std::string Name;
  // The project's sync server, copied unchanged into its settings as the
  // remote URL.
  std::string Server;
  bool Enabled = false;

  bool operator==(const ProjectConfig&) const = default;
};

struct TeamConfig {
  std::string Name;
  std::string ID;
  bool Enabled = false;
  std::vector<ProjectConfig> Projects;

  bool operator==(const TeamConfig&) const = default;
};

struct ResolvedProject {
  std::string TeamName;
  std::string TeamID;
  std::string ProjectName;
  std::string Server;
  std::string ProjectRoot;

  // "<team>/<project>": the project's name everywhere in the daemon.
  std::string Key() const { return ProjectKey(TeamName, ProjectName); }
  static std::string ProjectKey(std::string_view team, std::string_view project);
};

struct MPDConfig {
  std::vector<TeamConfig> Teams;

  // Every project whose own flag and whose team's flag are set, in file
  // order, with its root under `root`. Entries whose team or project name
  // cannot be a single folder name are skipped with a warning.
  std::vector<ResolvedProject> EnabledProjects(const std::string& root) const;
  // Sets the flag of the first project named `project` in the first team
  // named `team` that has one. False, changing nothing, when there is none.
  bool SetProjectEnabled(std::string_view team, std::string_view project, bool enabled);

  bool operator==(const MPDConfig&) const = default;
};

// A name that is one folder below its parent: not empty, not "." or "..",
// no "/" and no NUL. Anything else would put a project outside the tree.
bool IsValidTreeName(std::string_view name);

// <root>/<team>/<project>, cleaned.
std::string ProjectRootFor(const std::string& root, std::string_view team,
                           std::string_view project);

// ~/Quirn.
Result<std::string> QuirnRoot();

Result<MPDConfig> LoadMPDConfig(const std::string& path);
// Replaces the file atomically (mode 0644). Comments, key order and keys the
// record does not know are lost.
Status SaveMPDConfig(const std::string& path, const MPDConfig& config);
// The TOML text SaveMPDConfig writes, and the parse LoadMPDConfig applies.
std::string EncodeMPDConfig(const MPDConfig& config);
Result<MPDConfig> ParseMPDConfig(std::string_view text);

// True when `path` (links resolved) lies strictly below the resolved root,
// not under one of its dot-entries, and <root>/.config.toml exists. Any
// failure gives false.
bool IsInsideMPDTree(const std::string& path);

}  // namespace quirn::mpd
