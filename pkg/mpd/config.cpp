/*
 * Turns the TOML tree file into MPDConfig records and back, and derives from them the projects to
 * run. LoadMPDConfig reads the text and hands it to ParseMPDConfig, whose member helpers attach
 * the position to each error; SaveMPDConfig goes the other way through EncodeMPDConfig.
 * SetProjectEnabled changes only the record in memory, so a caller must save it for the change to
 * last. IsInsideMPDTree never parses the file; it compares resolved paths and checks that the file
 * exists.
 */
#include "pkg/mpd/config.h"

#include <limits.h>
#include <stdlib.h>
#include <toml++/toml.h>

#include <sstream>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace quirn::mpd {

namespace {

constexpr mode_t kMPDConfigMode = 0644;

// A string member; absent gives "", another type is an error.
Result<std::string> StringMember(const toml::table& table, std::string_view key,
                                 const std::string& where) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::string();
  // value_exact does no conversion: `name = 5` is an error here, not the string "5".
  if (auto value = node->value_exact<std::string>()) return *value;
  return Failf("{}.{}: expected a string", where, key);
}

// An absent flag reads as false, so a team or project without `enabled` stays off until the file
// says otherwise.
Result<bool> BoolMember(const toml::table& table, std::string_view key, const std::string& where) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return false;
  if (auto value = node->value_exact<bool>()) return *value;
  return Failf("{}.{}: expected a boolean", where, key);
}

// The tables of an array-of-tables member; absent gives none.
Result<std::vector<const toml::table*>> TableArray(const toml::table& table, std::string_view key,
                                                   const std::string& where) {
  // The pointers borrow from `table`, so the parsed document must outlive the returned vector.
  std::vector<const toml::table*> tables;
  const toml::node* node = table.get(key);
  if (node == nullptr) return tables;
  const toml::array* array = node->as_array();
  // `where` carries its own trailing dot here, unlike in the helpers above: "" gives "teams" and
  // "teams[0]." gives "teams[0].projects".
  if (array == nullptr) return Failf("{}{}: expected an array of tables", where, key);
  for (const toml::node& element : *array) {
    const toml::table* t = element.as_table();
    if (t == nullptr) return Failf("{}{}: expected an array of tables", where, key);
    tables.push_back(t);
  }
  return tables;
}

// Resolves links and ".." to an absolute path. realpath needs the path to exist, so a missing one
// gives "", which callers must treat as failure.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

}  // namespace

// Joins without checking the names, so a rejected entry can still be named in a warning: ".." and
// "web" give "../web".
std::string ResolvedProject::ProjectKey(std::string_view team, std::string_view project) {
  std::string key(team);
  key += '/';
  key += project;
  return key;
}

bool IsValidTreeName(std::string_view name) {
  // Only the exact names "." and ".." are refused; "..hidden" is an ordinary folder name and
  // passes.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string ProjectRootFor(const std::string& root, std::string_view team,
                           std::string_view project) {
  return base::path::Join(base::path::Join(root, team), project);
}

std::vector<ResolvedProject> MPDConfig::EnabledProjects(const std::string& root) const {
  std::vector<ResolvedProject> out;
  for (const TeamConfig& team : Teams) {
    if (!team.Enabled) continue;
    for (const ProjectConfig& project : team.Projects) {
      if (!project.Enabled) continue;
      // Checked after both flags, so a disabled entry with a bad name causes no warning. It must
      // come before ProjectRootFor, where a ".." would be cleaned into a path outside the team's
      // folder.
      if (!IsValidTreeName(team.Name) || !IsValidTreeName(project.Name)) {
        log::Warn("Skipping project with an invalid team or project name",
                  {{"key", ResolvedProject::ProjectKey(team.Name, project.Name)}});
        continue;
      }
      out.push_back(ResolvedProject{team.Name, team.ID, project.Name, project.Server,
                                    ProjectRootFor(root, team.Name, project.Name)});
    }
  }
  return out;
}

bool MPDConfig::SetProjectEnabled(std::string_view team, std::string_view project, bool enabled) {
  for (TeamConfig& t : Teams) {
    // Team names may repeat. A team without the project does not end the search; a later team of
    // the same name may have it.
    if (t.Name != team) continue;
    for (ProjectConfig& p : t.Projects) {
      if (p.Name == project) {
        p.Enabled = enabled;
        return true;
      }
    }
  }
  return false;
}

