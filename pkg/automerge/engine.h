// AutomergeEngine: the one in-process owner of a project's CRDT documents.
// It caches each episode's documents, serialises work on a document behind
// that document's mutex, stores every document whole after each change and
// answers named operations (a name and a parameter map in, a result map or
// an error out).
//
// Locks nest only in this order: the latest-versions lock, a document mutex
// or a file-save mutex (never both), then the engine mutex, then a file
// mapping's own lock.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/automerge/ffi/ffi.h"
#include "pkg/automerge/filemapping.h"
#include "pkg/automerge/storage.h"
#include "pkg/automerge/value.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::automerge {

inline const ErrorKind ErrEngineShutDown{"automerge: engine is shut down"};
// A stored document whose bytes do not parse.
inline const ErrorKind ErrDocumentCorrupt{"automerge: stored document does not parse"};
inline const ErrorKind ErrSyncStateReset{"automerge: sync state reset after PatchLogMismatch"};

struct OutgoingMessage {
  std::string TargetID;
  Bytes Message;
};

// A document handle with its document mutex held; the mutex is released when
// this goes out of scope.
struct LockedDoc {
  std::shared_ptr<ffi::Doc> doc;
  std::unique_lock<std::mutex> lock;
};

// One stored document as found by a scan of the store.
struct ScannedDocumentID {
  std::string fsID;
  std::string canonicalID;
};

// A change hash or head as parameters and records carry it: hexadecimal
// text, two digits per byte, either case.
Result<Bytes> HexToBytes(std::string_view text);

class AutomergeEngine {
 public:
  explicit AutomergeEngine(std::string storage_path);
  ~AutomergeEngine();
  AutomergeEngine(const AutomergeEngine&) = delete;
  AutomergeEngine& operator=(const AutomergeEngine&) = delete;

  // Runs the named operation on the caller's thread. Names are matched
  // exactly; an unknown one fails with "automerge engine: unknown method %q".
  Result<ValueMap> Call(std::string_view method, const ValueMap& params);
  Result<ValueMap> CallContext(const base::Context& ctx, std::string_view method,
                               const ValueMap& params);

  // Every operation name the engine accepts, in table order.
  static const std::vector<std::string_view>& OperationNames();

  // Writes every cached document and the loaded file mapping of the episode;
  // failed saves are logged and counted, not returned.
  Status FlushEpisodeDocuments(const std::string& episode);
  // Closes every handle and saves every loaded file mapping; later document
  // work fails with ErrEngineShutDown.
  Status Shutdown();
  // The episode's mapping, loaded on first use; null after shut-down or for
  // an episode name that is refused.
  std::shared_ptr<FileMapping> GetFileMapping(const std::string& episode);

  Status ReconcileFileMapping(const std::string& episode);

  // A file's newest version, as one entry of get_document_history's
  // "history", and its count of versions.
  struct LatestFileVersion {
    std::string file_path;
    int64_t version_count = 0;
    std::shared_ptr<const ValueMap> newest;
  };
  // What list_documents and then get_document_history with limit 1 give of
  // every file of the episode, in one pass and in the listing's order: each
  // listed path, through the mapping, to its document's newest version.
  // Paths the mapping does not give and documents without a version (or
  // whose history cannot be read) are left out. Every stored file is looked
  // at, so documents written by another process count too.
  Result<std::vector<LatestFileVersion>> ListLatestFileVersions(const std::string& episode);
  // The same answer from what the engine keeps of it: only documents that
  // this process changed since the last call are read again (all of them on
  // the first call), and an unchanged answer is the same object. With
  // `look_at_store`, every stored file is looked at as above.
  Result<std::shared_ptr<const std::vector<LatestFileVersion>>> LatestFileVersions(
      const std::string& episode, bool look_at_store = false);
  Result<std::vector<std::string>> ListAllDocumentIDs(const std::string& episode);
  // "unknown" for a document that cannot be loaded; never an error.
  Result<std::string> GetDocumentType(const std::string& episode, const std::string& document_id);

  Result<std::string> GenerateNonCollidingDocumentID(const std::string& episode);

  const std::string& storage_path() const { return storage_path_; }

