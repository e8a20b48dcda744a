// Where a new digest may begin and end: finalized and archived digests own
// their snapshot range, and the next digest starts where the latest of them
// ended. Pure functions over the digest records.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/crdt/digest.h"

namespace quirn::digest {

// A snapshot's time, or why it cannot be read (a snapshot that is gone).
using SnapshotTimeFunc = std::function<Result<base::Time>(const std::string& snapshot_id)>;

struct SessionTimeRange {
  std::string SessionID;
  base::Time StartedAt = base::kZeroTime;
  base::Time EndedAt = base::kZeroTime;
};

// Strict overlap of [start1, end1] and [start2, end2]: ranges that only touch
// do not overlap, and a range with any zero bound overlaps nothing.
bool RangesOverlap(base::Time start1, base::Time end1, base::Time start2, base::Time end2);

// Fails when the new range overlaps a finalized or archived digest. The
// lookups of the new range's two times must succeed (their errors are
// wrapped); a closed digest whose own times cannot be read is skipped.
Status CheckRangeOverlap(const std::string& baseline_snapshot_id,
                         const std::string& current_snapshot_id, const std::vector<Digest>& digests,
                         const SnapshotTimeFunc& snapshot_time);

// The current snapshot of the finalized or archived digest that ended last
// (the first listed on equal times); empty when there is none.
std::string FindNextAvailableRange(const std::vector<Digest>& digests,
                                   const SnapshotTimeFunc& snapshot_time);

// The sessions overlapping (start, end), in input order.
std::vector<std::string> FilterSessionsInRange(const std::vector<SessionTimeRange>& sessions,
                                               base::Time start, base::Time end);

// Whether a digest of this status bounds and blocks new ranges.
bool IsClosedStatus(const std::string& status);

}  // namespace quirn::digest
