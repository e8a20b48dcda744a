#include "pkg/client/records.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace quirn::client {

namespace {

// Reads members into a record, keeping the first mismatch. A member that is
// missing or null leaves the field as it was.
class Reader {
 public:
  void Str(const Json& o, std::string_view key, std::string& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_string()) return mismatch(key, "string");
    out = v->get<std::string>();
  }
  void Int(const Json& o, std::string_view key, int64_t& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (v->is_number_integer() || v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d))) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    mismatch(key, "integer");
  }
  void Dbl(const Json& o, std::string_view key, double& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_number()) return mismatch(key, "number");
    out = v->get<double>();
  }
  void Bool(const Json& o, std::string_view key, bool& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_boolean()) return mismatch(key, "boolean");
    out = v->get<bool>();
  }
  void Time(const Json& o, std::string_view key, base::Time& out) {
    const Json* v = member(o, key);
    if (!v) return;
    Result<base::Time> t = base::json::DecodeTime(*v);
    if (!t) return fail(fmt::format("member {}: {}", key, t.error().message()));
    out = *t;
  }
  void OptTime(const Json& o, std::string_view key, std::optional<base::Time>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    base::Time t = base::kZeroTime;
    Time(o, key, t);
    out = t;
  }
  void Raw(const Json& o, std::string_view key, Json& out) {
    if (const Json* v = base::json::Find(o, key)) out = *v;
  }
  void RawList(const Json& o, std::string_view key, std::vector<Json>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_array()) return mismatch(key, "array");
    out.assign(v->begin(), v->end());
  }
  void Strs(const Json& o, std::string_view key, std::vector<std::string>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_array()) return mismatch(key, "array");
    out.clear();
    for (const Json& e : *v) {
      if (!e.is_string()) return mismatch(key, "array of strings");
      out.push_back(e.get<std::string>());
    }
  }
  template <class T>
  void Obj(const Json& o, std::string_view key, T& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_object()) return mismatch(key, "object");
    Read(*this, *v, out);
  }
  template <class T>
  void Opt(const Json& o, std::string_view key, std::optional<T>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_object()) return mismatch(key, "object");
    T value{};
    Read(*this, *v, value);
    out = std::move(value);
  }
  template <class T>
  void List(const Json& o, std::string_view key, std::vector<T>& out) {
    const Json* v = member(o, key);
    if (!v) return;
    if (!v->is_array()) return mismatch(key, "array");
    out.clear();
    for (const Json& e : *v) {
      T value{};
      if (!e.is_null()) {
        if (!e.is_object()) return mismatch(key, "array of objects");
        Read(*this, e, value);
      }
      out.push_back(std::move(value));
    }
  }

  bool ok() const { return !error_.has_value(); }
  void fail(std::string text) {
    if (!error_) error_ = Error(std::move(text));
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  static const Json* member(const Json& o, std::string_view key) {
    const Json* v = base::json::Find(o, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void mismatch(std::string_view key, std::string_view want) {
    fail(fmt::format("member {}: want a JSON {}", key, want));
  }

  std::optional<Error> error_;
};

// A first match among spellings: the record's own key, then another.
void StrEither(Reader& r, const Json& o, std::string_view a, std::string_view b, std::string& out) {
  if (base::json::Find(o, a)) return r.Str(o, a, out);
  r.Str(o, b, out);
}

void Read(Reader& r, const Json& j, HistoryEntry& e) {
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "changeType", e.ChangeType);
  r.Time(j, "timestamp", e.Timestamp);
  r.Str(j, "message", e.Message);
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "agentType", e.AgentType);
  r.Str(j, "agentModel", e.AgentModel);
  r.Str(j, "actorHost", e.ActorHost);
  r.Str(j, "actorUsername", e.ActorUsername);
  r.Str(j, "userPrompt", e.UserPrompt);
  r.Str(j, "agentReply", e.AgentReply);
  r.Int(j, "version", e.Version);
}

void Read(Reader& r, const Json& j, HistoryResponse& e) {
  r.Str(j, "documentId", e.DocumentID);
  r.List(j, "history", e.History);
  r.Int(j, "totalCount", e.TotalCount);
}

void Read(Reader& r, const Json& j, TextMark& e) {
  r.Str(j, "name", e.Name);
  r.Int(j, "start", e.Start);
  r.Int(j, "end", e.End);
  r.Raw(j, "value", e.Value);
}

void Read(Reader& r, const Json& j, DocumentResponse& e) {
  r.Str(j, "documentId", e.DocumentID);
  r.Str(j, "content", e.Content);
  r.Str(j, "version", e.Version);
  r.List(j, "marks", e.Marks);
  r.Str(j, "docType", e.DocType);
  r.Str(j, "blobRef", e.BlobRef);
  r.Int(j, "blobSize", e.BlobSize);
}

void Read(Reader& r, const Json& j, DiffVersion& e) {
  r.Int(j, "versionIndex", e.VersionIndex);
  r.Int(j, "actualIndex", e.ActualIndex);
  r.Strs(j, "heads", e.Heads);
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "changeType", e.ChangeType);
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "agentType", e.AgentType);
  r.Str(j, "agentModel", e.AgentModel);
  r.Str(j, "actorHost", e.ActorHost);
  r.Str(j, "timestamp", e.Timestamp);
  r.Str(j, "content", e.Content);
}

