// Typed documents (digests and snapshots) and the digest operations.
//
// A typed document keeps its record as one JSON text under "<kind>JSON". The
// engine turns that text back into a map when it answers, so the manager
// reads records, never stored texts.
#include <algorithm>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/storage.h"
#include "pkg/automerge/value_json.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

using base::json::Json;

constexpr std::string_view kComponent = "automerge-engine";
constexpr std::string_view kDigest = "digest";
// Updates that earlier versions kept beside the record instead of merging.
constexpr std::string_view kUpdatesKey = "updatesJSON";

// Records read back give every number as a float, whatever its written form.
constexpr JsonNumbers kRecordNumbers = JsonNumbers::kAllFloats;

// The JSON object stored under a root text; empty when absent or not an object.
Json StoredObject(ffi::Doc& doc, std::string_view key) {
  auto [text, ok] = doc.GetString(ffi::kRoot, key);
  if (!ok) return Json::object();
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// The record of a typed document: its stored map with any updates of older
// versions laid over it, its id filled in from the document when missing.
Json TypedRecord(ffi::Doc& doc, std::string_view kind, const std::string& document_id) {
  Json record = StoredObject(doc, std::string(kind) + "JSON");
  Json updates = StoredObject(doc, kUpdatesKey);
  for (const auto& [key, v] : updates.items()) record[key] = v;
  std::string id_key = std::string(kind) + "Id";
  const Json* id = base::json::Find(record, id_key);
  if (id == nullptr || !id->is_string() || id->get<std::string>().empty()) {
    auto [stored, ok] = doc.GetString(ffi::kRoot, id_key);
    record[id_key] = ok && !stored.empty() ? stored : document_id.substr(kind.size() + 1);
  }
  return record;
}

// Writes the record back whole and retires the older updates text.
Status PutTypedRecord(ffi::Doc& doc, std::string_view kind, const Json& record) {
  std::string key = std::string(kind) + "JSON";
  if (auto st = doc.PutString(ffi::kRoot, key, base::json::Encode(record)); !st) {
    return Fail(Wrapf(st.error(), "put {}", key));
  }
  if (doc.GetString(ffi::kRoot, kUpdatesKey).second) {
    if (auto st = doc.Delete(ffi::kRoot, kUpdatesKey); !st) {
      return Fail(Wrapf(st.error(), "delete {}", kUpdatesKey));
    }
  }
  return Ok();
}

int64_t NowMillis() { return base::UnixMillis(base::Now()); }

// An integer parameter; anything else (or nothing) is 0.
int64_t IntParam(const ValueMap& params, std::string_view key) {
  return GetWholeNumber(params, key).value_or(0);
}

base::Time RecordTime(const Json& record, std::string_view key) {
  auto t = base::ParseRFC3339(base::json::GetString(record, key));
  return t ? *t : base::kZeroTime;
}

ValueMap NotFound() { return ValueMap{{"status", "not_found"}, {"found", false}}; }

}  // namespace

ValueMap AutomergeEngine::ReadDocAsMapLocked(ffi::Doc& doc, const std::string& document_id) {
  ValueMap out{{"documentId", document_id}};
  auto keys = doc.Keys(ffi::kRoot);
  if (!keys) return out;
  for (const auto& key : *keys) {
    if (key == "content") {
      auto [obj, ok] = doc.GetObjID(ffi::kRoot, key);
      if (!ok) continue;
      if (auto text = doc.Text(obj)) out[key] = std::move(*text);
      continue;
    }
    if (auto [s, ok] = doc.GetString(ffi::kRoot, key); ok) {
      out[key] = std::move(s);
    } else if (auto [i, is_int] = doc.GetInt(ffi::kRoot, key); is_int) {
      out[key] = i;
    }
  }
  return out;
}

Result<LockedDoc> AutomergeEngine::GetOrCreateNamedDocLocked(const std::string& episode,
                                                             const std::string& document_id,
                                                             bool* is_new) {
  QUIRN_ASSIGN_OR_RETURN(auto locked, GetOrCreateDocLocked(episode, document_id));
  auto keys = locked.doc->Keys(ffi::kRoot);
  *is_new = keys && keys->empty();
  return locked;
}

void AutomergeEngine::ForgetDocLocked(const std::string& episode, const std::string& document_id,
                                      ffi::Doc& doc) {
  {
    std::lock_guard lock(mu_);
    if (auto it = documents_.find(episode); it != documents_.end()) it->second.erase(document_id);
    if (auto it = sync_states_.find(episode); it != sync_states_.end()) {
      it->second.erase(document_id);
    }
    if (auto it = changed_docs_.find(episode); it != changed_docs_.end()) {
      it->second.erase(document_id);
    }
  }
  doc.Close();
}

