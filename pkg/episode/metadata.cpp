#include "pkg/episode/metadata.h"

#include "pkg/base/strings.h"

namespace quirn::episode {
namespace {

// Valid UTF-8 with no C0 or C1 control, DEL, or line or paragraph separator.
bool IsPrintableName(std::string_view name) {
  for (size_t pos = 0; pos < name.size();) {
    const std::optional<char32_t> cp = base::NextCodePoint(name, pos);
    if (!cp) return false;
    if (*cp < 0x20 || (*cp >= 0x7f && *cp <= 0x9f) || *cp == 0x2028 || *cp == 0x2029) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status ValidateEpisodeName(std::string_view name) {
  if (name.empty()) return Fail("episode name cannot be empty");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return Fail("episode name cannot contain path separators");
  }
  if (name.front() == '.') return Fail("episode name cannot start with '.'");
  // The name is shown in prompts, titles and listings: a control character or
  // a line break in it would act on the terminal that shows it.
  if (!IsPrintableName(name)) return Fail("episode name must hold only printable characters");
  return Ok();
}

}  // namespace quirn::episode
