// The manager's history, version and diff methods, and the JSON forms of
// their records.
#include "pkg/crdt/history.h"

#include <algorithm>
#include <cmath>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/value_json.h"
#include "pkg/crdt/document.h"

namespace quirn::crdt {
namespace {

using base::json::OrderedJson;

// --- JSON decoding helpers: a missing or null member leaves the zero value;
// a member of another kind is an error.

Status KindError(std::string_view key, std::string_view want) {
  return Failf("{}: want {}", key, want);
}

// Writes to out only when a string is present, so the default already in the record survives a
// missing or null member.
Status ReadString(const OrderedJson& j, std::string_view key, std::string* out) {
  const OrderedJson* m = base::json::Find(j, key);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_string()) return KindError(key, "a string");
  *out = m->get<std::string>();
  return Ok();
}

// Accepts whole numbers written as floats too, so 3.0 reads as 3 while 3.5 is an error.
Status ReadInt(const OrderedJson& j, std::string_view key, int64_t* out) {
  const OrderedJson* m = base::json::Find(j, key);
  if (m == nullptr || m->is_null()) return Ok();
  if (m->is_number_integer()) {
    *out = m->get<int64_t>();
    return Ok();
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    // The limit lies just below the largest int64_t, about 9.22e18, because casting a double
    // outside the range is undefined. The finite test keeps out NaN and infinity.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      *out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return KindError(key, "an integer");
}

// Appends while it checks, so a bad element leaves the earlier ones in out. The decoders below
// return the error and drop the half-filled record.
Status ReadStrings(const OrderedJson& j, std::string_view key, std::vector<std::string>* out) {
  const OrderedJson* m = base::json::Find(j, key);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_array()) return KindError(key, "a list of strings");
  for (const auto& e : *m) {
    if (!e.is_string()) return KindError(key, "a list of strings");
    out->push_back(e.get<std::string>());
  }
  return Ok();
}

// One bad patch fails the whole list, since applying a diff with a patch left out would give the
// wrong text. A missing or null list is an empty one.
Result<std::vector<TextPatch>> ReadPatches(const OrderedJson& j) {
  std::vector<TextPatch> out;
  const OrderedJson* m = base::json::Find(j, "patches");
  if (m == nullptr || m->is_null()) return out;
  // KindError gives a Status, so its error is taken out and wrapped again for this function's
  // different return type.
  if (!m->is_array()) return Fail(KindError("patches", "a list").error());
  for (const auto& e : *m) {
    auto p = DecodeTextPatch(e);
    if (!p) return Fail(Wrap(p.error(), "patches"));
    out.push_back(std::move(*p));
  }
  return out;
}

// An absent or null version is an empty optional and not an error, which mirrors ToJson writing
// null for a side that is not there.
Result<std::optional<DiffVersion>> ReadVersion(const OrderedJson& j, std::string_view key) {
  const OrderedJson* m = base::json::Find(j, key);
  if (m == nullptr || m->is_null()) return std::optional<DiffVersion>();
  auto v = DecodeDiffVersion(*m);
  if (!v) return Fail(Wrap(v.error(), key));
  return std::optional<DiffVersion>(std::move(*v));
}

std::string TextOf(const ValueMap& m, std::string_view key) { return automerge::GetText(m, key); }

// One engine history entry; an entry without a readable time is dropped.
std::optional<History> HistoryFromMap(const ValueMap& m) {
  // The time is what the lists are sorted by, so it is the one field an entry cannot do without.
  // The other fields are read as text.
  auto t = automerge::GetOptionalTime(m, "timestamp");
  if (!t) return std::nullopt;
  History h;
  h.Timestamp = *t;
  h.ExchangeID = TextOf(m, "exchangeId");
  h.ChangeType = TextOf(m, "changeType");
  h.Message = TextOf(m, "message");
  h.SessionID = TextOf(m, "sessionId");
  h.AgentType = TextOf(m, "agentType");
  h.AgentModel = TextOf(m, "agentModel");
  h.ActorHost = TextOf(m, "actorHost");
  h.ActorUsername = TextOf(m, "actorUsername");
  h.UserPrompt = TextOf(m, "userPrompt");
  h.AgentReply = TextOf(m, "agentReply");
  h.Hash = TextOf(m, "hash");
  return h;
}

// A count the engine gives as a floating number (or an integer).
std::optional<int64_t> CountOf(const ValueMap& result, std::string_view key) {
  // A missing key and a value that is not a number both give nullopt, which lets callers chain to
  // another key with or_else.
  auto it = result.find(key);
  if (it == result.end()) return std::nullopt;
  if (const auto* d = it->second.get_if<double>()) {
    // NaN and infinity become 0, which is still an answer, so no other key is tried after it.
    if (!std::isfinite(*d)) return 0;
    // Clamped before the cast, which is undefined for a double out of range: 2.9 becomes 2, and
    // 1e300 becomes 9200000000000000000.
    return static_cast<int64_t>(std::clamp(std::trunc(*d), -9.2e18, 9.2e18));
  }
  if (const auto* i = it->second.get_if<int64_t>()) return *i;
  return std::nullopt;
}

// The engine's entries in its order (oldest first), rejected ones dropped,
// each with its index in the document. A limited page holds the newest
// versions, so its first entry is version (total - page size); dropped
// entries still take their number.
std::vector<History> HistoryList(const ValueMap& result) {
  std::vector<History> out;
  auto it = result.find("history");
  if (it == result.end()) return out;
  const auto* list = it->second.get_if<ValueList>();
  if (list == nullptr) return out;
  const auto listed = static_cast<int64_t>(list->size());
  // Without either count the list is taken to be complete, and numbering starts at 0.
  int64_t total = CountOf(result, "totalCount")
                      .or_else([&] { return CountOf(result, "displayableCount"); })
                      .value_or(listed);
  // With a total of 10 and a page of 3, the first entry is version 7 and the page covers 7, 8 and
  // 9. A total smaller than the page gives 0 and not a negative index.
  int64_t first = total > listed ? total - listed : 0;
  out.reserve(list->size());
  for (int64_t i = 0; i < listed; ++i) {
    const auto* m = (*list)[static_cast<size_t>(i)].get_if<ValueMap>();
    if (m == nullptr) continue;
    if (auto h = HistoryFromMap(*m)) {
      // Counts from the position in the engine's list and not from the size of out. If the middle
      // entry of versions 7 to 9 is dropped, the others keep 7 and 9.
      h->VersionIndex = first + i;
      out.push_back(std::move(*h));
    }
  }
  return out;
}

ValueList HeadsValue(const std::vector<std::string>& heads) {
  return ValueList(heads.begin(), heads.end());
}

}  // namespace

