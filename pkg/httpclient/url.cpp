/*
 * Splits absolute URLs into parts and writes them back, with escaping that depends on where a text
 * will stand. ParseURL cuts off the fragment, query, scheme and authority before it decodes the
 * path, so an escaped "?" or "#" is never taken for a delimiter. Only the path is decoded; the
 * host, user information, query and fragment keep their escapes. RawPath remembers an unusual
 * spelling of the path, and EscapedPath uses it only while it still matches Path.
 */
#include "pkg/httpclient/url.h"

#include <fmt/format.h>

#include <cctype>

namespace quirn::httpclient {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the "%". For "a%4" the index is 1 and 1 + 2 reaches the size 3,
    // so it fails and quotes "%4", substr stopping at the end.
    if (i + 2 >= text.size()) {
      return Failf("invalid URL escape \"{}\"", text.substr(i, 3));
    }
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Failf("invalid URL escape \"{}\"", text.substr(i, 3));
    // "%2F" gives 2 * 16 + 15 = 47, which is "/".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// RFC 3986's sub-delimiters, which hosts and paths may carry as they are.
bool SubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

bool ValidHostChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up pass, so a host name in UTF-8 is accepted as written.
  if (std::isalnum(u) || u >= 0x80 || SubDelim(c)) return true;
  return c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

// True for an empty text as well, so a host without a port, or with a bare colon after it, is
// valid.
bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks host[:port] as written in the authority.
Status CheckHost(std::string_view host) {
  std::string_view port;
  // Brackets come first because an IPv6 literal holds colons that do not introduce a port.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Failf("invalid port \"{}\" after host", rest);
      port = rest.substr(1);
    }
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%') {
        return Failf("invalid character \"{}\" in host name", std::string(1, c));
      }
    }
  } else {
    // Splits at the last colon. In "a:b:80" the name becomes "a:b" and is then refused, because a
    // colon is not a host character.
    const size_t colon = host.rfind(':');
    std::string_view name = host;
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    for (char c : name) {
      if (!ValidHostChar(c))
        return Failf("invalid character \"{}\" in host name", std::string(1, c));
    }
  }
  if (!AllDigits(port)) return Failf("invalid port \":{}\" after host", port);
  return Ok();
}

enum class Escaping { kPath, kPathSegment, kQueryComponent };

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

bool ShouldEscape(char c, Escaping mode) {
  if (Unreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Escaping::kPath:
          // A slash separates segments here and has to stay, while a bare "?" would start the
          // query.
          return c == '?';
        case Escaping::kPathSegment:
          // Within one segment a slash is data, so it is escaped to keep the segment whole.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Escaping::kQueryComponent:
          return true;
      }
      return true;
    default:
      return true;
  }
}

// Expects unescaped text: "%" itself is escaped, so passing "%2F" gives "%252F".
std::string Escape(std::string_view text, Escaping mode) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && mode == Escaping::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      // Unsigned before the shift, as a negative char would index outside the digit table; the
      // byte 0xC3 becomes "%C3".
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether a path as written uses only characters a path may carry
// unescaped (the sub-delimiters among them) and escapes.
bool ValidEncodedPath(std::string_view raw) {
  for (char c : raw) {
    // Accepted before ShouldEscape is asked, which would refuse some of them: "a!b" is a valid
    // spelling although Escape writes "a%21b".
    if (SubDelim(c) || std::string_view(":@[]%").find(c) != std::string_view::npos) continue;
    if (ShouldEscape(c, Escaping::kPath)) return false;
  }
  return true;
}

}  // namespace

// The two escapers differ mainly in blanks and a few delimiters: "a b=c" becomes "a+b%3Dc" here
// and "a%20b=c" in PathEscape.
std::string QueryEscape(std::string_view text) { return Escape(text, Escaping::kQueryComponent); }

std::string PathEscape(std::string_view text) { return Escape(text, Escaping::kPathSegment); }

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      // Each pair adds at least "=", so a non-empty output reliably means that a pair came before.
      // A key with an empty list adds nothing.
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    // With RawPath "/a%2Fb" and Path "/a/b" the raw form is used. If a caller then sets Path to
    // "/c", the two no longer match and the stale raw form is ignored.
    if (auto decoded = Unescape(RawPath); decoded && *decoded == Path) return RawPath;
  }
  return Escape(Path, Escaping::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Scheme.empty() || !Host.empty() || !UserInfo.empty()) {
    if (!Host.empty() || !Path.empty() || !UserInfo.empty()) out += "//";
    if (!UserInfo.empty()) out += UserInfo + "@";
    out += Host;
  }
  const std::string path = EscapedPath();
  if (!path.empty() && path.front() != '/' && !Host.empty()) out += '/';
  out += path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    return std::string(host.substr(1, close == std::string_view::npos ? host.size() : close - 1));
  }
  const size_t colon = host.rfind(':');
  return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view host = Host;
  size_t from = 0;
  if (host.starts_with('[')) {
    // Starting at the closing bracket skips the colons inside the literal, so "[::1]:80" gives
    // "80".
    from = host.find(']');
    if (from == std::string_view::npos) return "";
  }
  const size_t colon = host.find(':', from);
  return colon == std::string_view::npos ? "" : std::string(host.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](const Error& why) -> Result<URL> {
    return Failf("parse \"{}\": {}", text, why.message());
  };
  // Runs over the whole text before any splitting, so no part can carry a CR or LF, the characters
  // that end lines in HTTP.
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail(Error("net/url: invalid control character in URL"));
  }
  URL url;
  std::string_view rest = text;
  // The fragment goes first because a "?" after the "#" belongs to it and does not start a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail(Error("missing protocol scheme"));
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    const bool ok =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail(Error("first path segment in URL cannot contain colon"));
  }
  url.Scheme = std::string(rest.substr(0, colon));
  for (char& c : url.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rest = rest.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" divides, so user information may itself contain one: "a@b@h" gives "a@b" and
    // the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.UserInfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (Status st = CheckHost(authority); !st) return fail(st.error());
    url.Host = std::string(authority);
  }
  auto path = Unescape(rest);
  if (!path) return fail(path.error());
  url.Path = std::move(*path);
  // "/a%20b" is what Escape would write, so RawPath stays empty. "/a%2Fb" decodes to "/a/b", which
  // Escape writes without the "%2F", so the original is kept.
  if (Escape(url.Path, Escaping::kPath) != rest) url.RawPath = std::string(rest);
  return url;
}

// Meant for a decoded path without its query: "%" and "?" are not kept and become "%25" and "%3F".
std::string RequestTarget(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace quirn::httpclient
