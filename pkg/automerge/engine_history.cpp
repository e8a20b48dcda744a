// Reading the versions of a file document back: its history, its state at one
// version, and the text patches between two versions with the provenance of
// what they inserted.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/save_file_change.h"
#include "pkg/automerge/storage.h"
#include "pkg/automerge/value_json.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"

namespace quirn::automerge {
namespace {

// The newest version of documents that are not in memory, by the stored
// file they were read from: the browser of every file's latest change asks
// for each document's newest version, and more documents than the engine
// keeps in memory would otherwise be read from disk and decoded on every
// ask. A file that changed has another inode, size or modification time, so
// its old answer is never given for it.
struct NewestKey {
  std::string key;  // storage, episode, document id
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime {};
};
struct NewestEntry {
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime {};
  ValueMap answer;
  size_t bytes = 0;  // what it weighs in the cache
};
// Bounded by the memory the answers take, not their count: an idle daemon
// of a large project keeps only what its last reads needed.
constexpr size_t kMaxNewestBytes = 4 << 20;
size_t g_newest_bytes = 0;  // guarded by g_newest_mu
std::mutex g_newest_mu;
std::unordered_map<std::string, NewestEntry>& NewestCache() {
  static auto* cache = new std::unordered_map<std::string, NewestEntry>();  // lives for the process
  return *cache;
}
std::optional<ValueMap> NewestCacheGet(const NewestKey& k) {
  std::lock_guard lock(g_newest_mu);
  auto it = NewestCache().find(k.key);
  if (it == NewestCache().end()) return std::nullopt;
  const NewestEntry& e = it->second;
  if (e.inode != k.inode || e.size != k.size || e.mtime.tv_sec != k.mtime.tv_sec ||
      e.mtime.tv_nsec != k.mtime.tv_nsec) {
    return std::nullopt;
  }
  return e.answer;
}
void NewestCachePut(const NewestKey& k, const ValueMap& answer) {
  const size_t bytes = ApproxMapBytes(answer) + k.key.capacity() + sizeof(NewestEntry);
  std::lock_guard lock(g_newest_mu);
  if (auto old = NewestCache().find(k.key); old != NewestCache().end()) {
    g_newest_bytes -= old->second.bytes;
    NewestCache().erase(old);
  }
  if (g_newest_bytes + bytes > kMaxNewestBytes) {
    NewestCache().clear();
    g_newest_bytes = 0;
  }
  NewestCache()[k.key] = NewestEntry{k.inode, k.size, k.mtime, answer, bytes};
  g_newest_bytes += bytes;
}

using base::json::Json;

// The root keys a version read reports when they hold a non-empty text.
constexpr std::string_view kVersionRootKeys[] = {
    "filePath",   "type",        "lastChangeType", "sessionId",      "agentType",
    "agentModel", "actorHost",   "actorUsername",  "lastExchangeId", "docType",
    "blobRef",    "episodeName", "oldFilePath",
};

constexpr std::string_view kContent = "content";

// An integer parameter; anything else (or nothing) is 0.
int64_t IntParam(const ValueMap& params, std::string_view key) {
  return GetWholeNumber(params, key).value_or(0);
}

// A path read from a document can come from a peer: only a path inside the
// project (relative, not climbing out) is handed on.
bool IsProjectPath(std::string_view path) {
  std::string clean = base::path::Clean(path);
  return !clean.empty() && clean != "." && clean != ".." && clean.front() != '/' &&
         !clean.starts_with("../");
}

// A change time (milliseconds) as RFC 3339 with whole seconds; none (0 or
// less) reads as the zero time.
std::string ChangeTimeText(int64_t time_ms) {
  if (time_ms <= 0) return base::FormatRFC3339(base::kZeroTime);
  // Beyond this the nanosecond clock overflows.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return base::FormatRFC3339(base::FromUnixSeconds(std::min(time_ms / 1000, kMaxSeconds)));
}

// The document's versions, oldest first: its changes but the relabelled
// ones, whose relabelling commit stands in their place.
Result<std::vector<ffi::HistoryEntry>> Versions(ffi::Doc& doc,
                                                const std::set<std::string>& relabeled) {
  QUIRN_ASSIGN_OR_RETURN(auto entries, doc.History(0, 0));
  entries = WithoutRelabeled(std::move(entries), relabeled);
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// How many versions the document shows.
size_t VersionCount(ffi::Doc& doc, const std::set<std::string>& relabeled) {
  const size_t changes = doc.ChangeCount();
  return changes > relabeled.size() ? changes - relabeled.size() : 0;
}

// Version `index` (oldest first) of a document with `count` versions, read
// alone while no version was relabelled: the history lists newest first.
Result<ffi::HistoryEntry> VersionAt(ffi::Doc& doc, int64_t index, size_t count,
                                    const std::set<std::string>& relabeled) {
  if (!relabeled.empty()) {
    QUIRN_ASSIGN_OR_RETURN(auto all, Versions(doc, relabeled));
    if (index < 0 || static_cast<size_t>(index) >= all.size()) {
      return Failf("version {} not in the history", index);
    }
    return std::move(all[static_cast<size_t>(index)]);
  }
  QUIRN_ASSIGN_OR_RETURN(auto page, doc.History(static_cast<int64_t>(count) - 1 - index, 1));
  if (page.empty()) return Failf("version {} not in the history", index);
  return std::move(page.front());
}

std::string Meta(const std::map<std::string, std::string>& meta, const std::string& key) {
  auto it = meta.find(key);
  return it == meta.end() ? "" : it->second;
}

// Index -1 names the newest version, as the callers of version reads use it.
int64_t ResolveIndex(int64_t index, size_t count) {
  return index == -1 ? static_cast<int64_t>(count) - 1 : index;
}

// A version named by text: its hash (any letter case) or its index. A hash
// is looked for newest first, a page of the history at a time.
Result<int64_t> VersionFromText(ffi::Doc& doc, size_t count, const std::string& text,
                                const std::set<std::string>& relabeled) {
  std::string lower = text;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.size() == 2 * ffi::kHeadSize && !relabeled.empty()) {
    // A relabelled version's hash names the version that stands in its place.
    QUIRN_ASSIGN_OR_RETURN(auto all, Versions(doc, relabeled));
    for (size_t i = 0; i < all.size(); ++i) {
      const auto& deps = all[i].Deps;
      const bool stands_for = relabeled.contains(lower) &&
                              std::find(deps.begin(), deps.end(), lower) != deps.end();
      if (all[i].Hash == lower || stands_for) return static_cast<int64_t>(i);
    }
  } else if (lower.size() == 2 * ffi::kHeadSize) {
    constexpr int64_t kPage = 256;
    for (int64_t offset = 0; offset < static_cast<int64_t>(count); offset += kPage) {
      QUIRN_ASSIGN_OR_RETURN(auto page, doc.History(offset, kPage));
      for (size_t i = 0; i < page.size(); ++i) {
        if (page[i].Hash == lower) {
          return static_cast<int64_t>(count) - 1 - offset - static_cast<int64_t>(i);
        }
      }
    }
  }
  int64_t index = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (ec == std::errc() && end == text.data() + text.size()) return index;
  return Failf("get_document_at_version: unknown version {}", base::Quote(text));
}

ValueList PathValue(const std::vector<Json>& path) {
  ValueList out;
  for (const auto& step : path) out.push_back(ValueFromJson(step));
  return out;
}

bool IsContentPath(const std::vector<Json>& path) {
  return path.size() == 1 && path[0].is_string() && path[0].get<std::string>() == kContent;
}

// A mark's stored value, as the object it holds when it is a JSON object text.
Value MarkValue(const std::string& stored) {
  if (!stored.empty() && stored.front() == '{') {
    if (auto j = base::json::Parse(stored); j && j->is_object()) return ValueFromJson(*j);
  }
  return stored;
}

// The patches that change the text of "content": insertions and deletions,
// plus, when asked, one patch per mark set on it (index and length giving the
// mark's range, marks holding its name and value). Patches of the root keys
// and of other objects are left out, so every patch carries a text value.
ValueList ContentPatches(const std::vector<ffi::Patch>& patches, bool with_marks) {
  ValueList out;
  for (const auto& p : patches) {
    if (!IsContentPath(p.Path)) continue;
    if (p.Action == "splice_text" || p.Action == "delete_seq") {
      ValueMap m{{"action", p.Action},
                 {"index", p.Index},
                 {"value", p.Value.is_string() ? p.Value.get<std::string>() : std::string()},
                 {"length", p.Length},
                 {"path", PathValue(p.Path)}};
      if (with_marks) m["marks"] = ValueMap{};
      out.push_back(std::move(m));
    } else if (p.Action == "mark" && with_marks) {
      for (const auto& mark : p.Marks) {
        out.push_back(ValueMap{{"action", p.Action},
                               {"index", mark.Start},
                               {"value", std::string()},
                               {"length", mark.End - mark.Start},
                               {"marks", ValueMap{{mark.Name, MarkValue(mark.Value)}}},
                               {"path", PathValue(p.Path)}});
      }
    }
  }
  return out;
}

// The ranges of the target text that the patches inserted, in target
// positions: each insertion shifts what follows it, each deletion cuts.
std::vector<std::pair<int64_t, int64_t>> InsertedRanges(const std::vector<ffi::Patch>& patches) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const auto& p : patches) {
    if (p.Path.empty() && p.Action == "put_map" && p.Key == kContent) {
      ranges.clear();  // a new text object: everything in it is new
      continue;
    }
    if (!IsContentPath(p.Path)) continue;
    if (p.Action == "splice_text" && p.Value.is_string()) {
      int64_t len = 0;
      for (unsigned char c : p.Value.get<std::string>()) len += (c & 0xC0) == 0x80 ? 0 : 1;
      if (len == 0) continue;
      std::vector<std::pair<int64_t, int64_t>> next;
      for (auto [s, e] : ranges) {
        if (e <= p.Index) {
          next.emplace_back(s, e);
        } else if (s >= p.Index) {
          next.emplace_back(s + len, e + len);
        } else {
          next.emplace_back(s, p.Index);
          next.emplace_back(p.Index + len, e + len);
        }
      }
      next.emplace_back(p.Index, p.Index + len);
      ranges = std::move(next);
    } else if (p.Action == "delete_seq" && p.Length > 0) {
      int64_t ds = p.Index, de = p.Index + p.Length;
      std::vector<std::pair<int64_t, int64_t>> next;
      auto map_pos = [&](int64_t x) { return x <= ds ? x : (x >= de ? x - p.Length : ds); };
      for (auto [s, e] : ranges) {
        int64_t ns = map_pos(s), ne = map_pos(e);
        if (ns < ne) next.emplace_back(ns, ne);
      }
      ranges = std::move(next);
    }
  }
  return ranges;
}

