// ask.query, ask.traces and ask.status over the daemon's Ask service. The
// handlers check their parameters first, then name the missing service
// while the daemon has none.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/service/llm_wiring.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service {
namespace {

using namespace rpc_internal;

// Turns ask requests into calls on the daemon's AskService and its answers into JSON replies.
// RegisterAskMethods binds the handlers to the core; a handler decodes its parameters, then looks
// the service up afresh, so one that the daemon gains later is used without registering again. Bad
// parameters answer kRPCInvalidParams, while a missing service or a failed query answers
// kRPCInternalError.
RPCResponse NoAsk(const RPCRequest& request) {
  return ReplyError(request, kRPCInternalError, "Ask service not available");
}

// Returned as a shared_ptr so the service stays alive for the whole handler, even if the daemon
// lets go of it meanwhile.
std::shared_ptr<AskService> Ask(RPCServerImpl::Core& core) {
  return core.options.Daemon ? core.options.Daemon->Ask() : nullptr;
}

std::string ActiveEpisode(RPCServerImpl::Core& core) {
  return core.options.Daemon ? core.options.Daemon->ActiveEpisode() : "";
}

// The `filters` member: absent or null reads as no filters.
std::optional<AskFilters> DecodeFilters(const RPCRequest& request, std::string& since,
                                        std::string& until) {
  AskFilters filters;
  if (!request.Params || !request.Params->is_object()) return filters;
  const OrderedJson* raw = base::json::Find(*request.Params, "filters");
  if (!raw || raw->is_null()) return filters;
  // nullopt marks a malformed request; the caller must tell it apart from the empty filters
  // returned above.
  if (!raw->is_object()) return std::nullopt;
  Params f(raw);
  filters.Tags = f.Strings("tags");
  filters.Authors = f.Strings("authors");
  filters.AgentTypes = f.Strings("agentTypes");
  // The times leave as raw text, because the caller answers a bad time with its own message
  // instead of the general invalid-params reply.
  since = f.String("since");
  until = f.String("until");
  filters.IncludeManual = f.Bool("includeManual");
  if (!f.ok()) return std::nullopt;
  return filters;
}

RPCResponse AskQuery(RPCServerImpl::Core& core, const base::Context& ctx,
                     const RPCRequest& request) {
  std::optional<Params> p = OptionalParams(request);
  if (!p) return InvalidParams(request);
  AskRequest ask_request;
  ask_request.SessionID = p->String("sessionId");
  ask_request.Query = p->String("query");
  ask_request.Limit = p->Int("limit");
  if (!p->ok()) return InvalidParams(request);
  std::string since, until;
  std::optional<AskFilters> filters = DecodeFilters(request, since, until);
  if (!filters) return InvalidParams(request);
  // Refused before any LLM round is paid for.
  if (base::TrimSpace(ask_request.Query).empty()) {
    return ReplyError(request, kRPCInvalidParams, "query is required");
  }
  std::shared_ptr<AskService> ask = Ask(core);
  if (!ask) return NoAsk(request);
  // Empty text leaves Since at its default, a zero time, which the service receives as no bound
  // set.
  if (!since.empty()) {
    auto t = base::ParseRFC3339(since);
    if (!t) {
      return ReplyError(request, kRPCInvalidParams, "Invalid since time: " + t.error().message());
    }
    filters->Since = *t;
  }
  if (!until.empty()) {
    auto t = base::ParseRFC3339(until);
    if (!t) {
      return ReplyError(request, kRPCInvalidParams, "Invalid until time: " + t.error().message());
    }
    filters->Until = *t;
  }
  ask_request.Filters = std::move(*filters);
  // A member `episode` a client sends is not read: the question is asked of
  // the episode the daemon runs.
  ask_request.Episode = ActiveEpisode(core);
  // No time limit of our own: an answer can take many LLM rounds.
  Result<AskResponse> response = ask->Query(ctx, ask_request);
  if (!response) return ReplyError(request, kRPCInternalError, response.error().message());
  return Reply(request, ToJson(*response));
}

RPCResponse AskTraces(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p = OptionalParams(request);
  if (!p) return InvalidParams(request);
  std::string session = p->String("sessionId");
  int64_t offset = p->Int("offset");
  std::string episode(base::TrimSpace(p->String("episode")));
  if (!p->ok()) return InvalidParams(request);
  if (session.empty()) return ReplyError(request, kRPCInvalidParams, "sessionId is required");
  std::shared_ptr<AskService> ask = Ask(core);
  if (!ask) return NoAsk(request);
  if (episode.empty()) episode = ActiveEpisode(core);
  // Clamped before both uses below: -2 reads from 0, and nextOffset then counts from 0 as well.
  if (offset < 0) offset = 0;
  std::vector<ToolTrace> traces = ask->tracesSince(episode, session, offset);
  // Starts as null and turns into an array at the first push_back, so a page without traces
  // answers null and not [].
  OrderedJson list = nullptr;
  for (const ToolTrace& t : traces) list.push_back(ToJson(t));
  OrderedJson result = OrderedJson::object();
  result["traces"] = std::move(list);
  // Where the client should go on: offset 3 with two traces gives 5, and offset 9 past the end
  // stays 9, so polling keeps its place.
  result["nextOffset"] = offset + static_cast<int64_t>(traces.size());
  return Reply(request, std::move(result));
}

RPCResponse AskStatusMethod(RPCServerImpl::Core& core, const RPCRequest& request) {
  // Status takes no parameters, yet a malformed value such as [] is still refused.
  if (!OptionalParams(request)) return InvalidParams(request);
  std::shared_ptr<AskService> ask = Ask(core);
  if (!ask) return NoAsk(request);
  return Reply(request, ToJson(ask->Status()));
}

}  // namespace

void RegisterAskMethods(RPCServerImpl::Core& core) {
  // The handlers keep this bare pointer, so the core must outlive them.
  RPCServerImpl::Core* c = &core;
  core.handlers["ask.query"] = [c](const base::Context& ctx, const RPCRequest& r) {
    return AskQuery(*c, ctx, r);
  };
  core.handlers["ask.traces"] = [c](const base::Context&, const RPCRequest& r) {
    return AskTraces(*c, r);
  };
  core.handlers["ask.status"] = [c](const base::Context&, const RPCRequest& r) {
    return AskStatusMethod(*c, r);
  };
}

}  // namespace quirn::service
