/*
 * Checks the pure range functions against tables of digests and sessions, with snapshot times
 * served from an in-memory map. RangeCheckTest holds a lookup whose ids s1 to s4 ascend in time;
 * the overlap tests share it, while the next-range test builds its own so that two snapshots can
 * have equal times. Table rows run in a loop and print their name, so a failure tells which row
 * broke.
 */
#include "pkg/crdt/digest_range.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace quirn::digest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The result is unwrapped unchecked, so each literal must be valid RFC 3339.
base::Time At(const char* text) { return base::ParseRFC3339(text).value(); }
const base::Time kZero = base::kZeroTime;

TEST(RangesOverlapTest, StrictOnBothEndsAndNeverWithAZeroBound) {
  struct Case {
    const char* name;
    base::Time s1, e1, s2, e2;
    bool want;
  };
  const base::Time t1 = At("2026-03-01T10:00:00Z"), t2 = At("2026-03-01T11:00:00Z"),
                   t3 = At("2026-03-01T12:00:00Z"), t4 = At("2026-03-01T13:00:00Z");
  // "partly after" is 11:00-13:00 against 10:00-12:00, which share 11:00-12:00. "touching after"
  // begins at 11:00, exactly where the other ends, so it does not count. The zero-start rows would
  // pass a plain comparison if zero sorted as a very early time, so they pin the separate zero
  // check.
  const Case cases[] = {
      {"inside", t2, t3, t1, t4, true},           {"equal", t1, t2, t1, t2, true},
      {"partly after", t2, t4, t1, t3, true},     {"touching after", t2, t3, t1, t2, false},
      {"touching before", t1, t2, t2, t3, false}, {"apart", t1, t2, t3, t4, false},
      {"zero start1", kZero, t3, t1, t4, false},  {"zero end1", t1, kZero, t1, t4, false},
      {"zero start2", t1, t3, kZero, t4, false},  {"zero end2", t1, t3, t1, kZero, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RangesOverlap(c.s1, c.e1, c.s2, c.e2), c.want) << c.name;
  }
}

// Snapshot times by id; an id not listed is a snapshot that is gone.
SnapshotTimeFunc Times(std::map<std::string, base::Time> times) {
  // The lambda owns the map, so the function stays usable after Times has returned.
  return [times = std::move(times)](const std::string& id) -> Result<base::Time> {
    auto it = times.find(id);
    if (it == times.end()) return Failf("snapshot not found: {}", id);
    return it->second;
  };
}

// Sets just the fields the range checks depend on; the rest keep their defaults.
Digest Closed(std::string title, std::string status, std::string baseline, std::string current) {
  Digest d;
  d.Title = std::move(title);
  d.Status = std::move(status);
  d.BaselineSnapshotID = std::move(baseline);
  d.CurrentSnapshotID = std::move(current);
  return d;
}

class RangeCheckTest : public ::testing::Test {
 protected:
  // The 59 seconds in s2 show that the message cuts times to the minute: 11:30:59 must print as
  // 11:30, not 11:31.
  SnapshotTimeFunc times_ = Times({{"s1", At("2026-03-01T10:00:00Z")},
                                   {"s2", At("2026-03-01T11:30:59Z")},
                                   {"s3", At("2026-03-01T12:00:00Z")},
                                   {"s4", At("2026-03-01T13:00:00Z")}});
};

TEST_F(RangeCheckTest, RefusesAnOverlapNamingTheDigestQuotedAndItsRangeToTheMinute) {
  // The new range equals the digest's own, and the quotes in the title must come out escaped in
  // the message.
  std::vector<Digest> digests = {Closed("Say \"hi\"", "finalized", "s1", "s2")};
  Status st = CheckRangeOverlap("s1", "s2", digests, times_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "snapshot range overlaps with finalized digest \"Say \\\"hi\\\"\" "
            "(range 2026-03-01 10:00 to 2026-03-01 11:30)");
}

TEST_F(RangeCheckTest, OnlyClosedDigestsWithReadableRangesBlock) {
  struct Case {
    const char* name;
    Digest digest;
    bool blocks;
  };
  // The new range s2-s4 is 11:30:59-13:00. The digest s1-s3 is 10:00-12:00, so the two share
  // 11:30:59-12:00, and a row that does not block owes that to its status, a missing id or lookup,
  // or its end at s2.
  const Case cases[] = {
      {"finalized", Closed("a", "finalized", "s1", "s3"), true},
      {"archived", Closed("a", "archived", "s1", "s3"), true},
      {"draft", Closed("a", "draft", "s1", "s3"), false},
      {"unknown status", Closed("a", "reviewed", "s1", "s3"), false},
      {"no baseline", Closed("a", "finalized", "", "s3"), false},
      {"no current", Closed("a", "finalized", "s1", ""), false},
      {"baseline gone", Closed("a", "finalized", "gone", "s3"), false},
      {"current gone", Closed("a", "finalized", "s1", "gone"), false},
      {"ends where the new one begins", Closed("a", "finalized", "s1", "s2"), false},
  };
  for (const Case& c : cases) {
    Status st = CheckRangeOverlap("s2", "s4", {c.digest}, times_);
    EXPECT_EQ(!st, c.blocks) << c.name << (st ? "" : ": " + st.error().message());
  }
}

