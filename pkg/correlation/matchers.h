// Scoring: how well one provenance hint explains one file change. Each matcher
// gives points for one resemblance; the engine adds them up and compares the
// total with its threshold.
#pragma once

#include <memory>
#include <string>

#include "pkg/journal/entry.h"
#include "pkg/journal/journal.h"

namespace quirn::correlation {

// One scoring rule. Matchers keep no state between calls, so Score may run in
// several tasks at once.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual std::string Name() const = 0;
  // Points for the pair; `file_change` is the filesystem entry, `hint` the
  // provenance hint.
  virtual int Score(const journal::Entry& file_change, const journal::Entry& hint) const = 0;
};

// 100 when both paths are set and equal.
class PathMatcher final : public Matcher {
 public:
  std::string Name() const override { return "Path"; }
  int Score(const journal::Entry& file_change, const journal::Entry& hint) const override;
};

// 50 when both content hashes are set and equal.
class HashMatcher final : public Matcher {
 public:
  std::string Name() const override { return "ContentHash"; }
  int Score(const journal::Entry& file_change, const journal::Entry& hint) const override;
};

// 30, 15 or 5 points for timestamps under 5, 15 or 30 s apart.
class TimingMatcher final : public Matcher {
 public:
  std::string Name() const override { return "Timing"; }
  int Score(const journal::Entry& file_change, const journal::Entry& hint) const override;
};

// 20 for equal change types (and a modify explained by an edit), 15 for a
// create or modify explained by a write.
class ChangeTypeMatcher final : public Matcher {
 public:
  std::string Name() const override { return "ChangeType"; }
  int Score(const journal::Entry& file_change, const journal::Entry& hint) const override;
};

// 10 or 20 points when the hint's session has left two, or three and more,
// hints for the path: a session that keeps working on a file probably wrote
// this change too.
class SessionOwnershipMatcher final : public Matcher {
 public:
  explicit SessionOwnershipMatcher(std::shared_ptr<journal::Journal> journal)
      : Journal(std::move(journal)) {}
  std::string Name() const override { return "SessionOwnership"; }
  int Score(const journal::Entry& file_change, const journal::Entry& hint) const override;

  // Null: every pair scores 0.
  std::shared_ptr<journal::Journal> Journal;
};

}  // namespace quirn::correlation
