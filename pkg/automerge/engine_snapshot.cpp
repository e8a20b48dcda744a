// Snapshots: capturing the heads of every document of an episode, storing
// them as typed documents, and reading a file as it stood at a snapshot.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/save_file_change.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"

namespace quirn::automerge {
namespace {

using base::json::Json;

constexpr std::string_view kSnapshot = "snapshot";

// One document as a snapshot recorded it.
struct SnapshotEntry {
  std::string document_id;
  std::string file_path;
  std::vector<std::string> heads;
};

std::vector<std::string> HeadTexts(const Json* heads) {
  std::vector<std::string> out;
  if (heads == nullptr || !heads->is_array()) return out;
  for (const auto& h : *heads) out.push_back(h.is_string() ? h.get<std::string>() : "");
  return out;
}

// The entries of a stored snapshot: the "documentHeads" list of its record,
// or, for snapshots stored in the older form, the root text "documentHeads"
// holding an object from document id to heads.
std::vector<SnapshotEntry> SnapshotEntries(ffi::Doc& doc, std::string* timestamp) {
  std::vector<SnapshotEntry> out;
  if (auto [text, ok] = doc.GetString(ffi::kRoot, "snapshotJSON"); ok) {
    auto record = base::json::Parse(text);
    if (record && record->is_object()) {
      *timestamp = base::json::GetString(*record, "timestamp");
      const Json* heads = base::json::Find(*record, "documentHeads");
      if (heads != nullptr && heads->is_array()) {
        for (const auto& e : *heads) {
          if (!e.is_object()) continue;
          out.push_back({base::json::GetString(e, "documentId"),
                         base::json::GetString(e, "filePath"),
                         HeadTexts(base::json::Find(e, "heads"))});
        }
      }
    }
  }
  if (!out.empty()) return out;
  if (auto [text, ok] = doc.GetString(ffi::kRoot, "documentHeads"); ok) {
    auto heads = base::json::Parse(text);
    if (heads && heads->is_object()) {
      for (const auto& [id, h] : heads->items()) out.push_back({id, "", HeadTexts(&h)});
    }
  }
  return out;
}

// Snapshots kept parsed at once; a digest compares two.
constexpr size_t kSnapshotIndexLimit = 8;

}  // namespace

struct AutomergeEngine::SnapshotIndex {
  ffi::Heads heads;  // of the snapshot document when parsed
  std::string timestamp;
  std::vector<SnapshotEntry> entries;
  // Entry positions, in listed order, by cleaned stored path.
  std::unordered_map<std::string, std::vector<size_t>> by_path;
};

Result<ValueMap> AutomergeEngine::OpCreateSnapshot(const ValueMap& params) {
  return HandleGenericDocCRUD(kSnapshot, params);
}

Result<ValueMap> AutomergeEngine::OpGetSnapshot(const ValueMap& params) {
  return HandleGenericDocRead(kSnapshot, params);
}

Result<ValueMap> AutomergeEngine::OpListSnapshots(const ValueMap& params) {
  return HandleGenericDocList(kSnapshot, "timestamp", params);
}

Result<ValueMap> AutomergeEngine::OpSnapshotEpisodeState(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), "snapshot_episode_state"));
  }
  base::Time captured = base::Now();
  auto ids = ListStoredIDs(episode);
  if (!ids) return Fail(Wrap(ids.error(), "snapshot_episode_state"));

  static constexpr std::pair<std::string_view, std::string_view> kRootTexts[] = {
      {"filePath", "filePath"},
      {"docType", "docType"},
      {"lastExchangeId", "lastExchangeId"},
      {"sessionId", "lastSessionId"},
  };
  ValueList entries;
  for (const auto& id : *ids) {
    // One document at a time, so a capture never holds two document mutexes.
    auto locked = GetOrLoadDocLocked(episode, id);
    if (!locked) {
      if (locked.error().Is(ErrEngineShutDown)) {
        return Fail(Wrap(locked.error(), "snapshot_episode_state"));
      }
      continue;
    }
    ValueList heads;
    for (const auto& h : locked->doc->GetHeads()) {
      heads.emplace_back(
          base::HexEncode(std::string_view(reinterpret_cast<const char*>(h.data()), h.size())));
    }
    ValueMap entry{{"documentId", id}, {"heads", std::move(heads)}};
    for (const auto& [root_key, entry_key] : kRootTexts) {
      if (auto [text, ok] = locked->doc->GetString(ffi::kRoot, root_key); ok) {
        entry[std::string(entry_key)] = std::move(text);
      }
    }
    entries.push_back(std::move(entry));
  }
  return ValueMap{{"status", "ok"},
                  {"episodeName", episode},
                  {"timestamp", base::FormatRFC3339(captured)},
                  {"documentCount", static_cast<int64_t>(ids->size())},
                  {"documentHeads", std::move(entries)}};
}

