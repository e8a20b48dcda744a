// The forms in which journal entries and remote status leave the daemon,
// and the follow cursor "<unix micros>|<id>".
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/journal/entry.h"
#include "pkg/service/components.h"

namespace quirn::service {

base::json::OrderedJson JournalEntrySummary(const journal::Entry& entry, bool include_payload);
base::json::OrderedJson JournalEntryDetail(const journal::Entry& entry, bool include_payload);
base::json::OrderedJson RemoteStatusJson(const RemoteStatus& status);

struct FollowCursor {
  base::Time Time = base::kZeroTime;
  std::string ID;
};
// Empty when the id is empty or the time is zero.
std::string FormatFollowCursor(base::Time t, const std::string& id);
// Blank means no cursor; everything after the first "|" is the id.
Result<FollowCursor> ParseFollowCursor(std::string_view cursor);

}  // namespace quirn::service