Result<std::string> QuirnRoot() {
  auto home = base::HomeDir();
  if (!home) return Fail(Wrap(home.error(), "determine home directory"));
  return base::path::Join(*home, "Quirn");
}

Result<MPDConfig> ParseMPDConfig(std::string_view text) {
  // Declared outside the try block because the table pointers collected below point into it.
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Failf("line {}, column {}: {}", where.line, where.column, e.description());
  }
  MPDConfig config;
  QUIRN_ASSIGN_OR_RETURN(auto teams, TableArray(doc, "teams", ""));
  for (size_t i = 0; i < teams.size(); ++i) {
    const toml::table& t = *teams[i];
    // Indexes count from 0 in file order, so a bad name in the second project of the first team is
    // reported at "teams[0].projects[1].name".
    std::string where = fmt::format("teams[{}]", i);
    TeamConfig team;
    QUIRN_ASSIGN_OR_RETURN(team.Name, StringMember(t, "name", where));
    QUIRN_ASSIGN_OR_RETURN(team.ID, StringMember(t, "id", where));
    QUIRN_ASSIGN_OR_RETURN(team.Enabled, BoolMember(t, "enabled", where));
    QUIRN_ASSIGN_OR_RETURN(auto projects, TableArray(t, "projects", where + "."));
    for (size_t j = 0; j < projects.size(); ++j) {
      const toml::table& p = *projects[j];
      std::string pwhere = fmt::format("{}.projects[{}]", where, j);
      ProjectConfig project;
      QUIRN_ASSIGN_OR_RETURN(project.Name, StringMember(p, "name", pwhere));
      QUIRN_ASSIGN_OR_RETURN(project.Server, StringMember(p, "server", pwhere));
      QUIRN_ASSIGN_OR_RETURN(project.Enabled, BoolMember(p, "enabled", pwhere));
      team.Projects.push_back(std::move(project));
    }
    config.Teams.push_back(std::move(team));
  }
  return config;
}

// Writes every field, also empty strings and false flags, so that parsing the text gives back an
// equal record.
std::string EncodeMPDConfig(const MPDConfig& config) {
  toml::array teams;
  for (const TeamConfig& team : config.Teams) {
    toml::array projects;
    for (const ProjectConfig& project : team.Projects) {
      projects.push_back(toml::table{
          {"name", project.Name}, {"server", project.Server}, {"enabled", project.Enabled}});
    }
    toml::table t{{"name", team.Name}, {"id", team.ID}, {"enabled", team.Enabled}};
    t.insert("projects", std::move(projects));
    teams.push_back(std::move(t));
  }
  toml::table doc;
  doc.insert("teams", std::move(teams));
  std::ostringstream out;
  out << toml::toml_formatter(doc) << '\n';
  return out.str();
}

Result<MPDConfig> LoadMPDConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(Wrap(text.error(), "read MPD config"));
  auto config = ParseMPDConfig(*text);
  if (!config) return Fail(Wrap(config.error(), "parse MPD config"));
  return config;
}

Status SaveMPDConfig(const std::string& path, const MPDConfig& config) {
  std::string text;
  // Building or formatting the document can throw; this turns it into a Status before the file is
  // touched.
  try {
    text = EncodeMPDConfig(config);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "marshal MPD config"));
  }
  // Replaced, never rewritten in place: a crash mid-write must not leave a
  // torn file that stops the next start.
  auto written = base::WriteFileAtomic(path, text, kMPDConfigMode);
  if (!written) return Fail(Wrap(written.error(), "write MPD config"));
  return Ok();
}

bool IsInsideMPDTree(const std::string& path) {
  auto root = QuirnRoot();
  if (!root) return false;
  auto absolute = base::path::Abs(path);
  if (!absolute) return false;
  // Both sides are resolved, or a link in the home path or in `path` would make the comparison
  // fail or succeed wrongly.
  std::string resolved_path = RealPath(*absolute);
  std::string resolved_root = RealPath(*root);
  if (resolved_path.empty() || resolved_root.empty()) return false;
  auto rel = base::path::Rel(resolved_root, resolved_path);
  // One leading dot covers two cases. With root /home/u/Quirn, the path /home/u/Quirn2/acme gives
  // "../Quirn2/acme", which is outside, and /home/u/Quirn/.hidden/x gives ".hidden/x", a
  // dot-entry. "acme/web" passes.
  if (!rel || rel->empty() || *rel == "." || (*rel)[0] == '.') return false;
  return base::FileExists(base::path::Join(resolved_root, ".config.toml"));
}

}  // namespace quirn::mpd
