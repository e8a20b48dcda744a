/*
 * Looks up one exchange by its id and returns its details as JSON, a one-line summary and the
 * entry itself. Execute decodes the arguments, searches a live, uncached timeline read for the id,
 * and builds the result from the entry it finds. Bad arguments, a missing id, a failed read and an
 * unknown id each end in an error, not an empty result.
 */
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/service/ask/conventions.h"
#include "pkg/service/ask/tools.h"

namespace quirn::ask {

using base::json::Json;
using base::json::OrderedJson;

namespace {

// Bounds how far back a lookup reaches: an exchange outside these entries is reported as not
// found, just like an unknown id.
constexpr int64_t kFetchTimelineLimit = 300;

// The entry with that exchange id among the timeline's newest 300 entries
// (compared byte for byte); nullopt when there is none.
Result<std::optional<types::TimelineEntry>> fetchTimelineEntryByExchange(
    const ToolContext& tools, const base::Context& ctx, const std::string& exchange_id) {
  QUIRN_ASSIGN_OR_RETURN(
      types::TimelineResponse resp,
      LiveTimelineRead(tools, ctx, ExchangeTimelineRequest(kFetchTimelineLimit)));
  if (!resp.Entries) return std::optional<types::TimelineEntry>();
  for (types::TimelineEntry& e : *resp.Entries) {
    // Moving out of the response is fine because it is local and the search ends here.
    if (e.ExchangeID == exchange_id) return std::optional<types::TimelineEntry>(std::move(e));
  }
  return std::optional<types::TimelineEntry>();
}

// These keys are spelled like the struct's fields, unlike the lower-case initials of the object
// around them.
OrderedJson ImpactJson(const types::ImpactSummary& impact) {
  OrderedJson j = OrderedJson::object();
  j["FilesCreated"] = impact.FilesCreated;
  j["FilesModified"] = impact.FilesModified;
  j["FilesDeleted"] = impact.FilesDeleted;
  j["LinesAdded"] = impact.LinesAdded;
  j["LinesRemoved"] = impact.LinesRemoved;
  j["Summary"] = impact.Summary;
  return j;
}

}  // namespace

std::string FetchDecisionTool::Description() const {
  return "Fetch detailed metadata (prompts, reply, files, enrichment) for a specific decision by "
         "exchange ID.";
}

// Nothing in the schema marks exchangeId as required, so Execute has to check for it.
ToolSchema FetchDecisionTool::Schema() const {
  Json args = {
      {"exchangeId",
       {{"type", "string"},
        {"description", "The exchange ID of the decision to fetch (e.g., 'ex_1_a1b2c3d4')"}}}};
  return ToolSchema{.Name = Name(), .Description = Description(), .Arguments = std::move(args)};
}

Result<std::optional<ToolResult>> FetchDecisionTool::Execute(const base::Context& ctx,
                                                             std::string_view arguments) {
  // Always decoded: empty arguments are not JSON.
  QUIRN_ASSIGN_OR_RETURN(std::optional<Json> object,
                         ParseArguments("fetch_decision", arguments, true));
  std::string exchange_id;
  if (object) {
    ArgumentReader r(&*object);
    r.Text("exchangeId", exchange_id);
    // A value of the wrong type, as in {"exchangeId": 5}, stops here and is not taken for a
    // missing id.
    if (r.error()) return Fail(InvalidArguments("fetch_decision", *r.error()));
  }
  // Catches JSON null as the whole argument, a missing or null member, and an empty text, as all
  // of them leave the id empty.
  if (exchange_id.empty()) return Fail("fetch_decision requires exchangeId");

  QUIRN_ASSIGN_OR_RETURN(std::optional<types::TimelineEntry> found,
                         fetchTimelineEntryByExchange(*ctx_, ctx, exchange_id));
  if (!found) return Failf("exchange {} not found", exchange_id);
  const types::TimelineEntry& e = *found;

  // Keys in sorted order, as the object is a map.
  OrderedJson data = OrderedJson::object();
  data["agentReply"] = e.AgentReply;
  // The key is left out when there is no card, whereas "files" is present even when its value is
  // null.
  if (e.Enrichment) data["enrichment"] = enrichment::ToJson(*e.Enrichment);
  data["exchangeId"] = e.ExchangeID;
  data["files"] = DistinctFiles(e);
  data["impact"] = ImpactJson(e.Impact);
  data["inferredIntent"] = e.InferredIntent;
  data["sessionId"] = e.SessionID;
  data["timestamp"] = FormatSeconds(e.Timestamp);
  data["userPrompt"] = e.UserPrompt;

  ToolResult result;
  // The id 'ex_1_a1b2c3d4' is shown as "ex_1_a1b…".
  const std::string short_id = CutWithEllipsis(base::TrimSpace(e.ExchangeID), 8);
  result.Summary = fmt::format("fetched decision {} ({})", short_id, DeriveTitle(e));
  result.Data = std::move(data);
  // Has to stay after the last use of `e`, which refers to the entry being moved away.
  result.Entries.push_back(std::move(*found));
  return std::optional<ToolResult>(std::move(result));
}

}  // namespace quirn::ask
