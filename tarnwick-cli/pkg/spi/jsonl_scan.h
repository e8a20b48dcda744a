// A light pass over a JSON Lines file for listings: 4096-byte buffered
// reads, each non-blank line decoded on its own, stopping once the caller
// has what it needs.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnwick::spi {

// Calls `on_object` with each line that decodes as a JSON object, in order,
// until it returns false. Lines are numbered from 1, blank ones included; a
// line that is no JSON object is logged at WARN ("Skipping malformed JSONL
// line" with `file`, `line`, `error`) and skipped. Fails with "failed to open
// session file: %w" or "failed to read line: %w".
quirn::Status ScanJSONLObjects(const std::string& path, std::string_view component,
                               const std::function<bool(const nlohmann::json&)>& on_object);

}  // namespace tarnwick::spi