bool Overlaps(const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t start, int64_t end) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const auto& r) { return r.first < end && start < r.second; });
}

Result<ffi::Heads> ParseHeads(const ValueMap& params, std::string_view key) {
  ffi::Heads heads;
  auto it = params.find(key);
  if (it == params.end()) return heads;
  const auto* list = it->second.get_if<ValueList>();
  if (list == nullptr) return heads;
  for (const auto& v : *list) {
    const auto* s = v.get_if<std::string>();
    if (s == nullptr) continue;
    QUIRN_ASSIGN_OR_RETURN(auto bytes, HexToBytes(*s));
    heads.push_back(std::move(bytes));
  }
  return heads;
}

// One side of a diff: the version, its change data and its text.
ValueMap DiffSide(const ffi::HistoryEntry& version, int64_t requested, int64_t actual,
                  std::string content) {
  auto meta = ParseChangeMetadataJSON(version.Message);
  return ValueMap{{"versionIndex", requested},
                  {"actualIndex", actual},
                  {"heads", ValueList{Value(version.Hash)}},
                  {"content", std::move(content)},
                  {"exchangeId", Meta(meta, "exchangeId")},
                  {"changeType", Meta(meta, "changeType")},
                  {"sessionId", Meta(meta, "sessionId")},
                  {"agentType", Meta(meta, "agentType")},
                  {"agentModel", Meta(meta, "agentModel")},
                  {"actorHost", Meta(meta, "actorHost")},
                  {"actorUsername", Meta(meta, "actorUsername")},
                  {"timestamp", ChangeTimeText(version.Timestamp)}};
}

}  // namespace

