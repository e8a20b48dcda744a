// What the snapshot and digest methods share: their error replies, the
// episode they default to and how they print times.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service::rpc_internal::store_methods {

inline RPCResponse Invalid(const RPCRequest& request, std::string message) {
  return ReplyError(request, kRPCInvalidParams, std::move(message));
}

inline RPCResponse Internal(const RPCRequest& request, std::string_view what, const Error& cause) {
  return ReplyError(request, kRPCInternalError, fmt::format("{}: {}", what, cause.message()));
}

// The reply when the params cannot be read; nothing while they can.
inline std::optional<RPCResponse> Check(const RPCRequest& request, const Params& p) {
  if (!p.ok()) return Invalid(request, "Invalid params: " + p.error());
  return std::nullopt;
}

// The episode asked for, else the running one, else "main".
inline std::string PickEpisode(RPCServerImpl::Core& core, const std::string& asked) {
  if (!asked.empty()) return asked;
  std::string active = core.options.Daemon ? core.options.Daemon->ActiveEpisode() : "";
  return active.empty() ? "main" : active;
}

// Whole seconds, as the store keeps them; the zero time as it is.
inline std::string TimeText(base::Time t) {
  if (base::IsZero(t)) return base::FormatRFC3339(t);
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// The store the handlers read; null when the daemon runs without one.
inline crdt::Manager* Store(RPCServerImpl::Core& core) { return core.options.CRDT.get(); }

inline RPCResponse NoStore(const RPCRequest& request) {
  return ReplyError(request, kRPCInternalError, "CRDT manager not available");
}

}  // namespace quirn::service::rpc_internal::store_methods
