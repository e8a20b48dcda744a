/*
 * Turns the session-updated payload into JSON text and back. Encoding writes every member in a
 * fixed order, while decoding is lenient: missing members fall back to defaults and list entries
 * of the wrong kind are skipped. Only text that is not a JSON object or a time that cannot be
 * decoded makes decoding fail.
 */
#include "pkg/outbox/payloads.h"

#include "pkg/base/json.h"

namespace quirn::outbox {
namespace {

using base::json::OrderedJson;

// An absent or null time gives kZeroTime; any other value must decode as a time, or the caller's
// whole decode fails with that error.
Result<base::Time> TimeMember(const OrderedJson& object, std::string_view key) {
  const OrderedJson* value = base::json::Find(object, key);
  if (value == nullptr || value->is_null()) return base::kZeroTime;
  return base::json::DecodeTime(*value);
}

}  // namespace

std::string EncodeSessionUpdatedPayload(const SessionUpdatedPayload& p) {
  // OrderedJson keeps members in the order they are first assigned, so the order of the
  // assignments below is the order in the text. Moving one changes the encoded bytes.
  OrderedJson exchanges = OrderedJson::array();
  for (const ExchangePayload& e : p.Exchanges) {
    OrderedJson x = OrderedJson::object();
    x["exchangeId"] = e.ExchangeID;
    x["index"] = e.Index;
    x["timestamp"] = base::json::EncodeTime(e.Timestamp);
    x["agentType"] = e.AgentType;
    x["agentModel"] = e.AgentModel;
    x["actorHost"] = e.ActorHost;
    x["actorUsername"] = e.ActorUsername;
    x["userPrompt"] = e.UserPrompt;
    x["agentReply"] = e.AgentReply;
    exchanges.push_back(std::move(x));
  }
  OrderedJson out = OrderedJson::object();
  out["sessionId"] = p.SessionID;
  out["agentType"] = p.AgentType;
  out["startedAt"] = base::json::EncodeTime(p.StartedAt);
  out["actorHost"] = p.ActorHost;
  out["actorUsername"] = p.ActorUsername;
  out["exchanges"] = std::move(exchanges);
  return base::json::Encode(out);
}

Result<SessionUpdatedPayload> DecodeSessionUpdatedPayload(std::string_view json) {
  auto parsed = base::json::ParseOrdered(json);
  if (!parsed) return Fail(Wrap(parsed.error(), "decode session updated payload"));
  if (!parsed->is_object()) return Fail(Error("decode session updated payload: not an object"));
  const OrderedJson& o = *parsed;
  SessionUpdatedPayload p;
  p.SessionID = base::json::GetString(o, "sessionId");
  p.AgentType = base::json::GetString(o, "agentType");
  QUIRN_ASSIGN_OR_RETURN(p.StartedAt, TimeMember(o, "startedAt"));
  p.ActorHost = base::json::GetString(o, "actorHost");
  p.ActorUsername = base::json::GetString(o, "actorUsername");
  // A missing exchanges member, or one that is not an array, leaves the list empty without an
  // error.
  if (const OrderedJson* list = base::json::Find(o, "exchanges"); list && list->is_array()) {
    for (const OrderedJson& x : *list) {
      // Skipped entries leave no gap, so an exchange's position in the list can differ from its
      // position in the JSON. Index comes from the entry's own member and is unaffected.
      if (!x.is_object()) continue;
      ExchangePayload e;
      e.ExchangeID = base::json::GetString(x, "exchangeId");
      e.Index = base::json::GetInt(x, "index");
      QUIRN_ASSIGN_OR_RETURN(e.Timestamp, TimeMember(x, "timestamp"));
      e.AgentType = base::json::GetString(x, "agentType");
      e.AgentModel = base::json::GetString(x, "agentModel");
      e.ActorHost = base::json::GetString(x, "actorHost");
      e.ActorUsername = base::json::GetString(x, "actorUsername");
      e.UserPrompt = base::json::GetString(x, "userPrompt");
      e.AgentReply = base::json::GetString(x, "agentReply");
      p.Exchanges.push_back(std::move(e));
    }
  }
  return p;
}

}  // namespace quirn::outbox
