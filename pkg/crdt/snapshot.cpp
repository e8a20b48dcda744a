// The document manager's snapshot methods and the snapshot map conversions.
#include "pkg/crdt/snapshot.h"

#include <cmath>

#include "pkg/crdt/document.h"

namespace quirn::crdt {
namespace {

using automerge::FindAs;
using automerge::FindValue;
using automerge::GetText;
using automerge::GetTextList;
using automerge::ToValueList;

// Sent by ListSnapshots in place of a limit below 1.
constexpr int64_t kDefaultListLimit = 50;

// A member that is missing or not a boolean reads as false, so a reply without "found" counts as
// not found and one without "hasMore" as the last page.
bool BoolMember(const ValueMap& map, std::string_view key) {
  return automerge::GetBoolean(map, key).value_or(false);
}

// Reads leniently: a missing or wrongly typed "documentHeads" gives an empty list, and entries
// that are not maps are skipped. The result can therefore be shorter than the stored list.
std::vector<snapshot::DocumentHeadRef> HeadRefs(const ValueMap& map) {
  std::vector<snapshot::DocumentHeadRef> out;
  const ValueList* list = FindAs<ValueList>(map, "documentHeads");
  if (list == nullptr) return out;
  for (const auto& e : *list) {
    const auto* m = e.get_if<ValueMap>();
    if (m == nullptr) continue;
    // The values are matched to the record's fields by position, so this order has to follow the
    // declaration of DocumentHeadRef. Swapping two of the text fields would still compile.
    out.push_back({GetText(*m, "documentId"), GetText(*m, "filePath"), GetTextList(*m, "heads"),
                   GetText(*m, "lastExchangeId"), GetText(*m, "lastSessionId"),
                   GetText(*m, "docType")});
  }
  return out;
}

}  // namespace

// The keys written here are the ones ParseSnapshotData and HeadRefs look up, so a key renamed on
// one side alone would silently read back as empty. The timestamp travels as RFC 3339 text.
ValueMap SnapshotToMap(const snapshot::Snapshot& s) {
  ValueList heads;
  heads.reserve(s.DocumentHeads.size());
  for (const auto& h : s.DocumentHeads) {
    heads.emplace_back(ValueMap{{"documentId", h.DocumentID},
                                {"filePath", h.FilePath},
                                {"heads", ToValueList(h.Heads)},
                                {"lastExchangeId", h.LastExchangeID},
                                {"lastSessionId", h.LastSessionID},
                                {"docType", h.DocType}});
  }
  return ValueMap{{"snapshotId", s.SnapshotID},
                  {"episodeName", s.EpisodeName},
                  {"timestamp", base::FormatRFC3339(s.Timestamp)},
                  {"triggerType", s.TriggerType},
                  {"sessionId", s.SessionID},
                  {"gitCommitSha", s.GitCommitSHA},
                  {"title", s.Title},
                  {"actorUsername", s.ActorUsername},
                  {"actorHost", s.ActorHost},
                  {"documentHeads", std::move(heads)}};
}

// Members that are missing or of the wrong type do not make this fail; they leave blank text or a
// zero time, so an empty map still yields a snapshot. Only a null pointer yields none.
std::optional<snapshot::Snapshot> ParseSnapshotData(const ValueMap* map) {
  if (map == nullptr) return std::nullopt;
  const ValueMap& m = *map;
  snapshot::Snapshot s;
  s.Timestamp = automerge::GetTime(m, "timestamp");
  s.DocumentHeads = HeadRefs(m);
  // Counts the entries that HeadRefs accepted, not those in the stored list. Two maps and a stray
  // text give 2, even beside a stored "documentCount" of 7.
  s.DocumentCount = static_cast<int64_t>(s.DocumentHeads.size());
  if (s.DocumentCount == 0) {
    if (const Value* v = FindValue(m, "documentCount")) {
      // The number may arrive as a double or as an integer. Casting a double outside the range of
      // int64_t is undefined in C++, so infinities, NaN and magnitudes from 9.2e18 up, just under
      // 2^63, are refused and the count stays 0.
      if (const auto* d = v->get_if<double>();
          d != nullptr && std::isfinite(*d) && std::fabs(*d) < 9.2e18) {
        s.DocumentCount = static_cast<int64_t>(*d);
      } else if (const auto* i = v->get_if<int64_t>()) {
        s.DocumentCount = *i;
      }
    }
  }
  s.SnapshotID = GetText(m, "snapshotId");
  s.EpisodeName = GetText(m, "episodeName");
  s.TriggerType = GetText(m, "triggerType");
  s.SessionID = GetText(m, "sessionId");
  s.GitCommitSHA = GetText(m, "gitCommitSha");
  s.Title = GetText(m, "title");
  s.ActorUsername = GetText(m, "actorUsername");
  s.ActorHost = GetText(m, "actorHost");
  return s;
}

// Fills in just the episode name, the time and the document heads. The caller adds the id,
// trigger, title and the rest before handing the record to CreateSnapshot.
Result<snapshot::Snapshot> Manager::SnapshotEpisodeState(const base::Context& ctx,
                                                         const std::string& episode) {
  auto reply = bridge_->CallContext(ctx, "snapshot_episode_state",
                                    {{"episodeName", DefaultEpisode(episode)}});
  if (!reply) return Fail(Wrap(reply.error(), "failed to snapshot episode state"));
  snapshot::Snapshot s;
  s.EpisodeName = GetText(*reply, "episodeName");
  s.Timestamp = automerge::GetTime(*reply, "timestamp");
  s.DocumentHeads = HeadRefs(*reply);
  return s;
}

Status Manager::CreateSnapshot(const base::Context& ctx, const std::string& episode,
                               const snapshot::Snapshot& s) {
  // The id is sent twice, beside the snapshot and inside it; both come from the same field, so
  // they agree.
  auto reply = bridge_->CallContext(ctx, "create_snapshot",
                                    {{"episodeName", DefaultEpisode(episode)},
                                     {"snapshotId", s.SnapshotID},
                                     {"snapshot", SnapshotToMap(s)}});
  if (!reply) return Fail(Wrap(reply.error(), "failed to create snapshot"));
  std::string status = GetText(*reply, "status");
  // "exists" counts as success, so storing a snapshot under an id that is already taken is not an
  // error for the caller. A reply without a status fails, with an empty status in the message.
  if (status != "ok" && status != "exists") {
    return Failf("create snapshot failed with status: {}", status);
  }
  return Ok();
}

// There are three outcomes: an error when the call fails or the reply is malformed, an empty
// optional when the engine does not report the snapshot as found, and otherwise the parsed record.
Result<std::optional<snapshot::Snapshot>> Manager::GetSnapshot(const base::Context& ctx,
                                                               const std::string& episode,
                                                               const std::string& snapshot_id) {
  auto reply = bridge_->CallContext(
      ctx, "get_snapshot", {{"episodeName", DefaultEpisode(episode)}, {"snapshotId", snapshot_id}});
  if (!reply) return Fail(Wrap(reply.error(), "failed to get snapshot"));
  if (!BoolMember(*reply, "found")) return std::optional<snapshot::Snapshot>();
  const Value* data = FindValue(*reply, "snapshot");
  // A reply that claims "found" must carry a map. Without this check a null pointer would reach
  // ParseSnapshotData, and a malformed reply would look like a missing snapshot.
  if (data == nullptr || data->get_if<ValueMap>() == nullptr) {
    return Fail("invalid snapshot data format");
  }
  return ParseSnapshotData(data->get_if<ValueMap>());
}

Result<SnapshotPage> Manager::ListSnapshots(const base::Context& ctx, const std::string& episode,
                                            int64_t limit, int64_t offset) {
  // A limit of 0 or less becomes 50, while the offset is passed on unchanged. There is one call
  // per page; the caller moves the offset along for as long as HasMore is true.
  auto reply = bridge_->CallContext(ctx, "list_snapshots",
                                    {{"episodeName", DefaultEpisode(episode)},
                                     {"limit", limit < 1 ? kDefaultListLimit : limit},
                                     {"offset", offset}});
  if (!reply) return Fail(Wrap(reply.error(), "failed to list snapshots"));
  SnapshotPage page;
  if (const ValueList* list = FindAs<ValueList>(*reply, "snapshots")) {
    for (const auto& e : *list) {
      // Entries that are not maps turn into a null pointer, hence no snapshot, and are dropped. A
      // page can thus hold fewer items than the engine sent.
      if (auto s = ParseSnapshotData(e.get_if<ValueMap>())) page.Snapshots.push_back(std::move(*s));
    }
  }
  page.HasMore = BoolMember(*reply, "hasMore");
  return page;
}

// Unlike GetSnapshot, a miss is an error here, whether the snapshot or the file in it is lacking;
// the engine's own reason is added when it gives one.
Result<snapshot::FileState> Manager::GetDocumentAtSnapshot(const base::Context& ctx,
                                                           const std::string& episode,
                                                           const std::string& snapshot_id,
                                                           const std::string& file_path) {
  auto reply = bridge_->CallContext(ctx, "get_document_at_snapshot",
                                    {{"episodeName", DefaultEpisode(episode)},
                                     {"snapshotId", snapshot_id},
                                     {"filePath", file_path}});
  if (!reply) return Fail(Wrap(reply.error(), "failed to get document at snapshot"));
  if (!BoolMember(*reply, "found")) {
    std::string why = GetText(*reply, "error");
    if (why.empty()) return Fail("document not found in snapshot");
    return Failf("document not found: {}", why);
  }
  const Value* data = FindValue(*reply, "fileState");
  // An absent "fileState" and one that is not a map both end as null and share one error. An empty
  // map passes, and gives a state with blank fields.
  const ValueMap* state = data == nullptr ? nullptr : data->get_if<ValueMap>();
  if (state == nullptr) return Fail("invalid file state format");
  snapshot::FileState fs;
  fs.FilePath = GetText(*state, "filePath");
  fs.DocumentID = GetText(*state, "documentId");
  fs.Content = GetText(*state, "content");
  fs.Heads = GetTextList(*state, "heads");
  fs.Timestamp = automerge::GetTime(*state, "timestamp");
  return fs;
}

}  // namespace quirn::crdt
