// Finding an episode's documents by scanning the store: canonical ids,
// document types, recovery by file path and reconciliation of the mapping.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/save_file_change.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

constexpr std::string_view kComponent = "automerge-engine";

// Reads and parses a stored document straight from the store, outside the cache.
Result<std::shared_ptr<ffi::Doc>> ReadStored(const std::string& storage, const std::string& episode,
                                             const std::string& id, bool* parse_failed) {
  *parse_failed = false;
  // A failed load returns from here with parse_failed still false; only a parse error sets it.
  // Callers use this to word their warnings. The document handed back is outside the cache, and
  // the callers close it once they have read its texts.
  QUIRN_ASSIGN_OR_RETURN(std::string bytes, LoadDocument(storage, episode, id));
  // A torn tail of an interrupted save is left out, as the engine does.
  auto stored = ffi::LoadStoredDoc(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!stored) {
    *parse_failed = true;
    return Fail(stored.error());
  }
  return std::move(stored->doc);
}

// The second value tells whether the key is present, so an empty text and an absent key can be
// told apart.
std::pair<std::string, bool> RootText(ffi::Doc& doc, std::string_view key) {
  return doc.GetString(ffi::kRoot, key);
}

// These are the root texts that a listing answers with and that listed_files_ keeps.
// CountFileDocuments reads "filePath" out of the same map, so that key has to stay.
constexpr std::string_view kListedRootKeys[] = {"filePath",       "type",      "docType",
                                                "lastChangeType", "sessionId", "deletedAt"};

// Absent keys are left out instead of being given as empty, because an empty filePath counts as a
// file document and an absent one does not.
ValueMap ListedTexts(ffi::Doc& doc) {
  ValueMap texts;
  for (std::string_view key : kListedRootKeys) {
    auto [text, present] = RootText(doc, key);
    if (present) texts[std::string(key)] = std::move(text);
  }
  return texts;
}

// A document's "filePath" may come from a peer: only a path inside the
// project is ever mapped or handed on.
std::optional<std::string> StoredFilePath(const std::string& episode, const std::string& id,
                                          const std::string& path) {
  // The cleaned path can differ from the stored text, so callers go on with the result and not
  // with what they passed in.
  auto clean = CleanProjectPath(path);
  if (!clean) {
    log::Warn(
        "Ignoring invalid filePath of stored document",
        {{"component", kComponent}, {"episode", episode}, {"documentId", id}, {"filePath", path}});
  }
  return clean;
}

}  // namespace

// Listing and generation are read under one lock, so the generation belongs to exactly this
// listing. ScanCanonicalEntriesShared depends on that to decide whether its kept result still
// holds.
Result<std::shared_ptr<const std::vector<std::string>>> AutomergeEngine::ListStoredIDsShared(
    const std::string& episode, uint64_t* generation) {
  std::lock_guard lock(id_listers_mu_);
  StoredIDLister& lister = idListerLocked(episode);
  auto ids = lister.ListShared();
  if (generation != nullptr) *generation = lister.Generation();
  return ids;
}

// The caller holds id_listers_mu_ and keeps it while using the reference. The lister for an
// episode is made at the first request.
StoredIDLister& AutomergeEngine::idListerLocked(const std::string& episode) {
  auto it = id_listers_.find(episode);
  if (it == id_listers_.end()) {
    it = id_listers_.emplace(episode, StoredIDLister(StoreDir(storage_path_, episode))).first;
  }
  return it->second;
}

// The listing may lack documents stored since it was made. RecoverDocumentByFilePath makes up for
// that with the paths this engine remembers.
Result<std::shared_ptr<const std::vector<std::string>>> AutomergeEngine::ListStoredIDsRecent(
    const std::string& episode) {
  std::lock_guard lock(id_listers_mu_);
  return idListerLocked(episode).ListRecent(kNewFileListingAge);
}

Result<std::vector<std::string>> AutomergeEngine::ListStoredIDs(const std::string& episode) {
  QUIRN_ASSIGN_OR_RETURN(auto ids, ListStoredIDsShared(episode, nullptr));
  return *ids;
}