// Finds the file (by "filePath", or by "documentId") among the snapshot's
// entries and reads its document at the heads recorded there.
Result<ValueMap> AutomergeEngine::OpGetDocumentAtSnapshot(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string snapshot_id = GetText(params, "snapshotId");
  std::string file_path = GetText(params, "filePath");
  std::string wanted_id = GetText(params, "documentId");
  if (snapshot_id.empty() || (file_path.empty() && wanted_id.empty())) {
    return Fail("get_document_at_snapshot: missing snapshotId or documentId");
  }
  auto not_found = [](std::string why) {
    return ValueMap{{"status", "not_found"}, {"found", false}, {"error", std::move(why)}};
  };

  std::shared_ptr<const SnapshotIndex> index;
  {
    const std::string snapshot_doc = std::string(kSnapshot) + "-" + snapshot_id;
    auto snap = GetOrLoadDocLocked(episode, snapshot_doc);
    if (!snap) {
      if (!snap.error().Is(base::ErrNotExist)) {
        return Fail(Wrap(snap.error(), "get_document_at_snapshot: load snapshot"));
      }
      return not_found(fmt::format("snapshot {} not found", base::Quote(snapshot_id)));
    }
    ffi::Heads snap_heads = snap->doc->GetHeads();
    const std::string key = episode + '\0' + snapshot_doc;
    {
      std::lock_guard lock(snapshot_index_mu_);
      if (auto it = snapshot_index_.find(key);
          it != snapshot_index_.end() && it->second->heads == snap_heads) {
        index = it->second;
      }
    }
    if (!index) {
      auto built = std::make_shared<SnapshotIndex>();
      built->heads = std::move(snap_heads);
      built->entries = SnapshotEntries(*snap->doc, &built->timestamp);
      for (size_t i = 0; i < built->entries.size(); ++i) {
        const std::string& stored = built->entries[i].file_path;
        if (!stored.empty()) built->by_path[base::path::Clean(stored)].push_back(i);
      }
      index = built;
      std::lock_guard lock(snapshot_index_mu_);
      if (snapshot_index_.size() >= kSnapshotIndexLimit && !snapshot_index_.contains(key)) {
        snapshot_index_.clear();
      }
      snapshot_index_[key] = index;
    }
  }
  const std::vector<SnapshotEntry>& entries = index->entries;
  const std::string& timestamp = index->timestamp;

  const SnapshotEntry* entry = nullptr;
  if (!wanted_id.empty()) {
    for (const auto& e : entries) {
      if (e.document_id == wanted_id) {
        entry = &e;
        break;
      }
    }
  } else if (auto found = index->by_path.find(base::path::Clean(file_path));
             found != index->by_path.end()) {
    // Two documents can have carried the same path (a file removed and made
    // again); the one the mapping names today wins, else the first listed.
    std::string mapped;
    if (auto mapping = GetFileMapping(episode)) mapped = mapping->GetDocID(file_path);
    for (size_t i : found->second) {
      const SnapshotEntry& e = entries[i];
      if (entry == nullptr || e.document_id == mapped) entry = &e;
    }
  }
  if (entry == nullptr) {
    return not_found(fmt::format("{} not in snapshot {}",
                                 base::Quote(wanted_id.empty() ? file_path : wanted_id),
                                 base::Quote(snapshot_id)));
  }

  ffi::Heads heads;
  for (const auto& h : entry->heads) {
    auto bytes = HexToBytes(h);
    if (!bytes) return Fail(Wrap(bytes.error(), "get_document_at_snapshot: parse head"));
    // The native side reads exactly 32 bytes per head.
    if (bytes->size() != ffi::kHeadSize) {
      return Failf("get_document_at_snapshot: parse head: head of {} bytes, want {}", bytes->size(),
                   ffi::kHeadSize);
    }
    heads.push_back(std::move(*bytes));
  }

  auto locked = GetOrLoadDocLocked(episode, entry->document_id);
  if (!locked) return Fail(Wrap(locked.error(), "get_document_at_snapshot: load doc"));
  ffi::Doc& doc = *locked->doc;
  ValueMap document{{"documentId", entry->document_id}};
  std::string content;
  // No heads: the document had no change yet when the snapshot was taken.
  if (!heads.empty()) {
    for (std::string_view key : {"filePath", "type", "lastChangeType", "sessionId"}) {
      auto text = doc.GetStringAt(ffi::kRoot, key, heads);
      if (!text || text->empty()) continue;
      if (key == "filePath") {
        // Stored paths may come from a peer: only one inside the project is
        // handed out.
        auto clean = CleanProjectPath(*text);
        if (!clean) continue;
        *text = std::move(*clean);
      }
      document[std::string(key)] = std::move(*text);
    }
    if (auto [obj, ok] = doc.GetObjID(ffi::kRoot, "content"); ok) {
      if (auto text = doc.TextAt(obj, heads)) {
        content = *text;
        document["content"] = std::move(*text);
      }
    }
  }

  std::string path = GetText(document, "filePath");
  if (path.empty() && !entry->file_path.empty()) {
    path = CleanProjectPath(entry->file_path).value_or("");
  }
  if (path.empty() && entry->file_path.empty()) path = file_path;
  ValueMap file_state{{"filePath", path},
                      {"documentId", entry->document_id},
                      {"content", std::move(content)},
                      {"heads", ToValueList(entry->heads)},
                      {"timestamp", timestamp}};
  return ValueMap{{"status", "ok"},
                  {"found", true},
                  {"document", std::move(document)},
                  {"fileState", std::move(file_state)}};
}

}  // namespace quirn::automerge
