/*
 * Compares two snapshots by file path and looks up stored snapshots by identifier or prefix. The
 * comparison indexes both sides by path, walks the target for added and modified files, then the
 * base for removed ones. The lookup asks the store for the exact identifier first and falls back
 * to a prefix search over one page of the listing, so a short id may cost three store calls.
 */
#include "pkg/snapshot/compare.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

namespace quirn::snapshot {
namespace {

using PathIndex = std::unordered_map<std::string, const DocumentHeadRef*>;

// Documents without a path (sessions, stored snapshots) name no file: keyed
// together under "" they would show as one phantom file that changes with
// every new snapshot.
PathIndex IndexByPath(const Snapshot& s) {
  // The index points into the snapshot passed in, so it must not outlive that snapshot or a change
  // to its DocumentHeads.
  PathIndex index;
  for (const DocumentHeadRef& ref : s.DocumentHeads) {
    if (!ref.FilePath.empty()) index[ref.FilePath] = &ref;
  }
  return index;
}

// Order does not count: {x, y} against {y, x} is no difference, while {x} against {x, y} already
// differs by size.
bool HeadsDiffer(const std::vector<std::string>& base, const std::vector<std::string>& target) {
  if (base.size() != target.size()) return true;
  std::unordered_set<std::string_view> known(base.begin(), base.end());
  for (const std::string& h : target) {
    if (!known.contains(h)) return true;
  }
  return false;
}

}  // namespace

SnapshotDiff computeSnapshotDiff(const Snapshot& base, const Snapshot& target) {
  // The diff holds copies of both snapshots, and the lists below receive copies too, while the
  // indexes point into the arguments.
  SnapshotDiff diff{.BaseSnapshot = base, .TargetSnapshot = target};
  const PathIndex base_index = IndexByPath(base);
  const PathIndex target_index = IndexByPath(target);
  for (const auto& [path, ref] : target_index) {
    auto found = base_index.find(path);
    if (found == base_index.end()) {
      diff.FilesAdded.push_back(*ref);
      continue;
    }
    const DocumentHeadRef& before = *found->second;
    if (!HeadsDiffer(before.Heads, ref->Heads)) continue;
    diff.FilesModified.push_back(FileDiff{.FilePath = path,
                                          .DocumentID = ref->DocumentID,
                                          .BaseHeads = before.Heads,
                                          .NewHeads = ref->Heads});
  }
  for (const auto& [path, ref] : base_index) {
    if (!target_index.contains(path)) diff.FilesRemoved.push_back(*ref);
  }
  return diff;
}

Result<PrefixMatch> matchSnapshotPrefix(const base::Context& ctx, CRDTManager& store,
                                        const std::string& episode, const std::string& prefix) {
  // One page from offset 0 is read, so a match beyond it is neither found nor counted as
  // ambiguous.
  QUIRN_ASSIGN_OR_RETURN(SnapshotPage page, store.ListSnapshots(ctx, episode, kPrefixListLimit, 0));
  PrefixMatch match;
  for (const Snapshot& s : page.Snapshots) {
    if (!s.SnapshotID.starts_with(prefix)) continue;
    if (match.Count == 0) match.FirstID = s.SnapshotID;
    ++match.Count;
  }
  return match;
}

Result<std::optional<Snapshot>> resolveSnapshotID(const base::Context& ctx, CRDTManager& store,
                                                  const std::string& episode,
                                                  const std::string& id) {
  QUIRN_ASSIGN_OR_RETURN(std::optional<Snapshot> exact, store.GetSnapshot(ctx, episode, id));
  // An id of full length can't be a shorter prefix, so a miss is final and the listing is spared.
  if (exact || id.size() >= kFullSnapshotIDLength) return exact;
  QUIRN_ASSIGN_OR_RETURN(PrefixMatch match, matchSnapshotPrefix(ctx, store, episode, id));
  if (match.Count == 0) return std::optional<Snapshot>();
  if (match.Count > 1) {
    return Failf("ambiguous snapshot prefix '{}' matches {} snapshots", id, match.Count);
  }
  // Exactly one match is left here. The snapshot is read again by its full identifier, so the
  // store's current answer is returned, not the listed entry.
  return store.GetSnapshot(ctx, episode, match.FirstID);
}

}  // namespace quirn::snapshot
