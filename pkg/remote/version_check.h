// The version probe run before a project is cloned: one WebSocket handshake
// that tells whether the sync server refuses this client's version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::remote {

// The server refused this client's version (HTTP 426 on the upgrade).
inline const ErrorKind ErrVersionBlocked{"client version blocked"};

// Where the version-block messages send the user.
inline constexpr std::string_view kReleasePageURL = "https://quirn.dev/download";

// "quirn-cli/<version> (<os>; <arch>)", sent with every upgrade request.
std::string ClientUserAgent();

// The version block an upgrade answer means: none unless `status` is 426;
// `min_version` is the answer's X-Min-Version header, empty when absent.
std::optional<Error> VersionBlockedFromResponse(int status, std::string_view min_version);

// Parses `url` ("invalid remote URL: %w"), then probes the primary address
// and, when that fails for another reason than a version block, the
// fallback. Only a version block is an error: an unreachable server passes.
Status CheckServerVersion(const base::Context& ctx, std::string_view url,
                          std::optional<int64_t> port_override);

// One probe of a ws:// or wss:// address under a 10 s limit; a success is
// closed at once with 1000 "version check complete".
Status dialForVersionCheck(const base::Context& ctx, std::string_view ws_url);

}  // namespace quirn::remote