Result<ValueMap> AutomergeEngine::HandleGenericDocCRUD(std::string_view kind,
                                                       const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string id_key = std::string(kind) + "Id";
  std::string kind_id = GetText(params, id_key);
  if (kind_id.empty()) kind_id = GenerateDocumentID();
  std::string document_id = std::string(kind) + "-" + kind_id;

  bool is_new = false;
  auto locked = GetOrCreateNamedDocLocked(episode, document_id, &is_new);
  if (!locked) return Fail(Wrapf(locked.error(), "{} CRUD", kind));
  ffi::Doc& doc = *locked->doc;
  doc.ResetDiffCursor();
  if (is_new) {
    if (auto st = doc.PutString(ffi::kRoot, "type", kind); !st) {
      return Fail(Wrapf(st.error(), "{} CRUD: put type", kind));
    }
  }
  // A write that cannot store everything it was given fails: a record half
  // written and answered "ok" would be lost without anyone knowing.
  for (const auto& [key, value] : params) {
    if (key == "episodeName") continue;
    if (const auto* map = value.get_if<ValueMap>()) {
      std::string stored_key = key + "JSON";
      if (auto st = doc.PutString(ffi::kRoot, stored_key, base::json::Encode(ValueToJson(*map)));
          !st) {
        return Fail(Wrapf(st.error(), "{} CRUD: put {}", kind, stored_key));
      }
      if (stored_key == std::string(kind) + "JSON" &&
          doc.GetString(ffi::kRoot, kUpdatesKey).second) {
        // A record written anew replaces what older versions kept beside it.
        if (auto st = doc.Delete(ffi::kRoot, kUpdatesKey); !st) {
          return Fail(Wrapf(st.error(), "{} CRUD: delete {}", kind, kUpdatesKey));
        }
      }
    } else if (const auto* text = value.get_if<std::string>()) {
      if (auto st = doc.PutString(ffi::kRoot, key, *text); !st) {
        return Fail(Wrapf(st.error(), "{} CRUD: put {}", kind, key));
      }
    }
  }
  if (auto st = doc.Commit(std::string(kind) + "_update", NowMillis()); !st) {
    return Fail(Wrapf(st.error(), "{} CRUD: commit", kind));
  }
  QUIRN_RETURN_IF_ERROR(SaveDoc(episode, document_id, doc));
  return ValueMap{{"status", "ok"}, {"documentId", document_id}, {id_key, kind_id}};
}

Result<ValueMap> AutomergeEngine::HandleGenericDocRead(std::string_view kind,
                                                       const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string document_id = std::string(kind) + "-" + GetText(params, std::string(kind) + "Id");
  auto locked = GetOrLoadDocLocked(episode, document_id);
  if (!locked) {
    if (!locked.error().Is(base::ErrNotExist)) {
      return Fail(Wrapf(locked.error(), "get_{}", kind));
    }
    return NotFound();
  }
  ValueMap out = ReadDocAsMapLocked(*locked->doc, document_id);
  Json record = TypedRecord(*locked->doc, kind, document_id);
  out["status"] = "ok";
  out["found"] = true;
  out[std::string(kind)] = ValueFromJson(record, kRecordNumbers);
  return out;
}

Result<ValueMap> AutomergeEngine::HandleGenericDocList(std::string_view kind,
                                                       std::string_view time_key,
                                                       const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrapf(st.error(), "list_{}s", kind));
  }
  auto ids = ListStoredIDs(episode);
  if (!ids) return Fail(Wrapf(ids.error(), "list_{}s", kind));

  std::string status = GetText(params, "status");
  std::string prefix = std::string(kind) + "-";
  struct Listed {
    base::Time time;
    Json record;
  };
  std::vector<Listed> listed;
  for (const auto& id : *ids) {
    // Typed documents are always named after their kind; skipping the others
    // keeps a listing from loading every file document of the episode.
    if (!id.starts_with(prefix)) continue;
    auto locked = GetOrLoadDocLocked(episode, id);
    if (!locked) continue;
    if (locked->doc->GetString(ffi::kRoot, "type").first != kind) continue;
    Json record = TypedRecord(*locked->doc, kind, id);
    if (!status.empty() && base::json::GetString(record, "status") != status) continue;
    base::Time t = RecordTime(record, time_key);
    listed.push_back({t, std::move(record)});
  }
  // Newest first, as every caller reads the list; ties keep the id order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.time > b.time; });

  int64_t offset = std::max<int64_t>(IntParam(params, "offset"), 0);
  int64_t limit = IntParam(params, "limit");
  int64_t total = static_cast<int64_t>(listed.size());
  int64_t begin = std::min(offset, total);
  int64_t end = limit > 0 ? begin + std::min(limit, total - begin) : total;
  ValueList page;
  for (int64_t i = begin; i < end; ++i) {
    page.push_back(ValueFromJson(listed[i].record, kRecordNumbers));
  }
  return ValueMap{
      {"status", "ok"}, {std::string(kind) + "s", std::move(page)}, {"hasMore", end < total}};
}

