/*
 * Works out, from the environment with the build's values as fallback, whether requests go through
 * the gateway, and produces the URL and headers they then need. The two are produced separately:
 * ProxyEndpointFor does not check Enabled, while DecorateRequest checks it but leaves the
 * request's URL alone, so a caller has to use them together. The flow name takes a third path,
 * stored in the context by WithFlow and read back when the headers are set.
 */
#include "pkg/llmproxy/llmproxy.h"

#include <cstdlib>

#include "pkg/analytics/analytics.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/httpclient/url.h"

namespace quirn::llmproxy {
namespace {

constexpr std::string_view kBuiltInToken = QUIRN_HELICONE_TOKEN;
constexpr std::string_view kBuiltInBaseURL = QUIRN_HELICONE_BASE_URL;
constexpr std::string_view kDefaultFlow = "ask";

const base::ContextKey<Flow> kFlowKey{"llmproxy.flow"};

// The view points into the environment's own storage, so it must be used or copied before the
// variable changes. An unset variable reads as empty.
std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

std::string BaseURL() {
  const std::string_view set = base::TrimSpace(Env("HELICONE_BASE_URL"));
  return std::string(set.empty() ? base::TrimSpace(kBuiltInBaseURL) : set);
}

}  // namespace

namespace internal {

std::string authToken() {
  const std::string_view set = base::TrimSpace(Env("HELICONE_AUTH_TOKEN"));
  return std::string(set.empty() ? base::TrimSpace(kBuiltInToken) : set);
}

std::string sanitizePropertyKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == ' ' || c == '_') c = '-';
  }
  return out;
}

}  // namespace internal

base::Context WithFlow(const base::Context& ctx, Flow flow) {
  return base::WithValue(ctx, kFlowKey, std::move(flow));
}

bool HasFlow(const base::Context& ctx) { return ctx.Value(kFlowKey) != nullptr; }

Flow GetFlow(const base::Context& ctx) {
  const Flow* flow = ctx.Value(kFlowKey);
  return flow != nullptr && !flow->empty() ? *flow : Flow(kDefaultFlow);
}

bool Enabled() {
  // This value is not trimmed: " 1" or "true" leaves the proxy on.
  if (Env("QUIRN_HELICONE_DISABLED") == "1") return false;
  return !internal::authToken().empty() && !BaseURL().empty();
}

std::string ProxyEndpointFor(std::string_view target_url) {
  const std::string base_text = BaseURL();
  auto target = httpclient::ParseURL(target_url);
  auto base = httpclient::ParseURL(base_text);
  if (!target || !base) return base_text;
  std::string_view base_path = base->Path;
  // One slash goes from each side of the seam: "/gateway/" and "/v1/messages" are joined as
  // "/gateway" and "v1/messages".
  if (base_path.ends_with('/')) base_path.remove_suffix(1);
  std::string_view target_path = target->Path;
  if (target_path.starts_with('/')) target_path.remove_prefix(1);
  base->Path = base_path.empty() && target_path.empty()
                   ? std::string()
                   : base::path::Join(base_path, target_path);
  // The raw path belongs to the path before the join, so it must not accompany the new one.
  base->RawPath.clear();
  base->RawQuery = target->RawQuery;
  return base->String();
}

void DecorateRequest(const base::Context& ctx, httpclient::Request* request,
                     const std::string& target_url,
                     const std::map<std::string, std::string>& properties) {
  if (request == nullptr || !Enabled()) return;
  const std::string token = internal::authToken();
  if (token.empty()) return;
  httpclient::Header& h = request->Headers;
  auto set = [&](std::string_view name, std::string_view value) {
    h.Set(httpclient::CanonicalHeaderKey(name), value);
  };
  set("Helicone-Auth", "Bearer " + token);
  set("Helicone-Target-Url", target_url);
  set("Helicone-User-Id", analytics::DistinctID());
  set("Helicone-Property-App", "Quirn");
  set("Helicone-Property-AmbrelFlow", GetFlow(ctx));
  set("Helicone-Property-AnalyticsPermission", analytics::Enabled() ? "true" : "false");
  if (const std::string key = analytics::APIKey(); !key.empty()) set("Helicone-Posthog-Key", key);
  // Properties come last, so "App" replaces the fixed header. Keys "a b" and "a_b" share one
  // header, and "a_b", later in map order, wins.
  for (const auto& [key, value] : properties) {
    if (key.empty() || value.empty()) continue;
    set("Helicone-Property-" + internal::sanitizePropertyKey(key), value);
  }
}

}  // namespace quirn::llmproxy
