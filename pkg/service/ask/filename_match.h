// Shell file-name patterns as the Ask tools apply them: "*" matches any run
// of characters other than "/", "?" one such character, "[...]" one
// character of a set of characters and ranges ("[^...]" negated; "]" and
// "-" must be escaped inside), and "\" makes the next character literal. No
// wildcard, set included, ever matches "/". A malformed pattern (an unclosed
// or empty set, a reversed range, a trailing "\") matches nothing, whatever
// the name.
#pragma once

#include <string_view>

namespace quirn::ask {

bool MatchFileName(std::string_view pattern, std::string_view name);

// False for a pattern that MatchFileName would refuse.
bool ValidFileNamePattern(std::string_view pattern);

}  // namespace quirn::ask
