// Reads of file documents (root values by id, the path of a document, which
// exchange changed what, contents as of exchanges) and the rename of a file.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/save_file_change.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

constexpr std::string_view kComponent = "automerge-engine";

std::pair<std::string, bool> RootText(ffi::Doc& doc, std::string_view key) {
  return doc.GetString(ffi::kRoot, key);
}

// A time written by these reads: UTC, whole seconds.
std::string FormatUnixSeconds(int64_t seconds) {
  return base::FormatRFC3339(base::FromUnixSeconds(seconds));
}

// The document's versions, newest first (a relabelled one gives way to the
// commit that relabelled it); none when the history cannot be read.
std::vector<ffi::HistoryEntry> WholeHistory(ffi::Doc& doc) {
  auto history = doc.History(0, 0);
  if (!history) return {};
  return WithoutRelabeled(std::move(*history), RelabeledVersions(doc));
}

// Only recorded file changes carry a message; the metadata names their exchange.
std::string ExchangeOf(const ffi::HistoryEntry& entry) {
  if (entry.Message.empty()) return "";
  auto meta = ParseChangeMetadataJSON(entry.Message);
  auto it = meta.find("exchangeId");
  return it == meta.end() ? "" : it->second;
}

// The exchanges that changed a document, each with the hash of its newest
// change that names a readable head (empty when none does), as of the
// document's heads. Indexing the rebuild of the search index asks, one
// exchange at a time, for the content after each exchange of the same
// document: without this every ask converts the whole history again, while
// holding the document.
struct ExchangeIndex {
  ffi::Heads heads;
  std::unordered_map<std::string, std::string> newest;
};
constexpr size_t kMaxIndexedExchanges = 200000;
std::mutex g_exchange_mu;
size_t g_indexed_exchanges = 0;
std::unordered_map<std::string, std::shared_ptr<const ExchangeIndex>>& ExchangeIndexes() {
  static auto* indexes =
      new std::unordered_map<std::string, std::shared_ptr<const ExchangeIndex>>();  // process-wide
  return *indexes;
}

std::string ExchangeIndexKey(const std::string& storage, const std::string& episode,
                             const std::string& id) {
  return storage + "\n" + episode + "\n" + id;
}

// The caller holds the document's mutex; `key` names the stored document.
std::shared_ptr<const ExchangeIndex> ExchangeIndexOf(const std::string& key, ffi::Doc& doc) {
  ffi::Heads heads = doc.GetHeads();
  {
    std::lock_guard lock(g_exchange_mu);
    auto it = ExchangeIndexes().find(key);
    if (it != ExchangeIndexes().end() && it->second->heads == heads) return it->second;
  }
  auto index = std::make_shared<ExchangeIndex>();
  index->heads = std::move(heads);
  for (const auto& entry : WholeHistory(doc)) {
    std::string exchange = ExchangeOf(entry);
    if (exchange.empty()) continue;
    std::string& hash = index->newest[exchange];
    if (!hash.empty()) continue;
    // The native side reads exactly one head's worth of bytes.
    if (auto bytes = base::HexDecode(entry.Hash); bytes && bytes->size() == ffi::kHeadSize) {
      hash = entry.Hash;
    }
  }
  std::lock_guard lock(g_exchange_mu);
  auto& indexes = ExchangeIndexes();
  if (auto it = indexes.find(key); it != indexes.end()) {
    g_indexed_exchanges -= it->second->newest.size();
    indexes.erase(it);
  }
  if (g_indexed_exchanges + index->newest.size() > kMaxIndexedExchanges) {
    indexes.clear();
    g_indexed_exchanges = 0;
  }
  g_indexed_exchanges += index->newest.size();
  indexes[key] = index;
  return index;
}

