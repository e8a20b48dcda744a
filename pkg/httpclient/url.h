// A small RFC 3986 reader and writer for the URLs quirn is given and sends:
// scheme, authority, path, query and fragment, with the path's percent
// escapes decoded; and the escaping of query values and path segments.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quirn::httpclient {

struct URL {
  std::string Scheme;
  std::string UserInfo;
  // The authority without user information: host and ":port" as written,
  // an IPv6 literal with its brackets.
  std::string Host;
  // The decoded path; empty when the URL has none.
  std::string Path;
  // The path as written, kept only when it differs from the standard
  // escaping of Path (so "%2F" inside a segment survives a round trip).
  std::string RawPath;
  std::string RawQuery;
  std::string Fragment;

  // Host without the port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The digits after the host's colon; empty when there are none.
  std::string Port() const;

  // The path as it goes on the wire: RawPath when it still spells Path,
  // else Path escaped.
  std::string EscapedPath() const;
  // The whole URL written back: "scheme://userinfo@host/path?query#fragment",
  // each part only when present; with a host, a path that does not start
  // with "/" gets one.
  std::string String() const;
};

// Fails with `parse "<text>": <reason>` on a malformed URL; a port that is
// not all digits is malformed, its range is not checked.
Result<URL> ParseURL(std::string_view text);

// A query key or value escaped for a form-encoded query: letters, digits
// and "-_.~" stay, a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);
// One path segment escaped: like a query value, but "$&+:=@" stay and a
// blank becomes "%20".
std::string PathEscape(std::string_view text);

// An HTTP request target: the path with what HTTP cannot carry escaped
// (letters, digits and "-._~!$&'()*+,;=:@/" stay).
std::string RequestTarget(std::string_view path);

// Query members: each key with its values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// "k=v&k2=v2" with the keys in byte order, each value escaped with
// QueryEscape; empty for no members.
std::string EncodeQuery(const QueryValues& values);

}  // namespace quirn::httpclient