void Read(Reader& r, const Json& j, TextPatch& e) {
  r.Str(j, "action", e.Action);
  r.Int(j, "index", e.Index);
  r.Str(j, "value", e.Value);
  r.Int(j, "length", e.Length);
  r.Raw(j, "marks", e.Marks);
  r.RawList(j, "path", e.Path);
}

void Read(Reader& r, const Json& j, DiffResponse& e) {
  r.Str(j, "documentId", e.DocumentID);
  r.Str(j, "filePath", e.FilePath);
  r.Obj(j, "before", e.Before);
  r.Obj(j, "after", e.After);
  r.List(j, "patches", e.Patches);
}

void Read(Reader& r, const Json& j, GlobalHistoryEntry& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Int(j, "version", e.Version);
  r.Time(j, "timestamp", e.Timestamp);
  r.Str(j, "changeType", e.ChangeType);
  r.Str(j, "message", e.Message);
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "agentType", e.AgentType);
  r.Str(j, "agentModel", e.AgentModel);
  r.Str(j, "actorHost", e.ActorHost);
  r.Str(j, "actorUsername", e.ActorUsername);
  r.Str(j, "userPrompt", e.UserPrompt);
  r.Str(j, "agentReply", e.AgentReply);
}

void Read(Reader& r, const Json& j, GlobalHistoryResponse& e) {
  r.List(j, "entries", e.Entries);
  r.Int(j, "totalCount", e.TotalCount);
  r.Bool(j, "hasMore", e.HasMore);
  r.Int(j, "fileCount", e.FileCount);
}

void Read(Reader& r, const Json& j, JournalEntrySummary& e) {
  r.Str(j, "id", e.ID);
  r.Time(j, "timestamp", e.Timestamp);
  r.Str(j, "source", e.Source);
  r.Str(j, "type", e.Type);
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "contentHash", e.ContentHash);
  r.Str(j, "changeType", e.ChangeType);
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "agentType", e.AgentType);
  r.Str(j, "actorHost", e.ActorHost);
  r.Str(j, "actorUsername", e.ActorUsername);
  r.Str(j, "operation", e.Operation);
  r.Str(j, "parentId", e.ParentID);
  r.Str(j, "restoreId", e.RestoreID);
  r.Int(j, "restoreVersion", e.RestoreVersion);
  r.Bool(j, "matched", e.Matched);
  r.OptTime(j, "processedAt", e.ProcessedAt);
}

void Read(Reader& r, const Json& j, JournalListResult& e) {
  r.List(j, "entries", e.Entries);
  r.Int(j, "totalCount", e.TotalCount);
  r.Bool(j, "hasMore", e.HasMore);
}

void Read(Reader& r, const Json& j, JournalEntryDetail& e) {
  Read(r, j, static_cast<JournalEntrySummary&>(e));
  r.Int(j, "payloadSize", e.PayloadSize);
  r.Str(j, "payloadBase64", e.PayloadBase64);
  r.Str(j, "payloadText", e.PayloadText);
}

void Read(Reader& r, const Json& j, RebuildCRDTProgress& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "phase", e.Phase);
  r.Int(j, "eventCount", e.EventCount);
  r.Str(j, "message", e.Message);
  r.Str(j, "error", e.Error);
}

void Read(Reader& r, const Json& j, RebuildCRDTResponse& e) { r.List(j, "progress", e.Progress); }

void Read(Reader& r, const Json& j, CorrelationStats& e) {
  r.Int(j, "matched", e.Matched);
  r.Int(j, "unmatched", e.Unmatched);
  r.Int(j, "conflicts", e.Conflicts);
  r.Int(j, "totalScore", e.TotalScore);
  r.Dbl(j, "averageScore", e.AverageScore);
  r.Int(j, "backlog", e.Backlog);
  r.Bool(j, "engineAvailable", e.EngineAvailable);
}

void Read(Reader& r, const Json& j, Exchange& e) {
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "agentType", e.AgentType);
  r.Str(j, "actorHost", e.ActorHost);
  r.Str(j, "actorUsername", e.ActorUsername);
  r.Str(j, "userPrompt", e.UserPrompt);
  r.Str(j, "agentReply", e.AgentReply);
  r.Time(j, "startTime", e.StartTime);
  r.Time(j, "endTime", e.EndTime);
  r.Int(j, "fileCount", e.FileCount);
}

void Read(Reader& r, const Json& j, ExchangeFile& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "changeType", e.ChangeType);
  r.Int(j, "version", e.Version);
  r.Time(j, "timestamp", e.Timestamp);
}

void Read(Reader& r, const Json& j, ExchangeResponse& e) { r.Obj(j, "exchange", e.Exchange); }
void Read(Reader& r, const Json& j, ExchangeFilesResponse& e) { r.List(j, "files", e.Files); }
void Read(Reader& r, const Json& j, ExchangeListResponse& e) {
  r.List(j, "exchanges", e.Exchanges);
}

void Read(Reader& r, const Json& j, ExchangeExportResponse& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "format", e.Format);
}

