// Files whose local changes and a peer's concurrent changes touched the same
// lines. The CRDT merges such edits character by character, which can give
// text neither side wrote ("version = 2" and "version = 10" become
// "version = 20"); the merge stands, and the file is listed until a change to
// its text is next recorded here, so the user knows to look.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "pkg/automerge/engine.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/difflib/merge3.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

// Finds out whether a merge joined two sides that edited the same lines, and keeps a list of such
// documents per episode, in memory and as JSON in the episode's store directory. NoteSameLineEdits
// runs after the merge with the heads from before it: it either drops a listed document whose text
// has since moved on, or records what ConcurrentSameLineEdits counts. The list is shared state
// under conflicts_mu_; ConflictsLocked loads it on first use, and each recorded or cleared entry
// rewrites the whole file.
constexpr std::string_view kComponent = "automerge-engine";
constexpr std::string_view kConflictsFile = "same-line-edits.json";

using base::json::Json;

std::string ConflictsPath(const std::string& storage, const std::string& episode) {
  return StoreDir(storage, episode) + "/" + std::string(kConflictsFile);
}

// The change graph as the history gives it: each change's dependencies.
using ChangeGraph = std::unordered_map<std::string, std::vector<std::string>>;

// The graph is keyed by hex text while heads are raw bytes, so heads go through here before any
// lookup; a different spelling of the same hash would not match.
std::string Hex(const Bytes& bytes) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// `from` and everything it depends on.
std::set<std::string> Ancestors(const ChangeGraph& graph, const std::vector<std::string>& from) {
  std::set<std::string> seen;
  std::vector<std::string> todo = from;
  // An explicit stack instead of recursion, so a long history cannot exhaust the call stack.
  while (!todo.empty()) {
    std::string hash = std::move(todo.back());
    todo.pop_back();
    // A change reachable by two paths can be pushed twice before it is visited; the second visit
    // stops here.
    if (!seen.insert(hash).second) continue;
    // A hash the graph does not hold stays in the result but leads no further.
    if (auto it = graph.find(hash); it != graph.end()) {
      for (const auto& dep : it->second) {
        if (!seen.contains(dep)) todo.push_back(dep);
      }
    }
  }
  return seen;
}

// The members of `set` that no other member depends on.
Result<ffi::Heads> HeadsOf(const ChangeGraph& graph, const std::set<std::string>& set) {
  // With B and C both depending on A, the set {A, B, C} gives A as depended on and leaves B and C
  // as heads. A dependency outside the set does no harm, as only members are tested below.
  std::set<std::string> depended;
  for (const auto& hash : set) {
    if (auto it = graph.find(hash); it != graph.end()) {
      for (const auto& dep : it->second) depended.insert(dep);
    }
  }
  ffi::Heads heads;
  for (const auto& hash : set) {
    if (depended.contains(hash)) continue;
    QUIRN_ASSIGN_OR_RETURN(Bytes head, HexToBytes(hash));
    heads.push_back(std::move(head));
  }
  return heads;
}

}  // namespace

