// A small RFC 3986 reader for the URLs quirn is given: scheme, authority,
// path, query and fragment, with the path's percent escapes decoded.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::remote {

struct URL {
  std::string Scheme;
  std::string UserInfo;
  // The authority without user information: host and ":port" as written,
  // an IPv6 literal with its brackets.
  std::string Host;
  // The decoded path; empty when the URL has none.
  std::string Path;
  std::string RawQuery;
  std::string Fragment;

  // Host without the port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The digits after the host's colon; empty when there are none.
  std::string Port() const;
};

// Fails with `parse "<text>": <reason>` on a malformed URL; a port that is
// not all digits is malformed, its range is not checked.
Result<URL> ParseURL(std::string_view text);

}  // namespace quirn::remote