void Read(Reader& r, const Json& j, SessionEnrichment& e) {
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "episodeId", e.EpisodeID);
  r.Int(j, "version", e.Version);
  r.Str(j, "title", e.Title);
  r.Str(j, "intent", e.Intent);
  r.Str(j, "approach", e.Approach);
  r.Str(j, "impact", e.Impact);
  r.Str(j, "scope", e.Scope);
  r.Strs(j, "technologies", e.Technologies);
  r.Strs(j, "keyDecisions", e.KeyDecisions);
  r.Strs(j, "challenges", e.Challenges);
  r.Str(j, "agentType", e.AgentType);
  r.Str(j, "agentModel", e.AgentModel);
  r.Strs(j, "exchangeIds", e.ExchangeIDs);
  r.Int(j, "exchangeCount", e.ExchangeCount);
  r.Time(j, "startedAt", e.StartedAt);
  r.Time(j, "updatedAt", e.UpdatedAt);
  r.Time(j, "lastExchangeAt", e.LastExchangeAt);
  r.Time(j, "lastEnrichedAt", e.LastEnrichedAt);
  r.Time(j, "generatedAt", e.GeneratedAt);
  r.Str(j, "generatedBy", e.GeneratedBy);
}

void Read(Reader& r, const Json& j, SessionListResponse& e) { r.List(j, "sessions", e.Sessions); }

void Read(Reader& r, const Json& j, SessionResponse& e) {
  r.Obj(j, "enrichment", e.Enrichment);
  r.List(j, "exchanges", e.Exchanges);
}

void Read(Reader& r, const Json& j, SessionMarkdownResponse& e) {
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "markdown", e.Markdown);
}

void Read(Reader& r, const Json& j, TimelineFileChange& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "changeType", e.ChangeType);
  r.Int(j, "version", e.Version);
  r.Int(j, "linesAdded", e.LinesAdded);
  r.Int(j, "linesRemoved", e.LinesRemoved);
}

void Read(Reader& r, const Json& j, TimelineImpactSummary& e) {
  r.Int(j, "filesCreated", e.FilesCreated);
  r.Int(j, "filesModified", e.FilesModified);
  r.Int(j, "filesDeleted", e.FilesDeleted);
  r.Int(j, "linesAdded", e.LinesAdded);
  r.Int(j, "linesRemoved", e.LinesRemoved);
  r.Str(j, "summary", e.Summary);
}

void Read(Reader& r, const Json& j, CollabDecision& e) {
  StrEither(r, j, "decisionId", "decision_id", e.DecisionID);
  r.Str(j, "title", e.Title);
  r.Str(j, "rationale", e.Rationale);
  r.Strs(j, "owners", e.Owners);
  StrEither(r, j, "dueDate", "due_date", e.DueDate);
  r.Dbl(j, "confidence", e.Confidence);
  if (base::json::Find(j, "sourceQuotes")) {
    r.Strs(j, "sourceQuotes", e.SourceQuotes);
  } else {
    r.Strs(j, "source_quotes", e.SourceQuotes);
  }
}

void Read(Reader& r, const Json& j, DecisionEnrichment& e) {
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "title", e.Title);
  r.Str(j, "intent", e.Intent);
  r.Str(j, "approach", e.Approach);
  r.Str(j, "impact", e.Impact);
  r.Strs(j, "tags", e.Tags);
  r.Str(j, "phase", e.Phase);
  r.Str(j, "complexity", e.Complexity);
  r.Time(j, "generatedAt", e.GeneratedAt);
  r.Str(j, "generatedBy", e.GeneratedBy);
}

void Read(Reader& r, const Json& j, TimelineEntry& e) {
  r.Str(j, "type", e.Type);
  r.Time(j, "timestamp", e.Timestamp);
  r.Str(j, "sessionId", e.SessionID);
  r.Opt(j, "sessionEnrichment", e.SessionEnrichment);
  r.Int(j, "exchangeCount", e.ExchangeCount);
  r.Int(j, "duration", e.Duration);
  r.List(j, "exchanges", e.Exchanges);
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "agentType", e.AgentType);
  r.Str(j, "agentModel", e.AgentModel);
  r.Str(j, "actorHost", e.ActorHost);
  r.Str(j, "actorUsername", e.ActorUsername);
  r.Str(j, "userPrompt", e.UserPrompt);
  r.Str(j, "agentReply", e.AgentReply);
  r.Str(j, "inferredIntent", e.InferredIntent);
  r.Str(j, "collabSessionId", e.CollabSessionID);
  r.Str(j, "collabSessionName", e.CollabSessionName);
  r.List(j, "collabDecisions", e.CollabDecisions);
  r.Strs(j, "collabParticipants", e.CollabParticipants);
  r.Str(j, "snapshotId", e.SnapshotID);
  r.Str(j, "triggerType", e.TriggerType);
  r.Str(j, "snapshotTitle", e.SnapshotTitle);
  r.Int(j, "documentCount", e.DocumentCount);
  r.Str(j, "gitCommitSha", e.GitCommitSha);
  r.Str(j, "digestId", e.DigestID);
  r.Str(j, "digestTitle", e.DigestTitle);
  r.Str(j, "digestDescription", e.DigestDescription);
  r.Str(j, "digestStatus", e.DigestStatus);
  r.Int(j, "digestSessionCount", e.DigestSessionCount);
  r.Strs(j, "digestSessionIds", e.DigestSessionIDs);
  r.Str(j, "belongsToDigestId", e.BelongsToDigestID);
  r.Str(j, "belongsToDigestTitle", e.BelongsToDigestTitle);
  r.Str(j, "belongsToDigestStatus", e.BelongsToDigestStatus);
  r.List(j, "fileChanges", e.FileChanges);
  r.Opt(j, "impact", e.Impact);
  r.Opt(j, "enrichment", e.Enrichment);
}

void Read(Reader& r, const Json& j, TimelineResponse& e) {
  r.List(j, "entries", e.Entries);
  r.Int(j, "totalCount", e.TotalCount);
  r.Bool(j, "hasMore", e.HasMore);
}