// The file's text right after the newest change that the exchange made to it.
std::optional<std::string> GetContentAtExchange(const std::string& key, ffi::Doc& doc,
                                                const std::string& exchange_id) {
  auto index = ExchangeIndexOf(key, doc);
  auto found = index->newest.find(exchange_id);
  if (found == index->newest.end() || found->second.empty()) return std::nullopt;
  auto hash = base::HexDecode(found->second);
  if (!hash) return std::nullopt;
  auto [content, present] = doc.GetObjID(ffi::kRoot, "content");
  if (!present) return std::nullopt;
  auto text = doc.TextAt(content, ffi::Heads{ffi::Bytes(hash->begin(), hash->end())});
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool DocHasExchangeInHistory(const std::string& key, ffi::Doc& doc,
                             const std::string& exchange_id) {
  return ExchangeIndexOf(key, doc)->newest.contains(exchange_id);
}

std::optional<std::string> CurrentContent(ffi::Doc& doc) {
  auto [content, present] = doc.GetObjID(ffi::kRoot, "content");
  if (!present) return std::nullopt;
  auto text = doc.Text(content);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<ValueMap> AutomergeEngine::OpGetDocumentByID(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string id = GetText(params, "documentId");
  auto locked = GetOrLoadDocLocked(episode, id);
  if (!locked) {
    return ValueMap{{"status", "error"},
                    {"error", "failed to load document: " + locked.error().message()}};
  }
  ffi::Doc& doc = *locked->doc;
  ValueMap document{{"documentId", id}};
  auto keys = doc.Keys(ffi::kRoot);
  if (!keys) return Fail(Wrap(keys.error(), "get_document_by_id: keys"));
  for (const auto& key : *keys) {
    if (key == "content") {
      if (auto text = CurrentContent(doc)) document["content"] = std::move(*text);
      continue;
    }
    if (auto [text, ok] = doc.GetString(ffi::kRoot, key); ok) {
      document[key] = std::move(text);
    } else if (auto [number, is_int] = doc.GetInt(ffi::kRoot, key); is_int) {
      document[key] = number;
    }
  }
  return ValueMap{{"status", "ok"}, {"document", std::move(document)}};
}

Result<ValueMap> AutomergeEngine::OpGetFilePathForDocument(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string id = GetText(params, "documentId");
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), "get_file_path_for_document"));
  }
  auto mapping = GetFileMapping(episode);
  if (!mapping) return Fail(ErrEngineShutDown);
  std::string mapped = mapping->GetFilePath(id);
  // A mapping file edited by hand or written by an older version may hold
  // any path: only one inside the project is handed out.
  if (!mapped.empty()) {
    if (auto clean = CleanProjectPath(mapped)) {
      mapped = std::move(*clean);
    } else {
      log::Warn("get_file_path_for_document: ignoring mapped path outside the project",
                {{"component", kComponent},
                 {"episode", episode},
                 {"documentId", id},
                 {"filePath", mapped}});
      mapped.clear();
    }
  }
  std::string answer = mapped;
  ValueList paths;
  if (!mapped.empty()) paths.emplace_back(mapped);
  if (auto locked = GetOrLoadDocLocked(episode, id)) {
    auto [own, present] = RootText(*locked->doc, "filePath");
    if (present && !own.empty()) {
      // The document's own path may have come from a peer: only a path inside
      // the project is handed out.
      if (auto clean = CleanProjectPath(own)) {
        if (*clean != mapped) {
          paths.emplace_back(*clean);
          answer = *clean;
        }
      } else {
        log::Warn("get_file_path_for_document: ignoring filePath outside the project",
                  {{"component", kComponent},
                   {"episode", episode},
                   {"documentId", id},
                   {"filePath", own}});
      }
    }
  }
  ValueList previous;
  for (auto& p : mapping->GetPreviousPaths(id)) previous.emplace_back(std::move(p));
  return ValueMap{{"documentId", id},
                  {"episodeName", episode},
                  {"filePath", std::move(answer)},
                  {"filePaths", std::move(paths)},
                  {"previousPaths", std::move(previous)}};
}