  // Building blocks of the operation handlers.
  Result<std::shared_ptr<ffi::Doc>> GetOrLoadDoc(const std::string& episode,
                                                 const std::string& document_id);
  // Creates a new document only when no file is stored under the id. A
  // stored file that does not parse is moved aside (logged) before starting
  // anew; any other load failure fails.
  Result<std::shared_ptr<ffi::Doc>> GetOrCreateDoc(const std::string& episode,
                                                   const std::string& document_id);
  Result<LockedDoc> GetOrLoadDocLocked(const std::string& episode, const std::string& document_id);
  Result<LockedDoc> GetOrCreateDocLocked(const std::string& episode,
                                         const std::string& document_id);
  Result<std::shared_ptr<std::mutex>> GetDocMutex(const std::string& episode,
                                                  const std::string& document_id);
  Result<std::unique_lock<std::mutex>> LockDoc(const std::string& episode,
                                               const std::string& document_id);
  Result<std::shared_ptr<std::mutex>> GetFileSaveMutex(const std::string& episode,
                                                       const std::string& file_path);
  // The caller holds the document's mutex.
  Status SaveDoc(const std::string& episode, const std::string& document_id, ffi::Doc& doc);
  void TrackChangedDoc(const std::string& episode, const std::string& document_id);

  // Discovery.
  Result<std::vector<ScannedDocumentID>> ScanCanonicalDocumentIDEntries(const std::string& episode);
  Result<std::vector<std::string>> ScanCanonicalDocumentIDs(const std::string& episode);
  Result<LockedDoc> GetOrLoadScannedDocLocked(const std::string& episode, const std::string& fs_id,
                                              const std::string& canonical_id);
  // The stored document whose "filePath" is `file_path`, first by id; empty
  // when none. With `recent_listing`, the listing of the store may be up to
  // kNewFileListingAge old (what another process stored since may be
  // missed), and what this engine stored since counts too.
  std::string RecoverDocumentByFilePath(const std::string& episode, const std::string& file_path,
                                        bool recent_listing = false);
  // The root texts a listing reports of one stored document (those present),
  // read from memory when the document is there, else from the stored file.
  // `store_dir` is the episode's StoreDir.
  Result<ValueMap> ListedRootTexts(const std::string& episode, const std::string& store_dir,
                                   const std::string& id);
  // The same texts handed to `visit` where they are kept, without a copy.
  Status VisitListedRootTexts(const std::string& episode, const std::string& store_dir,
                              const std::string& id,
                              const std::function<void(const ValueMap&)>& visit);
  // How many documents of the episode list_documents reports with a file
  // path, without building the listing.
  Result<int64_t> CountFileDocuments(const std::string& episode);
  static std::string CanonicalDocumentID(ffi::Doc& doc, const std::string& fs_id);

 private:
  using Handler = Result<ValueMap> (AutomergeEngine::*)(const ValueMap&);
  static const std::map<std::string_view, Handler, std::less<>>& Handlers();

  Result<ValueMap> OpPing(const ValueMap& params);
  Result<ValueMap> OpSetActiveEpisode(const ValueMap& params);
  Result<ValueMap> OpFlushEpisodeDocuments(const ValueMap& params);
  Result<ValueMap> OpPollDocumentChanges(const ValueMap& params);
  Result<ValueMap> OpListAllDocumentIDs(const ValueMap& params);
  Result<ValueMap> OpGetDocumentType(const ValueMap& params);
  Result<ValueMap> OpListDocuments(const ValueMap& params);

  // Defined in engine.cpp (lookup of a path's document).
  Result<ValueMap> OpGetDocumentIDForFile(const ValueMap& params);
  // --- private helpers of engine (begin)
  // Remembers the heads a document has in the store; the caller holds the
  // document's mutex or the handle is not shared yet.
  void RecordStoredHeads(const std::string& episode, const std::string& document_id,
                         const ffi::Heads& heads);
  // Heads of each cached document as last read from or written to the store,
  // keyed by episode + "/" + id; guarded by mu_. Shut-down saves what differs.
  std::map<std::string, ffi::Heads> stored_heads_;
  // Where the stored file of each cached document stands, keyed like
  // stored_heads_ and guarded by mu_: a save appends the new changes to the
  // file while it is the one a load or save left, and folds everything into
  // one saved document (an atomic rewrite) once the appended bytes outgrow
  // the saved document at the file's front.
  struct StoreState {
    StoredFile file;
    uint64_t whole = 0;  // bytes of the saved document at the front
    uint64_t tail = 0;   // bytes appended after it
  };
  std::map<std::string, StoreState> store_states_;
  uint64_t min_fold_bytes_ = kMinFoldBytes;
  // Episodes whose store was opened, so their stale temporary files went.
  std::set<std::string> swept_episodes_;
  // When each cached document was last asked for, for dropping the clean
  // ones that were not used longest; guarded by mu_.
  std::map<std::string, uint64_t> last_use_;
  uint64_t use_tick_ = 0;
  size_t max_clean_documents_ = kMaxCleanDocuments;
  uint64_t max_clean_bytes_ = kMaxCleanDocumentBytes;
  // The caller holds mu_.
  void SweepStoreOnceLocked(const std::string& episode);
  void EvictCleanDocumentsLocked();
  Status SaveDocWhole(const std::string& episode, const std::string& document_id, ffi::Doc& doc);

