/*
 * Translates timeline requests, entries and responses to JSON and back. Each encoder writes all
 * its fields unconditionally in a fixed order, and the matching decoder reads them by the same
 * keys, so a renamed or added field must change on both sides. Decoders run through all fields
 * with a record reader and look at its error once at the end, so a partly filled value is never
 * returned. Entries can hold further entries, so both directions recurse.
 */
#include "pkg/service/types/timeline.h"

#include <string_view>

#include "pkg/base/json_record.h"

namespace quirn::types {

namespace {

using base::json::Json;
using base::json::OrderedJson;
using base::json::StringsOrNull;
using Reader = base::json::RecordReader;

// Keeps an unset list apart from an empty one: unset becomes null, empty becomes []. The ToJson
// call depends on T and is resolved when the template is instantiated, so it serves entries, file
// changes and decisions alike.
template <typename T>
OrderedJson ListToJson(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *list) out.push_back(ToJson(item));
  return out;
}

// Used for the FileChanges list of an entry. Type errors gather in the reader, which is why its
// error is checked only after the last field.
Result<FileChange> DecodeFileChange(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("file change: not an object"));
  FileChange c;
  Reader r(value);
  r.Text("FilePath", c.FilePath);
  r.Text("ChangeType", c.ChangeType);
  r.Int("Version", c.Version);
  r.Int("LinesAdded", c.LinesAdded);
  r.Int("LinesRemoved", c.LinesRemoved);
  if (r.error()) return std::unexpected(*r.error());
  return c;
}

// Collab decisions use snake_case keys, unlike the other records here, and the keys must match
// those in the CollabDecision encoder.
Result<CollabDecision> DecodeCollabDecision(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("collab decision: not an object"));
  CollabDecision d;
  Reader r(value);
  r.Text("decision_id", d.DecisionID);
  r.Text("title", d.Title);
  r.Text("rationale", d.Rationale);
  r.Strings("owners", d.Owners);
  r.Text("due_date", d.DueDate);
  r.Number("confidence", d.Confidence);
  r.Strings("source_quotes", d.SourceQuotes);
  if (r.error()) return std::unexpected(*r.error());
  return d;
}

}  // namespace

// Since and Until are written even when they were never set, so a receiver sees the encoded
// default time and not a missing key.
OrderedJson ToJson(const TimelineRequest& q) {
  OrderedJson j = OrderedJson::object();
  j["Since"] = base::json::EncodeTime(q.Since);
  j["Until"] = base::json::EncodeTime(q.Until);
  j["FilePattern"] = q.FilePattern;
  j["AgentType"] = q.AgentType;
  j["Limit"] = q.Limit;
  j["IncludeManual"] = q.IncludeManual;
  j["ViewMode"] = q.ViewMode;
  j["ExpandSessions"] = q.ExpandSessions;
  j["IncludeSnapshots"] = q.IncludeSnapshots;
  j["IncludeDigests"] = q.IncludeDigests;
  j["FocusDigestID"] = q.FocusDigestID;
  return j;
}

OrderedJson ToJson(const FileChange& c) {
  OrderedJson j = OrderedJson::object();
  j["FilePath"] = c.FilePath;
  j["ChangeType"] = c.ChangeType;
  j["Version"] = c.Version;
  j["LinesAdded"] = c.LinesAdded;
  j["LinesRemoved"] = c.LinesRemoved;
  return j;
}

OrderedJson ToJson(const ImpactSummary& i) {
  OrderedJson j = OrderedJson::object();
  j["FilesCreated"] = i.FilesCreated;
  j["FilesModified"] = i.FilesModified;
  j["FilesDeleted"] = i.FilesDeleted;
  j["LinesAdded"] = i.LinesAdded;
  j["LinesRemoved"] = i.LinesRemoved;
  j["Summary"] = i.Summary;
  return j;
}

// The two string lists go through StringsOrNull, while the decoder reads them back with the
// reader's Strings.
OrderedJson ToJson(const CollabDecision& d) {
  OrderedJson j = OrderedJson::object();
  j["decision_id"] = d.DecisionID;
  j["title"] = d.Title;
  j["rationale"] = d.Rationale;
  j["owners"] = StringsOrNull(d.Owners);
  j["due_date"] = d.DueDate;
  j["confidence"] = d.Confidence;
  j["source_quotes"] = StringsOrNull(d.SourceQuotes);
  return j;
}