// Returns the number of overlapping regions. Zero also covers a history or text that cannot be
// read, so the caller cannot tell "no overlap" from "could not check".
size_t AutomergeEngine::ConcurrentSameLineEdits(ffi::Doc& doc, const ffi::Heads& before) {
  // With no earlier heads there was no local change for the peer's to run alongside.
  if (before.empty()) return 0;
  const ffi::Heads after = doc.GetHeads();
  auto [text, present] = doc.GetObjID(ffi::kRoot, "content");
  if (!present) return 0;

  auto history = doc.History(0, 0);
  if (!history) return 0;
  ChangeGraph graph;
  for (auto& entry : *history) graph.emplace(std::move(entry.Hash), std::move(entry.Deps));
  std::vector<std::string> local_heads, all_heads;
  for (const auto& head : before) local_heads.push_back(Hex(head));
  for (const auto& head : after) all_heads.push_back(Hex(head));
  // Example: B and C both build on A, B is local and C arrives. Then local is {A, B}, received is
  // {C}, known_there is {A, C} and common is {A}, so the texts at B and C are compared against the
  // text at A.
  const std::set<std::string> local = Ancestors(graph, local_heads);
  // What the message brought, and all the peer must have had to make it.
  std::set<std::string> received;
  for (const auto& hash : Ancestors(graph, all_heads)) {
    if (!local.contains(hash)) received.insert(hash);
  }
  if (received.empty()) return 0;
  auto theirs_heads = HeadsOf(graph, received);
  if (!theirs_heads) return 0;
  std::vector<std::string> theirs_hex;
  for (const auto& head : *theirs_heads) theirs_hex.push_back(Hex(head));
  const std::set<std::string> known_there = Ancestors(graph, theirs_hex);
  std::set<std::string> common;
  for (const auto& hash : local) {
    if (known_there.contains(hash)) common.insert(hash);
  }
  // Common is a subset of local, so equal sizes mean equal sets. Had C been built on B, this would
  // return here.
  if (common.size() == local.size()) return 0;  // every local change was known there

  auto ours = doc.TextAt(text, before);
  auto theirs = doc.TextAt(text, *theirs_heads);
  if (!ours || !theirs) return 0;  // a side without this text object
  // Stays empty when the sides share no change, so both texts then count as written from nothing.
  std::string base;
  if (!common.empty()) {
    auto base_heads = HeadsOf(graph, common);
    if (!base_heads) return 0;
    // The text may not exist yet at the common ancestor: both sides wrote it.
    base = doc.TextAt(text, *base_heads).value_or("");
  }
  return difflib::OverlappingEdits(base, *ours, *theirs);
}

void AutomergeEngine::NoteSameLineEdits(const std::string& episode, const std::string& document_id,
                                        ffi::Doc& doc, const ffi::Heads& before) {
  if (doc.GetString(ffi::kRoot, "type").first != "file" ||
      doc.GetString(ffi::kRoot, "docType").first == "blob") {
    return;
  }
  const ffi::Heads after = doc.GetHeads();
  // A head drops out of the list once another change depends on it. From {B}, a new change built
  // on B gives {C} and true; one made beside B gives {B, C} and false.
  const bool built_on_all = std::none_of(before.begin(), before.end(), [&](const Bytes& head) {
    return std::find(after.begin(), after.end(), head) != after.end();
  });
  if (built_on_all) {
    // The peer had everything here, a listed merge included: a change it
    // made to the text since is a look at that merge, as a local one is.
    if (before.empty() || !HasSameLineConflict(episode, document_id)) return;
    auto [text, present] = doc.GetObjID(ffi::kRoot, "content");
    if (!present) return;
    auto was = doc.TextAt(text, before);
    auto now = doc.Text(text);
    // A change that leaves the text alone, such as a new filePath, keeps the entry, and so does a
    // failed read of either text.
    if (was && now && *was != *now) ClearSameLineConflict(episode, document_id);
    return;
  }
  const size_t regions = ConcurrentSameLineEdits(doc, before);
  // An entry from an earlier merge stays listed; finding no new overlap does not clear it.
  if (regions == 0) return;
  const std::string path = doc.GetString(ffi::kRoot, "filePath").first;
  log::Warn("Concurrent edits to the same lines merged; check the file",
            {{"component", kComponent},
             {"episode", episode},
             {"path", path},
             {"documentId", document_id},
             {"regions", static_cast<int64_t>(regions)}});
  RecordSameLineConflict(episode, document_id, path, regions);
}

