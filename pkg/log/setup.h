// The process's logging set-up: the log file, standard output, both or
// nowhere, and a plain line writer for libraries' log hooks.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace quirn::log {

inline constexpr int64_t kLogFileMaxSize = 52428800;  // 50 MiB
inline constexpr int kLogFileMaxBackups = 3;

// Builds and installs the process-wide logger: at debug level when debug is
// set, else info; writing to the rotating file at log_path when log_file is
// set (its folder created as needed), to standard output when console is set
// (after the file), or nowhere. Each call replaces the previous set-up; a
// file left open by it is closed first. Errors: "log path is required when
// logFile is true" (nothing changed), "failed to create log directory: ...",
// "failed to open log file: ..." (the previous logger stays installed).
Status SetupLogger(bool console, bool log_file, bool debug, const std::string& log_path);

// Closes the log file, if one is open. The logger stays installed; records
// meant for the file are dropped from then on.
void CloseLogger();

namespace internal {
void PrintLine(std::string_view line);
}  // namespace internal

// Writes one plain line, with no time or level, to the destinations of the
// set-up (before any set-up: standard error), adding a newline when the text
// has none. For log hooks of libraries that hand over finished lines.
template <typename... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
  internal::PrintLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quirn::log
