// The Factory Droid installation check's parts: the version text cleaned of
// terminal codes, the classification of a failure and the events.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnwick::droidcli {

// Carriage returns and "\x1b[...X" colour and cursor codes removed.
std::string sanitizeDroidVersion(std::string_view output);
// The last non-blank line, trimmed; "" when there is none.
std::string extractDroidVersion(std::string_view cleaned);

// "not_found", "permission_denied" or "version_failed".
std::string classifyCheckError(const quirn::Error& error);

void trackCheckSuccess(std::string_view provider, bool custom, std::string_view command_path,
                       std::string_view resolved_path, std::string_view version,
                       std::string_view version_flag);
// "stderr" is sent only when not empty.
void trackCheckFailure(std::string_view provider, bool custom, std::string_view command_path,
                       std::string_view resolved_path, std::string_view version_flag,
                       std::string_view stderr_text, std::string_view error_type,
                       std::string_view error_message);

}  // namespace tarnwick::droidcli
