/*
 * Answers search_decisions from the recorded timeline. Execute decodes the arguments, turns the
 * limit and time bounds into a timeline request, reads it through the cached read and hands the
 * entries to searchAndScore, which keeps those with a wanted tag, newest first, up to the limit.
 * Each kept entry becomes a small JSON object with a title, a summary and its files, and the
 * entries themselves go along in the result. The functions in tools_internal work on plain entries
 * and need no tool or context.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/service/ask/conventions.h"
#include "pkg/service/ask/tools.h"

namespace quirn::ask {

using base::json::Json;
using base::json::OrderedJson;

namespace {

struct FilterArgs {
  std::vector<std::string> AgentTypes;
  std::vector<std::string> Tags;
  std::string Since;
  std::string Until;
};

// The defaults here stand for arguments that were not given. A Limit of zero is replaced in
// Execute.
struct Arguments {
  std::string Query;
  int64_t Limit = 0;
  FilterArgs Filters;
};

Result<Arguments> Decode(std::string_view raw) {
  Arguments args;
  QUIRN_ASSIGN_OR_RETURN(std::optional<Json> object,
                         ParseArguments("search_decisions", raw, false));
  // Arguments without an object are no error: the search runs with no query, no filters and the
  // default limit.
  if (!object) return args;
  // The readers work on pointers into the parsed object, so it has to stay alive until the last
  // field is read.
  ArgumentReader r(&*object);
  r.Text("query", args.Query);
  r.Int("limit", args.Limit);
  if (const Json* filters = r.Object("filters")) {
    ArgumentReader f(filters);
    f.Texts("agentTypes", args.Filters.AgentTypes);
    f.Texts("tags", args.Filters.Tags);
    f.Text("since", args.Filters.Since);
    f.Text("until", args.Filters.Until);
    // An error inside the filters is wrapped with that key and passed to the outer reader, so the
    // single check below covers both levels.
    if (f.error()) r.Keep(Wrap(*f.error(), "filters"));
  }
  if (r.error()) return Fail(InvalidArguments("search_decisions", *r.error()));
  return args;
}

// Unset (the zero time) unless `text` is an RFC 3339 time.
base::Time ParseBound(const std::string& text) {
  // A bound that is missing or can't be parsed leaves that side of the time range open; the call
  // does not fail.
  if (text.empty()) return base::kZeroTime;
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::kZeroTime;
}

}  // namespace

std::string SearchDecisionsTool::Description() const {
  return "Search decision history using natural language queries. Returns concise summaries of "
         "matching decisions.";
}

// The keys must stay the same as those Decode reads, and the default of 10 named for the limit
// must agree with Execute.
ToolSchema SearchDecisionsTool::Schema() const {
  Json filter_props = {
      {"agentTypes",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"description", "Filter by agent types (e.g., ['claude', 'cursor'])"},
        {"optional", true}}},
      {"tags",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"description", "Filter by enrichment tags"},
        {"optional", true}}},
      {"since",
       {{"type", "string"},
        {"description", "Only include decisions after this RFC3339 timestamp"},
        {"optional", true}}},
      {"until",
       {{"type", "string"},
        {"description", "Only include decisions before this RFC3339 timestamp"},
        {"optional", true}}},
  };
  Json args = {
      {"query", {{"type", "string"}, {"description", "Natural language search query"}}},
      {"limit",
       {{"type", "integer"},
        {"description", "Maximum number of results (default: 10)"},
        {"optional", true}}},
      {"filters",
       {{"type", "object"},
        {"description", "Optional filters to narrow results"},
        {"optional", true},
        {"properties", filter_props}}},
  };
  return ToolSchema{.Name = Name(), .Description = Description(), .Arguments = std::move(args)};
}

Result<std::optional<ToolResult>> SearchDecisionsTool::Execute(const base::Context& ctx,
                                                               std::string_view arguments) {
  QUIRN_ASSIGN_OR_RETURN(Arguments args, Decode(arguments));
  // Zero and negative limits both become 10.
  const int64_t limit = args.Limit > 0 ? args.Limit : 10;

  // Three times the limit, without running past the integer range.
  const int64_t tripled = limit > std::numeric_limits<int64_t>::max() / 3
                              ? std::numeric_limits<int64_t>::max()
                              : 3 * limit;
  // Tags are checked only after the read, so more entries are asked for than will be returned. A
  // limit of 3 asks for the floor of 30, and a limit of 25 asks for 75. Matches beyond that window
  // are not found.
  types::TimelineRequest req = ExchangeTimelineRequest(std::max<int64_t>(30, tripled));
  req.Since = ParseBound(args.Filters.Since);
  req.Until = ParseBound(args.Filters.Until);
  if (args.Filters.AgentTypes.size() == 1) req.AgentType = args.Filters.AgentTypes[0];

  QUIRN_ASSIGN_OR_RETURN(types::TimelineResponse resp, CachedTimelineRead(*ctx_, ctx, req));
  std::vector<types::TimelineEntry> selected =
      tools_internal::searchAndScore(EntriesOf(resp), args.Filters.Tags, limit);

  // The results are built in the order of the selected entries, so both lists in the tool result
  // line up.
  OrderedJson results = OrderedJson::array();
  for (const types::TimelineEntry& e : selected) {
    OrderedJson r = OrderedJson::object();
    r["exchangeId"] = e.ExchangeID;
    r["sessionId"] = e.SessionID;
    r["title"] = DeriveTitle(e);
    r["summary"] = tools_internal::decisionSummary(e);
    r["timestamp"] = FormatSeconds(e.Timestamp);
    r["files"] = DistinctFiles(e);
    results.push_back(std::move(r));
  }
  ToolResult result;
  result.Summary = fmt::format("returned {} decision(s)", selected.size());
  if (!args.Query.empty()) result.Summary += " for query " + base::Quote(args.Query);
  result.Data = OrderedJson::object();
  result.Data["results"] = std::move(results);
  // The move comes last because the summary above still needs the size of the list.
  result.Entries = std::move(selected);
  return std::optional<ToolResult>(std::move(result));
}

namespace tools_internal {

// An entry passes when at least one of its tags equals one of the wanted tags after case folding:
// "Auth" and "db" together keep an entry tagged only "AUTH". Without wanted tags everything
// passes, but with them an entry that has no enrichment or no tags is dropped. Order is kept, and
// an entry is added once however many tags fit.
std::vector<types::TimelineEntry> applyTagFilters(const std::vector<types::TimelineEntry>& entries,
                                                  const std::vector<std::string>& tags) {
  if (tags.empty()) return entries;
  std::vector<std::string> wanted;
  wanted.reserve(tags.size());
  for (const std::string& t : tags) wanted.push_back(CaseFold(t));
  std::vector<types::TimelineEntry> kept;
  for (const types::TimelineEntry& e : entries) {
    if (!e.Enrichment || !e.Enrichment->Tags) continue;
    bool match = false;
    for (const std::string& tag : *e.Enrichment->Tags) {
      const std::string folded = CaseFold(tag);
      if (std::find(wanted.begin(), wanted.end(), folded) != wanted.end()) {
        match = true;
        break;
      }
    }
    if (match) kept.push_back(e);
  }
  return kept;
}

std::vector<types::TimelineEntry> searchAndScore(const std::vector<types::TimelineEntry>& entries,
                                                 const std::vector<std::string>& tags,
                                                 int64_t limit) {
  std::vector<types::TimelineEntry> kept = applyTagFilters(entries, tags);
  // Sorting has to come before the cut, or the limit would keep whichever entries came first
  // instead of the newest. Entries with equal times stay in the order they were read.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const types::TimelineEntry& a, const types::TimelineEntry& b) {
                     return a.Timestamp > b.Timestamp;
                   });
  // A negative limit means no cut, and zero empties the list. The sign is tested first because a
  // negative number cast to unsigned would turn into a huge one.
  if (limit >= 0 && kept.size() > static_cast<uint64_t>(limit)) {
    kept.resize(static_cast<size_t>(limit));
  }
  return kept;
}

// Takes the first text that is not empty, from the agent's reply down to the impact summary. Only
// the reply is cut, at 240; the others are returned whole. The result is empty when none of them
// has text.
std::string decisionSummary(const types::TimelineEntry& e) {
  if (!e.AgentReply.empty()) return CutWithEllipsis(e.AgentReply, 240);
  if (!e.InferredIntent.empty()) return e.InferredIntent;
  if (e.Enrichment) {
    if (!e.Enrichment->Intent.empty()) return e.Enrichment->Intent;
    if (!e.Enrichment->Impact.empty()) return e.Enrichment->Impact;
  }
  return e.Impact.Summary;
}

}  // namespace tools_internal
}  // namespace quirn::ask
