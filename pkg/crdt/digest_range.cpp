/*
 * Keeps the snapshot ranges of digests apart and picks where the next one can start. Only closed
 * digests, those finalized or archived, take part. Snapshot ids are turned into times by a
 * function the caller passes in, and all range checks, those for sessions included, go through
 * RangesOverlap.
 */
#include "pkg/crdt/digest_range.h"

#include <fmt/format.h>

#include "pkg/base/format.h"

namespace quirn::digest {
namespace {

std::string MinuteText(base::Time t) {
  base::CivilTime c = base::ToCivil(t, false);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace

bool IsClosedStatus(const std::string& status) {
  return status == "finalized" || status == "archived";
}

bool RangesOverlap(base::Time start1, base::Time end1, base::Time start2, base::Time end2) {
  if (base::IsZero(start1) || base::IsZero(end1) || base::IsZero(start2) || base::IsZero(end2)) {
    return false;
  }
  // Strict comparisons let ranges touch: 10:00 to 11:00 and 11:00 to 12:00 do not overlap, so a
  // digest may start at the snapshot where the last one ended.
  return end1 > start2 && start1 < end2;
}

Status CheckRangeOverlap(const std::string& baseline_snapshot_id,
                         const std::string& current_snapshot_id, const std::vector<Digest>& digests,
                         const SnapshotTimeFunc& snapshot_time) {
  auto new_start = snapshot_time(baseline_snapshot_id);
  if (!new_start) return Fail(Wrap(new_start.error(), "failed to get baseline snapshot time"));
  auto new_end = snapshot_time(current_snapshot_id);
  if (!new_end) return Fail(Wrap(new_end.error(), "failed to get current snapshot time"));
  for (const Digest& d : digests) {
    if (!IsClosedStatus(d.Status)) continue;
    if (d.BaselineSnapshotID.empty() || d.CurrentSnapshotID.empty()) continue;
    auto start = snapshot_time(d.BaselineSnapshotID);
    // A stored digest whose snapshot time cannot be found is passed over, whereas the new range's
    // own times are required above.
    if (!start) continue;
    auto end = snapshot_time(d.CurrentSnapshotID);
    if (!end) continue;
    if (RangesOverlap(*new_start, *new_end, *start, *end)) {
      return Failf("snapshot range overlaps with finalized digest {} (range {} to {})",
                   base::Quote(d.Title), MinuteText(*start), MinuteText(*end));
    }
  }
  return Ok();
}

std::string FindNextAvailableRange(const std::vector<Digest>& digests,
                                   const SnapshotTimeFunc& snapshot_time) {
  std::string pick;
  base::Time latest = base::kZeroTime;
  for (const Digest& d : digests) {
    if (!IsClosedStatus(d.Status) || d.CurrentSnapshotID.empty()) continue;
    auto t = snapshot_time(d.CurrentSnapshotID);
    if (!t) continue;
    // Picks the latest end whatever the order of the list; on equal times the first one stays.
    // With no usable closed digest the result is empty.
    if (base::IsZero(latest) || *t > latest) {
      latest = *t;
      pick = d.CurrentSnapshotID;
    }
  }
  return pick;
}

std::vector<std::string> FilterSessionsInRange(const std::vector<SessionTimeRange>& sessions,
                                               base::Time start, base::Time end) {
  std::vector<std::string> ids;
  for (const SessionTimeRange& s : sessions) {
    if (RangesOverlap(s.StartedAt, s.EndedAt, start, end)) ids.push_back(s.SessionID);
  }
  return ids;
}

}  // namespace quirn::digest