// Every step runs even when an earlier one failed, so the mapping and the
// document agree as far as they can; the first failure is reported.
Result<ValueMap> AutomergeEngine::OpUpdateFileMapping(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string old_path = GetText(params, "oldPath");
  std::string new_path = GetText(params, "newPath");
  std::string id = GetText(params, "documentId");
  std::string new_episode = GetText(params, "newEpisodeName");
  // The caller's rename save follows and records the move in the document.
  const bool document_follows = GetBoolean(params, "documentFollows").value_or(false);
  const std::string& target = new_episode.empty() ? episode : new_episode;
  if (!new_path.empty() && id.empty()) return Fail("update_file_mapping: missing documentId");
  const bool moves = !new_path.empty();
  const bool removes_old = !old_path.empty() && episode != target;

  std::string clean_new;
  if (moves) {
    auto clean = CleanProjectPath(new_path);
    if (!clean) {
      return Failf("update_file_mapping: path {} is not inside the project", base::Quote(new_path));
    }
    clean_new = std::move(*clean);
    if (auto st = ValidateEpisodeName(target); !st) {
      return Fail(Wrap(st.error(), "update_file_mapping"));
    }
  }
  if (removes_old) {
    if (auto st = ValidateEpisodeName(episode); !st) {
      return Fail(Wrap(st.error(), "update_file_mapping"));
    }
  }

  std::optional<Error> failure;
  auto note = [&](const std::string& in_episode, const Error& err, std::string_view warning,
                  std::string_view context) {
    log::Warn(
        warning,
        {{"component", kComponent}, {"episode", in_episode}, {"documentId", id}, {"error", err}});
    if (!failure) failure = Wrap(err, context);
  };

  // Each mapping change holds the path's save mutex, as save_file_change's
  // check-then-create does; both are released before the document is locked.
  if (moves) {
    auto mapping = GetFileMapping(target);
    if (!mapping) return Fail(ErrEngineShutDown);
    QUIRN_ASSIGN_OR_RETURN(auto save_mu, GetFileSaveMutex(target, clean_new));
    std::lock_guard save_lock(*save_mu);
    mapping->Set(clean_new, id);
    if (auto st = mapping->Save(); !st) {
      note(target, st.error(), "update_file_mapping: failed to save new mapping",
           "update_file_mapping: save new mapping");
    }
  }
  if (removes_old) {
    auto mapping = GetFileMapping(episode);
    if (!mapping) return Fail(ErrEngineShutDown);
    // Keyed as save_file_change keys it: by the cleaned project path.
    std::string old_key = CleanProjectPath(old_path).value_or(old_path);
    QUIRN_ASSIGN_OR_RETURN(auto save_mu, GetFileSaveMutex(episode, old_key));
    std::lock_guard save_lock(*save_mu);
    mapping->Remove(old_path);
    if (auto st = mapping->Save(); !st) {
      note(episode, st.error(), "update_file_mapping: failed to save old mapping",
           "update_file_mapping: save old mapping");
    }
  }
  if (moves && !document_follows) {
    auto locked = GetOrLoadDocLocked(target, id);
    // A document that is not stored here has nothing to rename.
    if (!locked && !locked.error().Is(base::ErrNotExist)) {
      note(target, locked.error(), "update_file_mapping: failed to load document",
           "update_file_mapping: load document");
    }
    if (locked) {
      ffi::Doc& doc = *locked->doc;
      doc.ResetDiffCursor();
      // Committed and stored now: a write left pending would reach the store
      // only with the document's next change, and be lost when none comes.
      if (RootText(doc, "filePath").first != clean_new) {
        // A version of its own: dated and typed, so the history shows it as
        // the rename it is.
        ChangeMetadataFields rename;
        rename.change_type = "rename";
        if (auto st = doc.PutString(ffi::kRoot, "filePath", clean_new); !st) {
          note(target, st.error(), "update_file_mapping: failed to update doc filePath",
               "update_file_mapping: put filePath");
        } else if (auto commit = doc.Commit(BuildChangeMetadata(rename),
                                            base::UnixSeconds(base::Now()) * 1000);
                   !commit) {
          note(target, commit.error(), "update_file_mapping: failed to update doc filePath",
               "update_file_mapping: commit");
        } else if (auto saved = SaveDoc(target, id, doc); !saved) {
          note(target, saved.error(), "update_file_mapping: failed to save document",
               "update_file_mapping: save document");
        }
      }
    }
  }
  if (failure) return Fail(std::move(*failure));
  return ValueMap{{"status", "updated"},
                  {"oldPath", std::move(old_path)},
                  {"newPath", std::move(new_path)},
                  {"documentId", std::move(id)}};
}