// The file's own name wins when it passes the Base58Check test. Otherwise the root text
// "documentId" is tried, so "automerge:X" becomes X, and X has to pass the same test. An empty
// result means that neither gives a usable id.
std::string AutomergeEngine::CanonicalDocumentID(ffi::Doc& doc, const std::string& fs_id) {
  if (Base58CheckValidate(fs_id)) return fs_id;
  auto [stored, present] = RootText(doc, "documentId");
  if (!present || stored.empty()) return "";
  constexpr std::string_view kPrefix = "automerge:";
  if (stored.starts_with(kPrefix)) stored = stored.substr(kPrefix.size());
  return Base58CheckValidate(stored) ? stored : "";
}

Result<std::vector<ScannedDocumentID>> AutomergeEngine::ScanCanonicalDocumentIDEntries(
    const std::string& episode) {
  QUIRN_ASSIGN_OR_RETURN(auto entries, ScanCanonicalEntriesShared(episode));
  return *entries;
}

// Pairs each stored file's name with its canonical id. A result is kept per episode together with
// the generation of its listing and is handed out again while that generation lasts. The scan
// itself runs without id_listers_mu_, since it may read files.
Result<std::shared_ptr<const std::vector<ScannedDocumentID>>>
AutomergeEngine::ScanCanonicalEntriesShared(const std::string& episode) {
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  uint64_t generation = 0;
  QUIRN_ASSIGN_OR_RETURN(auto fs_ids, ListStoredIDsShared(episode, &generation));
  {
    std::lock_guard lock(id_listers_mu_);
    if (auto it = scanned_.find(episode);
        it != scanned_.end() && it->second.generation == generation) {
      return it->second.entries;
    }
  }
  std::vector<ScannedDocumentID> out;
  bool read_stored = false;  // the answer depends on more than the listing
  for (const auto& fs_id : *fs_ids) {
    // Works from the name alone; only when that gives nothing is the document opened to look for
    // its id.
    std::string canonical = CanonicalizeFSDocumentID(fs_id);
    if (canonical.empty()) {
      read_stored = true;
      bool parse_failed = false;
      auto doc = ReadStored(storage_path_, episode, fs_id, &parse_failed);
      if (!doc) {
        log::Warn(parse_failed ? "scanCanonicalDocumentIDs: dropping doc with unrecoverable id "
                                 "(parse failed)"
                               : "scanCanonicalDocumentIDs: dropping doc with unrecoverable id "
                                 "(load failed)",
                  {{"component", kComponent},
                   {"episode", episode},
                   {"fsDerivedId", fs_id},
                   {"error", doc.error()}});
        // One document without a usable id is left out with a warning; it does not fail the scan
        // of the episode.
        continue;
      }
      canonical = CanonicalDocumentID(**doc, fs_id);
      (*doc)->Close();
      if (canonical.empty()) {
        log::Warn(
            "scanCanonicalDocumentIDs: dropping doc with unrecoverable id (no recovery via "
            "case-flip or CRDT body)",
            {{"component", kComponent}, {"episode", episode}, {"fsDerivedId", fs_id}});
        continue;
      }
    }
    if (canonical != fs_id) {
      // Set even if the id came from the name alone and nothing was read: a kept result would skip
      // the warning next time.
      read_stored = true;  // warned of at every scan
      log::Warn("scanCanonicalDocumentIDs: recovered canonical id from FS-derived id",
                {{"component", kComponent},
                 {"episode", episode},
                 {"fsDerivedId", fs_id},
                 {"canonicalId", canonical}});
    }
    out.push_back({fs_id, canonical});
  }
  // Two files can lead to the same canonical id, and both entries stay. The file name breaks the
  // tie, so the order does not depend on the listing.
  std::sort(out.begin(), out.end(), [](const ScannedDocumentID& a, const ScannedDocumentID& b) {
    return a.canonicalID != b.canonicalID ? a.canonicalID < b.canonicalID : a.fsID < b.fsID;
  });
  auto shared = std::make_shared<const std::vector<ScannedDocumentID>>(std::move(out));
  std::lock_guard lock(id_listers_mu_);
  // The generation follows the listing, not the contents of the documents. A result that came from
  // contents could go out of date unnoticed, so it is not kept, and an earlier one is dropped.
  if (read_stored) {
    scanned_.erase(episode);
  } else {
    // The generation is the one the scan started from. If the store's listing has changed
    // meanwhile, the next lookup does not match and scans again.
    scanned_[episode] = ScannedListing{generation, shared};
  }
  return shared;
}

