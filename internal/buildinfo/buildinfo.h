// Version data compiled into the binary: the version file, and four settings
// a release build passes to CMake (-DQUIRN_VERSION=..., -DQUIRN_BUILD_NUMBER=...,
// -DQUIRN_GIT_COMMIT=..., -DQUIRN_BUILD_DATE=...).
#pragma once

#include <string>
#include <string_view>

namespace quirn::buildinfo {

// The release version ("0.7.1"): the build setting, else the embedded version
// file trimmed, else "0.0.0-dev". What is reported to peers.
std::string_view Version();
// The build number; "dev" when the build did not set it.
std::string_view BuildNumber();
// The commit the binary was built from, and when (RFC 3339, UTC); "dev" when
// the build did not set them.
std::string_view GitCommit();
std::string_view BuildDate();
// Version, "+" and build number ("0.7.1+210"), for display.
std::string VersionWithBuild();
// "quirn-cli/<version> (linux; amd64)": what every request to our servers
// and the hosted platform names us as.
std::string UserAgent();

// The four values with their fallbacks applied, from settings as a build
// gives them (empty: not set) and the text of the version file.
struct Info {
  std::string version;
  std::string build_number;
  std::string git_commit;
  std::string build_date;
};
Info Resolve(const Info& settings, std::string_view embedded_version);

}  // namespace quirn::buildinfo