// --- JSON forms.

OrderedJson ToJson(const History& h) {
  // The first four members are written even when empty. The session, agent, actor and conversation
  // fields appear only when they have text, and the version index and hash are not part of this
  // form.
  OrderedJson j = OrderedJson::object();
  j["exchangeId"] = h.ExchangeID;
  j["timestamp"] = base::json::EncodeTime(h.Timestamp);
  j["changeType"] = h.ChangeType;
  j["message"] = h.Message;
  auto put_if = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put_if("sessionId", h.SessionID);
  put_if("agentType", h.AgentType);
  put_if("agentModel", h.AgentModel);
  put_if("actorHost", h.ActorHost);
  put_if("actorUsername", h.ActorUsername);
  put_if("userPrompt", h.UserPrompt);
  put_if("agentReply", h.AgentReply);
  return j;
}

OrderedJson ToJson(const DiffVersion& v) {
  // Unlike a history entry, a version has these members written whether or not they are empty.
  // DecodeDiffVersion reads the same names, so a renamed key has to change in both places or its
  // value is silently lost on reading.
  return OrderedJson{{"versionIndex", v.VersionIndex},
                     {"actualIndex", v.ActualIndex},
                     {"heads", v.Heads},
                     {"exchangeId", v.ExchangeID},
                     {"changeType", v.ChangeType},
                     {"sessionId", v.SessionID},
                     {"agentType", v.AgentType},
                     {"agentModel", v.AgentModel},
                     {"actorHost", v.ActorHost},
                     {"actorUsername", v.ActorUsername},
                     {"timestamp", v.Timestamp},
                     {"content", v.Content}};
}

