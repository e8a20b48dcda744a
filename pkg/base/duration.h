// The text form of a duration: "1.5s", "100ms", "2m0s", "1h2m3.5s", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quirn::base {

void AppendDuration(std::string& out, int64_t nanoseconds);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quirn::base