TEST_F(RangeCheckTest, TheFirstOverlappingDigestIsNamed) {
  // All three cover part of s1-s4. The draft is passed over although it comes first, and of the
  // two closed digests list order decides, not the longer range.
  std::vector<Digest> digests = {Closed("draft", "draft", "s1", "s4"),
                                 Closed("first", "archived", "s2", "s3"),
                                 Closed("second", "finalized", "s1", "s4")};
  Status st = CheckRangeOverlap("s1", "s4", digests, times_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("digest \"first\""));
}

TEST_F(RangeCheckTest, LookupFailuresOfTheNewRangeAreWrapped) {
  // With no digests to compare, the lookups of the new range must still be made and still fail.
  Status st = CheckRangeOverlap("nope", "s2", {}, times_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get baseline snapshot time: snapshot not found: nope");
  st = CheckRangeOverlap("s1", "nope", {}, times_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get current snapshot time: snapshot not found: nope");
  EXPECT_TRUE(CheckRangeOverlap("s1", "s2", {}, times_));
}

TEST_F(RangeCheckTest, NextRangeStartsAtTheLatestClosedDigestsEnd) {
  struct Case {
    const char* name;
    std::vector<Digest> digests;
    std::string want;
  };
  // In "latest wins" the closed digests end at 11:00 and 12:00, so s3 is the answer; the draft
  // ending at 13:00 has no say.
  const Case cases[] = {
      {"none", {}, ""},
      {"drafts only", {Closed("a", "draft", "s1", "s4")}, ""},
      {"latest wins",
       {Closed("a", "finalized", "s1", "s2"), Closed("b", "archived", "s2", "s3"),
        Closed("c", "draft", "s3", "s4")},
       "s3"},
      {"latest wins listed first",
       {Closed("a", "finalized", "s2", "s3"), Closed("b", "finalized", "s1", "s2")},
       "s3"},
      {"equal times: first listed",
       {Closed("a", "finalized", "s1", "s3"), Closed("b", "finalized", "s2", "s3x")},
       "s3"},
      {"gone current skipped",
       {Closed("a", "finalized", "s1", "s2"), Closed("b", "finalized", "s2", "gone")},
       "s2"},
      {"no current skipped", {Closed("a", "finalized", "s1", "")}, ""},
  };
  // s3 and s3x have the same time, which the tie row needs.
  SnapshotTimeFunc times = Times({{"s1", At("2026-03-01T10:00:00Z")},
                                  {"s2", At("2026-03-01T11:00:00Z")},
                                  {"s3", At("2026-03-01T12:00:00Z")},
                                  {"s3x", At("2026-03-01T12:00:00Z")},
                                  {"s4", At("2026-03-01T13:00:00Z")}});
  for (const Case& c : cases) {
    EXPECT_EQ(FindNextAvailableRange(c.digests, times), c.want) << c.name;
  }
}

TEST(FilterSessionsInRangeTest, KeepsOverlappingSessionsInInputOrder) {
  const base::Time start = At("2026-03-01T10:00:00Z"), end = At("2026-03-01T12:00:00Z");
  // Against 10:00-12:00, "late" shares 11:00-12:00 and "early" shares 10:00-10:30. "early" is
  // listed after "late" and must stay there, so sorting by time would fail.
  std::vector<SessionTimeRange> sessions = {
      {"late", At("2026-03-01T11:00:00Z"), At("2026-03-01T13:00:00Z")},
      {"ends at start", At("2026-03-01T09:00:00Z"), start},
      {"no end", At("2026-03-01T11:00:00Z"), kZero},
      {"no start", kZero, At("2026-03-01T11:00:00Z")},
      {"early", At("2026-03-01T09:00:00Z"), At("2026-03-01T10:30:00Z")},
      {"starts at end", end, At("2026-03-01T13:00:00Z")},
  };
  EXPECT_THAT(FilterSessionsInRange(sessions, start, end), ElementsAre("late", "early"));
  // A zero start is not an open bound: it makes the window match nothing.
  EXPECT_THAT(FilterSessionsInRange(sessions, kZero, end), IsEmpty());
}

}  // namespace
}  // namespace quirn::digest