 public:
  // Appended bytes fold into the saved document once they pass both this
  // and kFoldRatio times the saved document's size, so that a fold's cost
  // (which grows with the history) spreads over as many saves as the
  // history is long. Appended changes are not compressed: they take some
  // ten to thirty times the bytes they take once folded.
  static constexpr uint64_t kMinFoldBytes = 64 * 1024;
  static constexpr uint64_t kFoldRatio = 4;
  // How many documents the cache keeps beyond those in use or not yet saved.
  static constexpr size_t kMaxCleanDocuments = 64;
  // And how many stored bytes of them: the cache's memory is some times
  // that. The document being asked for stays whatever its size.
  static constexpr uint64_t kMaxCleanDocumentBytes = 8 << 20;
  // Temporary files of interrupted writes older than this go when an
  // episode's store is first opened.
  static constexpr int64_t kStaleTempSeconds = 3600;
  // How old the listing of the store may be for a new file's look for an
  // orphaned document: a burst of new files stats every shard folder once
  // in this time rather than once per file.
  static constexpr std::chrono::steady_clock::duration kNewFileListingAge = std::chrono::seconds(1);
  void SetFoldLimitsForTesting(uint64_t min_fold_bytes) { min_fold_bytes_ = min_fold_bytes; }
  void SetMaxCleanDocumentsForTesting(size_t n) { max_clean_documents_ = n; }
  void SetMaxCleanDocumentBytesForTesting(uint64_t n) { max_clean_bytes_ = n; }
  // How many documents the cache holds.
  size_t CachedDocumentCount();

 private:
  // --- private helpers of engine (end)

  // Defined in engine_history.cpp.
  Result<ValueMap> OpGetDocumentHistory(const ValueMap& params);
  Result<ValueMap> OpGetDocumentAtVersion(const ValueMap& params);
  Result<ValueMap> OpGetDiff(const ValueMap& params);
  Result<ValueMap> OpGetDiffWithProvenance(const ValueMap& params);
  // --- private helpers of engine_history (begin)
  // The document a history or version read names: by id, else by the path in
  // the episode's mapping (the active episode when none is given).
  struct HistoryTarget {
    std::string episode;
    std::string document_id;
    bool unmapped_path = false;  // a path was given and the mapping has none
  };
  Result<HistoryTarget> ResolveHistoryTarget(const ValueMap& params);
  // --- private helpers of engine_history (end)

  // Defined in engine_crud.cpp.
  Result<ValueMap> OpGetDocumentByID(const ValueMap& params);
  Result<ValueMap> OpGetFilePathForDocument(const ValueMap& params);
  Result<ValueMap> OpUpdateFileMapping(const ValueMap& params);
  Result<ValueMap> OpGetExchange(const ValueMap& params);
  Result<ValueMap> OpGetExchanges(const ValueMap& params);
  Result<ValueMap> OpGetExchangeFiles(const ValueMap& params);
  Result<ValueMap> OpGetMultipleFileContents(const ValueMap& params);
  // --- private helpers of engine_crud (begin)
  // The wanted exchanges found in the episode, each built as get_exchange
  // builds one; `op` names the operation in errors.
  Result<std::map<std::string, ValueMap>> CollectExchanges(const std::string& episode,
                                                           const std::vector<std::string>& wanted,
                                                           std::string_view op);
  // --- private helpers of engine_crud (end)

  // Defined in engine_transcript.cpp.
  Result<ValueMap> OpCreateDocument(const ValueMap& params);
  Result<ValueMap> OpSetDocumentText(const ValueMap& params);
  Result<ValueMap> OpGetDocumentProperty(const ValueMap& params);
  // --- private helpers of engine_transcript (begin)
  // --- private helpers of engine_transcript (end)

