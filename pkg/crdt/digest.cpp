// The document manager's digest methods and the digest map conversions.
#include "pkg/crdt/digest.h"

#include <cmath>

#include "pkg/crdt/document.h"

namespace quirn::crdt {
namespace {

using automerge::FindAs;
using automerge::FindValue;
using automerge::GetText;
using automerge::GetTextList;
using automerge::ToValueList;

// Stands in for any limit below 1: both 0 and -3 ask the engine for 50 digests.
constexpr int64_t kDefaultListLimit = 50;

std::string FormatTime(base::Time t) { return base::FormatRFC3339(t); }

// Writes the keys that ParseFileChanges reads, so a key renamed here must be renamed there as
// well. The order of the files is kept.
ValueList FileChanges(const std::vector<digest::FileChange>& files) {
  ValueList out;
  out.reserve(files.size());
  for (const auto& f : files) {
    out.emplace_back(ValueMap{{"filePath", f.FilePath},
                              {"documentId", f.DocumentID},
                              {"changeType", f.ChangeType},
                              {"linesAdded", f.LinesAdded},
                              {"linesRemoved", f.LinesRemoved},
                              {"exchangeIds", ToValueList(f.ExchangeIDs)},
                              {"sessionIds", ToValueList(f.SessionIDs)}});
  }
  return out;
}

// Decoded JSON gives floating-point numbers; integers are taken as they are.
int64_t Number(const ValueMap& map, std::string_view key) {
  const Value* v = FindValue(map, key);
  // A missing key, like a value of another type such as text, counts as 0, so callers cannot tell
  // it from a stored zero.
  if (v == nullptr) return 0;
  if (const auto* i = v->get_if<int64_t>()) return *i;
  if (const auto* d = v->get_if<double>()) {
    // Casting a double outside the int64_t range is undefined in C++, and so is casting NaN or an
    // infinity. The bound lies just under 2^63, about 9.223e18: 12.9 gives 12 and -3.7 gives -3,
    // but 1e19 gives 0. Values stored as integers skip this test.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
    return static_cast<int64_t>(*d);
  }
  return 0;
}

// Without a list under the key the result is empty, and elements that are not maps are skipped, so
// the result can be shorter than the stored list. A map with missing fields still yields an entry.
std::vector<digest::FileChange> ParseFileChanges(const ValueMap& map, std::string_view key) {
  std::vector<digest::FileChange> out;
  const ValueList* list = FindAs<ValueList>(map, key);
  if (list == nullptr) return out;
  for (const auto& e : *list) {
    const auto* m = e.get_if<ValueMap>();
    if (m == nullptr) continue;
    digest::FileChange f;
    f.FilePath = GetText(*m, "filePath");
    f.DocumentID = GetText(*m, "documentId");
    f.ChangeType = GetText(*m, "changeType");
    f.LinesAdded = Number(*m, "linesAdded");
    f.LinesRemoved = Number(*m, "linesRemoved");
    // Kept with the sessions: the screen lists a file's exchanges from them
    // (a digest stored before they were kept has none).
    f.ExchangeIDs = GetTextList(*m, "exchangeIds");
    f.SessionIDs = GetTextList(*m, "sessionIds");
    out.push_back(std::move(f));
  }
  return out;
}

digest::ActorInfo ParseActor(const ValueMap& m) {
  // Filled by position: the order must follow the members of ActorInfo, since both are strings and
  // a swap would still compile.
  return {GetText(m, "username"), GetText(m, "hostname")};
}

// Takes a pointer so that the result of a lookup can be passed straight in. No map means no
// analysis, while an empty map gives a present record with HasChanges false and empty texts.
std::optional<digest::FlowAnalysis> ParseFlowAnalysis(const ValueMap* m) {
  if (m == nullptr) return std::nullopt;
  digest::FlowAnalysis f;
  if (const Value* v = FindValue(*m, "hasChanges")) {
    // A value that is not a boolean leaves the default of false; numbers and texts are not
    // converted.
    if (const auto* b = v->get_if<bool>()) f.HasChanges = *b;
  }
  f.Before = GetText(*m, "before");
  f.After = GetText(*m, "after");
  f.Narrative = GetText(*m, "narrative");
  f.Diagram = GetText(*m, "diagram");
  return f;
}

// Each part is optional on its own. A map holding only {"status": "generating"} gives a record
// with that status and with UserFlow, DataFlow and CodeExplain all unset, so an analysis still
// under way can be read too.
digest::DigestAnalysis ParseDigestAnalysis(const ValueMap& m) {
  digest::DigestAnalysis a;
  a.Status = GetText(m, "status");
  a.GeneratedBy = GetText(m, "generatedBy");
  a.GeneratedAt = automerge::GetTime(m, "generatedAt");
  a.UserFlow = ParseFlowAnalysis(FindAs<ValueMap>(m, "userFlow"));
  a.DataFlow = ParseFlowAnalysis(FindAs<ValueMap>(m, "dataFlow"));
  if (const ValueMap* c = FindAs<ValueMap>(m, "codeExplain")) {
    // Also filled by position, in the member order of CodeExplanation: overview, components,
    // algorithms.
    a.CodeExplain = digest::CodeExplanation{GetText(*c, "overview"), GetText(*c, "components"),
                                            GetText(*c, "algorithms")};
  }
  return a;
}

// The engine's "status" for error texts; "" when absent.
std::string ReplyStatus(const ValueMap& reply) { return GetText(reply, "status"); }

// A reply without a boolean "found" counts as not found.
bool Found(const ValueMap& reply) { return automerge::GetBoolean(reply, "found").value_or(false); }

}  // namespace

// The key names are a contract with ParseDigestData, which ignores keys it does not know and falls
// back to defaults for absent ones. A misspelled key here would therefore lose its value without
// an error.
ValueMap DigestToMap(const digest::Digest& d) {
  ValueList sessions;
  sessions.reserve(d.Sessions.size());
  for (const auto& s : d.Sessions) {
    sessions.emplace_back(ValueMap{{"sessionId", s.SessionID},
                                   {"title", s.Title},
                                   {"exchangeCount", s.ExchangeCount},
                                   {"fileCount", s.FileCount},
                                   {"startedAt", FormatTime(s.StartedAt)},
                                   {"endedAt", FormatTime(s.EndedAt)},
                                   {"intent", s.Intent},
                                   {"scope", s.Scope},
                                   {"agentType", s.AgentType},
                                   {"transcriptDocumentId", s.TranscriptDocumentID}});
  }
  const auto& sum = d.Summary;
  return ValueMap{
      {"digestId", d.DigestID},
      {"episodeName", d.EpisodeName},
      {"title", d.Title},
      {"description", d.Description},
      {"status", d.Status},
      {"baselineSnapshotId", d.BaselineSnapshotID},
      {"currentSnapshotId", d.CurrentSnapshotID},
      {"sessions", std::move(sessions)},
      {"filesAdded", FileChanges(d.FilesAdded)},
      {"filesModified", FileChanges(d.FilesModified)},
      {"filesDeleted", FileChanges(d.FilesDeleted)},
      {"summary", ValueMap{{"overview", sum.Overview},
                           {"technologies", ToValueList(sum.Technologies)},
                           {"scope", sum.Scope},
                           {"sessionCount", sum.SessionCount},
                           {"exchangeCount", sum.ExchangeCount},
                           {"fileCount", sum.FileCount},
                           {"linesAdded", sum.LinesAdded},
                           {"linesRemoved", sum.LinesRemoved}}},
      {"keyDecisions", ToValueList(d.KeyDecisions)},
      {"createdAt", FormatTime(d.CreatedAt)},
      {"updatedAt", FormatTime(d.UpdatedAt)},
      {"createdBy",
       ValueMap{{"username", d.CreatedBy.Username}, {"hostname", d.CreatedBy.Hostname}}},
  };
}

// Fails on nothing but a null pointer: an empty map gives a digest with empty texts, zero counts
// and zero times. Callers that need a particular field must check it themselves.
std::optional<digest::Digest> ParseDigestData(const ValueMap* map) {
  if (map == nullptr) return std::nullopt;
  const ValueMap& m = *map;
  digest::Digest d;
  d.DigestID = GetText(m, "digestId");
  d.EpisodeName = GetText(m, "episodeName");
  d.Title = GetText(m, "title");
  d.Description = GetText(m, "description");
  d.Status = GetText(m, "status");
  d.BaselineSnapshotID = GetText(m, "baselineSnapshotId");
  d.CurrentSnapshotID = GetText(m, "currentSnapshotId");
  // DigestToMap writes neither of these two keys, so a map that comes straight from it leaves both
  // fields empty.
  d.ReviewNote = GetText(m, "reviewNote");
  d.VideoID = GetText(m, "videoId");
  d.CreatedAt = automerge::GetTime(m, "createdAt");
  d.UpdatedAt = automerge::GetTime(m, "updatedAt");
  if (const ValueList* sessions = FindAs<ValueList>(m, "sessions")) {
    for (const auto& e : *sessions) {
      const auto* s = e.get_if<ValueMap>();
      // One malformed session is dropped and the rest are still read.
      if (s == nullptr) continue;
      digest::DigestSession ds;
      ds.SessionID = GetText(*s, "sessionId");
      ds.Title = GetText(*s, "title");
      ds.Intent = GetText(*s, "intent");
      ds.Scope = GetText(*s, "scope");
      ds.AgentType = GetText(*s, "agentType");
      ds.TranscriptDocumentID = GetText(*s, "transcriptDocumentId");
      ds.ExchangeCount = Number(*s, "exchangeCount");
      ds.FileCount = Number(*s, "fileCount");
      ds.StartedAt = automerge::GetTime(*s, "startedAt");
      ds.EndedAt = automerge::GetTime(*s, "endedAt");
      d.Sessions.push_back(std::move(ds));
    }
  }
  d.FilesAdded = ParseFileChanges(m, "filesAdded");
  d.FilesModified = ParseFileChanges(m, "filesModified");
  d.FilesDeleted = ParseFileChanges(m, "filesDeleted");
  // Without a summary map the counts stay at 0; they are not worked out from the sessions or file
  // lists read above.
  if (const ValueMap* s = FindAs<ValueMap>(m, "summary")) {
    d.Summary.Overview = GetText(*s, "overview");
    d.Summary.Scope = GetText(*s, "scope");
    d.Summary.Technologies = GetTextList(*s, "technologies");
    d.Summary.SessionCount = Number(*s, "sessionCount");
    d.Summary.ExchangeCount = Number(*s, "exchangeCount");
    d.Summary.FileCount = Number(*s, "fileCount");
    d.Summary.LinesAdded = Number(*s, "linesAdded");
    d.Summary.LinesRemoved = Number(*s, "linesRemoved");
  }
  d.KeyDecisions = GetTextList(m, "keyDecisions");
  // CreatedBy is a plain member, so a missing creator reads as two empty names. ReviewedBy below
  // is optional and stays unset, which keeps "not reviewed" apart from a reviewer with empty
  // names.
  if (const ValueMap* a = FindAs<ValueMap>(m, "createdBy")) d.CreatedBy = ParseActor(*a);
  d.ReviewedAt = automerge::GetOptionalTime(m, "reviewedAt");
  if (const ValueMap* r = FindAs<ValueMap>(m, "reviewedBy")) d.ReviewedBy = ParseActor(*r);
  if (const ValueMap* a = FindAs<ValueMap>(m, "analysis")) d.Analysis = ParseDigestAnalysis(*a);
  return d;
}

// An error from the call itself is wrapped, while an answer with an unexpected status becomes a
// message of its own; UpdateDigest and DeleteDigest follow the same pattern.
Status Manager::CreateDigest(const base::Context& ctx, const std::string& episode,
                             const digest::Digest& d) {
  auto reply = bridge_->CallContext(ctx, "create_digest",
                                    {{"episodeName", DefaultEpisode(episode)},
                                     {"digestId", d.DigestID},
                                     {"digest", DigestToMap(d)}});
  if (!reply) return Fail(Wrap(reply.error(), "failed to create digest"));
  std::string status = ReplyStatus(*reply);
  // "exists" counts as success, so creating a digest again under the same id is not an error for
  // the caller. A reply without a status is a failure.
  if (status != "ok" && status != "exists") {
    return Failf("create digest failed with status: {}", status);
  }
  return Ok();
}

// Has three outcomes: an error, a success with an empty optional when the engine reports nothing
// found, and a success with the digest.
Result<std::optional<digest::Digest>> Manager::GetDigest(const base::Context& ctx,
                                                         const std::string& episode,
                                                         const std::string& digest_id) {
  auto reply = bridge_->CallContext(
      ctx, "get_digest", {{"episodeName", DefaultEpisode(episode)}, {"digestId", digest_id}});
  if (!reply) return Fail(Wrap(reply.error(), "failed to get digest"));
  if (!Found(*reply)) return std::optional<digest::Digest>();
  const ValueMap* data = FindAs<ValueMap>(*reply, "digest");
  // Checked here because ParseDigestData answers a null pointer with an empty optional, which
  // would make a malformed reply look like a digest that does not exist.
  if (data == nullptr) return Fail("invalid digest data format");
  return ParseDigestData(data);
}

Result<DigestPage> Manager::ListDigests(const base::Context& ctx, const std::string& episode,
                                        const digest::ListDigestOpts& opts) {
  ValueMap params{{"episodeName", DefaultEpisode(episode)},
                  {"limit", opts.Limit < 1 ? kDefaultListLimit : opts.Limit},
                  {"offset", opts.Offset}};
  // The key is sent only when a status is wanted; an empty one is left out rather than sent as an
  // empty filter.
  if (!opts.Status.empty()) params["status"] = opts.Status;
  auto reply = bridge_->CallContext(ctx, "list_digests", params);
  if (!reply) return Fail(Wrap(reply.error(), "failed to list digests"));
  DigestPage page;
  if (const ValueList* list = FindAs<ValueList>(*reply, "digests")) {
    for (const auto& e : *list) {
      // For an entry that is not a map, get_if gives null and the parser gives no digest, so the
      // entry is dropped. A page can thus hold fewer digests than the engine listed, and its size
      // does not tell whether more follow; HasMore does.
      if (auto d = ParseDigestData(e.get_if<ValueMap>())) page.Digests.push_back(std::move(*d));
    }
  }
  page.HasMore = automerge::GetBoolean(*reply, "hasMore").value_or(false);
  return page;
}

// Passes the updates on as they are, so their keys must be the stored names, such as "reviewNote",
// and not the member names of the record.
Status Manager::UpdateDigest(const base::Context& ctx, const std::string& episode,
                             const std::string& digest_id, const ValueMap& updates) {
  auto reply = bridge_->CallContext(
      ctx, "update_digest",
      {{"episodeName", DefaultEpisode(episode)}, {"digestId", digest_id}, {"updates", updates}});
  if (!reply) return Fail(Wrap(reply.error(), "failed to update digest"));
  std::string status = ReplyStatus(*reply);
  if (status == "ok") return Ok();
  if (status == "not_found") return Failf("digest not found: {}", digest_id);
  return Failf("update digest failed with status: {}", status);
}

Status Manager::DeleteDigest(const base::Context& ctx, const std::string& episode,
                             const std::string& digest_id, bool hard_delete) {
  auto reply = bridge_->CallContext(ctx, "delete_digest",
                                    {{"episodeName", DefaultEpisode(episode)},
                                     {"digestId", digest_id},
                                     {"hardDelete", hard_delete}});
  if (!reply) return Fail(Wrap(reply.error(), "failed to delete digest"));
  std::string status = ReplyStatus(*reply);
  // The engine's status, not hard_delete, tells what was done with the digest. All three answers
  // are a success, and the caller does not learn which one came back.
  if (status == "deleted" || status == "archived" || status == "ok") return Ok();
  if (status == "not_found") return Failf("digest not found: {}", digest_id);
  return Failf("delete digest failed with status: {}", status);
}

}  // namespace quirn::crdt