Result<ValueMap> AutomergeEngine::OpGetExchange(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string exchange_id = GetText(params, "exchangeId");
  if (episode.empty() || exchange_id.empty()) return ValueMap{{"exchange", Value{}}};
  QUIRN_ASSIGN_OR_RETURN(auto found, CollectExchanges(episode, {exchange_id}, "get_exchange"));
  auto it = found.find(exchange_id);
  if (it == found.end()) return ValueMap{{"exchange", Value{}}};
  return ValueMap{{"exchange", std::move(it->second)}};
}

// Many exchanges in one pass over the documents: a listing that asked for
// each exchange apart read every document's history once per exchange.
Result<ValueMap> AutomergeEngine::OpGetExchanges(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::vector<std::string> wanted;
  if (const Value* ids = FindValue(params, "exchangeIds")) {
    if (const auto* list = ids->get_if<ValueList>()) {
      for (const auto& v : *list) {
        if (const auto* s = v.get_if<std::string>(); s != nullptr && !s->empty()) {
          wanted.push_back(*s);
        }
      }
    }
  }
  ValueMap exchanges;
  if (episode.empty() || wanted.empty()) return ValueMap{{"exchanges", std::move(exchanges)}};
  QUIRN_ASSIGN_OR_RETURN(auto found, CollectExchanges(episode, wanted, "get_exchanges"));
  for (auto& [id, exchange] : found) exchanges[id] = Value(std::move(exchange));
  return ValueMap{{"exchanges", std::move(exchanges)}};
}

Result<std::map<std::string, ValueMap>> AutomergeEngine::CollectExchanges(
    const std::string& episode, const std::vector<std::string>& wanted, std::string_view op) {
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), fmt::format("{}: scan", op)));
  }
  auto ids = ListStoredIDs(episode);
  if (!ids) return Fail(Wrap(ids.error(), fmt::format("{}: scan", op)));

  struct Partial {
    std::optional<ValueMap> exchange;
    int64_t file_count = 0;
    // The exchange spans its changes in every document scanned.
    std::optional<int64_t> first_ms, last_ms;
  };
  std::map<std::string, Partial> partials;
  for (const auto& id : wanted) partials.try_emplace(id);

  for (const auto& id : *ids) {
    auto locked = GetOrLoadDocLocked(episode, id);
    if (!locked) continue;
    ffi::Doc& doc = *locked->doc;
    const std::string latest = RootText(doc, "lastExchangeId").first;
    // Which wanted exchanges this document's history holds, with their times.
    std::map<std::string, std::pair<std::optional<int64_t>, std::optional<int64_t>>> seen;
    for (const auto& entry : WholeHistory(doc)) {
      if (entry.Message.empty()) continue;
      auto meta = ParseChangeMetadataJSON(entry.Message);
      auto it = meta.find("exchangeId");
      if (it == meta.end() || !partials.contains(it->second)) continue;
      auto& [first, last] = seen[it->second];
      if (entry.Timestamp <= 0) continue;
      first = std::min(first.value_or(entry.Timestamp), entry.Timestamp);
      last = std::max(last.value_or(entry.Timestamp), entry.Timestamp);
    }
    for (auto& [exchange_id, p] : partials) {
      const bool is_latest = latest == exchange_id;
      auto s = seen.find(exchange_id);
      const bool found = s != seen.end();
      if (!is_latest && !found) continue;
      if (found) {
        auto [first, last] = s->second;
        if (first) p.first_ms = std::min(p.first_ms.value_or(*first), *first);
        if (last) p.last_ms = std::max(p.last_ms.value_or(*last), *last);
      }
      ++p.file_count;
      // The exchange's fields come from the first document, in id order, whose
      // latest change is the exchange's.
      if (p.exchange || !is_latest) continue;
      ValueMap m{{"exchangeId", exchange_id}};
      for (std::string_view key :
           {"sessionId", "agentType", "actorHost", "actorUsername", "userPrompt", "agentReply"}) {
        if (auto [text, present] = RootText(doc, key); present) m[std::string(key)] = text;
      }
      // A document whose latest change carries no metadata still has its time.
      if (auto [seconds, present] = doc.GetInt(ffi::kRoot, "changeTimestamp");
          present && seconds > 0 && !found) {
        p.first_ms = std::min(p.first_ms.value_or(seconds * 1000), seconds * 1000);
        p.last_ms = std::max(p.last_ms.value_or(seconds * 1000), seconds * 1000);
      }
      p.exchange = std::move(m);
    }
  }
  std::map<std::string, ValueMap> out;
  for (auto& [exchange_id, p] : partials) {
    if (!p.exchange) continue;
    if (p.first_ms && p.last_ms) {
      (*p.exchange)["startTime"] = FormatUnixSeconds(*p.first_ms / 1000);
      (*p.exchange)["endTime"] = FormatUnixSeconds(*p.last_ms / 1000);
    }
    (*p.exchange)["fileCount"] = static_cast<double>(p.file_count);
    out.emplace(exchange_id, std::move(*p.exchange));
  }
  return out;
}

