/*
 * Settles once which version, build number, commit and date this program reports, and builds the
 * user agent from that. Build settings win, the embedded version text comes next, and fixed
 * placeholders fill what is still empty, so no field is ever blank.
 */
#include "internal/buildinfo/buildinfo.h"

#include <fmt/format.h>

#include "internal/buildinfo/buildinfo_generated.h"
#include "pkg/base/strings.h"

namespace quirn::buildinfo {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::string OrDev(std::string_view value) { return value.empty() ? "dev" : std::string(value); }

// Resolved once, before the first reader.
const Info& Built() {
  // A local static is initialized exactly once, even with concurrent first callers, and its
  // strings back the views returned below.
  static const Info info = Resolve(
      {
          .version = QUIRN_SETTING_VERSION,
          .build_number = QUIRN_SETTING_BUILD_NUMBER,
          .git_commit = QUIRN_SETTING_GIT_COMMIT,
          .build_date = QUIRN_SETTING_BUILD_DATE,
      },
      QUIRN_EMBEDDED_VERSION);
  return info;
}

}  // namespace

Info Resolve(const Info& settings, std::string_view embedded_version) {
  Info info;
  info.version = settings.version;
  // Trimming comes before the next check, so an embedded text of mere whitespace also falls
  // through to the placeholder.
  if (info.version.empty()) info.version = std::string(base::TrimSpace(embedded_version));
  if (info.version.empty()) info.version = "0.0.0-dev";
  info.build_number = OrDev(settings.build_number);
  info.git_commit = OrDev(settings.git_commit);
  info.build_date = OrDev(settings.build_date);
  return info;
}

std::string_view Version() { return Built().version; }
std::string_view BuildNumber() { return Built().build_number; }
std::string_view GitCommit() { return Built().git_commit; }
std::string_view BuildDate() { return Built().build_date; }
// With nothing set at all this gives "0.0.0-dev+dev".
std::string VersionWithBuild() { return fmt::format("{}+{}", Version(), BuildNumber()); }

std::string UserAgent() { return fmt::format("quirn-cli/{} (linux; {})", Version(), kArch); }

}  // namespace quirn::buildinfo
