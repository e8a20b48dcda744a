// The coded values of timeline entries as the short coloured words the
// timeline shows: change types, session scopes, snapshot triggers, digest
// states and durations. Exact, case-sensitive matches; anything else is
// returned as it came, unstyled.
#pragma once

#include <cstdint>
#include <string>

namespace quirn::tui {

// "+", "-", "~", "⟲"; "•" in 244 for anything else.
std::string getChangeIcon(const std::string& change_type);
// "Created", "Deleted", "Modified", "Renamed".
std::string formatChangeType(const std::string& change_type);
// "Bugfix", "Feature", "Refactor".
std::string formatSessionScope(const std::string& scope);
// "manual", "time elapsed", "change threshold", "session boundary".
std::string formatSnapshotTrigger(const std::string& trigger);
// "draft", "finalized", "archived".
std::string formatDigestStatus(const std::string& status);
// "< 1m" under a minute (and for negative durations), "%dm", "%dh %dm", "%dh".
std::string formatTUIDuration(int64_t nanos);

}  // namespace quirn::tui
