/*
 * Rates how well a hint explains a file change, with each rule returning its own fixed points, or
 * 0 when nothing speaks for the pair. Four rules compare fields of the two entries and touch
 * nothing else. The ownership rule also asks the journal, so it can block for a while and can
 * fail; a failure is logged and scored 0.
 */
#include "pkg/correlation/matchers.h"

#include <chrono>

#include "pkg/base/context.h"
#include "pkg/log/log.h"

namespace quirn::correlation {

using namespace std::chrono_literals;

int PathMatcher::Score(const journal::Entry& file_change, const journal::Entry& hint) const {
  // Without this test two empty paths would compare equal and earn 100.
  if (file_change.FilePath.empty() || hint.FilePath.empty()) return 0;
  if (file_change.FilePath == hint.FilePath) return 100;
  log::Debug("PathMatcher: paths do not match", {{"component", "correlation"},
                                                 {"fsPath", file_change.FilePath},
                                                 {"hintPath", hint.FilePath},
                                                 {"fsChangeType", file_change.ChangeType},
                                                 {"hintChangeType", hint.ChangeType}});
  return 0;
}

int HashMatcher::Score(const journal::Entry& file_change, const journal::Entry& hint) const {
  if (file_change.ContentHash.empty() || hint.ContentHash.empty()) return 0;
  return file_change.ContentHash == hint.ContentHash ? 50 : 0;
}

int TimingMatcher::Score(const journal::Entry& file_change, const journal::Entry& hint) const {
  auto diff = file_change.Timestamp - hint.Timestamp;
  // The hint may be stamped before or after the change, so the sign is dropped. The bounds are
  // exclusive: exactly 5 s apart gives 15, exactly 30 s gives 0.
  if (diff < diff.zero()) diff = -diff;
  if (diff < 5s) return 30;
  if (diff < 15s) return 15;
  if (diff < 30s) return 5;
  return 0;
}

int ChangeTypeMatcher::Score(const journal::Entry& file_change, const journal::Entry& hint) const {
  const std::string& fs = file_change.ChangeType;
  const std::string& h = hint.ChangeType;
  if (fs.empty() || h.empty()) return 0;
  if (fs == h) return 20;
  // The pairing runs one way: a "create" with an "edit" hint scores 0.
  if (fs == "modify" && h == "edit") return 20;
  if ((fs == "create" || fs == "modify") && h == "write") return 15;
  return 0;
}

int SessionOwnershipMatcher::Score(const journal::Entry& file_change,
                                   const journal::Entry& hint) const {
  if (Journal == nullptr || hint.SessionID.empty() || file_change.FilePath.empty()) return 0;
  // Its own short deadline: a slow journal costs this matcher's points, never
  // the caller's whole decision.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  journal::Filter filter;
  filter.Source = std::string(journal::kSourceAgent);
  filter.Type = std::string(journal::kTypeProvenanceHint);
  filter.SessionID = hint.SessionID;
  filter.FilePath = file_change.FilePath;
  // Three rows already earn the full points, so the cap never changes a score.
  filter.Limit = 10;
  auto rows = Journal->Query(ctx, filter);
  cancel();
  if (!rows) {
    log::Warn("SessionOwnership query failed", {{"component", "correlation"},
                                                {"sessionId", hint.SessionID},
                                                {"filePath", file_change.FilePath},
                                                {"error", rows.error()}});
    return 0;
  }
  // The hint being scored counts as well once it is journalled, so a single row earns nothing.
  if (rows->size() >= 3) return 20;
  if (rows->size() == 2) return 10;
  return 0;
}

}  // namespace quirn::correlation
