// Time and text formatting the screens share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/time.h"

namespace quirn::tui {

// The age of `t` on `clock`: "just now" under a minute (and for the
// future), then minutes, hours, days, months of 720 h and years of 8760 h,
// "1 minute ago" or "%d minutes ago" and so on. The calendar is not read.
std::string formatRelativeTime(base::Time t, const base::Clock& clock = base::RealClock());

// An RFC 3339 date-time ("Z" or a numeric offset, an optional fraction);
// the zero time and false for the empty text and anything else.
std::pair<base::Time, bool> parseTimeString(std::string_view text);

// Each line of `text` word-wrapped to `width` bytes: a line that fits
// stays; a longer one is re-flowed word by word, a first word that does not
// fit cut once at the last character boundary within the width (a first
// character longer than the width stands whole) and a later one left whole.
// Trailing line breaks are removed.
std::string wrapText(std::string_view text, int width);

// "2006-01-02 15:04:05" in the local zone.
std::string formatTimestamp(base::Time t);

// The age of a screen's last refresh: "just now" under a second, then
// "%ds ago", "%dm ago" and from an hour on "%dh ago".
std::string formatRefreshAge(base::Time t, const base::Clock& clock = base::RealClock());

// The glyph a self-refreshing screen's title carries: " [○]" with
// auto-refresh off, " [!]" after a failed refresh, " [⋯]" while one runs,
// else " [●]", " [◐]", " [◑]", " [◐]" by pulse frame.
std::string refreshGlyph(bool auto_refresh, bool failed, bool refreshing, int pulse_frame);

// Byte budgets cut on character boundaries: the longest prefix of at most
// `n` bytes that ends on a whole character, and the longest suffix that
// starts on one. Bytes that are not UTF-8 count as characters of their own.
std::string_view prefixBytes(std::string_view text, size_t n);
std::string_view suffixBytes(std::string_view text, size_t n);

// Lower case by code point (Unicode's simple mapping), for matching
// without regard to case; bytes that are not UTF-8 are kept as they are.
std::string lowerText(std::string_view text);

// `text` followed by blanks up to `width` characters (code points); a
// longer text is left as it is.
std::string padCharacters(std::string_view text, size_t width);

}  // namespace quirn::tui