Result<AutomergeEngine::HistoryTarget> AutomergeEngine::ResolveHistoryTarget(
    const ValueMap& params) {
  HistoryTarget t;
  t.episode = GetText(params, "episodeName");
  t.document_id = GetText(params, "documentId");
  if (t.episode.empty()) {
    std::lock_guard lock(mu_);
    t.episode = active_episode_;
  }
  std::string file_path = GetText(params, "filePath");
  if (t.document_id.empty() && !file_path.empty() && !t.episode.empty()) {
    auto mapping = GetFileMapping(t.episode);
    if (mapping == nullptr) {
      QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(t.episode));
      return Fail(ErrEngineShutDown);
    }
    t.document_id = mapping->GetDocID(file_path);
    t.unmapped_path = t.document_id.empty();
  }
  return t;
}

Result<ValueMap> AutomergeEngine::OpGetDocumentHistory(const ValueMap& params) {
  QUIRN_ASSIGN_OR_RETURN(auto target, ResolveHistoryTarget(params));
  if (target.unmapped_path) {
    return ValueMap{{"history", ValueList{}}, {"displayableCount", 0.0}};
  }
  if (target.document_id.empty()) return Fail("get_document_history: missing documentId");
  int64_t limit = IntParam(params, "limit");
  // The newest version alone of a document not in memory: answered again
  // from the same stored file's earlier answer. The file is looked at before
  // the load, so an answer is never filed under an older file than its own.
  std::optional<NewestKey> newest_key;
  if (limit == 1) {
    bool in_memory = false;
    {
      std::lock_guard lock(mu_);
      auto episode_docs = documents_.find(target.episode);
      in_memory =
          episode_docs != documents_.end() && episode_docs->second.contains(target.document_id);
    }
    struct stat st {};
    if (auto path = DocumentPath(storage_path_, target.episode, target.document_id);
        !in_memory && path && ::stat(path->c_str(), &st) == 0) {
      newest_key = NewestKey{storage_path_ + "\n" + target.episode + "\n" + target.document_id,
                             st.st_ino, st.st_size, st.st_mtim};
      if (auto hit = NewestCacheGet(*newest_key)) return std::move(*hit);
    }
  }
  auto locked = GetOrLoadDocLocked(target.episode, target.document_id);
  if (!locked) return Fail(Wrap(locked.error(), "get_document_history"));
  ffi::Doc& doc = *locked->doc;
  const std::set<std::string> relabeled = RelabeledVersions(doc);
  size_t total = 0;
  Result<std::vector<ffi::HistoryEntry>> versions;
  if (limit >= 1 && relabeled.empty()) {
    // Converting a change to JSON is what costs; counting them is cheap. So
    // a page converts only its own changes.
    total = doc.ChangeCount();
    if (static_cast<uint64_t>(limit) < total) {
      versions = doc.History(0, limit);
      if (versions) std::reverse(versions->begin(), versions->end());
    } else {
      versions = Versions(doc, relabeled);
    }
  } else {
    versions = Versions(doc, relabeled);
    if (versions && limit >= 1 && static_cast<uint64_t>(limit) < versions->size()) {
      total = versions->size();
      versions->erase(versions->begin(), versions->end() - limit);
    }
  }
  if (!versions) return Fail(Wrap(versions.error(), "get_document_history: history"));
  if (total == 0) total = versions->size();

  ValueList history;
  history.reserve(versions->size());
  for (const auto& v : *versions) {
    auto meta = ParseChangeMetadataJSON(v.Message);
    history.push_back(ValueMap{{"timestamp", ChangeTimeText(v.Timestamp)},
                               {"changeType", Meta(meta, "changeType")},
                               {"exchangeId", Meta(meta, "exchangeId")},
                               {"sessionId", Meta(meta, "sessionId")},
                               {"agentType", Meta(meta, "agentType")},
                               {"agentModel", Meta(meta, "agentModel")},
                               {"actorHost", Meta(meta, "actorHost")},
                               {"actorUsername", Meta(meta, "actorUsername")},
                               {"userPrompt", Meta(meta, "userPromptPreview")},
                               {"agentReply", Meta(meta, "agentReplyPreview")},
                               {"message", v.Message},
                               {"hash", v.Hash}});
  }
  ValueMap answer{{"history", std::move(history)},
                  {"totalCount", static_cast<double>(total)},
                  {"displayableCount", static_cast<double>(total)}};
  if (newest_key) NewestCachePut(*newest_key, answer);
  return answer;
}

