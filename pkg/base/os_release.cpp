/*
 * Scans a text file line by line for lines starting with the key and "=", so the key VERSION does
 * not match VERSION_ID=.
 */
#include "pkg/base/os_release.h"

#include "pkg/base/files.h"

namespace quirn::base {

Result<std::vector<std::string>> OSReleaseValues(const std::string& path, std::string_view key) {
  QUIRN_ASSIGN_OR_RETURN(const std::string text, ReadFile(path));
  const std::string prefix = std::string(key) + "=";
  std::vector<std::string> values;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    // With no newline left, eol is npos and substr takes the whole rest, so an unterminated last
    // line counts too.
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    while (line.starts_with('"')) line.remove_prefix(1);
    while (line.ends_with('"')) line.remove_suffix(1);
    values.emplace_back(line);
  }
  return values;
}

}  // namespace quirn::base
