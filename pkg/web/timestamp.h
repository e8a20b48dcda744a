// Times as the hosted platform writes them: RFC 3339 texts whose offset is
// kept, since the commands show a time in the zone it was sent in.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::web {

struct Timestamp {
  base::Time At = base::kZeroTime;
  int OffsetSeconds = 0;  // east of UTC
  bool UTC = true;        // written with "Z"

  bool IsZero() const { return base::IsZero(At); }
};

// "parse time ..." errors as base::ParseRFC3339 gives them.
Result<Timestamp> ParseTimestamp(std::string_view text);

// The calendar fields in the time's own offset.
base::CivilTime Civil(const Timestamp& t);
// RFC 3339 in its own offset, fractional seconds only as far as they are not
// zero; "Z" for offset zero.
std::string FormatRFC3339Nano(const Timestamp& t);
// "Tue, 10 Jun 2025 14:05:09 UTC" for a time sent with "Z", "... +0200" for
// one sent with an offset.
std::string FormatRFC1123(const Timestamp& t);

}  // namespace quirn::web
