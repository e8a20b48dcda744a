// Debug dumps: with debugRaw set, a provider writes each session's source
// records as numbered JSON files into <project root>/.tarnwick/debug/<id>/.
// The pieces every provider shares live here; the dump loops are the
// providers' own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnwick::spi {

// True for a session id that may name a folder: letters, digits, '.', '_'
// and '-' only, and neither "." nor "..". The ids come from the agents'
// files, so anything else could steer the dump outside its folder.
bool IsSafeSessionID(std::string_view session_id);

// <project_root>/.tarnwick/debug/<session_id>; an unsafe id is refused with
// "invalid debug session id %q".
quirn::Result<std::string> GetDebugDir(std::string_view project_root, std::string_view session_id);

// Removes every entry of `dir` that is not a folder; a failed removal is
// logged and the rest go on. A missing folder is not an error; one that
// cannot be listed gives "failed to read debug directory for UUID %s: %v".
quirn::Status CleanDebugDirectory(const std::string& dir, std::string_view session_id);

// Creates the folder and its parents (mode 0755).
quirn::Status MakeDebugDir(const std::string& dir);

// The JSON text of a dump file: indented with two spaces, object keys of a
// Json value sorted, those of an OrderedJson in their own order.
std::string EncodeDebugJSON(const nlohmann::json& value);
std::string EncodeDebugJSON(const nlohmann::ordered_json& value);

// Writes `text` to `path` with mode 0644.
quirn::Status WriteDebugFile(const std::string& path, std::string_view text);

// Writes one record as <dir>/<filename>, logging each failure and success
// under `log_prefix`; never fails the caller.
void writeJSONToDebugDir(const std::string& dir, const std::string& filename,
                         const nlohmann::json& record, std::string_view log_prefix);

// writeJSONToDebugDir with the prefix "Debug raw".
void WriteDebugRawJSON(const std::string& dir, const std::string& filename,
                       const nlohmann::json& record);

}  // namespace tarnwick::spi
