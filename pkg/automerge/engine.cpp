/*
 * Dispatches named operations on episodes of Automerge documents and supplies the cache, save and
 * shut-down steps that handlers build on. A request goes through CallContext() to a handler;
 * documents come from LoadOrCreate(), which answers from memory or reads the store, and go back
 * through SaveDoc(), which appends a chunk or writes the file whole. The shared maps are guarded
 * by mu_, while a document's content has a mutex of its own that is taken before mu_; eviction,
 * which already holds mu_, therefore only tries it. stored_heads_ records what the store holds,
 * and eviction and Shutdown() compare it with a document's current heads to tell saved from
 * unsaved.
 */
#include "pkg/automerge/engine.h"

#include <algorithm>
#include <optional>

#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

constexpr std::string_view kComponent = "automerge-engine";

// Gives -1 for a character that is no hex digit, so the caller can test for failure with a sign
// check. Both letter cases are accepted: 'b' and 'B' give 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Turns two characters into one byte and fails as a whole on the first bad pair, so no partial
// result is returned. Empty text gives an empty result.
Result<Bytes> HexToBytes(std::string_view text) {
  if (text.size() % 2 != 0) return Failf("odd hex length: {}", text.size());
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    // The reported position is that of the pair, not of the bad character: "4g" is reported at 0.
    if (hi < 0 || lo < 0) return Failf("invalid hex char at position {}", i);
    // The shift binds tighter than the bitwise or, so the first digit lands in the upper four
    // bits: "4f" gives 4 << 4 | 15, which is 79.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Touches no disk: the store of an episode is first looked at when a document or the file mapping
// of that episode is asked for.
AutomergeEngine::AutomergeEngine(std::string storage_path)
    : storage_path_(std::move(storage_path)) {}

// Does not run Shutdown(), so the owner calls that first to get unsaved documents written.
AutomergeEngine::~AutomergeEngine() = default;

// Maps an operation name to the member function that serves it. The transparent comparator lets
// CallContext() look up a string_view directly.
const std::map<std::string_view, AutomergeEngine::Handler, std::less<>>&
AutomergeEngine::Handlers() {
  // Built once on first use and never deleted, so no destructor runs at exit and the reference
  // stays valid for late callers. The string_view keys point at literals, which live as long as
  // the program.
  static const auto* handlers = new std::map<std::string_view, Handler, std::less<>>{
      {"ping", &AutomergeEngine::OpPing},
      {"set_active_episode", &AutomergeEngine::OpSetActiveEpisode},
      {"list_all_document_ids", &AutomergeEngine::OpListAllDocumentIDs},
      {"get_document_type", &AutomergeEngine::OpGetDocumentType},
      {"list_documents", &AutomergeEngine::OpListDocuments},
      {"flush_episode_documents", &AutomergeEngine::OpFlushEpisodeDocuments},
      {"poll_document_changes", &AutomergeEngine::OpPollDocumentChanges},
      {"save_file_change", &AutomergeEngine::OpSaveFileChange},
      {"get_document_id_for_file", &AutomergeEngine::OpGetDocumentIDForFile},
      {"get_document_history", &AutomergeEngine::OpGetDocumentHistory},
      {"get_document_at_version", &AutomergeEngine::OpGetDocumentAtVersion},
      {"get_diff", &AutomergeEngine::OpGetDiff},
      {"get_diff_with_provenance", &AutomergeEngine::OpGetDiffWithProvenance},
      {"get_document_by_id", &AutomergeEngine::OpGetDocumentByID},
      {"get_file_path_for_document", &AutomergeEngine::OpGetFilePathForDocument},
      {"update_file_mapping", &AutomergeEngine::OpUpdateFileMapping},
      {"get_exchange", &AutomergeEngine::OpGetExchange},
      {"get_exchanges", &AutomergeEngine::OpGetExchanges},
      {"get_exchange_files", &AutomergeEngine::OpGetExchangeFiles},
      {"get_multiple_file_contents", &AutomergeEngine::OpGetMultipleFileContents},
      {"create_document", &AutomergeEngine::OpCreateDocument},
      {"set_document_text", &AutomergeEngine::OpSetDocumentText},
      {"get_document_property", &AutomergeEngine::OpGetDocumentProperty},
      {"save_session_enrichment_exchange", &AutomergeEngine::OpSaveSessionEnrichmentExchange},
      {"update_session_enrichment_metadata", &AutomergeEngine::OpUpdateSessionEnrichmentMetadata},
      {"update_exchange_enrichment_metadata", &AutomergeEngine::OpUpdateExchangeEnrichmentMetadata},
      {"get_session_enrichment", &AutomergeEngine::OpGetSessionEnrichment},
      {"list_session_enrichments", &AutomergeEngine::OpListSessionEnrichments},
      {"add_files_to_session_enrichment_exchange",
       &AutomergeEngine::OpAddFilesToSessionEnrichmentExchange},
      {"create_digest", &AutomergeEngine::OpCreateDigest},
      {"update_digest", &AutomergeEngine::OpUpdateDigest},
      {"get_digest", &AutomergeEngine::OpGetDigest},
      {"list_digests", &AutomergeEngine::OpListDigests},
      {"delete_digest", &AutomergeEngine::OpDeleteDigest},
      {"create_snapshot", &AutomergeEngine::OpCreateSnapshot},
      {"get_snapshot", &AutomergeEngine::OpGetSnapshot},
      {"list_snapshots", &AutomergeEngine::OpListSnapshots},
      {"snapshot_episode_state", &AutomergeEngine::OpSnapshotEpisodeState},
      {"get_document_at_snapshot", &AutomergeEngine::OpGetDocumentAtSnapshot},
      {"generate_sync_message", &AutomergeEngine::OpGenerateSyncMessage},
      {"receive_sync_message", &AutomergeEngine::OpReceiveSyncMessage},
      {"poll_outgoing_messages", &AutomergeEngine::OpPollOutgoingMessages},
      {"peer_connected", &AutomergeEngine::OpPeerConnected},
      {"peer_disconnected", &AutomergeEngine::OpPeerDisconnected},
      {"enable_network", &AutomergeEngine::OpEnableNetwork},
      {"disable_network", &AutomergeEngine::OpDisableNetwork},
      {"enable_relay", &AutomergeEngine::OpEnableRelay},
      {"disable_relay", &AutomergeEngine::OpDisableRelay},
      {"network_debug_status", &AutomergeEngine::OpNetworkDebugStatus},
      {"send_network_message", &AutomergeEngine::OpSendNetworkMessage},
      {"handle_network_message", &AutomergeEngine::OpHandleNetworkMessage},
  };
  return *handlers;
}

// Holds the same names as the table in Handlers(), but in a chosen order, where iterating the map
// would give them alphabetically. The two lists are kept by hand: a new operation needs an entry
// in both, or it is callable but not listed, or listed but answered with an unknown method error.
const std::vector<std::string_view>& AutomergeEngine::OperationNames() {
  static const auto* names = new std::vector<std::string_view>{
      "ping",
      "set_active_episode",
      "list_all_document_ids",
      "get_document_type",
      "list_documents",
      "flush_episode_documents",
      "poll_document_changes",
      "save_file_change",
      "get_document_history",
      "get_document_at_version",
      "get_diff",
      "get_diff_with_provenance",
      "get_document_by_id",
      "get_document_id_for_file",
      "get_file_path_for_document",
      "update_file_mapping",
      "get_exchange",
      "get_exchanges",
      "get_exchange_files",
      "get_multiple_file_contents",
      "create_document",
      "set_document_text",
      "get_document_property",
      "save_session_enrichment_exchange",
      "update_session_enrichment_metadata",
      "update_exchange_enrichment_metadata",
      "get_session_enrichment",
      "list_session_enrichments",
      "add_files_to_session_enrichment_exchange",
      "create_digest",
      "update_digest",
      "get_digest",
      "list_digests",
      "delete_digest",
      "create_snapshot",
      "get_snapshot",
      "list_snapshots",
      "snapshot_episode_state",
      "get_document_at_snapshot",
      "generate_sync_message",
      "receive_sync_message",
      "poll_outgoing_messages",
      "peer_connected",
      "peer_disconnected",
      "enable_network",
      "disable_network",
      "enable_relay",
      "disable_relay",
      "network_debug_status",
      "send_network_message",
      "handle_network_message",
  };
  return *names;
}

// For callers with no context of their own: the background context stands in.
Result<ValueMap> AutomergeEngine::Call(std::string_view method, const ValueMap& params) {
  return CallContext(base::Context::Background(), method, params);
}

// Picks the handler by name and runs it on this engine. An unknown name is an error result that
// quotes the name.
Result<ValueMap> AutomergeEngine::CallContext(const base::Context& ctx, std::string_view method,
                                              const ValueMap& params) {
  // Handled ahead of the table because table handlers take only the parameters: this is the one
  // operation here that receives ctx.
  if (method == "save_file_change") return SaveFileChange(ctx, params);
  const auto& handlers = Handlers();
  if (auto it = handlers.find(method); it != handlers.end()) return (this->*(it->second))(params);
  return Failf("automerge engine: unknown method {}", base::Quote(method));
}

// Does not look at shutdown_, so it answers even after Shutdown().
Result<ValueMap> AutomergeEngine::OpPing(const ValueMap&) { return ValueMap{}; }

// Only the mapping is consulted: no document is loaded and previous paths of
// renamed files do not count.
Result<ValueMap> AutomergeEngine::OpGetDocumentIDForFile(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  std::string path = GetText(params, "filePath");
  // Checked before the mapping is fetched, because GetFileMapping() gives null for a bad name as
  // well as after shut-down. With the name known to be good, null below can only mean shut-down.
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), "get_document_id_for_file"));
  }
  auto mapping = GetFileMapping(episode);
  if (!mapping) return Fail(ErrEngineShutDown);
  std::string id = mapping->GetDocID(path);
  return ValueMap{{"filePath", std::move(path)}, {"documentId", std::move(id)}};
}