void Read(Reader& r, const Json& j, AskEnrichment& e) {
  r.Str(j, "summary", e.Summary);
  r.Strs(j, "tags", e.Tags);
}

void Read(Reader& r, const Json& j, AskCodeMatch& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Int(j, "lineNumber", e.LineNumber);
  r.Str(j, "snippet", e.Snippet);
  r.Strs(j, "contextLines", e.ContextLines);
}

void Read(Reader& r, const Json& j, AskResult& e) {
  r.Str(j, "type", e.Type);
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "sessionId", e.SessionID);
  r.Time(j, "timestamp", e.Timestamp);
  r.Str(j, "title", e.Title);
  r.Str(j, "summary", e.Summary);
  r.Str(j, "agentReply", e.AgentReply);
  r.Str(j, "userPrompt", e.UserPrompt);
  r.List(j, "files", e.Files);
  r.Opt(j, "enrichment", e.Enrichment);
  r.Dbl(j, "score", e.Score);
  r.List(j, "codeMatches", e.CodeMatches);
}

void Read(Reader& r, const Json& j, AskTrace& e) {
  r.Int(j, "step", e.Step);
  r.Str(j, "tool", e.Tool);
  r.Str(j, "arguments", e.Arguments);
  r.Str(j, "resultSummary", e.ResultSummary);
}

void Read(Reader& r, const Json& j, AskResponse& e) {
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "answer", e.Answer);
  r.List(j, "results", e.Results);
  r.List(j, "traces", e.Traces);
  r.Bool(j, "hasMore", e.HasMore);
  r.Str(j, "episode", e.Episode);
  r.Str(j, "mode", e.Mode);
}

void Read(Reader& r, const Json& j, AskTracesPage& e) {
  r.List(j, "traces", e.Traces);
  r.Int(j, "nextOffset", e.NextOffset);
}

void Read(Reader& r, const Json& j, AskStatus& e) {
  r.Str(j, "episode", e.Episode);
  r.Str(j, "mode", e.Mode);
}

void Read(Reader& r, const Json& j, RestoreFileResponse& e) {
  r.Bool(j, "success", e.Success);
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "targetPath", e.TargetPath);
  r.Str(j, "backupPath", e.BackupPath);
  r.Int(j, "restoredSize", e.RestoredSize);
  r.Str(j, "restoreId", e.RestoreID);
  r.Int(j, "restoreVersion", e.RestoreVersion);
  r.Str(j, "journalEntryId", e.JournalEntryID);
  r.Str(j, "operation", e.Operation);
  r.Bool(j, "deleted", e.Deleted);
}

void Read(Reader& r, const Json& j, RestoreExchangeFileResult& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "targetPath", e.TargetPath);
  r.Str(j, "backupPath", e.BackupPath);
  r.Str(j, "restoreId", e.RestoreID);
  r.Int(j, "restoreVersion", e.RestoreVersion);
  r.Str(j, "journalEntryId", e.JournalEntryID);
  r.Str(j, "operation", e.Operation);
  r.Str(j, "error", e.Error);
}

void Read(Reader& r, const Json& j, RestoreExchangeResponse& e) {
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "restoreId", e.RestoreID);
  r.List(j, "files", e.Files);
}

void Read(Reader& r, const Json& j, PopulateBaselineResult& e) {
  r.Int(j, "filesPopulated", e.FilesPopulated);
  r.Int(j, "skipped", e.Skipped);
}

void Read(Reader& r, const Json& j, episode::Metadata& e) {
  r.Str(j, "id", e.ID);
  r.Str(j, "name", e.Name);
  r.Str(j, "parentEpisode", e.ParentEpisode);
  r.Str(j, "description", e.Description);
  r.Str(j, "status", e.Status);
  r.Time(j, "createdAt", e.CreatedAt);
  r.Time(j, "updatedAt", e.UpdatedAt);
}

void Read(Reader& r, const Json& j, EpisodeListResponse& e) {
  r.Str(j, "active", e.Active);
  r.List(j, "episodes", e.Episodes);
}

void Read(Reader& r, const Json& j, episode::FileSnapshot& e) {
  r.Str(j, "path", e.Path);
  r.Int(j, "size", e.Size);
  r.Str(j, "content", e.Content);
  r.Int(j, "changeType", e.Change);
}

void Read(Reader& r, const Json& j, episode::EpisodeSnapshot& e) {
  r.Str(j, "episode", e.Episode);
  r.List(j, "files", e.Files);
}

void Read(Reader& r, const Json& j, episode::FileDiff& e) {
  r.Str(j, "Path", e.Path);
  r.Str(j, "LeftContent", e.LeftContent);
  r.Str(j, "RightContent", e.RightContent);
  r.Bool(j, "LeftExists", e.LeftExists);
  r.Bool(j, "RightExists", e.RightExists);
}

void Read(Reader& r, const Json& j, episode::EpisodeDiff& e) {
  r.Str(j, "Left", e.Left);
  r.Str(j, "Right", e.Right);
  r.List(j, "Files", e.Files);
  r.Strs(j, "OnlyLeft", e.OnlyLeft);
  r.Strs(j, "OnlyRight", e.OnlyRight);
  r.Strs(j, "Identical", e.Identical);
}

