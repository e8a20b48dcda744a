// The Cursor CLI debug dump: each record of a session as
// <project root>/.tarnwick/debug/<session id>/<n>-<rowid>.json, and each
// orphaned record as orphan-<rowid>.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"

namespace tarnwick::cursorcli {

// `raw_data` is the session's raw data (the JSON array of its records).
// Fails only when it does not parse or the folder cannot be made; single
// files that fail are logged and skipped.
quirn::Status writeDebugOutput(std::string_view project_root, std::string_view session_id,
                               std::string_view raw_data, const std::vector<BlobRecord>& orphans);

}  // namespace tarnwick::cursorcli