Result<ValueMap> AutomergeEngine::OpGetDocumentAtVersion(const ValueMap& params) {
  QUIRN_ASSIGN_OR_RETURN(auto target, ResolveHistoryTarget(params));
  if (target.document_id.empty()) {
    return Fail("get_document_at_version: could not resolve document");
  }
  auto locked = GetOrLoadDocLocked(target.episode, target.document_id);
  if (!locked) return Fail(Wrap(locked.error(), "get_document_at_version"));
  ffi::Doc& doc = *locked->doc;
  // Only the version asked for is read from the history.
  const std::set<std::string> relabeled = RelabeledVersions(doc);
  const size_t count = VersionCount(doc, relabeled);
  const int64_t last = static_cast<int64_t>(count) - 1;
  int64_t requested = IntParam(params, "versionIndex");
  std::string version_text = GetText(params, "version");
  if (!version_text.empty() && !params.contains("versionIndex")) {
    QUIRN_ASSIGN_OR_RETURN(requested, VersionFromText(doc, count, version_text, relabeled));
  }
  int64_t index = ResolveIndex(requested, count);
  if (index < 0 || index > last) {
    return Failf("get_document_at_version: version index {} out of range (0-{})", requested, last);
  }
  auto found = VersionAt(doc, index, count, relabeled);
  if (!found) return Fail(Wrap(found.error(), "get_document_at_version: history"));
  const auto& version = *found;
  auto hash = HexToBytes(version.Hash);
  if (!hash) return Fail(Wrap(hash.error(), "get_document_at_version: parse hash"));
  ffi::Heads heads{std::move(*hash)};

  ValueMap out{{"documentId", target.document_id}};
  for (std::string_view key : kVersionRootKeys) {
    auto s = doc.GetStringAt(ffi::kRoot, key, heads);
    if (!s || s->empty()) continue;
    if ((key == "filePath" || key == "oldFilePath") && !IsProjectPath(*s)) continue;
    out[std::string(key)] = std::move(*s);
  }
  if (auto [obj, ok] = doc.GetObjID(ffi::kRoot, kContent); ok) {
    if (auto text = doc.TextAt(obj, heads); text) {
      out["content"] = std::move(*text);
      // The provenance of the text as it stood, which the callers read with it.
      ValueList marks;
      if (auto ms = doc.MarksAt(obj, heads); ms) {
        for (auto& m : *ms) {
          marks.push_back(ValueMap{{"name", std::move(m.Name)},
                                   {"start", m.Start},
                                   {"end", m.End},
                                   {"value", std::move(m.Value)}});
        }
      }
      out["marks"] = std::move(marks);
    }
  }
  auto meta = ParseChangeMetadataJSON(version.Message);
  out["versionIndex"] = index;
  out["hash"] = version.Hash;
  if (version.Timestamp > 0) out["timestamp"] = ChangeTimeText(version.Timestamp);
  out["exchangeId"] = Meta(meta, "exchangeId");
  out["changeType"] = Meta(meta, "changeType");
  return out;
}