Result<ValueMap> AutomergeEngine::OpCreateDigest(const ValueMap& params) {
  return HandleGenericDocCRUD(kDigest, params);
}

// Merges the caller's changed fields into the stored digest, key by key;
// a digest that does not exist is not created.
Result<ValueMap> AutomergeEngine::OpUpdateDigest(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string digest_id = GetText(params, "digestId");
  std::string document_id = "digest-" + digest_id;
  auto locked = GetOrLoadDocLocked(episode, document_id);
  if (!locked) {
    if (!locked.error().Is(base::ErrNotExist)) return Fail(Wrap(locked.error(), "update_digest"));
    return NotFound();
  }
  ffi::Doc& doc = *locked->doc;
  ValueMap result{{"status", "ok"}, {"documentId", document_id}, {"digestId", digest_id}};
  auto it = params.find("updates");
  const ValueMap* updates = it == params.end() ? nullptr : it->second.get_if<ValueMap>();
  if (updates == nullptr || updates->empty()) return result;

  Json record = TypedRecord(doc, kDigest, document_id);
  for (const auto& [key, value] : *updates) record[key] = ValueToJson(value);
  doc.ResetDiffCursor();
  if (auto st = PutTypedRecord(doc, kDigest, record); !st) {
    return Fail(Wrap(st.error(), "update_digest"));
  }
  if (auto st = doc.Commit("digest_update", NowMillis()); !st) {
    return Fail(Wrap(st.error(), "update_digest: commit"));
  }
  QUIRN_RETURN_IF_ERROR(SaveDoc(episode, document_id, doc));
  return result;
}

Result<ValueMap> AutomergeEngine::OpGetDigest(const ValueMap& params) {
  return HandleGenericDocRead(kDigest, params);
}

Result<ValueMap> AutomergeEngine::OpListDigests(const ValueMap& params) {
  return HandleGenericDocList(kDigest, "createdAt", params);
}

// Archives the digest (status "archived", "deletedAt" set) or, with
// "hardDelete", removes its document from the store and the cache.
Result<ValueMap> AutomergeEngine::OpDeleteDigest(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string document_id = "digest-" + GetText(params, "digestId");
  bool hard = GetBoolean(params, "hardDelete").value_or(false);
  auto locked = GetOrLoadDocLocked(episode, document_id);
  if (!locked) {
    if (!locked.error().Is(base::ErrNotExist)) return Fail(Wrap(locked.error(), "delete_digest"));
    return NotFound();
  }
  ffi::Doc& doc = *locked->doc;
  if (hard) {
    if (auto st = DeleteDocument(storage_path_, episode, document_id); !st) {
      return Fail(Wrap(st.error(), "delete_digest"));
    }
    ForgetDocLocked(episode, document_id, doc);
    log::Info("Digest deleted",
              {{"component", kComponent}, {"episode", episode}, {"documentId", document_id}});
    return ValueMap{{"status", "deleted"}};
  }

  Json record = TypedRecord(doc, kDigest, document_id);
  record["status"] = "archived";
  doc.ResetDiffCursor();
  if (auto st = PutTypedRecord(doc, kDigest, record); !st) {
    return Fail(Wrap(st.error(), "delete_digest"));
  }
  if (auto st = doc.PutString(ffi::kRoot, "deletedAt", base::FormatRFC3339(base::Now())); !st) {
    return Fail(Wrap(st.error(), "delete_digest: put deletedAt"));
  }
  if (auto st = doc.Commit("digest_update", NowMillis()); !st) {
    return Fail(Wrap(st.error(), "delete_digest: commit"));
  }
  QUIRN_RETURN_IF_ERROR(SaveDoc(episode, document_id, doc));
  return ValueMap{{"status", "archived"}};
}

}  // namespace quirn::automerge