Result<std::vector<std::string>> AutomergeEngine::ScanCanonicalDocumentIDs(
    const std::string& episode) {
  QUIRN_ASSIGN_OR_RETURN(auto entries, ScanCanonicalDocumentIDEntries(episode));
  std::vector<std::string> ids;
  // Moving is fine because entries is a copy of the shared result. An id appears twice if two
  // files lead to it.
  for (auto& e : entries) ids.push_back(std::move(e.canonicalID));
  return ids;
}

Result<std::vector<std::string>> AutomergeEngine::ListAllDocumentIDs(const std::string& episode) {
  auto ids = ScanCanonicalDocumentIDs(episode);
  if (!ids) return Fail(Wrap(ids.error(), "list all document ids"));
  return ids;
}

// Tries the canonical id, then the file's own name. If both fail, the error of the first try is
// returned, as that is the id callers know. The second try is made only when the first locked
// nothing, so two documents are not held at once.
Result<LockedDoc> AutomergeEngine::GetOrLoadScannedDocLocked(const std::string& episode,
                                                             const std::string& fs_id,
                                                             const std::string& canonical_id) {
  auto locked = GetOrLoadDocLocked(episode, canonical_id);
  if (locked || fs_id == canonical_id) return locked;
  auto by_fs = GetOrLoadDocLocked(episode, fs_id);
  if (by_fs) return by_fs;
  return locked;
}

// Takes path and id from the document first and holds mu_ only to file them. A document without a
// usable path is remembered too, so a search by path need not read it again.
void AutomergeEngine::RememberStoredPath(const std::string& episode, const std::string& document_id,
                                         ffi::Doc& doc) {
  auto [path, present] = RootText(doc, "filePath");
  StoredPathInfo known{present ? CleanProjectPath(path) : std::nullopt,
                       CanonicalDocumentID(doc, document_id)};
  std::lock_guard lock(mu_);
  RememberStoredPathLocked(episode, document_id, std::move(known));
}

// The caller holds mu_. stored_paths_ goes from id to path and stored_by_path_ from path to ids;
// both have to change together, because the recovery looks an id from the second up in the first
// with at(). The reverse entry goes first, while the path can still be read from the forward one.
void AutomergeEngine::ForgetStoredPathLocked(const std::string& episode,
                                             const std::string& document_id) {
  auto seen = stored_paths_.find(episode);
  if (seen == stored_paths_.end()) return;
  auto it = seen->second.find(document_id);
  if (it == seen->second.end()) return;
  if (it->second.path) {
    auto& by_path = stored_by_path_[episode];
    if (auto ids = by_path.find(*it->second.path); ids != by_path.end()) {
      ids->second.erase(document_id);
      if (ids->second.empty()) by_path.erase(ids);
    }
  }
  seen->second.erase(it);
}

void AutomergeEngine::RememberStoredPathLocked(const std::string& episode,
                                               const std::string& document_id,
                                               StoredPathInfo known) {
  // Without this, a document moved from path a to path b would still be found under a.
  ForgetStoredPathLocked(episode, document_id);
  // Has to come before the next line, which moves known away.
  if (known.path) stored_by_path_[episode][*known.path].insert(document_id);
  stored_paths_[episode][document_id] = std::move(known);
}