  // Defined in engine_enrichment.cpp.
  Result<ValueMap> OpSaveSessionEnrichmentExchange(const ValueMap& params);
  Result<ValueMap> OpUpdateSessionEnrichmentMetadata(const ValueMap& params);
  Result<ValueMap> OpUpdateExchangeEnrichmentMetadata(const ValueMap& params);
  Result<ValueMap> OpGetSessionEnrichment(const ValueMap& params);
  Result<ValueMap> OpListSessionEnrichments(const ValueMap& params);
  Result<ValueMap> OpAddFilesToSessionEnrichmentExchange(const ValueMap& params);
  // --- private helpers of engine_enrichment (begin)
  // --- private helpers of engine_enrichment (end)

  // Defined in engine_digest.cpp.
  Result<ValueMap> OpCreateDigest(const ValueMap& params);
  Result<ValueMap> OpUpdateDigest(const ValueMap& params);
  Result<ValueMap> OpGetDigest(const ValueMap& params);
  Result<ValueMap> OpListDigests(const ValueMap& params);
  Result<ValueMap> OpDeleteDigest(const ValueMap& params);
  // --- private helpers of engine_digest (begin)
  // Typed documents: one small record per document, id "<kind>-<kind id>",
  // the record's map kept as the root text "<kind>JSON". Shared by digests
  // and snapshots.
  Result<ValueMap> HandleGenericDocCRUD(std::string_view kind, const ValueMap& params);
  // The flat map plus "found" and, under the kind's name, the record's map.
  Result<ValueMap> HandleGenericDocRead(std::string_view kind, const ValueMap& params);
  // Records of the kind newest first by the time text under `time_key`,
  // filtered by "status" when given, paged by "limit" and "offset".
  Result<ValueMap> HandleGenericDocList(std::string_view kind, std::string_view time_key,
                                        const ValueMap& params);
  // Opened or created empty, its mutex held; *is_new when its root has no keys.
  Result<LockedDoc> GetOrCreateNamedDocLocked(const std::string& episode,
                                              const std::string& document_id, bool* is_new);
  // "documentId" and every root text, integer and the "content" text; the
  // caller holds the document's mutex.
  static ValueMap ReadDocAsMapLocked(ffi::Doc& doc, const std::string& document_id);
  // Drops a document from the cache and closes its handle, so that a task
  // still holding it cannot write it back; the caller holds its mutex.
  void ForgetDocLocked(const std::string& episode, const std::string& document_id, ffi::Doc& doc);
  // --- private helpers of engine_digest (end)

  // Defined in engine_snapshot.cpp.
  Result<ValueMap> OpCreateSnapshot(const ValueMap& params);
  Result<ValueMap> OpGetSnapshot(const ValueMap& params);
  Result<ValueMap> OpListSnapshots(const ValueMap& params);
  Result<ValueMap> OpSnapshotEpisodeState(const ValueMap& params);
  Result<ValueMap> OpGetDocumentAtSnapshot(const ValueMap& params);
  // --- private helpers of engine_snapshot (begin)
  // --- private helpers of engine_snapshot (end)

  // Defined in engine_network.cpp.
  Result<ValueMap> OpGenerateSyncMessage(const ValueMap& params);
  Result<ValueMap> OpReceiveSyncMessage(const ValueMap& params);
  Result<ValueMap> OpPollOutgoingMessages(const ValueMap& params);
  Result<ValueMap> OpPeerConnected(const ValueMap& params);
  Result<ValueMap> OpPeerDisconnected(const ValueMap& params);
  Result<ValueMap> OpEnableNetwork(const ValueMap& params);
  Result<ValueMap> OpDisableNetwork(const ValueMap& params);
  Result<ValueMap> OpEnableRelay(const ValueMap& params);
  Result<ValueMap> OpDisableRelay(const ValueMap& params);
  Result<ValueMap> OpNetworkDebugStatus(const ValueMap& params);
  Result<ValueMap> OpSendNetworkMessage(const ValueMap& params);
  Result<ValueMap> OpHandleNetworkMessage(const ValueMap& params);
  // --- private helpers of engine_network (begin)
 public:
  // What one sync step hands back to the caller.
  struct SyncReply {
    Bytes Message;         // the message for the peer; empty when there is nothing to send
    Bytes State;           // always empty: sync states never leave the engine
    bool Changed = false;  // receiving only: the document's heads moved
  };
  // How a received message is applied; replaceable so that tests can make
  // the library fail in ways it otherwise never does.
  using SyncReceiver =
      std::function<Result<ffi::SyncResult>(ffi::Doc&, ffi::SyncState&, const Bytes&)>;
  // Larger received messages are refused before they reach the decoder. One
  // message carries one document's missing changes, far less even for large
  // files with long histories.
  static constexpr size_t kMaxSyncMessageBytes = size_t{256} << 20;
  // How many documents that exist nowhere yet may keep a sync state; past it
  // the oldest such state is forgotten and its next exchange starts afresh.
  static constexpr size_t kMaxSyncOnlyDocuments = 1024;