void Read(Reader& r, const Json& j, episode::ExchangeContext& e) {
  r.Str(j, "SessionID", e.SessionID);
  r.Str(j, "ExchangeID", e.ExchangeID);
  r.Int(j, "Timestamp", e.Timestamp);
  r.Str(j, "AgentType", e.AgentType);
  r.Str(j, "AgentModel", e.AgentModel);
  r.Str(j, "UserPrompt", e.UserPrompt);
  r.Str(j, "AgentReply", e.AgentReply);
  r.Str(j, "ChangeType", e.ChangeType);
  r.Str(j, "ContentDiff", e.ContentDiff);
}

void Read(Reader& r, const Json& j, episode::LLMAnalysis& e) {
  r.Bool(j, "hasSemanticConflict", e.HasSemanticConflict);
  r.Str(j, "conflictDescription", e.ConflictDescription);
  r.Str(j, "suggestedResolution", e.SuggestedResolution);
  r.Str(j, "suggestedCode", e.SuggestedCode);
  r.Str(j, "confidence", e.Confidence);
  r.Bool(j, "reviewNeeded", e.ReviewNeeded);
}

void OptChanges(Reader& r, const Json& j, std::string_view key,
                std::optional<std::vector<episode::ExchangeContext>>& out) {
  const Json* v = base::json::Find(j, key);
  if (!v || v->is_null()) return;
  std::vector<episode::ExchangeContext> list;
  r.List(j, key, list);
  out = std::move(list);
}

void Read(Reader& r, const Json& j, episode::FileConflict& e) {
  r.Str(j, "FilePath", e.FilePath);
  r.Str(j, "ConflictType", e.ConflictType);
  r.Bool(j, "SourceExists", e.SourceExists);
  r.Bool(j, "TargetExists", e.TargetExists);
  r.Str(j, "SourceContent", e.SourceContent);
  r.Str(j, "TargetContent", e.TargetContent);
  OptChanges(r, j, "SourceChanges", e.SourceChanges);
  OptChanges(r, j, "TargetChanges", e.TargetChanges);
  r.Str(j, "MergedContent", e.MergedContent);
  r.Str(j, "SuggestedContent", e.SuggestedContent);
  r.Opt(j, "LLMAnalysis", e.LLMAnalysis);
}

void Read(Reader& r, const Json& j, episode::IntegrationResult& e) {
  r.Str(j, "SourceEpisode", e.SourceEpisode);
  r.Str(j, "TargetEpisode", e.TargetEpisode);
  r.Str(j, "Mode", e.Mode);
  r.Int(j, "TotalFiles", e.TotalFiles);
  r.Int(j, "ConflictedFiles", e.ConflictedFiles);
  r.Int(j, "AutoMergedFiles", e.AutoMergedFiles);
  if (const Json* v = base::json::Find(j, "Conflicts"); v && !v->is_null()) {
    std::vector<episode::FileConflict> list;
    r.List(j, "Conflicts", list);
    std::vector<std::shared_ptr<episode::FileConflict>> conflicts;
    for (auto& c : list) conflicts.push_back(std::make_shared<episode::FileConflict>(std::move(c)));
    e.Conflicts = std::move(conflicts);
  }
  r.Bool(j, "Success", e.Success);
  r.Str(j, "ErrorMessage", e.ErrorMessage);
}

void Read(Reader& r, const Json& j, episode::AppliedFile& e) {
  r.Str(j, "FilePath", e.FilePath);
  r.Str(j, "Action", e.Action);
}

void Read(Reader& r, const Json& j, episode::ApplyReport& e) {
  r.List(j, "Applied", e.Applied);
  r.Strs(j, "Skipped", e.Skipped);
}

void Read(Reader& r, const Json& j, SyncToGitResponse& e) {
  r.Bool(j, "noChanges", e.NoChanges);
  r.Str(j, "message", e.Message);
  r.Str(j, "commitSha", e.CommitSha);
  r.Str(j, "branch", e.Branch);
  r.Str(j, "commitMessage", e.CommitMessage);
  r.Int(j, "fileCount", e.FileCount);
  r.Int(j, "exchangeCount", e.ExchangeCount);
  r.Int(j, "manualChangeCount", e.ManualChangeCount);
  r.Int(j, "syncedEntryCount", e.SyncedEntryCount);
  r.Int(j, "syncedToExistingCount", e.SyncedToExistingCount);
  r.Str(j, "lastSyncCommit", e.LastSyncCommit);
  r.Str(j, "error", e.Error);
}

void Read(Reader& r, const Json& j, SnapshotCreateResponse& e) {
  r.Str(j, "snapshotId", e.SnapshotID);
  r.Str(j, "episodeName", e.EpisodeName);
  r.Str(j, "timestamp", e.Timestamp);
  r.Str(j, "triggerType", e.TriggerType);
  r.Int(j, "documentCount", e.DocumentCount);
}

template <class S>
void ReadSnapshotHeader(Reader& r, const Json& j, S& e) {
  r.Str(j, "snapshotId", e.SnapshotID);
  r.Str(j, "episodeName", e.EpisodeName);
  r.Str(j, "timestamp", e.Timestamp);
  r.Str(j, "triggerType", e.TriggerType);
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "gitCommitSha", e.GitCommitSha);
  r.Str(j, "title", e.Title);
  r.Str(j, "actorUsername", e.ActorUsername);
  r.Str(j, "actorHost", e.ActorHost);
}

void Read(Reader& r, const Json& j, SnapshotSummary& e) {
  ReadSnapshotHeader(r, j, e);
  r.Int(j, "documentCount", e.DocumentCount);
}

void Read(Reader& r, const Json& j, SnapshotListResponse& e) {
  r.List(j, "snapshots", e.Snapshots);
  r.Bool(j, "hasMore", e.HasMore);
}

