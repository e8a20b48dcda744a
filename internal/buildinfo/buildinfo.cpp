#include "internal/buildinfo/buildinfo.h"

#include "internal/buildinfo/buildinfo_generated.h"

namespace quirn::buildinfo {
namespace {

std::string_view OrDev(std::string_view value) { return value.empty() ? "dev" : value; }

}  // namespace

std::string_view Version() { return QUIRN_VERSION; }
std::string_view GitCommit() { return OrDev(QUIRN_GIT_COMMIT); }
std::string_view BuildDate() { return OrDev(QUIRN_BUILD_DATE); }

}  // namespace quirn::buildinfo
