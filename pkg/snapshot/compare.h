// Comparing two snapshots document by document, and finding a stored
// snapshot by its full identifier or a unique prefix of it.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/snapshot/service.h"
#include "pkg/snapshot/snapshot.h"

namespace quirn::snapshot {

// Documents are matched by path (a later entry of one snapshot wins over an
// earlier one of the same path); heads are compared as sets. The three lists
// follow the path index's order. Pure.
SnapshotDiff computeSnapshotDiff(const Snapshot& base, const Snapshot& target);

// The snapshot with identifier `id`, else, for an id shorter than 36
// characters, the one snapshot among the first 100 listed whose identifier
// begins with it. None without error when nothing matches; two or more
// matches are the error "ambiguous snapshot prefix '<id>' matches <n>
// snapshots". Store errors come back unchanged.
Result<std::optional<Snapshot>> resolveSnapshotID(const base::Context& ctx, CRDTManager& store,
                                                  const std::string& episode,
                                                  const std::string& id);

// How many of the first 100 listed snapshots begin with `prefix`, and the
// identifier of the first of them; shared with the snapshot.get method,
// which words its errors differently.
struct PrefixMatch {
  int64_t Count = 0;
  std::string FirstID;
};
Result<PrefixMatch> matchSnapshotPrefix(const base::Context& ctx, CRDTManager& store,
                                        const std::string& episode, const std::string& prefix);

inline constexpr size_t kFullSnapshotIDLength = 36;
inline constexpr int64_t kPrefixListLimit = 100;

}  // namespace quirn::snapshot