Result<ValueMap> AutomergeEngine::OpGetExchangeFiles(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string exchange_id = GetText(params, "exchangeId");
  if (episode.empty() || exchange_id.empty()) return ValueMap{{"files", ValueList{}}};
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), "get_exchange_files: scan"));
  }
  auto ids = ListStoredIDs(episode);
  if (!ids) return Fail(Wrap(ids.error(), "get_exchange_files: scan"));

  ValueList files;
  for (const auto& id : *ids) {
    auto locked = GetOrLoadDocLocked(episode, id);
    if (!locked) continue;
    ffi::Doc& doc = *locked->doc;
    if (RootText(doc, "lastExchangeId").first != exchange_id &&
        !DocHasExchangeInHistory(ExchangeIndexKey(storage_path_, episode, id), doc, exchange_id)) {
      continue;
    }
    auto [path, has_path] = RootText(doc, "filePath");
    if (!has_path || path.empty()) continue;
    // The document's latest values, also when the exchange made an older change.
    auto [change_type, has_type] = RootText(doc, "lastChangeType");
    ValueMap entry{{"filePath", std::move(path)},
                   {"changeType", has_type && !change_type.empty() ? change_type : "modify"}};
    if (auto [seconds, present] = doc.GetInt(ffi::kRoot, "changeTimestamp");
        present && seconds > 0) {
      entry["timestamp"] = FormatUnixSeconds(seconds);
    }
    for (std::string_view key : {"docType", "blobRef"}) {
      if (auto [text, present] = RootText(doc, key); present) entry[std::string(key)] = text;
    }
    if (auto [size, present] = doc.GetInt(ffi::kRoot, "blobSize"); present) {
      entry["blobSize"] = size;
    }
    files.emplace_back(std::move(entry));
  }
  return ValueMap{{"files", std::move(files)}};
}

Result<ValueMap> AutomergeEngine::OpGetMultipleFileContents(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  const ValueList* requests = nullptr;
  if (auto it = params.find("requests"); it != params.end()) {
    requests = it->second.get_if<ValueList>();
  }
  ValueList files;
  if (requests == nullptr || requests->empty()) return ValueMap{{"files", std::move(files)}};
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), "get_multiple_file_contents"));
  }
  auto mapping = GetFileMapping(episode);
  if (!mapping) return Fail(ErrEngineShutDown);

  for (const auto& element : *requests) {
    const auto* request = element.get_if<ValueMap>();
    if (request == nullptr) continue;
    std::string path = GetText(*request, "filePath");
    std::string exchange_id = GetText(*request, "exchangeId");
    std::string content;
    bool found = false;
    if (std::string id = mapping->GetDocID(path); !id.empty()) {
      if (auto locked = GetOrLoadDocLocked(episode, id)) {
        auto text = exchange_id.empty()
                        ? CurrentContent(*locked->doc)
                        : GetContentAtExchange(ExchangeIndexKey(storage_path_, episode, id),
                                               *locked->doc, exchange_id);
        if (text) {
          content = std::move(*text);
          found = true;
        }
      }
    }
    files.emplace_back(ValueMap{{"filePath", std::move(path)},
                                {"exchangeId", std::move(exchange_id)},
                                {"content", std::move(content)},
                                {"found", found}});
  }
  return ValueMap{{"files", std::move(files)}};
}

}  // namespace quirn::automerge
