#include "pkg/service/types/timeline.h"

#include <string_view>

namespace quirn::types {

namespace {

using base::json::Json;
using base::json::OrderedJson;

OrderedJson StringsToJson(const enrichment::OptionalStrings& list) {
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& s : *list) out.push_back(s);
  return out;
}

template <typename T>
OrderedJson ListToJson(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *list) out.push_back(ToJson(item));
  return out;
}

// Reads members of one object; the first failure is kept.
class Reader {
 public:
  explicit Reader(const Json& object) : object_(object) {}

  const Json* Member(std::string_view key) {
    const Json* v = base::json::Find(object_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void Text(std::string_view key, std::string& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_string()) return Fail(key, "a text");
    out = v->get<std::string>();
  }
  void Flag(std::string_view key, bool& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_boolean()) return Fail(key, "a flag");
    out = v->get<bool>();
  }
  void Int(std::string_view key, int64_t& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (v->is_number_integer() || v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    Fail(key, "an integer");
  }
  void Number(std::string_view key, double& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_number()) return Fail(key, "a number");
    out = v->get<double>();
  }
  void Strings(std::string_view key, enrichment::OptionalStrings& out) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_array()) return Fail(key, "a list of texts");
    std::vector<std::string> list;
    for (const auto& item : *v) {
      if (!item.is_string()) return Fail(key, "a list of texts");
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
  }
  void Time(std::string_view key, base::Time& out) {
    const Json* v = Member(key);
    if (!v) return;
    auto t = base::json::DecodeTime(*v);
    if (!t) return Keep(Wrap(t.error(), std::string(key)));
    out = *t;
  }
  // A list of records decoded by `decode`.
  template <typename T, typename Decode>
  void List(std::string_view key, std::optional<std::vector<T>>& out, Decode decode) {
    const Json* v = Member(key);
    if (!v) return;
    if (!v->is_array()) return Fail(key, "a list");
    std::vector<T> list;
    for (const auto& item : *v) {
      auto decoded = decode(item);
      if (!decoded) return Keep(Wrap(decoded.error(), std::string(key)));
      list.push_back(std::move(*decoded));
    }
    out = std::move(list);
  }
  void Keep(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  void Fail(std::string_view key, std::string_view kind) {
    Keep(Error(std::string(key) + ": not " + std::string(kind)));
  }

  const Json& object_;
  std::optional<Error> error_;
};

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

OrderedJson ToJson(const CollabDecision& d) {
  OrderedJson j = OrderedJson::object();
  j["decision_id"] = d.DecisionID;
  j["title"] = d.Title;
  j["rationale"] = d.Rationale;
  j["owners"] = StringsToJson(d.Owners);
  j["due_date"] = d.DueDate;
  j["confidence"] = d.Confidence;
  j["source_quotes"] = StringsToJson(d.SourceQuotes);
  return j;
}

OrderedJson ToJson(const TimelineEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["Type"] = e.Type;
  j["Timestamp"] = base::json::EncodeTime(e.Timestamp);
  j["SessionID"] = e.SessionID;
  j["SessionEnrichment"] =
      e.SessionEnrichment ? enrichment::ToJson(*e.SessionEnrichment) : OrderedJson(nullptr);
  j["ExchangeCount"] = e.ExchangeCount;
  j["Duration"] = static_cast<int64_t>(e.Duration.count());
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
  j["CollabParticipants"] = StringsToJson(e.CollabParticipants);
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
  j["DigestSessionIDs"] = StringsToJson(e.DigestSessionIDs);
  j["BelongsToDigestID"] = e.BelongsToDigestID;
  j["BelongsToDigestTitle"] = e.BelongsToDigestTitle;
  j["BelongsToDigestStatus"] = e.BelongsToDigestStatus;
  j["FileChanges"] = ListToJson(e.FileChanges);
  j["Impact"] = ToJson(e.Impact);
  j["Enrichment"] = e.Enrichment ? enrichment::ToJson(*e.Enrichment) : OrderedJson(nullptr);
  return j;
}

OrderedJson ToJson(const TimelineResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["Entries"] = ListToJson(r.Entries);
  j["TotalCount"] = r.TotalCount;
  j["HasMore"] = r.HasMore;
  return j;
}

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

Result<TimelineEntry> DecodeTimelineEntry(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("timeline entry: not an object"));
  TimelineEntry e;
  Reader r(value);
  r.Text("Type", e.Type);
  r.Time("Timestamp", e.Timestamp);
  r.Text("SessionID", e.SessionID);
  if (const Json* v = r.Member("SessionEnrichment")) {
    auto s = enrichment::DecodeSessionEnrichment(*v);
    if (!s)
      r.Keep(s.error());
    else
      e.SessionEnrichment = std::make_shared<const enrichment::SessionEnrichment>(*s);
  }
  r.Int("ExchangeCount", e.ExchangeCount);
  int64_t duration = 0;
  r.Int("Duration", duration);
  e.Duration = std::chrono::nanoseconds(duration);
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