// Finds the document whose root filePath, once cleaned, equals the wanted path, and returns its
// canonical id. Candidates are picked under mu_, files are read without it, and the first match
// wins. The result is empty for a refused path or episode name, a failed listing or no match;
// callers get no error to tell these apart.
std::string AutomergeEngine::RecoverDocumentByFilePath(const std::string& episode,
                                                       const std::string& file_path,
                                                       bool recent_listing) {
  auto wanted = CleanProjectPath(file_path);
  if (!wanted || !ValidateEpisodeName(episode)) return "";
  auto listed =
      recent_listing ? ListStoredIDsRecent(episode) : ListStoredIDsShared(episode, nullptr);
  if (!listed) {
    log::Warn("recoverDocumentByFilePath: scan failed",
              {{"component", kComponent}, {"episode", episode}, {"error", listed.error()}});
    return "";
  }
  const std::shared_ptr<const std::vector<std::string>> fs_ids = *listed;
  // Under one lock, the ids that may answer: those not remembered yet and
  // those remembered with this path, in listing order. A new file's look
  // thereby costs one pass over the names, not a lock and a copy per id.
  std::vector<std::pair<std::string, std::optional<StoredPathInfo>>> candidates;
  {
    std::lock_guard lock(mu_);
    auto& seen = stored_paths_[episode];
    if (!recent_listing) {
      // Documents remembered with another path are skipped without a read. If a is remembered with
      // the wanted path, b with another and c not at all, the candidates are a and c.
      for (const auto& fs_id : *fs_ids) {
        auto it = seen.find(fs_id);
        if (it == seen.end()) {
          candidates.emplace_back(fs_id, std::nullopt);
        } else if (it->second.path && *it->second.path == *wanted) {
          candidates.emplace_back(fs_id, it->second);
        }
      }
    } else {
      // The ids of the listing not remembered yet, kept with the listing
      // and thinned as they are read.
      auto& recent = recent_listings_[episode];
      // Compares pointers: the same shared listing means the same ids. recent.ids keeps the old
      // listing alive, so a new one cannot turn up at its address and be mistaken for it.
      if (recent.ids != fs_ids) {
        recent.ids = fs_ids;
        recent.unread.clear();
        for (const auto& fs_id : *fs_ids) {
          if (!seen.contains(fs_id)) recent.unread.push_back(fs_id);
        }
      } else {
        // With an unchanged listing the unread ids can only become fewer, so it is enough to drop
        // those remembered since the last look.
        std::erase_if(recent.unread, [&](const std::string& id) { return seen.contains(id); });
      }
      for (const auto& fs_id : recent.unread) candidates.emplace_back(fs_id, std::nullopt);
      // What this engine saved is remembered with its path, also when it was
      // stored after the listing was made. One that is gone since is not
      // found when loaded.
      if (auto by_path = stored_by_path_.find(episode); by_path != stored_by_path_.end()) {
        if (auto ids = by_path->second.find(*wanted); ids != by_path->second.end()) {
          // at() needs the id in stored_paths_, which holds because both maps are updated together
          // under mu_.
          for (const auto& fs_id : ids->second) candidates.emplace_back(fs_id, seen.at(fs_id));
        }
      }
      // The two sources are put into one order by id. No id is there twice, since unread holds
      // only ids not remembered and the path index only remembered ones.
      std::sort(candidates.begin(), candidates.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }
  for (auto& [id, remembered] : candidates) {
    const std::string& fs_id = id;
    std::optional<StoredPathInfo> known = std::move(remembered);
    if (!known) {
      bool parse_failed = false;
      auto doc = ReadStored(storage_path_, episode, fs_id, &parse_failed);
      if (!doc) continue;  // not remembered: a later look reads it again
      auto [path, present] = RootText(**doc, "filePath");
      known = StoredPathInfo{present ? CleanProjectPath(path) : std::nullopt,
                             CanonicalDocumentID(**doc, fs_id)};
      (*doc)->Close();
      std::lock_guard lock(mu_);
      // Remembered whatever the path turns out to be, so the next search can pass over this
      // document. known is copied here because it is still needed below.
      RememberStoredPathLocked(episode, fs_id, *known);
    }
    if (!known->path || *known->path != *wanted) continue;
    const std::string& canonical = known->canonical;
    if (canonical == fs_id) return canonical;
    if (!canonical.empty()) {
      log::Warn(
          "recoverDocumentByFilePath: filesystem-derived id was case-corrupted; using "
          "documentId from CRDT body",
          {{"component", kComponent},
           {"episode", episode},
           {"filePath", file_path},
           {"fsDerivedId", fs_id},
           {"canonicalId", canonical}});
      return canonical;
    }
    // The path matches, but there is no id that could be handed on, so the search goes on to the
    // next candidate.
    log::Warn(
        "recoverDocumentByFilePath: skipping doc with unrecoverable id (failed "
        "base58check, no documentId on root)",
        {{"component", kComponent},
         {"episode", episode},
         {"filePath", file_path},
         {"fsDerivedId", fs_id}});
  }
  return "";
}

// Answers the type and, along the way, fills in a missing mapping for the document's path. A
// document that cannot be loaded gives "unknown", not an error.
Result<std::string> AutomergeEngine::GetDocumentType(const std::string& episode,
                                                     const std::string& document_id) {
  std::string file_path, result;
  bool has_path = false;
  {
    // The block ends the document's lock before the save mutex is taken further down.
    auto locked = GetOrLoadDocLocked(episode, document_id);
    if (!locked) return std::string("unknown");
    ffi::Doc& doc = *locked->doc;
    std::tie(file_path, has_path) = RootText(doc, "filePath");
    has_path = has_path && !file_path.empty();
    auto [type, has_type] = RootText(doc, "type");
    // A non-empty "type" text wins. Without one, a document with a path is a "file" and any other
    // is "unknown". A "file" whose docType is "blob" is then answered as "blob", also when "file"
    // was the stored type.
    result = (has_type && !type.empty()) ? type : (has_path ? "file" : "unknown");
    if (result == "file" && RootText(doc, "docType").first == "blob") result = "blob";
  }
  if (has_path) {
    auto mapping = GetFileMapping(episode);
    // Even a type already found is given up here; ReconcileFileMapping reports the same condition
    // as the engine being shut down.
    if (!mapping) return std::string("unknown");
    auto clean = StoredFilePath(episode, document_id, file_path);
    if (clean) {
      // The path's save mutex (never held together with a document mutex)
      // keeps this check-then-set from racing save_file_change's.
      auto save_mu = GetFileSaveMutex(episode, *clean);
      if (!save_mu) return std::string("unknown");
      std::lock_guard save_lock(**save_mu);
      // Only a gap is filled. A path already mapped keeps its document, even if that is a
      // different one.
      if (mapping->GetDocID(*clean).empty()) {
        mapping->Set(*clean, document_id);
        // A failed save is logged and the type is still answered; the entry just set is not taken
        // back.
        if (auto st = mapping->Save(); !st) {
          log::Warn("GetDocumentType: failed to self-heal mapping",
                    {{"component", kComponent}, {"error", st.error()}});
        } else {
          log::Info(
              "GetDocumentType: self-healed missing mapping",
              {{"component", kComponent}, {"filePath", file_path}, {"documentId", document_id}});
        }
      }
    }
  }
  return result;
}

Result<ValueMap> AutomergeEngine::OpListAllDocumentIDs(const ValueMap& params) {
  QUIRN_ASSIGN_OR_RETURN(auto ids, ListAllDocumentIDs(GetText(params, "episodeName")));
  ValueList list(ids.begin(), ids.end());
  return ValueMap{{"documents", std::move(list)}};
}

Result<ValueMap> AutomergeEngine::OpGetDocumentType(const ValueMap& params) {
  QUIRN_ASSIGN_OR_RETURN(
      auto type, GetDocumentType(GetText(params, "episodeName"), GetText(params, "documentId")));
  return ValueMap{{"type", std::move(type)}};
}

// Copies the texts out, because those passed to the visitor may belong to the cache and are
// covered by mu_ only during the call.
Result<ValueMap> AutomergeEngine::ListedRootTexts(const std::string& episode,
                                                  const std::string& store_dir,
                                                  const std::string& id) {
  ValueMap out;
  QUIRN_RETURN_IF_ERROR(
      VisitListedRootTexts(episode, store_dir, id, [&out](const ValueMap& texts) { out = texts; }));
  return out;
}

// Takes the texts from the loaded document, from the kept answer for an unchanged file, or from
// the file itself. visit runs once on success and not at all on an error. It may run while mu_ or
// the document's lock is held, so it must neither take mu_ nor load a document.
Status AutomergeEngine::VisitListedRootTexts(const std::string& episode,
                                             const std::string& store_dir, const std::string& id,
                                             const std::function<void(const ValueMap&)>& visit) {
  bool in_memory = false;
  {
    std::lock_guard lock(mu_);
    auto docs = documents_.find(episode);
    in_memory = docs != documents_.end() && docs->second.contains(id);
  }
  if (in_memory) {
    // Its unsaved changes count; the cache holds it, so nothing is read.
    QUIRN_ASSIGN_OR_RETURN(auto locked, GetOrLoadDocLocked(episode, id));
    visit(ListedTexts(*locked.doc));
    return Ok();
  }
  QUIRN_ASSIGN_OR_RETURN(std::string path, DocumentPathIn(store_dir, id));
  // The file is looked at before it is read, so an answer is never filed
  // under an older file than its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Wrapf(base::PathError("stat", path, errno), "load document {}", id));
  }
  // One map serves all episodes, so the key carries both parts: episode "main" and id "x" give
  // "main/x".
  std::string key;
  key.reserve(episode.size() + 1 + id.size());
  key.append(episode).append("/").append(id);
  {
    std::lock_guard lock(mu_);
    if (auto it = listed_files_.find(key);
        it != listed_files_.end() && it->second.stamp == FileStamp::Of(st)) {
      visit(it->second.texts);
      return Ok();
    }
  }
  bool parse_failed = false;
  QUIRN_ASSIGN_OR_RETURN(auto doc, ReadStored(storage_path_, episode, id, &parse_failed));
  ValueMap texts = ListedTexts(*doc);
  doc->Close();
  // Comes before the texts are moved into the cache below.
  visit(texts);
  std::lock_guard lock(mu_);
  // Keeps the cache bounded by emptying it as a whole; files listed later are simply read again.
  if (listed_files_.size() >= kMaxListedFiles) listed_files_.clear();
  // If the file was replaced between stat and read, the new texts now stand under the old stamp.
  // The next stat does not match that stamp, so the file is read again.
  listed_files_[key] = ListedFile{FileStamp::Of(st), std::move(texts)};
  return Ok();
}

// Works in three passes: stat the files, take over kept answers whose stamp still matches, and
// read only the rest. In an unchanged store this comes down to one stat per document, apart from
// those held in memory.
Result<int64_t> AutomergeEngine::CountFileDocuments(const std::string& episode) {
  auto scanned = ScanCanonicalEntriesShared(episode);
  if (!scanned) return Fail(Wrap(scanned.error(), "list_documents"));
  const std::vector<ScannedDocumentID>& entries = **scanned;
  const std::string store_dir = StoreDir(storage_path_, episode);
  std::set<std::string, std::less<>> in_memory;
  {
    std::lock_guard lock(mu_);
    if (auto docs = documents_.find(episode); docs != documents_.end()) {
      for (const auto& [id, doc] : docs->second) in_memory.insert(id);
    }
  }
  // Counted as OpListDocuments lists: a path outside the project is left
  // out, an empty one is listed as it is.
  auto counts = [&](const std::string& id, const std::string* path) {
    // A null path means that the document has no filePath and does not count. An empty path
    // counts, and a path that StoredFilePath refuses does not.
    return path != nullptr && (path->empty() || StoredFilePath(episode, id, *path).has_value());
  };
  // Looked at from the store folder: a status asks this of every document,
  // and most of a stat's cost is walking the long path to it.
  base::UniqueFd store_fd(::open(store_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  // Stat'ed before anything is read, so an answer is never kept for an
  // older file than its own.
  std::vector<std::optional<CountedFile>> seen(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& id = entries[i].canonicalID;
    // An entry left empty in seen is never answered from the cache. If the folder cannot be
    // opened, all documents take the slower way below and the count is still made.
    if (store_fd.get() < 0 || in_memory.contains(id)) continue;
    auto path = DocumentPathIn(store_dir, id);
    struct stat st {};
    // Cuts the folder and its slash off the path to get a name relative to store_fd. With
    // "/s/main" as the folder, "/s/main/ab/x" becomes "ab/x". This needs DocumentPathIn to return
    // a path that begins with store_dir and a slash.
    if (!path || ::fstatat(store_fd.get(), path->c_str() + store_dir.size() + 1, &st, 0) != 0) {
      continue;
    }
    // counted is only a placeholder here and is set once the document has been read.
    seen[i] = CountedFile{FileStamp::Of(st), false};
  }

  int64_t count = 0;
  std::vector<size_t> unanswered;
  {
    std::lock_guard lock(mu_);
    const auto& kept = counted_files_[episode];
    for (size_t i = 0; i < entries.size(); ++i) {
      // No stat means no lookup, so the document lands in unanswered. That covers documents in
      // memory and those whose file bears another name.
      auto it = seen[i] ? kept.find(entries[i].canonicalID) : kept.end();
      if (it != kept.end() && it->second.stamp == seen[i]->stamp) {
        count += it->second.counted ? 1 : 0;
      } else {
        unanswered.push_back(i);
      }
    }
  }
  // Runs without mu_, because VisitListedRootTexts takes that lock itself.
  for (size_t i : unanswered) {
    const ScannedDocumentID& e = entries[i];
    bool counted = false;
    // If the loaded document can no longer be had, the code goes on to the stored file below.
    if (in_memory.contains(e.canonicalID)) {
      // Its unsaved changes count; only the path is read.
      if (auto locked = GetOrLoadDocLocked(episode, e.canonicalID)) {
        auto [path, present] = RootText(*locked->doc, "filePath");
        count += counts(e.canonicalID, present ? &path : nullptr) ? 1 : 0;
        continue;
      }
    }
    auto count_path = [&](const ValueMap& texts) {
      auto it = texts.find("filePath");
      counted =
          counts(e.canonicalID, it == texts.end() ? nullptr : it->second.get_if<std::string>());
    };
    // By the canonical id first, then by the file's own name.
    Status read = VisitListedRootTexts(episode, store_dir, e.canonicalID, count_path);
    // Noted before the second try overwrites read, since only an answer under the canonical id may
    // be kept.
    const bool by_own_id = static_cast<bool>(read);
    if (!read && e.fsID != e.canonicalID) {
      read = VisitListedRootTexts(episode, store_dir, e.fsID, count_path);
    }
    // A document that could be read under neither name is not counted. Such a failure is not kept
    // either, so the next count tries again.
    counted = read && counted;
    count += counted ? 1 : 0;
    // Kept only for the file stat'ed before it was read; the answer of a
    // document read by its other name is made again.
    if (seen[i] && by_own_id) {
      seen[i]->counted = counted;
      std::lock_guard lock(mu_);
      auto& kept = counted_files_[episode];
      // The limit applies to each episode here, while listed_files_ has one limit for all episodes
      // together.
      if (kept.size() >= kMaxListedFiles) kept.clear();
      kept[e.canonicalID] = *seen[i];
    }
  }
  return count;
}

// A document that cannot be read is logged and left out, so one bad file does not fail the list.
// The documentId in the answer is the canonical one, even if the texts were read under the file's
// own name.
Result<ValueMap> AutomergeEngine::OpListDocuments(const ValueMap& params) {
  std::string episode = GetText(params, "episodeName");
  auto entries = ScanCanonicalDocumentIDEntries(episode);
  if (!entries) return Fail(Wrap(entries.error(), "list_documents"));
  const std::string store_dir = StoreDir(storage_path_, episode);
  ValueList list;
  for (const auto& e : *entries) {
    // By the canonical id first, then by the file's own name, as a load of
    // a scanned document goes.
    auto texts = ListedRootTexts(episode, store_dir, e.canonicalID);
    if (!texts && e.fsID != e.canonicalID) {
      // texts is replaced only on success, so the warning below names the error of the canonical
      // id.
      if (auto by_fs = ListedRootTexts(episode, store_dir, e.fsID)) texts = std::move(by_fs);
    }
    if (!texts) {
      log::Warn("list_documents: failed to load document",
                {{"component", kComponent}, {"docId", e.canonicalID}, {"error", texts.error()}});
      continue;
    }
    ValueMap m{{"documentId", e.canonicalID}};
    for (auto& [key, value] : *texts) {
      const auto* text = value.get_if<std::string>();
      if (text == nullptr) continue;
      if (key == "filePath" && !text->empty()) {
        auto clean = StoredFilePath(episode, e.canonicalID, *text);
        // Drops the path alone; the document stays in the list with its other texts.
        if (!clean) continue;
        m[key] = std::move(*clean);
        continue;
      }
      m[key] = *text;
    }
    list.push_back(std::move(m));
  }
  return ValueMap{{"documents", std::move(list)}};
}

// Brings the mapping in line with the store: first entries whose document is gone are removed,
// then stored documents without an entry are added by their filePath. The order matters, since a
// path freed by the first step can be taken by a document in the second. The mapping is saved once
// at the end, and only if something changed.
Status AutomergeEngine::ReconcileFileMapping(const std::string& episode) {
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  auto mapping = GetFileMapping(episode);
  if (!mapping) return Fail(ErrEngineShutDown);
  auto entries = ScanCanonicalDocumentIDEntries(episode);
  if (!entries) return Fail(Wrap(entries.error(), "reconcile: scan documents"));
  std::set<std::string> stored;
  for (const auto& e : *entries) stored.insert(e.canonicalID);

  int64_t removed = 0, recovered = 0;
  for (const auto& [path, id] : mapping->AllMappings()) {
    if (stored.count(id) != 0) continue;
    mapping->Remove(path);
    ++removed;
    log::Warn(
        "Removed stale file mapping (document missing from storage)",
        {{"component", kComponent}, {"episode", episode}, {"filePath", path}, {"documentId", id}});
  }
  // Read again after the removals. It holds ids, so a document mapped under any path is not
  // treated as orphaned.
  std::set<std::string> mapped;
  for (const auto& [path, id] : mapping->AllMappings()) mapped.insert(id);
  for (const auto& e : *entries) {
    if (mapped.count(e.canonicalID) != 0) continue;
    bool parse_failed = false;
    // Read by the file's own name, since there may be no file under the canonical id.
    auto doc = ReadStored(storage_path_, episode, e.fsID, &parse_failed);
    if (!doc) {
      log::Warn(parse_failed ? "Reconcile: could not parse orphaned document"
                             : "Reconcile: could not load orphaned document",
                {{"component", kComponent},
                 {"episode", episode},
                 {"documentId", e.canonicalID},
                 {"fsDerivedId", e.fsID},
                 {"error", doc.error()}});
      continue;
    }
    auto [stored_path, present] = RootText(**doc, "filePath");
    (*doc)->Close();
    // Documents without a path, or with an empty one, do not belong in the file mapping.
    if (!present || stored_path.empty()) continue;
    auto clean = StoredFilePath(episode, e.canonicalID, stored_path);
    // A path already taken is left alone. Entries come sorted by canonical id, so if two orphans
    // name the same path, the smaller id gets it and the other stays unmapped.
    if (!clean || !mapping->GetDocID(*clean).empty()) continue;
    const std::string& path = *clean;
    mapping->Set(path, e.canonicalID);
    ++recovered;
    log::Info("Recovered orphaned document into file mapping", {{"component", kComponent},
                                                                {"episode", episode},
                                                                {"filePath", path},
                                                                {"documentId", e.canonicalID}});
  }
  if (removed == 0 && recovered == 0) return Ok();
  // On a failed save the caller gets the error, but the changes already made to the mapping object
  // are not undone.
  if (auto st = mapping->Save(); !st) return Fail(Wrap(st.error(), "reconcile: save mapping"));
  log::Info("File mapping reconciliation complete", {{"component", kComponent},
                                                     {"episode", episode},
                                                     {"staleMappingsRemoved", removed},
                                                     {"orphansRecovered", recovered}});
  return Ok();
}

}  // namespace quirn::automerge
