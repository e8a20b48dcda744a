// timeline.get and listExchanges: the decision timeline of the active
// episode, whole or as its list of exchanges.
#include <string>
#include <utility>
#include <variant>

#include "pkg/base/time.h"
#include "pkg/service/rpc/rpc_exports.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service {

namespace rpc_internal {

// Readers give the timeline 50 entries unless they ask for a positive number.
constexpr int64_t kDefaultTimelineLimit = 50;

// Returns the parsed request, or the finished error reply, so a caller must test which one it
// holds. The unparsed times stay in local strings until the types of the other members are known
// to be right.
std::variant<types::TimelineRequest, RPCResponse> TimelineRequestFromParams(
    const RPCRequest& request) {
  Params p(request.Params ? &*request.Params : nullptr);
  types::TimelineRequest req;
  std::string since = p.String("since");
  std::string until = p.String("until");
  req.FilePattern = p.String("filePattern");
  req.AgentType = p.String("agentType");
  req.Limit = p.Int("limit");
  req.IncludeManual = p.Bool("includeManual");
  req.ViewMode = p.String("viewMode");
  req.ExpandSessions = p.Bool("expandSessions");
  req.IncludeSnapshots = p.Bool("includeSnapshots");
  req.IncludeDigests = p.Bool("includeDigests");
  req.FocusDigestID = p.String("focusDigestId");
  // One check covers the reads above, since a failed read leaves p failed. It comes before the
  // times are parsed: {"since":"soon","limit":"ten"} gets "Invalid params", not the message about
  // since.
  if (!p.ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  if (!since.empty()) {
    auto t = base::ParseRFC3339(since);
    if (!t) {
      return ReplyError(request, kRPCInvalidParams, "Invalid since time: " + t.error().message());
    }
    req.Since = *t;
  }
  if (!until.empty()) {
    auto t = base::ParseRFC3339(until);
    if (!t) {
      return ReplyError(request, kRPCInvalidParams, "Invalid until time: " + t.error().message());
    }
    req.Until = *t;
  }
  // A missing limit, 0 and -5 become 50; 7 stays 7, and no upper bound is set here.
  if (req.Limit <= 0) req.Limit = kDefaultTimelineLimit;
  return req;
}

}  // namespace rpc_internal

namespace {

using namespace rpc_internal;

// Null both without a daemon and when the daemon has no timeline. A non-null result therefore
// proves that the daemon is set.
std::shared_ptr<types::Timeline> TimelineOf(RPCServerImpl::Core& core) {
  return core.options.Daemon ? core.options.Daemon->Timeline() : nullptr;
}

RPCResponse GetTimeline(RPCServerImpl::Core& core, const RPCRequest& request) {
  auto parsed = TimelineRequestFromParams(request);
  // Bad parameters are answered before the timeline is looked up, so they get the parameter error
  // even when no timeline is available.
  if (auto* reply = std::get_if<RPCResponse>(&parsed)) return std::move(*reply);
  auto timeline = TimelineOf(core);
  if (!timeline) {
    return ReplyError(request, kRPCInternalError, "Timeline service not available");
  }
  auto resp =
      timeline->GetTimeline(base::Context::Background(), std::get<types::TimelineRequest>(parsed));
  if (!resp) {
    return ReplyError(request, kRPCInternalError,
                      "Failed to get timeline: " + resp.error().message());
  }
  return Reply(request, types::ToJson(*resp));
}

// Asks the timeline for a flat view, keeps the ids of the exchange entries and then reads those
// exchanges from the CRDT store. The limit goes to the timeline as sent, without the default of 50
// that timeline.get applies.
RPCResponse ListExchanges(RPCServerImpl::Core& core, const RPCRequest& request) {
  Params p(request.Params ? &*request.Params : nullptr);
  std::string since = p.String("since");
  std::string until = p.String("until");
  std::string agent = p.String("agentType");
  std::string session = p.String("sessionId");
  int64_t limit = p.Int("limit");
  if (!p.ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  auto timeline = TimelineOf(core);
  if (!timeline) {
    return ReplyError(request, kRPCInternalError, "Timeline service not available");
  }
  types::TimelineRequest req;
  req.ViewMode = std::string(types::kViewFlat);
  req.Limit = limit;
  req.AgentType = agent;
  // Times that do not parse are ignored rather than refused.
  if (auto t = base::ParseRFC3339(since); !since.empty() && t) req.Since = *t;
  if (auto t = base::ParseRFC3339(until); !until.empty() && t) req.Until = *t;
  auto resp = timeline->GetTimeline(base::Context::Background(), req);
  if (!resp) {
    return ReplyError(request, kRPCInternalError,
                      "Failed to get timeline: " + resp.error().message());
  }
  // Stays null until the first exchange is found, so a reply with none carries "exchanges": null
  // and not an empty array.
  OrderedJson list = nullptr;
  // Daemon needs no check here: TimelineOf gave a timeline, which it does only when the daemon is
  // set.
  const std::string episode = core.options.Daemon->ActiveEpisode();
  if (resp->Entries && core.options.CRDT) {
    std::vector<std::string> ids;
    for (const auto& e : *resp->Entries) {
      if (e.Type != types::kDecisionExchange) continue;
      // An empty session id matches every session.
      if (!session.empty() && e.SessionID != session) continue;
      ids.push_back(e.ExchangeID);
    }
    // One read for the whole page: each exchange read on its own walks every
    // document's history again.
    auto exchanges = core.options.CRDT->GetExchanges(episode, ids);
    // A failed read is not reported to the caller; the list stays null.
    if (exchanges) {
      // Walking ids rather than the map keeps the timeline's order. An id the store does not know
      // is left out.
      for (const auto& id : ids) {
        auto it = exchanges->find(id);
        if (it == exchanges->end()) continue;
        if (list.is_null()) list = OrderedJson::array();
        // The same prompt and reply as getExchange gives.
        WithWholeExchange(core, it->second);
        list.push_back(ExchangeJSON(it->second));
      }
    }
  }
  return Reply(request, OrderedJson{{"exchanges", std::move(list)}});
}

}  // namespace

// The handlers hold a plain pointer to the core, and the core's own table holds the handlers. A
// shared pointer would form a cycle that keeps the core alive, and none can be taken yet, because
// this runs inside the core's constructor.
void RegisterTimelineMethods(RPCServerImpl::Core& core) {
  RPCServerImpl::Core* c = &core;
  core.handlers["timeline.get"] = [c](const base::Context&, const RPCRequest& r) {
    return GetTimeline(*c, r);
  };
  core.handlers["listExchanges"] = [c](const base::Context&, const RPCRequest& r) {
    return ListExchanges(*c, r);
  };
}

}  // namespace quirn::service