// All kinds of entry share this one flat shape: a snapshot also carries the session and digest
// keys with their default values, and Type tells a reader which ones matter. The timeline service
// test counts these keys, so a new one must be added there too.
OrderedJson ToJson(const TimelineEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["Type"] = e.Type;
  j["Timestamp"] = base::json::EncodeTime(e.Timestamp);
  j["SessionID"] = e.SessionID;
  // The explicit OrderedJson(nullptr) gives both branches the same type; a missing summary is
  // written as null instead of being left out.
  j["SessionEnrichment"] =
      e.SessionEnrichment ? enrichment::ToJson(*e.SessionEnrichment) : OrderedJson(nullptr);
  j["ExchangeCount"] = e.ExchangeCount;
  // Written as a whole number of nanoseconds, so a session of five minutes becomes 300000000000.
  j["Duration"] = static_cast<int64_t>(e.Duration.count());
  // Nested exchanges are entries themselves and come back through this function by way of
  // ListToJson.
  j["Exchanges"] = ListToJson(e.Exchanges);
  j["ExchangeID"] = e.ExchangeID;
  j["AgentType"] = e.AgentType;
  j["AgentModel"] = e.AgentModel;
  j["ActorHost"] = e.ActorHost;
  j["ActorUsername"] = e.ActorUsername;
  j["UserPrompt"] = e.UserPrompt;
  j["AgentReply"] = e.AgentReply;
  j["InferredIntent"] = e.InferredIntent;
  j["CollabSessionID"] = e.CollabSessionID;
  j["CollabSessionName"] = e.CollabSessionName;
  j["CollabDecisions"] = ListToJson(e.CollabDecisions);
  j["CollabParticipants"] = StringsOrNull(e.CollabParticipants);
  j["SnapshotID"] = e.SnapshotID;
  j["TriggerType"] = e.TriggerType;
  j["SnapshotTitle"] = e.SnapshotTitle;
  j["DocumentCount"] = e.DocumentCount;
  j["GitCommitSHA"] = e.GitCommitSHA;
  j["DigestID"] = e.DigestID;
  j["DigestTitle"] = e.DigestTitle;
  j["DigestDescription"] = e.DigestDescription;
  j["DigestStatus"] = e.DigestStatus;
  j["DigestSessionCount"] = e.DigestSessionCount;
  j["DigestSessionIDs"] = StringsOrNull(e.DigestSessionIDs);
  j["BelongsToDigestID"] = e.BelongsToDigestID;
  j["BelongsToDigestTitle"] = e.BelongsToDigestTitle;
  j["BelongsToDigestStatus"] = e.BelongsToDigestStatus;
  j["FileChanges"] = ListToJson(e.FileChanges);
  // Impact is held by value, so it is always an object, with zero counts where nothing was set.
  j["Impact"] = ToJson(e.Impact);
  j["Enrichment"] = e.Enrichment ? enrichment::ToJson(*e.Enrichment) : OrderedJson(nullptr);
  return j;
}

// TotalCount can exceed the length of Entries when a limit cut the list; HasMore tells the reader
// so.
OrderedJson ToJson(const TimelineResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["Entries"] = ListToJson(r.Entries);
  j["TotalCount"] = r.TotalCount;
  j["HasMore"] = r.HasMore;
  return j;
}

// Checks shape and types only. ViewMode and Limit pass through as given, so an unknown view or a
// negative limit is left to the service to interpret.
Result<TimelineRequest> DecodeTimelineRequest(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("timeline request: not an object"));
  TimelineRequest q;
  Reader r(value);
  r.Time("Since", q.Since);
  r.Time("Until", q.Until);
  r.Text("FilePattern", q.FilePattern);
  r.Text("AgentType", q.AgentType);
  r.Int("Limit", q.Limit);
  r.Flag("IncludeManual", q.IncludeManual);
  r.Text("ViewMode", q.ViewMode);
  r.Flag("ExpandSessions", q.ExpandSessions);
  r.Flag("IncludeSnapshots", q.IncludeSnapshots);
  r.Flag("IncludeDigests", q.IncludeDigests);
  r.Text("FocusDigestID", q.FocusDigestID);
  if (r.error()) return std::unexpected(Wrap(*r.error(), "timeline request"));
  return q;
}