// An empty value, a zero length and empty marks are left out, and DecodeTextPatch reads their
// absence as those same defaults. The index is always written, because 0 is a real position.
OrderedJson ToJson(const TextPatch& p) {
  OrderedJson j = OrderedJson::object();
  j["action"] = p.Action;
  j["index"] = p.Index;
  if (!p.Value.empty()) j["value"] = p.Value;
  if (p.Length != 0) j["length"] = p.Length;
  if (!p.Marks.empty()) {
    OrderedJson marks = OrderedJson::object();
    for (const auto& [name, value] : p.Marks) marks[name] = value;
    j["marks"] = std::move(marks);
  }
  // Written even when there are no steps, as an empty array.
  OrderedJson path = OrderedJson::array();
  for (const auto& step : p.Path) path.push_back(step);
  j["path"] = std::move(path);
  return j;
}

namespace {
// Starts from an array so that no patches give [] and not null.
OrderedJson PatchesJson(const std::vector<TextPatch>& patches) {
  OrderedJson a = OrderedJson::array();
  for (const auto& p : patches) a.push_back(ToJson(p));
  return a;
}
}  // namespace

OrderedJson ToJson(const DiffResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["documentId"] = r.DocumentID;
  j["filePath"] = r.FilePath;
  // A side that is not there is written as an explicit null, so both keys are present in each
  // response.
  j["before"] = r.Before ? ToJson(*r.Before) : OrderedJson(nullptr);
  j["after"] = r.After ? ToJson(*r.After) : OrderedJson(nullptr);
  j["patches"] = PatchesJson(r.Patches);
  return j;
}

OrderedJson ToJson(const DiffProvenance& p) {
  return OrderedJson{{"exchangeIds", p.ExchangeIDs}, {"sessionIds", p.SessionIDs}};
}

OrderedJson ToJson(const DiffWithProvenanceResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["documentId"] = r.DocumentID;
  j["filePath"] = r.FilePath;
  j["patches"] = PatchesJson(r.Patches);
  j["provenance"] = ToJson(r.Provenance);
  return j;
}

// Stops at the first member of the wrong kind and returns its error. Missing members keep their
// defaults and unknown ones are ignored, so a partial object still decodes.
Result<DiffVersion> DecodeDiffVersion(const OrderedJson& j) {
  if (!j.is_object()) return Fail("diff version: want an object");
  DiffVersion v;
  QUIRN_RETURN_IF_ERROR(ReadInt(j, "versionIndex", &v.VersionIndex));
  QUIRN_RETURN_IF_ERROR(ReadInt(j, "actualIndex", &v.ActualIndex));
  QUIRN_RETURN_IF_ERROR(ReadStrings(j, "heads", &v.Heads));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "exchangeId", &v.ExchangeID));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "changeType", &v.ChangeType));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "sessionId", &v.SessionID));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "agentType", &v.AgentType));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "agentModel", &v.AgentModel));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "actorHost", &v.ActorHost));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "actorUsername", &v.ActorUsername));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "timestamp", &v.Timestamp));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "content", &v.Content));
  return v;
}

Result<TextPatch> DecodeTextPatch(const OrderedJson& j) {
  if (!j.is_object()) return Fail("patch: want an object");
  TextPatch p;
  QUIRN_RETURN_IF_ERROR(ReadString(j, "action", &p.Action));
  QUIRN_RETURN_IF_ERROR(ReadInt(j, "index", &p.Index));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "value", &p.Value));
  QUIRN_RETURN_IF_ERROR(ReadInt(j, "length", &p.Length));
  // Marks and path steps are kept as raw JSON, with no check on the kind of each value. Only the
  // containers must be an object and a list.
  if (const OrderedJson* m = base::json::Find(j, "marks"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return Fail(KindError("marks", "an object").error());
    for (const auto& [name, value] : m->items()) p.Marks[name] = value;
  }
  if (const OrderedJson* m = base::json::Find(j, "path"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return Fail(KindError("path", "a list").error());
    for (const auto& step : *m) p.Path.push_back(step);
  }
  return p;
}

Result<DiffResponse> DecodeDiffResponse(const OrderedJson& j) {
  if (!j.is_object()) return Fail("diff response: want an object");
  DiffResponse r;
  QUIRN_RETURN_IF_ERROR(ReadString(j, "documentId", &r.DocumentID));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "filePath", &r.FilePath));
  // Both sides may end up empty, so users of the record have to test Before and After before
  // reading them.
  QUIRN_ASSIGN_OR_RETURN(r.Before, ReadVersion(j, "before"));
  QUIRN_ASSIGN_OR_RETURN(r.After, ReadVersion(j, "after"));
  QUIRN_ASSIGN_OR_RETURN(r.Patches, ReadPatches(j));
  return r;
}