void Read(Reader& r, const Json& j, SnapshotDocumentHead& e) {
  r.Str(j, "documentId", e.DocumentID);
  r.Str(j, "filePath", e.FilePath);
  r.Strs(j, "heads", e.Heads);
  r.Str(j, "lastExchangeId", e.LastExchangeID);
  r.Str(j, "lastSessionId", e.LastSessionID);
  r.Str(j, "docType", e.DocType);
}

void Read(Reader& r, const Json& j, SnapshotDetail& e) {
  ReadSnapshotHeader(r, j, e);
  r.List(j, "documentHeads", e.DocumentHeads);
}

void Read(Reader& r, const Json& j, SnapshotGetResponse& e) {
  r.Bool(j, "found", e.Found);
  r.Opt(j, "snapshot", e.Snapshot);
}

void Read(Reader& r, const Json& j, SnapshotFileState& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "documentId", e.DocumentID);
  r.Str(j, "content", e.Content);
  r.Strs(j, "heads", e.Heads);
  r.Str(j, "timestamp", e.Timestamp);
}

void Read(Reader& r, const Json& j, SnapshotFileDiff& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "documentId", e.DocumentID);
  r.Strs(j, "baseHeads", e.BaseHeads);
  r.Strs(j, "newHeads", e.NewHeads);
}

void Read(Reader& r, const Json& j, SnapshotDiffResponse& e) {
  r.Bool(j, "found", e.Found);
  r.Opt(j, "baseSnapshot", e.BaseSnapshot);
  r.Opt(j, "targetSnapshot", e.TargetSnapshot);
  r.List(j, "filesAdded", e.FilesAdded);
  r.List(j, "filesRemoved", e.FilesRemoved);
  r.List(j, "filesModified", e.FilesModified);
}

void Read(Reader& r, const Json& j, DigestCreateResponse& e) {
  r.Str(j, "digestId", e.DigestID);
  r.Str(j, "episodeName", e.EpisodeName);
  r.Str(j, "title", e.Title);
  r.Str(j, "status", e.Status);
  r.Int(j, "sessionCount", e.SessionCount);
  r.Str(j, "createdAt", e.CreatedAt);
}

void Read(Reader& r, const Json& j, DigestSummary& e) {
  r.Str(j, "digestId", e.DigestID);
  r.Str(j, "episodeName", e.EpisodeName);
  r.Str(j, "title", e.Title);
  r.Str(j, "status", e.Status);
  r.Int(j, "sessionCount", e.SessionCount);
  r.Int(j, "fileCount", e.FileCount);
  r.Str(j, "createdAt", e.CreatedAt);
  r.Str(j, "updatedAt", e.UpdatedAt);
}

void Read(Reader& r, const Json& j, DigestListResponse& e) {
  r.List(j, "digests", e.Digests);
  r.Int(j, "total", e.Total);
  r.Bool(j, "hasMore", e.HasMore);
}

void Read(Reader& r, const Json& j, DigestSession& e) {
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "title", e.Title);
  r.Int(j, "exchangeCount", e.ExchangeCount);
  r.Int(j, "fileCount", e.FileCount);
  r.Str(j, "startedAt", e.StartedAt);
  r.Str(j, "endedAt", e.EndedAt);
  r.Str(j, "intent", e.Intent);
  r.Str(j, "scope", e.Scope);
  r.Str(j, "agentType", e.AgentType);
}

void Read(Reader& r, const Json& j, DigestFileChange& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "documentId", e.DocumentID);
  r.Str(j, "changeType", e.ChangeType);
  r.Int(j, "linesAdded", e.LinesAdded);
  r.Int(j, "linesRemoved", e.LinesRemoved);
  r.Strs(j, "exchangeIds", e.ExchangeIDs);
  r.Strs(j, "sessionIds", e.SessionIDs);
}

void Read(Reader& r, const Json& j, DigestSummaryInfo& e) {
  r.Str(j, "overview", e.Overview);
  r.Strs(j, "technologies", e.Technologies);
  r.Str(j, "scope", e.Scope);
  r.Int(j, "sessionCount", e.SessionCount);
  r.Int(j, "exchangeCount", e.ExchangeCount);
  r.Int(j, "fileCount", e.FileCount);
  r.Int(j, "linesAdded", e.LinesAdded);
  r.Int(j, "linesRemoved", e.LinesRemoved);
}

void Read(Reader& r, const Json& j, DigestActorInfo& e) {
  r.Str(j, "username", e.Username);
  r.Str(j, "hostname", e.Hostname);
}

void Read(Reader& r, const Json& j, DigestFlowAnalysis& e) {
  r.Bool(j, "hasChanges", e.HasChanges);
  r.Str(j, "before", e.Before);
  r.Str(j, "after", e.After);
  r.Str(j, "narrative", e.Narrative);
  r.Str(j, "diagram", e.Diagram);
}

void Read(Reader& r, const Json& j, DigestCodeExplanation& e) {
  r.Str(j, "overview", e.Overview);
  r.Str(j, "components", e.Components);
  r.Str(j, "algorithms", e.Algorithms);
}

void Read(Reader& r, const Json& j, DigestAnalysis& e) {
  r.Opt(j, "userFlow", e.UserFlow);
  r.Opt(j, "dataFlow", e.DataFlow);
  r.Opt(j, "codeExplain", e.CodeExplain);
  r.Str(j, "generatedAt", e.GeneratedAt);
  r.Str(j, "generatedBy", e.GeneratedBy);
  r.Str(j, "status", e.Status);
}

