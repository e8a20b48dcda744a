/*
 * Splits a file argument at its "@" and turns the version text into a 0-based index. The split
 * accepts any text; a bad version is reported only when it is resolved against the number of
 * versions.
 */
#include "cmd/version_spec.h"

#include <charconv>

namespace quirn::cmd {

FileVersion parseFileVersion(std::string_view arg) {
  const size_t at = arg.find('@');
  if (at == std::string_view::npos) return {std::string(arg), "head"};
  return {std::string(arg.substr(0, at)), std::string(arg.substr(at + 1))};
}

namespace {

// A signed decimal integer: an optional sign, then digits only.
bool ParseInteger(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // from_chars takes no leading plus, so the sign comes off here and only a minus is put back.
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Parsed with its sign so that the lowest value still fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  const char* end = signed_text.data() + signed_text.size();
  auto [ptr, ec] = std::from_chars(signed_text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

Result<int64_t> resolveVersion(std::string_view version, int64_t n) {
  // Checked before the text is looked at, so without versions even a malformed one gets this
  // error.
  if (n <= 0) return Fail("no versions available");
  if (version.empty() || version == "head") return n - 1;
  if (version == "head~1") {
    if (n >= 2) return n - 2;
    return Fail("no previous version");
  }
  int64_t k = 0;
  if (!ParseInteger(version, k)) return Failf("unsupported version format: {}", version);
  // With n = 5, "3" gives index 2, while 0, -1 and 6 parse but are out of range.
  if (k >= 1 && k <= n) return k - 1;
  return Failf("version {} out of range (1-{})", k, n);
}

}  // namespace quirn::cmd
