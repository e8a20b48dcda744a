// quirn remote: the URL grammar of `remote set`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::cmd {

struct SplitRemoteURL {
  // Scheme as typed, "://", host (IPv6 in brackets) and the decoded path.
  std::string BaseURL;
  std::optional<int64_t> Port;
};

Result<SplitRemoteURL> parseAndSplitAmbrelURL(std::string_view text);

}  // namespace quirn::cmd