void Read(Reader& r, const Json& j, DigestDetail& e) {
  r.Str(j, "digestId", e.DigestID);
  r.Str(j, "episodeName", e.EpisodeName);
  r.Str(j, "title", e.Title);
  r.Str(j, "description", e.Description);
  r.Str(j, "status", e.Status);
  r.Str(j, "baselineSnapshotId", e.BaselineSnapshotID);
  r.Str(j, "currentSnapshotId", e.CurrentSnapshotID);
  r.List(j, "sessions", e.Sessions);
  r.List(j, "filesAdded", e.FilesAdded);
  r.List(j, "filesModified", e.FilesModified);
  r.List(j, "filesDeleted", e.FilesDeleted);
  r.Opt(j, "summary", e.Summary);
  r.Strs(j, "keyDecisions", e.KeyDecisions);
  r.Str(j, "createdAt", e.CreatedAt);
  r.Str(j, "updatedAt", e.UpdatedAt);
  r.Opt(j, "createdBy", e.CreatedBy);
  r.Str(j, "reviewNote", e.ReviewNote);
  r.Opt(j, "analysis", e.Analysis);
}

void Read(Reader& r, const Json& j, DigestGetResponse& e) {
  r.Bool(j, "found", e.Found);
  r.Opt(j, "digest", e.Digest);
}

void Read(Reader& r, const Json& j, TraceLineRange& e) {
  r.Int(j, "start", e.Start);
  r.Int(j, "end", e.End);
}

void Read(Reader& r, const Json& j, TracedFile& e) {
  r.Str(j, "filePath", e.FilePath);
  r.Str(j, "commitSha", e.CommitSha);
  r.Bool(j, "uncommitted", e.Uncommitted);
  r.List(j, "ranges", e.Ranges);
}

void Read(Reader& r, const Json& j, TraceResult& e) {
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "userPrompt", e.UserPrompt);
  r.List(j, "files", e.Files);
}

void Read(Reader& r, const Json& j, FileState& e) {
  r.Str(j, "path", e.Path);
  r.Int(j, "version", e.Version);
  r.Str(j, "hash", e.Hash);
  r.Int(j, "size", e.Size);
  r.Time(j, "modTime", e.ModTime);
  r.Str(j, "changeType", e.ChangeType);
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Str(j, "agentType", e.AgentType);
  r.Str(j, "sessionId", e.SessionID);
  r.Str(j, "userPrompt", e.UserPrompt);
  r.Str(j, "agentReply", e.AgentReply);
}

void Read(Reader& r, const Json& j, StateStats& e) {
  r.Int(j, "totalFiles", e.TotalFiles);
  r.Int(j, "totalSize", e.TotalSize);
  if (const Json* v = base::json::Find(j, "fileTypes"); v && !v->is_null()) {
    if (!v->is_object()) {
      r.fail("member fileTypes: want a JSON object");
    } else {
      for (const auto& [ext, count] : v->items()) {
        int64_t n = 0;
        r.Int(Json{{ext, count}}, ext, n);
        e.FileTypes[ext] = n;
      }
    }
  }
  r.Int(j, "directories", e.Directories);
  r.Int(j, "newFiles", e.NewFiles);
  r.Int(j, "modifiedFiles", e.ModifiedFiles);
  r.Int(j, "deletedFiles", e.DeletedFiles);
  r.Int(j, "unchangedFiles", e.UnchangedFiles);
}

void Read(Reader& r, const Json& j, ProjectStateResponse& e) {
  r.Str(j, "exchangeId", e.ExchangeID);
  r.Time(j, "timestamp", e.Timestamp);
  r.List(j, "files", e.Files);
  r.Obj(j, "stats", e.Stats);
}

