#include "pkg/episode/metadata.h"

namespace quirn::episode {

Status ValidateEpisodeName(std::string_view name) {
  if (name.empty()) return Fail("episode name cannot be empty");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return Fail("episode name cannot contain path separators");
  }
  if (name.front() == '.') return Fail("episode name cannot start with '.'");
  return Ok();
}

}  // namespace quirn::episode