// Reads an entry of any kind, with no check that the fields fit its Type. Sub-objects are decoded
// on their own, and their errors are handed to the same reader so that the single check at the end
// covers them as well.
Result<TimelineEntry> DecodeTimelineEntry(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("timeline entry: not an object"));
  TimelineEntry e;
  Reader r(value);
  r.Text("Type", e.Type);
  r.Time("Timestamp", e.Timestamp);
  r.Text("SessionID", e.SessionID);
  // A failed summary doesn't return at once: Keep passes the error to the reader, and the pointer
  // stays null. A good one is stored as shared const data, so copies of the entry share it.
  if (const Json* v = r.Member("SessionEnrichment")) {
    auto s = enrichment::DecodeSessionEnrichment(*v);
    if (!s)
      r.Keep(s.error());
    else
      e.SessionEnrichment = std::make_shared<const enrichment::SessionEnrichment>(*s);
  }
  r.Int("ExchangeCount", e.ExchangeCount);
  // Read as a plain integer and then taken as nanoseconds, the reverse of the count() written by
  // the encoder.
  int64_t duration = 0;
  r.Int("Duration", duration);
  e.Duration = std::chrono::nanoseconds(duration);
  // Calls this same function for each nested entry, and an error from inside comes out through the
  // outer reader.
  r.List("Exchanges", e.Exchanges, [](const Json& v) { return DecodeTimelineEntry(v); });
  r.Text("ExchangeID", e.ExchangeID);
  r.Text("AgentType", e.AgentType);
  r.Text("AgentModel", e.AgentModel);
  r.Text("ActorHost", e.ActorHost);
  r.Text("ActorUsername", e.ActorUsername);
  r.Text("UserPrompt", e.UserPrompt);
  r.Text("AgentReply", e.AgentReply);
  r.Text("InferredIntent", e.InferredIntent);
  r.Text("CollabSessionID", e.CollabSessionID);
  r.Text("CollabSessionName", e.CollabSessionName);
  r.List("CollabDecisions", e.CollabDecisions, DecodeCollabDecision);
  r.Strings("CollabParticipants", e.CollabParticipants);
  r.Text("SnapshotID", e.SnapshotID);
  r.Text("TriggerType", e.TriggerType);
  r.Text("SnapshotTitle", e.SnapshotTitle);
  r.Int("DocumentCount", e.DocumentCount);
  r.Text("GitCommitSHA", e.GitCommitSHA);
  r.Text("DigestID", e.DigestID);
  r.Text("DigestTitle", e.DigestTitle);
  r.Text("DigestDescription", e.DigestDescription);
  r.Text("DigestStatus", e.DigestStatus);
  r.Int("DigestSessionCount", e.DigestSessionCount);
  r.Strings("DigestSessionIDs", e.DigestSessionIDs);
  r.Text("BelongsToDigestID", e.BelongsToDigestID);
  r.Text("BelongsToDigestTitle", e.BelongsToDigestTitle);
  r.Text("BelongsToDigestStatus", e.BelongsToDigestStatus);
  r.List("FileChanges", e.FileChanges, DecodeFileChange);
  if (const Json* v = r.Member("Impact")) {
    if (!v->is_object()) {
      r.Keep(Error("Impact: not an object"));
    } else {
      // Impact's keys live in their own object, so they need a second reader. Its error is
      // prefixed with "Impact" before being handed over, and the outer wrap adds "timeline entry",
      // so the message shows where the bad value was.
      Reader ir(*v);
      ir.Int("FilesCreated", e.Impact.FilesCreated);
      ir.Int("FilesModified", e.Impact.FilesModified);
      ir.Int("FilesDeleted", e.Impact.FilesDeleted);
      ir.Int("LinesAdded", e.Impact.LinesAdded);
      ir.Int("LinesRemoved", e.Impact.LinesRemoved);
      ir.Text("Summary", e.Impact.Summary);
      if (ir.error()) r.Keep(Wrap(*ir.error(), "Impact"));
    }
  }
  // Handled like the session summary above: either a fully decoded card or a null pointer with the
  // error kept.
  if (const Json* v = r.Member("Enrichment")) {
    auto c = enrichment::DecodeDecisionEnrichment(*v);
    if (!c)
      r.Keep(c.error());
    else
      e.Enrichment = std::make_shared<const enrichment::DecisionEnrichment>(*c);
  }
  if (r.error()) return std::unexpected(Wrap(*r.error(), "timeline entry"));
  return e;
}

// One bad entry fails the whole response. TotalCount isn't compared with the number of entries,
// because a limited response may rightly carry fewer.
Result<TimelineResponse> DecodeTimelineResponse(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("timeline response: not an object"));
  TimelineResponse resp;
  Reader r(value);
  r.List("Entries", resp.Entries, [](const Json& v) { return DecodeTimelineEntry(v); });
  r.Int("TotalCount", resp.TotalCount);
  r.Flag("HasMore", resp.HasMore);
  if (r.error()) return std::unexpected(Wrap(*r.error(), "timeline response"));
  return resp;
}

}  // namespace quirn::types