Result<DiffWithProvenanceResponse> DecodeDiffWithProvenanceResponse(const OrderedJson& j) {
  if (!j.is_object()) return Fail("diff response: want an object");
  DiffWithProvenanceResponse r;
  QUIRN_RETURN_IF_ERROR(ReadString(j, "documentId", &r.DocumentID));
  QUIRN_RETURN_IF_ERROR(ReadString(j, "filePath", &r.FilePath));
  QUIRN_ASSIGN_OR_RETURN(r.Patches, ReadPatches(j));
  // A missing or null provenance leaves both id lists empty. When it is present, it must be an
  // object, and its lists may hold only strings.
  if (const OrderedJson* p = base::json::Find(j, "provenance"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return Fail(KindError("provenance", "an object").error());
    QUIRN_RETURN_IF_ERROR(ReadStrings(*p, "exchangeIds", &r.Provenance.ExchangeIDs));
    QUIRN_RETURN_IF_ERROR(ReadStrings(*p, "sessionIds", &r.Provenance.SessionIDs));
  }
  return r;
}

// --- Manager methods.

Result<std::vector<History>> Manager::GetDocumentHistory(const std::string& document_id) {
  // Looks up by document id and sets no limit. The entries stay in the engine's order, oldest
  // first, which is the reverse of what the file history methods return.
  auto result = bridge_->Call("get_document_history", {{"documentId", document_id}});
  if (!result) return Fail(Wrap(result.error(), "failed to get document history"));
  return HistoryList(*result);
}

Result<std::vector<History>> Manager::GetFileHistory(const std::string& episode,
                                                     const std::string& file_path, int64_t limit) {
  QUIRN_ASSIGN_OR_RETURN(auto page, GetFileHistoryPaginated(episode, file_path, limit));
  // The move is spelled out because returning a member of a local object would otherwise copy the
  // list.
  return std::move(page.History);
}

Result<FileHistoryResult> Manager::GetFileHistoryPaginated(const std::string& episode,
                                                           const std::string& file_path,
                                                           int64_t limit) {
  // The limit goes to the engine, so trimming happens there, before the entries are sorted here.
  // Offset 0 is fixed, as this method has no way to ask for a later page.
  auto result = bridge_->Call("get_document_history", {{"episodeName", DefaultEpisode(episode)},
                                                       {"filePath", file_path},
                                                       {"limit", limit},
                                                       {"offset", int64_t{0}}});
  if (!result) return Fail(Wrap(result.error(), "failed to get file history"));
  FileHistoryResult out;
  // Prefers the displayable count, while HistoryList prefers the total count for its numbering.
  // When the engine gives both and they differ, TotalCount need not be one more than the newest
  // version index. With neither count it is 0, whatever the page holds.
  out.TotalCount = CountOf(*result, "displayableCount")
                       .or_else([&] { return CountOf(*result, "totalCount"); })
                       .value_or(0);
  // Version indexes are set here, while the entries are still in the engine's order. Reversing or
  // sorting before this step would number them wrongly.
  out.History = HistoryList(*result);
  // Newest first. The engine lists versions oldest first, so among versions
  // of the same second the later one comes first; undated versions go last.
  std::reverse(out.History.begin(), out.History.end());
  // The sort must be stable to keep what the reversal did. Versions A then B of the same second
  // are reversed to B, A, and equal times leave them that way.
  std::stable_sort(out.History.begin(), out.History.end(),
                   [](const History& a, const History& b) { return a.Timestamp > b.Timestamp; });
  return out;
}

// Gives an episode's latest versions in two orders and reuses the previous work where it can. An
// unchanged engine list is answered from the kept lists, and a changed one parses just the entries
// not seen before. The engine must be set, which both callers check.
Result<Manager::LatestAnswer> Manager::LatestFromEngine(const std::string& episode) {
  auto latest = engine_->LatestFileVersions(episode);
  if (!latest) return Fail(Wrap(latest.error(), "failed to list documents"));
  // Taken after the engine has answered, so the lock is not held during that call. It covers the
  // kept lists of all episodes.
  std::lock_guard lock(latest_parsed_mu_);
  // Creates an empty entry on an episode's first use. The reference is used only while the lock is
  // held.
  LatestLists& kept = latest_lists_[episode];
  // Compares the list's identity and not its contents: the same list as last time means that both
  // kept answers still hold.
  if (kept.from == *latest) return LatestAnswer{kept.listed, kept.newest_first};
  std::vector<LatestFileVersion> out;
  out.reserve((*latest)->size());
  // Built afresh and not added to the kept map, so versions that are no longer any file's latest
  // drop out instead of piling up.
  std::unordered_map<const ValueMap*, ParsedLatest> parsed;
  for (const automerge::AutomergeEngine::LatestFileVersion& l : **latest) {
    std::shared_ptr<const History> newest;
    // Keyed by the address of the engine's entry. A file whose newest entry is the same object as
    // before is not parsed again.
    if (auto it = kept.parsed.find(l.newest.get()); it != kept.parsed.end()) {
      newest = it->second.parsed;
    } else {
      auto h = HistoryFromMap(*l.newest);
      // A file whose newest entry has no readable time is left out of both lists. It is not
      // remembered either, so it is tried again when the engine's list next changes.
      if (!h) continue;
      // Indexes start at 0, so the newest of 5 versions is 4. A count of 0 is held at 0 and does
      // not become -1.
      h->VersionIndex = std::max<int64_t>(l.version_count - 1, 0);
      newest = std::make_shared<const History>(std::move(*h));
    }
    // The engine's entry is stored beside its parsed form so that it stays alive. Were it freed, a
    // new entry could get the same address and be matched to the wrong history.
    parsed.emplace(l.newest.get(), ParsedLatest{l.newest, newest});
    // Moves the pointer, so this has to come after it was copied into the parsed map.
    out.push_back({l.file_path, l.version_count, std::move(newest)});
  }
  // Copies paths and shared pointers, not the histories, so both lists point at the same records.
  std::vector<LatestFileVersion> sorted = out;
  // Files changed at the same time stay in the engine's order, so their order does not vary
  // between calls.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LatestFileVersion& a, const LatestFileVersion& b) {
                     return a.Newest->Timestamp > b.Newest->Timestamp;
                   });
  // The source list and the results made from it are replaced together under the lock. Changing
  // one without the other would make the check at the top return stale lists.
  kept.from = *latest;
  // The old map is replaced only now, because the loop above still looked entries up in it.
  kept.parsed = std::move(parsed);
  kept.listed = std::make_shared<const std::vector<LatestFileVersion>>(std::move(out));
  kept.newest_first = std::make_shared<const std::vector<LatestFileVersion>>(std::move(sorted));
  // Hands out shared pointers, so a caller can go on reading its lists after the lock is released
  // and after a later call has replaced them here.
  return LatestAnswer{kept.listed, kept.newest_first};
}

