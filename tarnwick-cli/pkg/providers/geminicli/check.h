// The Gemini CLI installation check's classification of a failure.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace tarnwick::geminicli {

// "not_found", "permission_denied" or "version_failed".
std::string classifyGeminiCheckError(const quirn::Error& error);

}  // namespace tarnwick::geminicli
