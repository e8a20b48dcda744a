/*
 * Lists the distinct files changed across the decision timeline, most recently modified first.
 * Execute folds the entries into one record per path, drops the records whose base name fails the
 * optional pattern, sorts the rest and writes them as JSON. The helpers run in that order.
 * Building and filtering keep the paths in the order they were first met, and the stable sort then
 * uses that order for equal times.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/service/ask/conventions.h"
#include "pkg/service/ask/filename_match.h"
#include "pkg/service/ask/tools.h"

namespace quirn::ask {

using base::json::Json;
using base::json::OrderedJson;
using tools_internal::FileStats;

std::string ListFilesTool::Description() const {
  return "List files modified in decision history with optional glob pattern filtering and "
         "statistics.";
}

ToolSchema ListFilesTool::Schema() const {
  Json args = {
      {"pattern",
       {{"type", "string"},
        {"description",
         "Glob pattern to filter files (e.g., '*.go', 'src/**/*.tsx'). Omit for all files."},
        {"optional", true}}},
      {"includeStats",
       {{"type", "boolean"},
        {"description", "Include modification statistics (count, change types, last modified)"},
        {"optional", true}}},
  };
  return ToolSchema{.Name = Name(), .Description = Description(), .Arguments = std::move(args)};
}

// Without arguments every file is listed by path alone. The file count in the summary is taken
// after filtering.
Result<std::optional<ToolResult>> ListFilesTool::Execute(const base::Context& ctx,
                                                         std::string_view arguments) {
  QUIRN_ASSIGN_OR_RETURN(std::optional<Json> object,
                         ParseArguments("list_files", arguments, false));
  std::string pattern;
  bool include_stats = false;
  if (object) {
    ArgumentReader r(&*object);
    r.Text("pattern", pattern);
    r.Flag("includeStats", include_stats);
    if (r.error()) return Fail(InvalidArguments("list_files", *r.error()));
  }
  QUIRN_ASSIGN_OR_RETURN(types::TimelineResponse resp,
                         LiveTimelineRead(*ctx_, ctx, DefaultTimelineRequest()));
  std::vector<FileStats> stats = tools_internal::buildFileStats(EntriesOf(resp));
  if (!pattern.empty()) stats = tools_internal::applyGlobFilter(std::move(stats), pattern);
  tools_internal::sortByRecency(stats);

  OrderedJson files = OrderedJson::array();
  for (const FileStats& s : stats) {
    OrderedJson f = OrderedJson::object();
    f["path"] = s.Path;
    if (include_stats) {
      if (s.ModificationCount != 0) f["modificationCount"] = s.ModificationCount;
      // Drops repeats but keeps the order of first appearance: modify, create, modify becomes
      // modify, create.
      std::vector<std::string> distinct;
      for (const std::string& t : s.ChangeTypes) {
        if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
      }
      if (!distinct.empty()) f["changeTypes"] = distinct;
      f["lastModified"] = FormatSeconds(s.LastModified);
      if (!s.LastExchangeID.empty()) f["lastExchangeId"] = s.LastExchangeID;
    }
    files.push_back(std::move(f));
  }
  ToolResult result;
  result.Summary = fmt::format("returned {} file(s)", stats.size());
  if (!pattern.empty()) result.Summary += " matching pattern " + base::Quote(pattern);
  result.Data = OrderedJson::object();
  result.Data["files"] = std::move(files);
  return std::optional<ToolResult>(std::move(result));
}

namespace tools_internal {

// The index holds positions in stats rather than pointers, because push_back may move the records.
// Paths a, b, a map to positions 0, 1 and 0 again.
std::vector<FileStats> buildFileStats(const std::vector<types::TimelineEntry>& entries) {
  std::vector<FileStats> stats;
  std::map<std::string, size_t> index;
  for (const types::TimelineEntry& e : entries) {
    if (!e.FileChanges) continue;
    for (const types::FileChange& c : *e.FileChanges) {
      if (c.FilePath.empty()) continue;
      // stats.size() is the position a new record is about to take, so each successful insertion
      // must be followed by exactly one push_back.
      auto [it, first] = index.try_emplace(c.FilePath, stats.size());
      if (first) {
        FileStats fresh;
        fresh.Path = c.FilePath;
        fresh.LastModified = e.Timestamp;
        fresh.LastExchangeID = e.ExchangeID;
        stats.push_back(std::move(fresh));
      }
      FileStats& s = stats[it->second];
      ++s.ModificationCount;
      s.ChangeTypes.push_back(c.ChangeType);
      // Finds the latest change whatever order the entries come in. On equal times the entry met
      // first keeps its exchange ID.
      if (e.Timestamp > s.LastModified) {
        s.LastModified = e.Timestamp;
        s.LastExchangeID = e.ExchangeID;
      }
    }
  }
  return stats;
}

// A malformed pattern matches no name, so it yields an empty list rather than an error. The
// remaining records keep their relative order.
std::vector<FileStats> applyGlobFilter(std::vector<FileStats> stats, std::string_view pattern) {
  std::erase_if(stats,
                [&](const FileStats& s) { return !MatchFileName(pattern, BaseName(s.Path)); });
  return stats;
}

void sortByRecency(std::vector<FileStats>& stats) {
  std::stable_sort(stats.begin(), stats.end(), [](const FileStats& a, const FileStats& b) {
    return a.LastModified > b.LastModified;
  });
}

}  // namespace tools_internal
}  // namespace quirn::ask