  // The next sync message of the document for the peer "server".
  Result<SyncReply> GenerateSyncMessage(const std::string& episode, const std::string& document_id);
  // Applies a message from the peer "server" and answers it. A document that
  // exists nowhere is kept (cached and stored) only once a message changes
  // it. Fails with exactly ErrSyncStateReset after a patch-log mismatch.
  Result<SyncReply> ReceiveSyncMessage(const std::string& episode, const std::string& document_id,
                                       const Bytes& message);
  // Starts the peer "server"'s exchange of the document from nothing.
  void ResetSyncState(const std::string& episode, const std::string& document_id);
  void ResetSyncStateForPeer(const std::string& episode, const std::string& document_id,
                             const std::string& peer);
  // A file's local edit merged with a peer's changes that came in before the
  // edit was recorded.
  struct LocalEditMerge {
    std::string Text;
    size_t Conflicts = 0;  // regions both sides changed differently
  };
  // The file's unrecorded content `disk` merged with the document's changes
  // since the version the working tree last held (the last save of the file,
  // or the last MarkDiskVersion); nothing when that version is unknown or
  // the document has no text. `disk` is remembered with that version, so
  // that its own save, which may still be on its way, merges the same way
  // instead of undoing the peer's changes.
  Result<std::optional<LocalEditMerge>> MergeLocalEdit(const std::string& episode,
                                                       const std::string& document_id,
                                                       const std::string& disk);
  // The working tree now holds the document's current version.
  void MarkDiskVersion(const std::string& episode, const std::string& document_id);
  // A file whose local changes and a peer's concurrent changes touched the
  // same lines: the merge may hold text neither side wrote. Listed until a
  // change to the file's text is next recorded here.
  struct SameLineConflict {
    std::string DocumentID;
    std::string FilePath;
    std::string DetectedAt;  // RFC 3339, when the last such merge came in
    int64_t Regions = 0;     // edits of that merge that touched the same lines
  };
  // The episode's listed files, by path.
  Result<std::vector<SameLineConflict>> ListSameLineConflicts(const std::string& episode);
  // Forgets every document's sync state towards the peer: a new connection
  // to it starts each exchange from nothing, since the peer may have lost
  // what it had, and frames of the old connection may have been lost too.
  void ForgetPeerSyncStates(const std::string& peer);
  void SetSyncReceiverForTesting(SyncReceiver receiver);

 private:
  struct NetworkState;
  struct SyncTarget {
    std::shared_ptr<ffi::Doc> doc;
    bool cached = false;
  };
  Result<SyncTarget> SyncTargetLocked(const std::string& episode, const std::string& document_id);
  Result<std::shared_ptr<ffi::SyncState>> SyncStateFor(const std::string& episode,
                                                       const std::string& document_id,
                                                       const std::string& peer, bool cached,
                                                       SyncReceiver* receiver);
  Status AdoptSyncedDoc(const std::string& episode, const std::string& document_id,
                        const std::string& peer, SyncTarget& target,
                        const std::shared_ptr<ffi::SyncState>& state);
  void ResetSyncStateForPeerLocked(const std::string& episode, const std::string& document_id,
                                   const std::string& peer);
  void DropPeerSyncStates(const std::string& peer);
  std::shared_ptr<NetworkState> GetNetwork();