// Only records the name: nothing is loaded, and the episode need not exist in the store for this
// to succeed.
Result<ValueMap> AutomergeEngine::OpSetActiveEpisode(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  // An absent name gets a message of its own rather than the general one from validation.
  if (episode.empty()) return Fail("set_active_episode: missing episodeName");
  if (auto st = ValidateEpisodeName(episode); !st) {
    return Fail(Wrap(st.error(), "set_active_episode"));
  }
  std::lock_guard lock(mu_);
  if (shutdown_) return Fail(ErrEngineShutDown);
  active_episode_ = episode;
  return ValueMap{};
}

// Succeeds even when single documents could not be written, so a caller that needs to know must
// read errorCount. Only a bad name or a shut-down engine makes the operation itself fail.
Result<ValueMap> AutomergeEngine::OpFlushEpisodeDocuments(const ValueMap& params) {
  // Must start at zero, since the flush only adds to them.
  int64_t flushed = 0, errors = 0;
  QUIRN_RETURN_IF_ERROR(
      FlushEpisodeDocumentsCounted(GetText(params, "episodeName"), &flushed, &errors));
  return ValueMap{{"flushedCount", flushed}, {"errorCount", errors}};
}

// Hands over the changes noted since the last poll and forgets them, so each noted change is
// reported to one poller only. After shut-down the list is empty rather than an error.
Result<ValueMap> AutomergeEngine::OpPollDocumentChanges(const ValueMap&) {
  std::map<std::string, std::set<std::string>> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping with an empty map takes the whole set in one step and keeps the time under mu_
    // short. A change tracked while the list is built below goes into the new map and appears in
    // the next poll.
    if (!shutdown_) taken.swap(changed_docs_);
  }
  ValueList list;
  for (const auto& [episode, ids] : taken) {
    for (const auto& id : ids) {
      list.push_back(ValueMap{{"episodeName", episode}, {"documentId", id}});
    }
  }
  return ValueMap{{"changedDocuments", std::move(list)}};
}