Result<ValueMap> AutomergeEngine::OpGetDiff(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string file_path = GetText(params, "filePath");
  auto mapping = GetFileMapping(episode);
  if (mapping == nullptr) {
    QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
    return Fail(ErrEngineShutDown);
  }
  std::string document_id = mapping->GetDocID(file_path);
  if (document_id.empty()) return Failf("get_diff: no document found for {}", file_path);
  auto locked = GetOrLoadDocLocked(episode, document_id);
  if (!locked) return Fail(Wrap(locked.error(), "get_diff"));
  ffi::Doc& doc = *locked->doc;
  // Only the two versions compared are read from the history.
  const std::set<std::string> relabeled = RelabeledVersions(doc);
  const size_t total = VersionCount(doc, relabeled);
  const int64_t count = static_cast<int64_t>(total);
  int64_t base_requested = IntParam(params, "baseVersionIndex");
  int64_t target_requested = IntParam(params, "targetVersionIndex");
  int64_t base_index = ResolveIndex(base_requested, total);
  int64_t target_index = ResolveIndex(target_requested, total);
  if (base_index < 0 || base_index >= count || target_index < 0 || target_index >= count) {
    return Fail("get_diff: version index out of range");
  }
  auto base_found = VersionAt(doc, base_index, total, relabeled);
  if (!base_found) return Fail(Wrap(base_found.error(), "get_diff: history"));
  auto target_found = VersionAt(doc, target_index, total, relabeled);
  if (!target_found) return Fail(Wrap(target_found.error(), "get_diff: history"));
  const auto& base_version = *base_found;
  const auto& target_version = *target_found;
  auto base_hash = HexToBytes(base_version.Hash);
  if (!base_hash) return Fail(Wrap(base_hash.error(), "get_diff: parse base hash"));
  auto target_hash = HexToBytes(target_version.Hash);
  if (!target_hash) return Fail(Wrap(target_hash.error(), "get_diff: parse target hash"));
  ffi::Heads base_heads{std::move(*base_hash)};
  ffi::Heads target_heads{std::move(*target_hash)};

  std::string base_text, target_text;
  if (auto [obj, ok] = doc.GetObjID(ffi::kRoot, kContent); ok) {
    base_text = doc.TextAt(obj, base_heads).value_or("");
    target_text = doc.TextAt(obj, target_heads).value_or("");
  }
  // Its patches carry no marks: the diff leaves them out.
  auto patches = doc.Diff(base_heads, target_heads, false);
  if (!patches) return Fail(Wrap(patches.error(), "get_diff: diff"));

  return ValueMap{
      {"documentId", document_id},
      {"filePath", file_path},
      {"before", DiffSide(base_version, base_requested, base_index, std::move(base_text))},
      {"after", DiffSide(target_version, target_requested, target_index, std::move(target_text))},
      {"patches", ContentPatches(*patches, false)}};
}

