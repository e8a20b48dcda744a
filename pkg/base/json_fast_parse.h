// The quick path of json::Parse. nlohmann's lexer reads one byte at a time
// through a token buffer, which makes long strings (session transcripts,
// tool output) its slowest case; this reader copies runs of plain bytes at
// once and builds the same nlohmann values.
//
// It accepts only well-formed input that nlohmann accepts too, and then
// yields exactly the value nlohmann would (numbers typed the same way,
// duplicate keys resolved the same way). Anything it is not sure of (invalid
// UTF-8, bad escapes, nesting deeper than kMaxDepth, numbers out of range, a
// leading byte-order mark, any syntax error) makes it give up, so the caller
// falls back to the full parse, which repairs or reports.
#pragma once

#include <string_view>

#include "pkg/base/json.h"

namespace quirn::base::json::internal {

// True with `out` set when `text` held one well-formed JSON value.
bool FastParse(std::string_view text, Json& out);
bool FastParse(std::string_view text, OrderedJson& out);

// The position just past the string whose opening quote precedes `p`, or
// null when it does not close before `end`. Escapes are skipped, not checked.
const char* SkipStringBody(const char* p, const char* end);

}  // namespace quirn::base::json::internal