Result<std::vector<LatestFileVersion>> Manager::GetLatestFileVersions(const std::string& episode) {
  if (engine_) {
    QUIRN_ASSIGN_OR_RETURN(LatestAnswer lists, LatestFromEngine(episode));
    // Returns a copy of the whole list. The newest-first method shares its list instead and is
    // cheaper to call often.
    return *lists.listed;
  }
  std::vector<LatestFileVersion> out;
  QUIRN_ASSIGN_OR_RETURN(auto paths, ListDocumentPaths(episode));
  for (std::string& path : paths) {
    // Without an engine there is one bridge call for each file. A limit of 1 asks for just the
    // newest version, while the total still comes from the engine's count.
    auto history = GetFileHistoryPaginated(episode, path, 1);
    // A file whose history fails or is empty is skipped, so one unreadable document does not fail
    // the listing. An error from ListDocumentPaths does.
    if (!history || history->History.empty()) continue;
    out.push_back({std::move(path), history->TotalCount,
                   std::make_shared<const History>(std::move(history->History.front()))});
  }
  return out;
}

Result<std::shared_ptr<const std::vector<LatestFileVersion>>>
Manager::GetLatestFileVersionsNewestFirst(const std::string& episode) {
  if (engine_) {
    QUIRN_ASSIGN_OR_RETURN(LatestAnswer lists, LatestFromEngine(episode));
    return lists.newest_first;
  }
  // Nothing is kept on this path: the list is fetched and sorted again on each call.
  QUIRN_ASSIGN_OR_RETURN(auto out, GetLatestFileVersions(episode));
  // Uses the same ordering as LatestFromEngine, so the order by time does not depend on whether an
  // engine is set. The two comparisons have to change together.
  std::stable_sort(out.begin(), out.end(),
                   [](const LatestFileVersion& a, const LatestFileVersion& b) {
                     return a.Newest->Timestamp > b.Newest->Timestamp;
                   });
  return std::make_shared<const std::vector<LatestFileVersion>>(std::move(out));
}