  std::shared_ptr<NetworkState> network_;
  SyncReceiver sync_receiver_;
  // What the working tree holds of each file document (under mu_): the
  // heads of that version, and contents that were on disk when a peer's
  // changes were merged into them, with the heads they were edited from
  // and what the merge made of them.
  struct SupersededContent {
    std::string disk_hash;  // SHA-256 of the content that was on disk
    ffi::Heads base;
    std::string merged_hash;  // SHA-256 of the merge's text
    size_t conflicts = 0;
  };
  struct DiskVersion {
    ffi::Heads heads;
    std::deque<SupersededContent> superseded;
  };
  std::map<std::pair<std::string, std::string>, DiskVersion> disk_versions_;
  void SetDiskHeads(const std::string& episode, const std::string& document_id, ffi::Heads heads);
  // The merge that superseded a content that was on disk.
  std::optional<SupersededContent> SupersededBase(const std::string& episode,
                                                  const std::string& document_id,
                                                  const std::string& content);
  // How many local edits since `before` touched lines that the changes just
  // applied to `doc` also touched; 0 when those changes built on everything
  // that was here. The caller holds the document's mutex.
  size_t ConcurrentSameLineEdits(ffi::Doc& doc, const ffi::Heads& before);
  // Lists a text file whose received changes and local ones touched the
  // same lines, with one WARN; a listed file whose text a peer changed after
  // it had everything here leaves the list. The caller holds the document's
  // mutex.
  void NoteSameLineEdits(const std::string& episode, const std::string& document_id, ffi::Doc& doc,
                         const ffi::Heads& before);
  // Defined in engine_conflicts.cpp. conflicts_mu_ is taken under a
  // document mutex, never the other way round, and never with mu_ held.
  void RecordSameLineConflict(const std::string& episode, const std::string& document_id,
                              const std::string& file_path, size_t regions);
  bool HasSameLineConflict(const std::string& episode, const std::string& document_id);
  void ClearSameLineConflict(const std::string& episode, const std::string& document_id);
  // The episode's list, read from its store on first use.
  std::map<std::string, SameLineConflict>& ConflictsLocked(const std::string& episode);
  Status SaveConflictsLocked(const std::string& episode);
  std::mutex conflicts_mu_;
  std::map<std::string, std::map<std::string, SameLineConflict>> conflicts_;  // episode, then id
  // The conflicting regions of the merge that made `content`, when
  // MergeLocalEdit made it: a save of it is that merge, not a new edit.
  std::optional<size_t> MergedEditConflicts(const std::string& episode,
                                            const std::string& document_id,
                                            const std::string& content);
  // Sync states of documents that exist nowhere yet, oldest first; bounded
  // so that peers naming unknown ids cannot grow the engine without end.
  uint64_t sync_only_seq_ = 0;
  std::map<std::pair<std::string, std::string>, uint64_t> sync_only_docs_;
  std::map<uint64_t, std::pair<std::string, std::string>> sync_only_order_;
  // --- private helpers of engine_network (end)
  Result<ValueMap> OpSaveFileChange(const ValueMap& params);
  // A save that names "relabelsExchangeId": gives the file's newest version
  // the change's attribution without a version of its own, when that version
  // is the one the caller means: attributed to that exchange, of the
  // change's type and time, holding the change's content (or a blob).
  // Answers "relabeled" true or false; false writes nothing.
  Result<ValueMap> RelabelFileChange(const ValueMap& params);
  // The context's deadline is checked between the steps of the save.
  Result<ValueMap> SaveFileChange(const base::Context& ctx, const ValueMap& params);

  Result<std::shared_ptr<ffi::Doc>> LoadOrCreate(const std::string& episode,
                                                 const std::string& document_id, bool create);
  Status FlushEpisodeDocumentsCounted(const std::string& episode, int64_t* flushed,
                                      int64_t* errors);
  // Whether the cache still holds `doc` under this id.
  bool StillCached(const std::string& episode, const std::string& document_id,
                   const std::shared_ptr<ffi::Doc>& doc);

