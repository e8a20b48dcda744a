/*
 * Answers one request for decision statistics by reading the timeline once and passing its entries
 * to one of three report builders: totals, a per-day histogram, or languages and frameworks
 * inferred from file names. A builder returns JSON data with a short summary, and Execute moves
 * both into the tool result beside the entries. The builders keep no state between calls. The
 * technology report relies on the tools_internal helpers at the end, which work on plain maps and
 * sets and know nothing of the timeline.
 */
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "pkg/service/ask/conventions.h"
#include "pkg/service/ask/tools.h"

namespace quirn::ask {

using base::json::Json;
using base::json::OrderedJson;

namespace {

struct Language {
  // Includes the leading dot and is compared exactly with what statsExtension returns, so ".GO"
  // finds no language.
  std::string_view extension;
  std::string_view name;
};
// Extensions are unique here, but names may repeat: ".yaml" and ".yml" both add to YAML. The array
// size must equal the number of rows. A larger size would leave blank rows whose empty extension
// equals the "" that statsExtension gives for a file without one, and such files would then be
// counted as a nameless language.
constexpr std::array<Language, 30> kLanguages = {{
    {".go", "Go"},
    {".js", "JavaScript"},
    {".ts", "TypeScript"},
    {".tsx", "TypeScript/React"},
    {".jsx", "JavaScript/React"},
    {".py", "Python"},
    {".rs", "Rust"},
    {".java", "Java"},
    {".c", "C"},
    {".cpp", "C++"},
    {".h", "C/C++"},
    {".cs", "C#"},
    {".rb", "Ruby"},
    {".php", "PHP"},
    {".swift", "Swift"},
    {".kt", "Kotlin"},
    {".scala", "Scala"},
    {".sh", "Shell"},
    {".bash", "Bash"},
    {".zsh", "Zsh"},
    {".html", "HTML"},
    {".css", "CSS"},
    {".scss", "SCSS"},
    {".sass", "Sass"},
    {".md", "Markdown"},
    {".json", "JSON"},
    {".yaml", "YAML"},
    {".yml", "YAML"},
    {".toml", "TOML"},
    {".xml", "XML"},
}};

struct Framework {
  // Compared with a whole base name, case included.
  std::string_view marker;
  std::string_view name;
};
// Tried in this order.
constexpr std::array<Framework, 20> kFrameworks = {{
    {"package.json", "Node.js/npm"}, {"go.mod", "Go Modules"},
    {"Cargo.toml", "Rust/Cargo"},    {"pom.xml", "Maven"},
    {"build.gradle", "Gradle"},      {"requirements.txt", "Python/pip"},
    {"Pipfile", "Python/Pipenv"},    {"poetry.lock", "Python/Poetry"},
    {"Gemfile", "Ruby/Bundler"},     {"composer.json", "PHP/Composer"},
    {"Dockerfile", "Docker"},        {"docker-compose.yml", "Docker Compose"},
    {".github", "GitHub Actions"},   {"tsconfig.json", "TypeScript"},
    {"next.config.js", "Next.js"},   {"nuxt.config.js", "Nuxt.js"},
    {"angular.json", "Angular"},     {"vue.config.js", "Vue.js"},
    {"gatsby-config.js", "Gatsby"},  {"svelte.config.js", "Svelte"},
}};

struct Stats {
  OrderedJson data;
  std::string summary;
};

// Relies on the entries coming newest first: the date range is read from the two ends of the list,
// not found by comparing times. Types and agents are counted per entry, while a file counts once
// however many entries touch it.
Stats getOverviewStats(const std::vector<types::TimelineEntry>& entries) {
  // back() and front() below need at least one entry.
  if (entries.empty()) return {Ordered(Json{{"totalDecisions", 0}}), "no decisions found"};
  Json by_type = Json::object();
  Json agents = Json::object();
  std::set<std::string> files;
  for (const types::TimelineEntry& e : entries) {
    // value() yields 0 for a type not met before, so its first entry stores 1.
    by_type[e.Type] = by_type.value(e.Type, 0) + 1;
    if (!e.AgentType.empty()) agents[e.AgentType] = agents.value(e.AgentType, 0) + 1;
    if (!e.FileChanges) continue;
    for (const types::FileChange& c : *e.FileChanges) {
      if (!c.FilePath.empty()) files.insert(c.FilePath);
    }
  }
  const base::Time oldest = entries.back().Timestamp;
  const base::Time newest = entries.front().Timestamp;
  Json data = {
      {"totalDecisions", entries.size()},
      {"dateRange", {{"oldest", FormatSeconds(oldest)}, {"newest", FormatSeconds(newest)}}},
      {"decisionsByType", by_type},
      {"uniqueFiles", files.size()},
      {"agentTypes", agents},
  };
  return {Ordered(data), fmt::format("{} total decisions from {} to {}", entries.size(),
                                     FormatDate(oldest), FormatDate(newest))};
}

// A day without decisions gets no bucket, so neighbouring buckets may be more than a day apart.
// Three entries on two dates give two buckets, totalDays 2 and totalEntries 3. An empty timeline
// gives an empty bucket list and no totals.
Stats getTimelineStats(const std::vector<types::TimelineEntry>& entries) {
  if (entries.empty()) {
    OrderedJson data = OrderedJson::object();
    data["buckets"] = OrderedJson::array();
    return {std::move(data), "no decisions found"};
  }
  // The map keeps the dates in ascending text order.
  std::map<std::string, int64_t> per_day;
  for (const types::TimelineEntry& e : entries) ++per_day[FormatDate(e.Timestamp)];
  OrderedJson buckets = OrderedJson::array();
  for (const auto& [date, count] : per_day) {
    OrderedJson b = OrderedJson::object();
    b["date"] = date;
    b["count"] = count;
    buckets.push_back(std::move(b));
  }
  OrderedJson data = OrderedJson::object();
  data["buckets"] = std::move(buckets);
  data["totalDays"] = per_day.size();
  data["totalEntries"] = entries.size();
  return {std::move(data), fmt::format("timeline histogram with {} days and {} decisions",
                                       per_day.size(), entries.size())};
}

// Extensions are counted once per file change, base names are kept once each: a main.go changed in
// three entries adds 3 to ".go" but leaves a single name for the framework check.
Stats getTechnologyStats(const std::vector<types::TimelineEntry>& entries) {
  if (entries.empty()) {
    OrderedJson data = OrderedJson::object();
    data["frameworks"] = OrderedJson::array();
    data["languages"] = OrderedJson::array();
    return {std::move(data), "no files to analyze"};
  }
  std::map<std::string, int64_t> extensions;
  std::set<std::string> base_names;
  for (const types::TimelineEntry& e : entries) {
    if (!e.FileChanges) continue;
    for (const types::FileChange& c : *e.FileChanges) {
      if (c.FilePath.empty()) continue;
      base_names.insert(std::string(BaseName(c.FilePath)));
      ++extensions[tools_internal::statsExtension(c.FilePath)];
    }
  }
  OrderedJson languages = tools_internal::inferLanguages(extensions);
  OrderedJson frameworks = tools_internal::detectFrameworks(base_names);
  // Must come before the moves below, since the sizes of the two lists cannot be relied on
  // afterwards.
  std::string summary =
      fmt::format("detected {} languages and {} frameworks", languages.size(), frameworks.size());
  OrderedJson data = OrderedJson::object();
  data["frameworks"] = std::move(frameworks);
  data["languages"] = std::move(languages);
  return {std::move(data), std::move(summary)};
}

}  // namespace

std::string GetStatsTool::Description() const {
  return "Get statistics and analytics about decision history, including overview, timeline, and "
         "technology stack inference.";
}

ToolSchema GetStatsTool::Schema() const {
  Json args = {{"type",
                {{"type", "string"},
                 {"description",
                  "Type of statistics: 'overview' (counts and ranges), 'timeline' (histogram over "
                  "time), or 'technology' (tech stack inference)"},
                 {"enum", {"overview", "timeline", "technology"}}}}};
  return ToolSchema{.Name = Name(), .Description = Description(), .Arguments = std::move(args)};
}

// No arguments, no type and an empty type all mean the overview. The type is checked only after
// the timeline read, so a failed read is reported ahead of an unknown type.
Result<std::optional<ToolResult>> GetStatsTool::Execute(const base::Context& ctx,
                                                        std::string_view arguments) {
  QUIRN_ASSIGN_OR_RETURN(std::optional<Json> object, ParseArguments("get_stats", arguments, false));
  std::string type;
  if (object) {
    ArgumentReader r(&*object);
    r.Text("type", type);
    if (r.error()) return Fail(InvalidArguments("get_stats", *r.error()));
  }
  if (type.empty()) type = "overview";
  QUIRN_ASSIGN_OR_RETURN(types::TimelineResponse resp,
                         CachedTimelineRead(*ctx_, ctx, DefaultTimelineRequest()));
  const std::vector<types::TimelineEntry>& entries = EntriesOf(resp);
  Stats stats;
  if (type == "overview") {
    stats = getOverviewStats(entries);
  } else if (type == "timeline") {
    stats = getTimelineStats(entries);
  } else if (type == "technology") {
    stats = getTechnologyStats(entries);
  } else {
    return Failf("invalid stats type: {} (must be overview, timeline, or technology)", type);
  }
  ToolResult result;
  result.Entries = entries;
  result.Summary = std::move(stats.summary);
  result.Data = std::move(stats.data);
  return std::optional<ToolResult>(std::move(result));
}

namespace tools_internal {

// Scans back from the end and stops at the first "." or "/": "a.tar.gz" gives ".gz",
// "v1.2/Makefile" gives "", and ".gitignore" comes back whole.
std::string statsExtension(std::string_view path) {
  // i stays one past the character examined, so the unsigned counter ends at 0 without wrapping.
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') return "";
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// Both bounds are exclusive: exactly 30 is medium and exactly 10 is low. The unrounded value
// decides, so 30.04 is high even though it prints as 30.0%.
std::string confidenceFor(double percentage) {
  if (percentage > 30) return "high";
  if (percentage > 10) return "medium";
  return "low";
}

// Percentages are shares of the recognised files only. With ".go" 3, ".yaml" 1, ".yml" 1 and
// ".txt" 4, the last is left out and the sum is 5: Go gets 60.0% and YAML, merged to 2, gets
// 40.0%.
OrderedJson inferLanguages(const std::map<std::string, int64_t>& extension_counts) {
  std::map<std::string, int64_t> totals;
  for (const auto& [ext, count] : extension_counts) {
    for (const Language& l : kLanguages) {
      if (l.extension == ext) {
        totals[std::string(l.name)] += count;
        break;
      }
    }
  }
  int64_t sum = 0;
  for (const auto& [name, total] : totals) sum += total;
  // The map hands the pairs over in name order, which is what the stable sort preserves among
  // equal counts; std::sort would not.
  std::vector<std::pair<std::string, int64_t>> ordered(totals.begin(), totals.end());
  // Largest first; equal counts by name, so the list reads the same each time.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  OrderedJson list = OrderedJson::array();
  for (const auto& [name, total] : ordered) {
    // Without the zero check an all-zero input would compute 0/0.
    const double percentage =
        sum == 0 ? 0 : static_cast<double>(total) / static_cast<double>(sum) * 100;
    list.push_back(Ordered(Json{{"name", name},
                                {"fileCount", total},
                                {"percentage", fmt::format("{:.1f}%", percentage)},
                                {"confidence", confidenceFor(percentage)}}));
  }
  return list;
}

// Walks the table rather than the names, so the table sets the order of the result: "Dockerfile"
// and "go.mod" give Go Modules first, although the set holds them the other way round.
OrderedJson detectFrameworks(const std::set<std::string>& base_names) {
  OrderedJson list = OrderedJson::array();
  for (const Framework& f : kFrameworks) {
    if (base_names.contains(std::string(f.marker))) {
      list.push_back(Ordered(Json{{"name", f.name}, {"detectedBy", f.marker}}));
    }
  }
  return list;
}

}  // namespace tools_internal
}  // namespace quirn::ask