// Cleans up once per episode for the life of this engine, with mu_ held by the caller.
// LoadOrCreate() and GetFileMapping() both call it before they read the store, so whichever comes
// first does the work.
void AutomergeEngine::SweepStoreOnceLocked(const std::string& episode) {
  // The insertion is both the test and the mark: its second member is false if the episode was
  // there already. The mark is set before the removal, so a sweep that removes nothing is not
  // repeated.
  if (!swept_episodes_.insert(episode).second) return;
  int removed = RemoveStaleTempFiles(storage_path_, episode, kStaleTempSeconds);
  if (removed > 0) {
    log::Info("Removed stale temporary files of interrupted document writes",
              {{"component", kComponent}, {"episode", episode}, {"count", removed}});
  }
}

size_t AutomergeEngine::CachedDocumentCount() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [episode, docs] : documents_) n += docs.size();
  return n;
}

// Drops the least recently used saved documents until the cache is within both its limits. The
// caller holds mu_. This is best effort: documents that are in use, syncing, locked or unsaved
// stay, so the cache can remain over a limit.
void AutomergeEngine::EvictCleanDocumentsLocked() {
  size_t total = 0;
  for (const auto& [episode, docs] : documents_) total += docs.size();
  // The stored bytes of what is cached stand for its memory, which grows
  // with each document's history: a few large documents may take as much
  // as many small ones.
  uint64_t bytes = 0;
  std::string key;
  // The returned reference is to the shared buffer, so the next call overwrites it. Use or copy
  // the key before making another.
  auto key_of = [&key](const std::string& episode, const std::string& id) -> const std::string& {
    key.assign(episode);
    key += '/';
    key += id;
    return key;
  };
  // A document without a recorded store state counts as 0 bytes, so a new, unsaved one weighs on
  // the count limit but not on the byte limit.
  auto stored_bytes = [this](const std::string& k) -> uint64_t {
    auto state = store_states_.find(k);
    return state == store_states_.end() ? 0 : state->second.whole + state->second.tail;
  };
  for (const auto& [episode, docs] : documents_) {
    for (const auto& [id, doc] : docs) bytes += stored_bytes(key_of(episode, id));
  }
  // Either limit alone is enough to start evicting, and reaching a limit exactly is still allowed.
  auto over = [&] { return total > max_clean_documents_ || bytes > max_clean_bytes_; };
  if (!over()) return;
  // Only a document nobody else holds may go: whoever asks for it next loads
  // it again from the store, which then holds all of it. This runs on every
  // lookup of a full cache, so the candidates point at the cache's own names
  // and one key buffer serves every lookup.
  struct Candidate {
    uint64_t used;
    const std::string* episode;
    const std::string* id;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(total);
  for (const auto& [episode, docs] : documents_) {
    auto states = sync_states_.find(episode);
    for (const auto& [id, doc] : docs) {
      // A count of 1 means that only the cache holds the document. Flush and Shutdown() keep their
      // own pointers while they work, which is what protects their documents here.
      if (doc.use_count() != 1) continue;
      // A document with sync state stays cached, whatever its age, as long as that entry exists.
      if (states != sync_states_.end() && states->second.contains(id)) continue;
      // A document without a recorded use gets tick 0 and sorts ahead of those with one, since
      // ticks handed out start above 0 through the pre-increment.
      auto used = last_use_.find(key_of(episode, id));
      candidates.push_back({used == last_use_.end() ? 0 : used->second, &episode, &id});
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  // The document being looked up is held by the caller, so it stays
  // whatever its size.
  for (const auto& c : candidates) {
    // Tested again before each candidate, so no more is dropped than needed. With three clean
    // documents of 40 bytes and a byte limit of 100, the sum of 120 is over; dropping the oldest
    // leaves 80, and the loop ends.
    if (!over()) break;
    auto& docs = documents_[*c.episode];
    auto it = docs.find(*c.id);
    if (it == docs.end()) continue;
    // The id goes with the entry erased below: the key is made first.
    key_of(*c.episode, *c.id);
    // Never waits: the lock order puts document mutexes before mu_.
    std::unique_lock<std::mutex> doc_lock;
    if (auto m = doc_mutexes_.find(key); m != doc_mutexes_.end()) {
      doc_lock = std::unique_lock<std::mutex>(*m->second, std::try_to_lock);
      if (!doc_lock.owns_lock()) continue;
    }
    // Heads name the latest changes of a document, so equal heads mean that the store has the same
    // history and dropping the copy loses nothing. A document created but not yet saved has no
    // entry here and is kept.
    auto stored = stored_heads_.find(key);
    if (it->second->closed() || stored == stored_heads_.end() ||
        it->second->GetHeads() != stored->second) {
      continue;  // not saved yet: a flush or the shut-down writes it
    }
    docs.erase(it);
    stored_heads_.erase(stored);
    // Must come before the store state is erased: stored_bytes() reads that state and would
    // otherwise give 0, leaving the sum too high and evicting too much.
    bytes -= stored_bytes(key);
    store_states_.erase(key);
    last_use_.erase(key);
    --total;
  }
}

// Gives the cached document or loads it from the store; with create set, it starts a new one if
// none was stored or the stored one can't be parsed. A document without an entry in stored_heads_
// counts as unsaved.
Result<std::shared_ptr<ffi::Doc>> AutomergeEngine::LoadOrCreate(const std::string& episode,
                                                                const std::string& document_id,
                                                                bool create) {
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  // Held through the file read and the parse as well, so two callers asking for the same document
  // can't load it twice and end up with separate copies. Other users of mu_ wait meanwhile.
  std::lock_guard lock(mu_);
  if (shutdown_) return Fail(ErrEngineShutDown);
  SweepStoreOnceLocked(episode);
  const std::string key = episode + "/" + document_id;
  auto& cache = documents_[episode];
  if (auto it = cache.find(document_id); it != cache.end()) {
    last_use_[key] = ++use_tick_;
    // The copy raises the use count to at least 2, which keeps the eviction on the next line from
    // dropping the document being returned.
    std::shared_ptr<ffi::Doc> doc = it->second;  // held, so it stays
    EvictCleanDocumentsLocked();
    return doc;
  }

  auto bytes = LoadDocument(storage_path_, episode, document_id);
  if (!bytes) {
    // Only a document that was never stored may start anew; anything else
    // would let the first save overwrite the stored file and its history.
    if (create && bytes.error().Is(base::ErrNotExist)) {
      auto doc = ffi::NewDoc();
      // No stored heads are recorded: the document exists only in memory, and eviction passes over
      // it until a save succeeds.
      cache[document_id] = doc;
      last_use_[key] = ++use_tick_;
      EvictCleanDocumentsLocked();
      return doc;
    }
    return Fail(Wrapf(bytes.error(), "load document {}", document_id));
  }
  auto stored = ffi::LoadStoredDoc(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  if (!stored) {
    // A caller that only reads gets an error of its own kind for unreadable bytes, and the file is
    // left as it is.
    if (!create) {
      return Fail(WrapAs(ErrDocumentCorrupt, stored.error(),
                         fmt::format("parse document {}", document_id)));
    }
    // Keep the unreadable bytes for inspection before starting anew.
    auto aside = MoveDocumentAside(storage_path_, episode, document_id);
    // If the old file can't be moved, no new document is started, since its first save would then
    // replace the unreadable bytes.
    if (!aside) {
      return Fail(
          Wrapf(aside.error(), "parse document {}: {}", document_id, stored.error().message()));
    }
    log::Error("Corrupt document moved aside, starting a new one", {{"component", kComponent},
                                                                    {"episode", episode},
                                                                    {"documentId", document_id},
                                                                    {"movedTo", *aside},
                                                                    {"error", stored.error()}});
    auto fresh = ffi::NewDoc();
    cache[document_id] = fresh;
    last_use_[key] = ++use_tick_;
    return fresh;
  }
  // The parser reports how many leading bytes it could use; fewer than the file holds means that
  // something incomplete follows them.
  if (stored->used < bytes->size()) {
    // The tail of a save that never completed: it was never acknowledged.
    // Cut it off, so that the next save appends after what loads.
    log::Warn("Left out the torn tail of a stored document",
              {{"component", kComponent},
               {"episode", episode},
               {"documentId", document_id},
               {"loadedBytes", static_cast<int64_t>(stored->used)},
               {"fileBytes", static_cast<int64_t>(bytes->size())}});
    // A failed cut does not fail the load: the size check below then finds no match, and the next
    // save writes the document whole instead of appending behind the torn bytes.
    if (auto st = TruncateDocument(storage_path_, episode, document_id, stored->used); !st) {
      log::Warn("Could not cut back the torn tail",
                {{"component", kComponent}, {"documentId", document_id}, {"error", st.error()}});
    }
  }
  std::shared_ptr<ffi::Doc> doc = stored->doc;
  cache[document_id] = doc;
  // What was just read is by definition what the store holds, so the document starts out as saved
  // for eviction and Shutdown().
  stored_heads_[key] = doc->GetHeads();
  last_use_[key] = ++use_tick_;
  store_states_.erase(key);
  // Appending is allowed only if the file is exactly as long as the part that loaded. Say a file
  // of 1000 bytes loads up to 900, of which 700 are the whole part: after a successful cut the
  // state is whole 700, tail 200. If the cut failed, the file still has 1000 bytes, no state is
  // kept, and SaveDoc() takes the whole path.
  if (auto file = StatDocument(storage_path_, episode, document_id);
      file && file->size == stored->used) {
    store_states_[key] = StoreState{*file, stored->whole, stored->used - stored->whole};
  }
  EvictCleanDocumentsLocked();
  return doc;
}

// Fails if the document is not stored; GetOrCreateDoc() is the variant that starts a new one.
Result<std::shared_ptr<ffi::Doc>> AutomergeEngine::GetOrLoadDoc(const std::string& episode,
                                                                const std::string& document_id) {
  return LoadOrCreate(episode, document_id, false);
}

Result<std::shared_ptr<ffi::Doc>> AutomergeEngine::GetOrCreateDoc(const std::string& episode,
                                                                  const std::string& document_id) {
  return LoadOrCreate(episode, document_id, true);
}

// Returns the document together with its held mutex, so the caller may use the content until the
// LockedDoc goes away.
Result<LockedDoc> AutomergeEngine::GetOrLoadDocLocked(const std::string& episode,
                                                      const std::string& document_id) {
  // Fetched before the mutex is awaited: the pointer held here keeps eviction from dropping the
  // document during the wait.
  QUIRN_ASSIGN_OR_RETURN(auto doc, GetOrLoadDoc(episode, document_id));
  QUIRN_ASSIGN_OR_RETURN(auto lock, LockDoc(episode, document_id));
  return LockedDoc{std::move(doc), std::move(lock)};
}

Result<LockedDoc> AutomergeEngine::GetOrCreateDocLocked(const std::string& episode,
                                                        const std::string& document_id) {
  // The same order as in GetOrLoadDocLocked(), and for the same reason. A newly started document
  // is in memory only; saving it is left to the caller.
  QUIRN_ASSIGN_OR_RETURN(auto doc, GetOrCreateDoc(episode, document_id));
  QUIRN_ASSIGN_OR_RETURN(auto lock, LockDoc(episode, document_id));
  return LockedDoc{std::move(doc), std::move(lock)};
}

// Gives the one mutex of a document, making it on first request. The shared pointer is copied out
// so that the caller can lock it after mu_ is released.
Result<std::shared_ptr<std::mutex>> AutomergeEngine::GetDocMutex(const std::string& episode,
                                                                 const std::string& document_id) {
  std::lock_guard lock(mu_);
  if (shutdown_) return Fail(ErrEngineShutDown);
  // Indexing inserts a null pointer for a new key, which the next line fills before anyone else
  // can see it.
  auto& m = doc_mutexes_[episode + "/" + document_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Result<std::unique_lock<std::mutex>> AutomergeEngine::LockDoc(const std::string& episode,
                                                              const std::string& document_id) {
  // mu_ is released again before the wait below. Waiting for a document with mu_ held could
  // deadlock, because a saver holds the document mutex while it takes mu_.
  QUIRN_ASSIGN_OR_RETURN(auto m, GetDocMutex(episode, document_id));
  // The registry drops a document mutex only when nobody holds it or waits
  // for it (see SyncStateFor), so the mutex outlives this lock.
  return std::unique_lock<std::mutex>(*m);
}

// One mutex per file rather than per document.
Result<std::shared_ptr<std::mutex>> AutomergeEngine::GetFileSaveMutex(
    const std::string& episode, const std::string& file_path) {
  std::lock_guard lock(mu_);
  if (shutdown_) return Fail(ErrEngineShutDown);
  // The path is cleaned first, so that spellings which clean to the same path share one mutex
  // instead of running side by side.
  auto& m = file_save_mu_[episode + "/" + base::path::Clean(file_path)];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Replaces the stored file with the full document and resets the tail to nothing. The flush and
// Shutdown() reach it with the document's mutex held; mu_ must not be held, as it is taken here
// several times.
Status AutomergeEngine::SaveDocWhole(const std::string& episode, const std::string& document_id,
                                     ffi::Doc& doc) {
  const std::string key = episode + "/" + document_id;
  {
    std::lock_guard lock(mu_);
    // Forgotten before anything is written: if a later step fails, no state is left that could
    // invite an append to a file of unknown content, and the next SaveDoc() writes whole again.
    store_states_.erase(key);
    ForgetStoredPathLocked(episode, document_id);
  }
  auto bytes = doc.Save();
  if (!bytes) return Fail(Wrap(bytes.error(), "save doc"));
  QUIRN_RETURN_IF_ERROR(
      SaveDocument(storage_path_, episode, document_id,
                   std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  // Recorded only if the file has the size just written. Otherwise the save still counts as done,
  // but the next one will be whole too.
  if (auto file = StatDocument(storage_path_, episode, document_id);
      file && file->size == bytes->size()) {
    std::lock_guard lock(mu_);
    store_states_[key] = StoreState{*file, bytes->size(), 0};
  }
  // Only reached after a successful write, so stored_heads_ never runs ahead of the store on this
  // path.
  RecordStoredHeads(episode, document_id, doc.GetHeads());
  RememberStoredPath(episode, document_id, doc);
  return Ok();
}

// Saves by the cheapest way that is sound: nothing if there are no new changes, an append if the
// stored file is known, otherwise a whole write. Call it with the document's mutex held and mu_
// free.
Status AutomergeEngine::SaveDoc(const std::string& episode, const std::string& document_id,
                                ffi::Doc& doc) {
  // Changed in memory already, whether or not the write below succeeds.
  NoteStoredDocumentChanged(storage_path_, episode, document_id);
  const std::string key = episode + "/" + document_id;
  std::optional<StoreState> state;
  uint64_t min_fold = 0;
  {
    std::lock_guard lock(mu_);
    // Copied out under mu_, so that the file work below can run without blocking the rest of the
    // engine.
    if (auto it = store_states_.find(key); it != store_states_.end()) state = it->second;
    min_fold = min_fold_bytes_;
    ForgetStoredPathLocked(episode, document_id);
  }
  // Without a file that a load or save of this engine left, the whole
  // document is written.
  if (!state) return SaveDocWhole(episode, document_id, doc);
  auto chunk = doc.SaveIncremental();
  if (!chunk) return Fail(Wrap(chunk.error(), "save doc"));
  // Nothing new since the last save, so the file stays untouched and only the records are
  // refreshed.
  if (chunk->empty()) {
    RecordStoredHeads(episode, document_id, doc.GetHeads());
    RememberStoredPath(episode, document_id, doc);
    return Ok();
  }
  // Appended chunks gather until the tail outgrows its allowance; then a whole write folds them
  // in. If, say, min_fold were 100, kFoldRatio 1 and whole 300, a tail of 250 with a chunk of 40
  // makes 290 and is appended, while a chunk of 60 makes 310 and causes a whole write. min_fold
  // keeps small documents from being rewritten on almost every save.
  if (state->tail + chunk->size() > std::max(min_fold, kFoldRatio * state->whole)) {
    return SaveDocWhole(episode, document_id, doc);
  }
  auto appended = AppendDocument(
      storage_path_, episode, document_id,
      std::string_view(reinterpret_cast<const char*>(chunk->data()), chunk->size()), state->file);
  if (!appended) {
    // The chunk's changes are in no stored byte now: the whole document goes.
    log::Warn("Append to stored document failed, writing it whole", {{"component", kComponent},
                                                                     {"episode", episode},
                                                                     {"documentId", document_id},
                                                                     {"error", appended.error()}});
    return SaveDocWhole(episode, document_id, doc);
  }
  {
    std::lock_guard lock(mu_);
    // The whole part is unchanged and only the tail grows. The file details are replaced with
    // those after the append, since the next append is given them.
    store_states_[key] = StoreState{*appended, state->whole, state->tail + chunk->size()};
  }
  RecordStoredHeads(episode, document_id, doc.GetHeads());
  RememberStoredPath(episode, document_id, doc);
  return Ok();
}

// Marks these heads as being in the store. Call it only after a successful write: eviction drops,
// and Shutdown() skips, a document whose heads match.
void AutomergeEngine::RecordStoredHeads(const std::string& episode, const std::string& document_id,
                                        const ffi::Heads& heads) {
  std::lock_guard lock(mu_);
  stored_heads_[episode + "/" + document_id] = heads;
}

// Notes a change for the next poll. The ids form a set, so several changes to one document between
// two polls are reported once. Changes after shut-down are dropped.
void AutomergeEngine::TrackChangedDoc(const std::string& episode, const std::string& document_id) {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  changed_docs_[episode].insert(document_id);
}

// Gives the one mapping shared by users of the episode, loading it on first request. Null means a
// bad episode name or a shut-down engine, so callers that must tell these apart validate the name
// first.
std::shared_ptr<FileMapping> AutomergeEngine::GetFileMapping(const std::string& episode) {
  if (!ValidateEpisodeName(episode)) return nullptr;
  std::lock_guard lock(mu_);
  if (shutdown_) return nullptr;
  if (auto it = file_mappings_.find(episode); it != file_mappings_.end()) return it->second;
  SweepStoreOnceLocked(episode);
  std::string path = StoreDir(storage_path_, episode) + "/file-mapping.json";
  auto loaded = LoadFileMapping(path);
  std::shared_ptr<FileMapping> mapping;
  // A failed load is logged and does not fail the call: a new mapping bound to the same path takes
  // its place and is cached like a loaded one.
  if (loaded) {
    mapping = std::move(*loaded);
  } else {
    log::Warn("Failed to load file mapping, creating new",
              {{"component", kComponent}, {"episode", episode}, {"error", loaded.error()}});
    mapping = std::make_shared<FileMapping>(path);
  }
  file_mappings_[episode] = mapping;
  return mapping;
}

Result<std::string> AutomergeEngine::GenerateNonCollidingDocumentID(const std::string& episode) {
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  // The namespace is needed: inside the class the bare name would find this member, which hides
  // the free function.
  return automerge::GenerateNonCollidingDocumentID(storage_path_, episode);
}

// Drops the counts, so Ok here does not prove that the documents were written; failures of single
// saves show only in the log.
Status AutomergeEngine::FlushEpisodeDocuments(const std::string& episode) {
  int64_t flushed = 0, errors = 0;
  return FlushEpisodeDocumentsCounted(episode, &flushed, &errors);
}

// Lists the cached documents under mu_, then saves them one by one under their own mutexes. A
// failed save is counted and logged, and the rest still go on. The counters are added to, not
// reset.
Status AutomergeEngine::FlushEpisodeDocumentsCounted(const std::string& episode, int64_t* flushed,
                                                     int64_t* errors) {
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  // The document pointer keeps the entry from being evicted during the flush, and the mutex
  // pointer lets the lock be taken after mu_ is released.
  struct Entry {
    std::string id;
    std::shared_ptr<ffi::Doc> doc;
    std::shared_ptr<std::mutex> mu;
  };
  std::vector<Entry> entries;
  std::shared_ptr<FileMapping> mapping;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return Fail(ErrEngineShutDown);
    // The mapping is saved also when no document is cached.
    if (auto it = documents_.find(episode); it != documents_.end()) {
      for (const auto& [id, doc] : it->second) {
        auto& m = doc_mutexes_[episode + "/" + id];
        if (!m) m = std::make_shared<std::mutex>();
        entries.push_back({id, doc, m});
      }
    }
    if (auto m = file_mappings_.find(episode); m != file_mappings_.end()) mapping = m->second;
  }
  for (auto& e : entries) {
    std::lock_guard doc_lock(*e.mu);
    // A document dropped since the listing (a rolled-back creation, a hard
    // delete) must not be written back.
    if (!StillCached(episode, e.id, e.doc)) continue;
    if (auto st = SaveDoc(episode, e.id, *e.doc); !st) {
      log::Error("Flush: failed to save document", {{"component", kComponent},
                                                    {"episode", episode},
                                                    {"docId", e.id},
                                                    {"error", st.error()}});
      ++*errors;
    } else {
      ++*flushed;
    }
  }
  // Saved after the documents. A failure adds to the same error count as theirs.
  if (mapping) {
    if (auto st = mapping->Save(); !st) {
      log::Error("Flush: failed to save file mapping",
                 {{"component", kComponent}, {"episode", episode}, {"error", st.error()}});
      ++*errors;
    }
  }
  log::Info("Flush complete", {{"component", kComponent},
                               {"episode", episode},
                               {"flushedDocuments", *flushed},
                               {"errors", *errors}});
  return Ok();
}

// Compares the pointer and not just the id: a document dropped and then started anew under the
// same id is another object, and the old one must not be written over it. Takes mu_, so the caller
// may hold a document mutex but not mu_.
bool AutomergeEngine::StillCached(const std::string& episode, const std::string& document_id,
                                  const std::shared_ptr<ffi::Doc>& doc) {
  std::lock_guard lock(mu_);
  auto it = documents_.find(episode);
  if (it == documents_.end()) return false;
  auto d = it->second.find(document_id);
  return d != it->second.end() && d->second == doc;
}

// Refuses new work, saves what the store lacks, then closes the handles. Failed saves are only
// logged, and the result is Ok regardless.
Status AutomergeEngine::Shutdown() {
  struct Entry {
    std::string episode;
    std::string id;
    std::shared_ptr<ffi::Doc> doc;
    std::shared_ptr<std::mutex> mu;
    std::vector<std::shared_ptr<ffi::SyncState>> states;
  };
  std::vector<Entry> entries;
  std::vector<std::shared_ptr<FileMapping>> mappings;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the listing below: loads test it under mu_, so no document can
    // enter the cache after it has been listed.
    shutdown_ = true;
    for (const auto& [episode, docs] : documents_) {
      for (const auto& [id, doc] : docs) {
        auto& m = doc_mutexes_[episode + "/" + id];
        if (!m) m = std::make_shared<std::mutex>();
        Entry e{episode, id, doc, m, {}};
        // Sync states are gathered with their document so that they can be closed under that
        // document's mutex.
        if (auto s = sync_states_.find(episode); s != sync_states_.end()) {
          if (auto d = s->second.find(id); d != s->second.end()) {
            for (const auto& [peer, state] : d->second) e.states.push_back(state);
          }
        }
        entries.push_back(std::move(e));
      }
    }
    for (const auto& [episode, m] : file_mappings_) mappings.push_back(m);
  }
  // Each handle is closed under its own mutex, never while another task uses
  // it. A document whose state differs from what the store holds (operations
  // left pending, a commit whose write failed) is saved first, so closing
  // loses nothing.
  for (auto& e : entries) {
    std::lock_guard doc_lock(*e.mu);
    // Closed documents remain in the cache, so a second call meets them again; this test keeps it
    // from reading their heads or saving them.
    if (!e.doc->closed()) {
      ffi::Heads heads = e.doc->GetHeads();  // closes pending operations
      ffi::Heads stored;
      {
        std::lock_guard lock(mu_);
        if (auto it = stored_heads_.find(e.episode + "/" + e.id); it != stored_heads_.end()) {
          stored = it->second;
        }
      }
      // A document with no stored entry is compared with empty heads: a new one that has changes
      // is saved, while one without changes writes no file. SaveDoc() itself does not test
      // shutdown_, so this write still goes through.
      if (heads != stored) {
        if (auto st = SaveDoc(e.episode, e.id, *e.doc); !st) {
          log::Error("Failed to save document on shutdown", {{"component", kComponent},
                                                             {"episode", e.episode},
                                                             {"documentId", e.id},
                                                             {"error", st.error()}});
        }
      }
    }
    for (auto& s : e.states) s->Close();
    e.doc->Close();
  }
  // The mappings come last, from the pointers taken under mu_ above, so mu_ is not held while they
  // are written.
  for (const auto& m : mappings) {
    if (auto st = m->Save(); !st) {
      log::Warn("Failed to save file mapping on shutdown",
                {{"component", kComponent}, {"error", st.error()}});
    }
  }
  return Ok();
}

}  // namespace quirn::automerge
