// The LLM proxy's side of every Messages API request: the flow that made
// the call travels in its context, and when the proxy is on the request
// goes to the proxy's gateway with headers naming the real target, the
// application, the flow and the user's analytics identity.
//
// The proxy is off unless an auth token and a gateway address are known:
// the build supplies none by default (QUIRN_HELICONE_TOKEN and
// QUIRN_HELICONE_BASE_URL at configure time), HELICONE_AUTH_TOKEN and
// HELICONE_BASE_URL supply them at run time, and QUIRN_HELICONE_DISABLED=1
// turns it off whatever is set. Settings are read on every call.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/httpclient/client.h"

namespace quirn::llmproxy {

// The feature on whose behalf a call is made: "ask", "exchange-enrichment",
// "session-enrichment", "digest-analysis", "integrate".
using Flow = std::string;

base::Context WithFlow(const base::Context& ctx, Flow flow);
// True when the context carries a flow, an empty one included.
bool HasFlow(const base::Context& ctx);
// The carried flow when not empty, else "ask".
Flow GetFlow(const base::Context& ctx);

bool Enabled();
// The gateway URL for a request meant for `target_url`: the gateway's
// scheme, host and path with the target's path joined to it and the
// target's query; the gateway text unchanged when either does not parse.
std::string ProxyEndpointFor(std::string_view target_url);
// Sets the proxy headers on `request` when the proxy is on; one
// "Helicone-Property-<Key>" per property whose key and value are not empty.
void DecorateRequest(const base::Context& ctx, httpclient::Request* request,
                     const std::string& target_url,
                     const std::map<std::string, std::string>& properties);

namespace internal {
// HELICONE_AUTH_TOKEN trimmed, else the built-in token trimmed.
std::string authToken();
// Blanks, then underscores, become "-".
std::string sanitizePropertyKey(std::string_view key);
}  // namespace internal

}  // namespace quirn::llmproxy