  const std::string storage_path_;
  // Defined in engine_latest.cpp. latest_mu_ is taken before any other lock
  // of the engine, never under one.
  struct LatestIndex;
  std::mutex latest_mu_;
  std::map<std::string, std::shared_ptr<LatestIndex>> latest_;  // by episode
  std::mutex mu_;
  bool shutdown_ = false;
  std::map<std::string, std::map<std::string, std::shared_ptr<ffi::Doc>>> documents_;
  std::map<std::string,
           std::map<std::string, std::map<std::string, std::shared_ptr<ffi::SyncState>>>>
      sync_states_;
  std::map<std::string, std::shared_ptr<FileMapping>> file_mappings_;
  // What RecoverDocumentByFilePath read of each stored document (episode,
  // then file id): its cleaned path and canonical id, so that a create no
  // longer loads every stored document. An entry goes when this engine
  // saves that document; a file id the store does not list is never asked.
  struct StoredPathInfo {
    std::optional<std::string> path;
    std::string canonical;
  };
  std::map<std::string, std::map<std::string, StoredPathInfo>> stored_paths_;
  // The same by path (episode, then cleaned path, then file ids), and for a
  // recent listing the ids it held that were not remembered when it was
  // taken: a new file's look then costs a lookup, not a pass over every id.
  std::map<std::string, std::map<std::string, std::set<std::string>>> stored_by_path_;
  struct RecentListing {
    std::shared_ptr<const std::vector<std::string>> ids;
    std::vector<std::string> unread;
  };
  std::map<std::string, RecentListing> recent_listings_;
  // Under mu_: every change of stored_paths_ goes through these.
  void RememberStoredPathLocked(const std::string& episode, const std::string& document_id,
                                StoredPathInfo known);
  void ForgetStoredPathLocked(const std::string& episode, const std::string& document_id);
  // After a save: the stored file now holds the path and id of `doc`, so
  // the look by path need not read it back.
  void RememberStoredPath(const std::string& episode, const std::string& document_id,
                          ffi::Doc& doc);
  // What a listing read of each stored document that was not in memory,
  // keyed by episode + "/" + file id, with the file it was read from: a
  // listing then decodes only the files that changed since, instead of
  // every document of the episode. A saved document has another inode, size
  // or modification time, so its old answer is never given for it.
  struct ListedFile {
    FileStamp stamp;
    ValueMap texts;
  };
  static constexpr size_t kMaxListedFiles = 200000;
  std::map<std::string, ListedFile> listed_files_;
  // What CountFileDocuments made of each stored file not in memory, by
  // episode and id, with the same check of the file.
  struct CountedFile {
    FileStamp stamp;
    bool counted = false;
  };
  std::map<std::string, std::unordered_map<std::string, CountedFile>> counted_files_;  // by episode
  std::map<std::string, std::shared_ptr<std::mutex>> doc_mutexes_;
  std::map<std::string, std::shared_ptr<std::mutex>> file_save_mu_;
  // The parsed record of recently read snapshots (episode and snapshot
  // document id), valid while the snapshot document keeps the heads it was
  // parsed at: a digest reads both sides of every file of two snapshots, and
  // parsing the whole record for each read made that quadratic.
  struct SnapshotIndex;
  std::mutex snapshot_index_mu_;
  std::map<std::string, std::shared_ptr<const SnapshotIndex>> snapshot_index_;
  std::string active_episode_;
  std::map<std::string, std::set<std::string>> changed_docs_;
  std::vector<OutgoingMessage> outgoing_messages_;
  // The stored ids of each episode, as ScanDocumentIDs gives them, from a
  // listing kept between calls: listings and the look for a file's document
  // by its path (which every new file makes) no longer read every shard
  // folder each time.
  Result<std::vector<std::string>> ListStoredIDs(const std::string& episode);
  // The same, shared with the listing; `generation` gets the lister's
  // generation for this answer.
  Result<std::shared_ptr<const std::vector<std::string>>> ListStoredIDsShared(
      const std::string& episode, uint64_t* generation);
  // The same, looking at the store only when the last look is older than
  // kNewFileListingAge.
  Result<std::shared_ptr<const std::vector<std::string>>> ListStoredIDsRecent(
      const std::string& episode);
  std::mutex id_listers_mu_;
  std::map<std::string, StoredIDLister> id_listers_;
  // The episode's lister, made on first use; under id_listers_mu_.
  StoredIDLister& idListerLocked(const std::string& episode);
  // ScanCanonicalDocumentIDEntries, shared with what is kept of it.
  Result<std::shared_ptr<const std::vector<ScannedDocumentID>>> ScanCanonicalEntriesShared(
      const std::string& episode);
  // The canonical entries made of each episode's listing, kept while the
  // listing is the same, when no stored file had to be read to make them.
  struct ScannedListing {
    uint64_t generation = 0;
    std::shared_ptr<const std::vector<ScannedDocumentID>> entries;
  };
  std::map<std::string, ScannedListing> scanned_;  // guarded by id_listers_mu_
};

}  // namespace quirn::automerge