Result<ValueMap> AutomergeEngine::OpGetDiffWithProvenance(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string document_id = GetText(params, "documentId");
  auto locked = GetOrLoadDocLocked(episode, document_id);
  if (!locked) return Fail(Wrap(locked.error(), "get_diff_with_provenance"));
  ffi::Doc& doc = *locked->doc;
  auto base_heads = ParseHeads(params, "baseHeads");
  if (!base_heads) {
    return Fail(Wrap(base_heads.error(), "get_diff_with_provenance: parse base head"));
  }
  auto target_heads = ParseHeads(params, "targetHeads");
  if (!target_heads) {
    return Fail(Wrap(target_heads.error(), "get_diff_with_provenance: parse target head"));
  }
  auto patches = doc.Diff(*base_heads, *target_heads);
  if (!patches) return Fail(Wrap(patches.error(), "get_diff_with_provenance: diff"));

  // The exchanges behind the change are those whose marks cover text that
  // the change inserted; marks on text that was already there name earlier
  // exchanges.
  std::set<std::string> exchanges, sessions;
  if (auto [obj, ok] = doc.GetObjID(ffi::kRoot, kContent); ok) {
    auto inserted = InsertedRanges(*patches);
    if (auto marks = doc.MarksAt(obj, *target_heads); marks && !inserted.empty()) {
      for (const auto& m : *marks) {
        if (m.Name != kProvenanceMark || !Overlaps(inserted, m.Start, m.End)) continue;
        auto value = base::json::Parse(m.Value);
        if (!value || !value->is_object()) continue;
        auto take = [&](const char* key, std::set<std::string>& into) {
          auto it = value->find(key);
          if (it != value->end() && it->is_string() && !it->get<std::string>().empty()) {
            into.insert(it->get<std::string>());
          }
        };
        take("exchangeId", exchanges);
        take("sessionId", sessions);
      }
    }
  }
  std::string file_path = doc.GetString(ffi::kRoot, "filePath").first;
  if (!IsProjectPath(file_path)) file_path.clear();
  ValueList exchange_list(exchanges.begin(), exchanges.end());
  ValueList session_list(sessions.begin(), sessions.end());
  return ValueMap{{"documentId", document_id},
                  {"filePath", std::move(file_path)},
                  {"patches", ContentPatches(*patches, true)},
                  {"provenance", ValueMap{{"exchangeIds", std::move(exchange_list)},
                                          {"sessionIds", std::move(session_list)}}}};
}

}  // namespace quirn::automerge
