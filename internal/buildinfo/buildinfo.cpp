#include "internal/buildinfo/buildinfo.h"

#include "internal/buildinfo/buildinfo_generated.h"

namespace quirn::buildinfo {

std::string_view Version() { return QUIRN_VERSION; }

}  // namespace quirn::buildinfo