// The caller must hold conflicts_mu_, and use the returned reference only while holding it.
std::map<std::string, AutomergeEngine::SameLineConflict>& AutomergeEngine::ConflictsLocked(
    const std::string& episode) {
  if (auto it = conflicts_.find(episode); it != conflicts_.end()) return it->second;
  // The entry is created before the file is read, so the early returns below leave an empty list
  // cached and later calls do not read the file again.
  auto& listed = conflicts_[episode];
  const std::string path = ConflictsPath(storage_path_, episode);
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    // A missing file is the normal state before anything was recorded, so it gets no warning.
    if (!bytes.error().Is(base::ErrNotExist)) {
      log::Warn("Failed to read the list of same-line edits",
                {{"component", kComponent}, {"path", path}, {"error", bytes.error()}});
    }
    return listed;
  }
  auto parsed = base::json::Parse(*bytes);
  // Points into `parsed`, which must outlive the loop below.
  const Json* files = nullptr;
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("files"); it != parsed->end() && it->is_array()) files = &*it;
  }
  if (files == nullptr) {
    log::Warn("Ignoring an unreadable list of same-line edits",
              {{"component", kComponent}, {"path", path}});
    return listed;
  }
  auto text = [](const Json& f, const char* key) {
    auto it = f.find(key);
    return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const Json& f : *files) {
    if (!f.is_object()) continue;
    SameLineConflict c{text(f, "documentId"), text(f, "filePath"), text(f, "detectedAt"), 0};
    if (auto it = f.find("regions"); it != f.end() && it->is_number_integer()) {
      c.Regions = it->get<int64_t>();
    }
    // An entry without an id is dropped, and of two with the same id the first stays. The key is
    // copied before the value is moved out of `c`, because a pair builds its first member first.
    if (!c.DocumentID.empty()) listed.emplace(c.DocumentID, std::move(c));
  }
  return listed;
}

// Needs conflicts_mu_ held, as ConflictsLocked does. An emptied list is written as an empty array;
// the file is not removed.
Status AutomergeEngine::SaveConflictsLocked(const std::string& episode) {
  Json files = Json::array();
  for (const auto& [id, c] : ConflictsLocked(episode)) {
    files.push_back(Json{{"documentId", c.DocumentID},
                         {"filePath", c.FilePath},
                         {"detectedAt", c.DetectedAt},
                         {"regions", c.Regions}});
  }
  const std::string dir = StoreDir(storage_path_, episode);
  QUIRN_RETURN_IF_ERROR(base::MakeDirs(dir, kStoreDirMode));
  return base::WriteFileAtomic(ConflictsPath(storage_path_, episode),
                               base::json::Encode(Json{{"files", std::move(files)}}),
                               kStoreFileMode);
}

void AutomergeEngine::RecordSameLineConflict(const std::string& episode,
                                             const std::string& document_id,
                                             const std::string& file_path, size_t regions) {
  std::lock_guard lock(conflicts_mu_);
  auto& listed = ConflictsLocked(episode);
  // Replaces an earlier entry for the document: 3 regions followed by a merge with 1 leaves 1,
  // with the new time.
  listed[document_id] = SameLineConflict{document_id, file_path, base::FormatRFC3339(base::Now()),
                                         static_cast<int64_t>(regions)};
  // A failed save is only logged. The entry stays in memory, and the next successful save for the
  // episode writes it along with the rest.
  if (auto st = SaveConflictsLocked(episode); !st) {
    log::Warn("Failed to save the list of same-line edits",
              {{"component", kComponent}, {"episode", episode}, {"error", st.error()}});
  }
}

bool AutomergeEngine::HasSameLineConflict(const std::string& episode,
                                          const std::string& document_id) {
  std::lock_guard lock(conflicts_mu_);
  return ConflictsLocked(episode).contains(document_id);
}

void AutomergeEngine::ClearSameLineConflict(const std::string& episode,
                                            const std::string& document_id) {
  std::lock_guard lock(conflicts_mu_);
  auto& listed = ConflictsLocked(episode);
  // An unlisted document costs no write. It also covers an entry that went away between the
  // caller's HasSameLineConflict and this call, since the lock is released in between.
  if (listed.erase(document_id) == 0) return;
  if (auto st = SaveConflictsLocked(episode); !st) {
    log::Warn("Failed to save the list of same-line edits",
              {{"component", kComponent}, {"episode", episode}, {"error", st.error()}});
  }
}

Result<std::vector<AutomergeEngine::SameLineConflict>> AutomergeEngine::ListSameLineConflicts(
    const std::string& episode) {
  // The name becomes part of the store path, so it is checked before ConflictsLocked reads a file
  // or caches a list under it.
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  std::vector<SameLineConflict> out;
  {
    std::lock_guard lock(conflicts_mu_);
    for (const auto& [id, c] : ConflictsLocked(episode)) out.push_back(c);
  }
  // Sorts the copies after the lock is released. The map is ordered by document id, which means
  // little to a reader; entries with equal paths come in no fixed order.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.FilePath < b.FilePath; });
  return out;
}

}  // namespace quirn::automerge