void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutIf(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void PutIf(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void PutIf(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

Json ToJson(const JournalListRequest& r) {
  Json j = Json::object();
  PutIf(j, "ids", r.IDs);
  PutIf(j, "source", r.Source);
  PutIf(j, "type", r.Type);
  PutIf(j, "filePath", r.FilePath);
  PutIf(j, "exchangeId", r.ExchangeID);
  PutIf(j, "sessionId", r.SessionID);
  PutIf(j, "agentType", r.AgentType);
  PutIf(j, "operation", r.Operation);
  PutIf(j, "parentId", r.ParentID);
  PutIf(j, "restoreId", r.RestoreID);
  if (r.Matched) j["matched"] = *r.Matched;
  if (r.Processed) j["processed"] = *r.Processed;
  PutIf(j, "start", r.Start);
  PutIf(j, "end", r.End);
  PutIf(j, "orderBy", r.OrderBy);
  PutIf(j, "limit", r.Limit);
  PutIf(j, "offset", r.Offset);
  return j;
}

Json ToJson(const RebuildCRDTRequest& r) {
  Json j = Json::object();
  PutIf(j, "file", r.File);
  PutIf(j, "dryRun", r.DryRun);
  PutIf(j, "verify", r.Verify);
  PutIf(j, "clearExisting", r.ClearExisting);
  return j;
}

Json ToJson(const ExchangeFilter& r) {
  Json j = Json::object();
  j["since"] = base::json::EncodeTime(r.Since);
  j["until"] = base::json::EncodeTime(r.Until);
  PutIf(j, "agentType", r.AgentType);
  PutIf(j, "sessionId", r.SessionID);
  PutIf(j, "limit", r.Limit);
  return j;
}

Json ToJson(const SessionFilter& r) {
  Json j = Json::object();
  j["since"] = base::json::EncodeTime(r.Since);
  PutIf(j, "agentType", r.AgentType);
  PutIf(j, "episodeId", r.EpisodeID);
  PutIf(j, "limit", r.Limit);
  return j;
}

Json ToJson(const TimelineRequest& r) {
  Json j = Json::object();
  PutIf(j, "since", r.Since);
  PutIf(j, "until", r.Until);
  PutIf(j, "filePattern", r.FilePattern);
  PutIf(j, "agentType", r.AgentType);
  PutIf(j, "limit", r.Limit);
  j["includeManual"] = r.IncludeManual;
  PutIf(j, "viewMode", r.ViewMode);
  PutIf(j, "expandSessions", r.ExpandSessions);
  PutIf(j, "includeSnapshots", r.IncludeSnapshots);
  PutIf(j, "includeDigests", r.IncludeDigests);
  PutIf(j, "focusDigestId", r.FocusDigestID);
  return j;
}

Json ToJson(const AskFilters& r) {
  Json j = Json::object();
  PutIf(j, "tags", r.Tags);
  PutIf(j, "authors", r.Authors);
  PutIf(j, "agentTypes", r.AgentTypes);
  PutIf(j, "since", r.Since);
  PutIf(j, "until", r.Until);
  PutIf(j, "includeManual", r.IncludeManual);
  return j;
}

Json ToJson(const AskRequest& r) {
  Json j = Json::object();
  PutIf(j, "sessionId", r.SessionID);
  j["query"] = r.Query;
  PutIf(j, "limit", r.Limit);
  j["filters"] = ToJson(r.Filters);
  PutIf(j, "episode", r.Episode);
  return j;
}

Json ToJson(const RestoreExchangeRequest& r) {
  Json j = Json::object();
  j["exchangeId"] = r.ExchangeID;
  PutIf(j, "files", r.Files);
  if (!r.TargetOverrides.empty()) j["targetOverrides"] = r.TargetOverrides;
  return j;
}

Json ToJson(const SyncToGitRequest& r) {
  Json j = Json::object();
  PutIf(j, "dryRun", r.DryRun);
  PutIf(j, "customMessage", r.CustomMessage);
  return j;
}

Json ToJson(const DigestCreateOptions& r) {
  Json j = Json::object();
  j["title"] = r.Title;
  PutIf(j, "description", r.Description);
  PutIf(j, "sessionIds", r.SessionIDs);
  PutIf(j, "baselineSnapshotId", r.BaselineSnapshotID);
  PutIf(j, "currentSnapshotId", r.CurrentSnapshotID);
  PutIf(j, "sinceLast", r.SinceLast);
  return j;
}

template <class T>
Result<T> DecodeResult(std::string_view text) {
  Result<Json> parsed = base::json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  T out{};
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail("result is not a JSON object");
  Reader r;
  Read(r, *parsed, out);
  if (!r.ok()) return Fail(*r.error());
  if constexpr (std::is_same_v<T, JournalEntryDetail>) {
    if (!out.PayloadBase64.empty()) {
      if (auto bytes = base::json::DecodeBytes(out.PayloadBase64)) out.Payload = std::move(*bytes);
    }
  }
  return out;
}

#define QUIRN_DECODE(T) template Result<T> DecodeResult<T>(std::string_view)
QUIRN_DECODE(HistoryResponse);
QUIRN_DECODE(DocumentResponse);
QUIRN_DECODE(DiffResponse);
QUIRN_DECODE(GlobalHistoryResponse);
QUIRN_DECODE(JournalListResult);
QUIRN_DECODE(JournalEntryDetail);
QUIRN_DECODE(RebuildCRDTResponse);
QUIRN_DECODE(CorrelationStats);
QUIRN_DECODE(ExchangeResponse);
QUIRN_DECODE(ExchangeFilesResponse);
QUIRN_DECODE(ExchangeListResponse);
QUIRN_DECODE(ExchangeExportResponse);
QUIRN_DECODE(SessionListResponse);
QUIRN_DECODE(SessionResponse);
QUIRN_DECODE(SessionMarkdownResponse);
QUIRN_DECODE(TimelineResponse);
QUIRN_DECODE(AskResponse);
QUIRN_DECODE(AskTracesPage);
QUIRN_DECODE(AskStatus);
QUIRN_DECODE(RestoreFileResponse);
QUIRN_DECODE(RestoreExchangeResponse);
QUIRN_DECODE(PopulateBaselineResult);
QUIRN_DECODE(EpisodeListResponse);
QUIRN_DECODE(episode::EpisodeSnapshot);
QUIRN_DECODE(episode::EpisodeDiff);
QUIRN_DECODE(episode::IntegrationResult);
QUIRN_DECODE(episode::ApplyReport);
QUIRN_DECODE(SyncToGitResponse);
QUIRN_DECODE(SnapshotCreateResponse);
QUIRN_DECODE(SnapshotListResponse);
QUIRN_DECODE(SnapshotGetResponse);
QUIRN_DECODE(SnapshotFileState);
QUIRN_DECODE(SnapshotDiffResponse);
QUIRN_DECODE(DigestCreateResponse);
QUIRN_DECODE(DigestListResponse);
QUIRN_DECODE(DigestGetResponse);
QUIRN_DECODE(TraceResult);
QUIRN_DECODE(ProjectStateResponse);
#undef QUIRN_DECODE

}  // namespace quirn::client