Result<ValueMap> Manager::GetDocumentAtVersion(const std::string& document_id,
                                               const std::string& version) {
  ValueMap params{{"documentId", document_id}};
  // Sends either an index or a version, never both. An empty version becomes index -1 and is not
  // passed on as an empty text.
  if (version.empty()) {
    params["versionIndex"] = int64_t{-1};
  } else {
    params["version"] = version;
  }
  auto result = bridge_->Call("get_document_at_version", params);
  if (!result) return Fail(Wrap(result.error(), "failed to get document at version"));
  return std::move(*result);
}

Result<ValueMap> Manager::GetDocumentAtVersionIndex(const std::string& episode,
                                                    const std::string& file_path,
                                                    int64_t version_index) {
  // Finds the document by episode and path, where the method above takes its id. The index is
  // passed on unchecked, so a bad one is for the engine to refuse.
  auto result = bridge_->Call("get_document_at_version", {{"episodeName", DefaultEpisode(episode)},
                                                          {"filePath", file_path},
                                                          {"versionIndex", version_index}});
  if (!result) return Fail(Wrap(result.error(), "failed to get document at version index"));
  return std::move(*result);
}

Result<DiffResponse> Manager::GetDiff(const std::string& episode, const std::string& file_path,
                                      int64_t base_version_index, int64_t target_version_index) {
  // The engine computes the diff. The two indexes are passed as given, with no check that the base
  // comes before the target.
  auto result = bridge_->Call("get_diff", {{"episodeName", DefaultEpisode(episode)},
                                           {"filePath", file_path},
                                           {"baseVersionIndex", base_version_index},
                                           {"targetVersionIndex", target_version_index}});
  if (!result) return Fail(Wrap(result.error(), "failed to get diff"));
  // Through JSON, as the record is what callers hand on.
  auto text = base::json::Encode(automerge::ValueToJson(*result));
  auto json = base::json::ParseOrdered(text);
  if (!json) return Fail(Wrap(json.error(), "failed to marshal diff response"));
  // The decoder is where the kinds of the engine's members get checked: a patch index that is a
  // text, for instance, fails here instead of reading as 0.
  auto diff = DecodeDiffResponse(*json);
  if (!diff) return Fail(Wrap(diff.error(), "failed to decode diff response"));
  return std::move(*diff);
}

// Compares two sets of heads of a document given by its id, where GetDiff takes version indexes of
// a path. The result has patches and the ids behind them, but no before and after versions.
Result<DiffWithProvenanceResponse> Manager::GetDiffWithProvenance(
    const std::string& episode, const std::string& document_id,
    const std::vector<std::string>& base_heads, const std::vector<std::string>& target_heads) {
  auto result =
      bridge_->Call("get_diff_with_provenance", {{"episodeName", DefaultEpisode(episode)},
                                                 {"documentId", document_id},
                                                 {"baseHeads", HeadsValue(base_heads)},
                                                 {"targetHeads", HeadsValue(target_heads)}});
  if (!result) return Fail(Wrap(result.error(), "failed to get diff with provenance"));
  // Takes the same way through JSON as GetDiff, so the answer meets the same checks and the errors
  // carry the same wording.
  auto text = base::json::Encode(automerge::ValueToJson(*result));
  auto json = base::json::ParseOrdered(text);
  if (!json) return Fail(Wrap(json.error(), "failed to marshal diff response"));
  auto diff = DecodeDiffWithProvenanceResponse(*json);
  if (!diff) return Fail(Wrap(diff.error(), "failed to decode diff response"));
  return std::move(*diff);
}

}  // namespace quirn::crdt
