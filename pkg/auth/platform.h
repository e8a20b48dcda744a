// What the credentials and the device login share inside the package.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/httpclient/client.h"
#include "pkg/log/log.h"

namespace quirn::auth {

// The hosted platform's address as the build supplies it; empty in a build
// that names none.
inline constexpr std::string_view kBuiltInAPIBaseURL = QUIRN_API_DEFAULT_URL;

std::string TrimTrailingSlashes(std::string_view url);
log::Logger AuthLog();
// `text` with every occurrence of each secret replaced, for log records of
// server replies, which may echo what was sent.
std::string Redact(std::string text, std::initializer_list<std::string_view> secrets);
// Sets the flag that keeps GetAuthState at expired for the process.
void MarkRefreshRejected();

// One POST to the platform: "<create_error>: %w" when the URL does not
// parse, "<send_error>: %w" when no reply came.
struct PlatformPost {
  std::string URL;
  httpclient::Header Headers;
  std::string Body;
  std::chrono::seconds Timeout;
  std::string_view CreateError = "failed to create request";
  std::string_view SendError = "request failed";
  // Ends the request early when it ends first.
  base::Context Ctx = base::Context::Background();
};
Result<httpclient::Response> Post(const PlatformPost& post);

}  // namespace quirn::auth
