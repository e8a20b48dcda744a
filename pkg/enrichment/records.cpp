/*
 * Turns the two summary records into JSON and back. ToJson assigns the keys one after another into
 * an ordered object, so the order of those lines is the order of the output. The two decoders are
 * strict: a Reader fills the fields, and an error it holds at the end rejects the whole record.
 * CardFromJournalPayload looks members up itself and skips what it cannot use, so that a partly
 * odd journal entry still yields a card.
 */
#include "pkg/enrichment/records.h"

#include <string_view>

#include "pkg/base/json.h"
#include "pkg/base/json_record.h"
#include "pkg/base/time.h"

namespace quirn::enrichment {

using base::json::Json;
using base::json::OrderedJson;
using base::json::StringsOrNull;
using Reader = base::json::RecordReader;

OrderedJson ToJson(const DecisionEnrichment& c) {
  OrderedJson j = OrderedJson::object();
  j["exchangeId"] = c.ExchangeID;
  j["title"] = c.Title;
  j["intent"] = c.Intent;
  j["approach"] = c.Approach;
  j["impact"] = c.Impact;
  // Keeps an absent list apart from an empty one: null for the first, [] for the second.
  j["tags"] = StringsOrNull(c.Tags);
  j["phase"] = c.Phase;
  j["complexity"] = c.Complexity;
  j["generatedAt"] = base::json::EncodeTime(c.GeneratedAt);
  j["generatedBy"] = c.GeneratedBy;
  return j;
}

// A new field needs a line here and one in DecodeSessionEnrichment under the same key. Otherwise
// it is lost on a round trip, and the defaulted comparison of the record would then report a
// difference.
OrderedJson ToJson(const SessionEnrichment& s) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = s.SessionID;
  j["episodeId"] = s.EpisodeID;
  j["version"] = s.Version;
  j["title"] = s.Title;
  j["intent"] = s.Intent;
  j["approach"] = s.Approach;
  j["impact"] = s.Impact;
  j["scope"] = s.Scope;
  j["technologies"] = StringsOrNull(s.Technologies);
  j["keyDecisions"] = StringsOrNull(s.KeyDecisions);
  j["challenges"] = StringsOrNull(s.Challenges);
  j["agentType"] = s.AgentType;
  j["agentModel"] = s.AgentModel;
  j["actorHost"] = s.ActorHost;
  j["actorUsername"] = s.ActorUsername;
  j["exchangeIds"] = StringsOrNull(s.ExchangeIDs);
  j["exchangeCount"] = s.ExchangeCount;
  j["startedAt"] = base::json::EncodeTime(s.StartedAt);
  j["updatedAt"] = base::json::EncodeTime(s.UpdatedAt);
  j["lastExchangeAt"] = base::json::EncodeTime(s.LastExchangeAt);
  j["lastEnrichedAt"] = base::json::EncodeTime(s.LastEnrichedAt);
  j["generatedAt"] = base::json::EncodeTime(s.GeneratedAt);
  j["generatedBy"] = s.GeneratedBy;
  return j;
}

Result<DecisionEnrichment> DecodeDecisionEnrichment(const Json& value) {
  // Checked first, so that the Reader is built only over an object.
  if (!value.is_object()) return std::unexpected(Error("decision enrichment: not an object"));
  DecisionEnrichment c;
  Reader r(value);
  r.Text("exchangeId", c.ExchangeID);
  r.Text("title", c.Title);
  r.Text("intent", c.Intent);
  r.Text("approach", c.Approach);
  r.Text("impact", c.Impact);
  r.Strings("tags", c.Tags);
  r.Text("phase", c.Phase);
  r.Text("complexity", c.Complexity);
  r.Time("generatedAt", c.GeneratedAt);
  r.Text("generatedBy", c.GeneratedBy);
  // One check after all the reads is enough because the Reader holds on to its error. The
  // half-filled card is dropped, and the caller gets either a whole record or an error that names
  // the kind of record.
  if (r.error()) return std::unexpected(Wrap(*r.error(), "decision enrichment"));
  return c;
}

Result<SessionEnrichment> DecodeSessionEnrichment(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("session enrichment: not an object"));
  SessionEnrichment s;
  Reader r(value);
  r.Text("sessionId", s.SessionID);
  r.Text("episodeId", s.EpisodeID);
  r.Int("version", s.Version);
  r.Text("title", s.Title);
  r.Text("intent", s.Intent);
  r.Text("approach", s.Approach);
  r.Text("impact", s.Impact);
  r.Text("scope", s.Scope);
  r.Strings("technologies", s.Technologies);
  r.Strings("keyDecisions", s.KeyDecisions);
  r.Strings("challenges", s.Challenges);
  r.Text("agentType", s.AgentType);
  r.Text("agentModel", s.AgentModel);
  r.Text("actorHost", s.ActorHost);
  r.Text("actorUsername", s.ActorUsername);
  r.Strings("exchangeIds", s.ExchangeIDs);
  r.Int("exchangeCount", s.ExchangeCount);
  r.Time("startedAt", s.StartedAt);
  r.Time("updatedAt", s.UpdatedAt);
  r.Time("lastExchangeAt", s.LastExchangeAt);
  r.Time("lastEnrichedAt", s.LastEnrichedAt);
  r.Time("generatedAt", s.GeneratedAt);
  r.Text("generatedBy", s.GeneratedBy);
  // Same rule as for the card: no field of a rejected summary reaches the caller.
  if (r.error()) return std::unexpected(Wrap(*r.error(), "session enrichment"));
  return s;
}

std::optional<DecisionEnrichment> CardFromJournalPayload(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto parsed = base::json::Parse(payload);
  // Text that does not parse and valid JSON of another kind, such as a list, are treated alike:
  // there is no card.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& root = *parsed;
  // The lookups in this function match keys exactly, unlike the decoders, which ignore letter
  // case. The ID is taken from the outer object; one inside the card body is not looked at.
  auto id = root.find("exchangeId");
  if (id == root.end() || !id->is_string()) return std::nullopt;
  auto body = root.find("enrichment");
  if (body == root.end() || !body->is_object()) return std::nullopt;

  DecisionEnrichment c;
  c.ExchangeID = id->get<std::string>();
  // A member that is missing or not a text leaves its field empty and does not spoil the card.
  auto text = [&](const char* key, std::string& out) {
    auto it = body->find(key);
    if (it != body->end() && it->is_string()) out = it->get<std::string>();
  };
  text("title", c.Title);
  text("intent", c.Intent);
  text("approach", c.Approach);
  text("impact", c.Impact);
  text("phase", c.Phase);
  text("complexity", c.Complexity);
  text("generatedBy", c.GeneratedBy);
  // Without a tags array the list stays absent. An array gives a list even if nothing in it is
  // usable: ["a", 5, "b"] gives "a" and "b", and [5] gives an empty list.
  if (auto tags = body->find("tags"); tags != body->end() && tags->is_array()) {
    std::vector<std::string> list;
    for (const auto& t : *tags) {
      if (t.is_string()) list.push_back(t.get<std::string>());
    }
    c.Tags = std::move(list);
  }
  if (auto at = body->find("generatedAt"); at != body->end() && at->is_string()) {
    // A time that does not parse leaves the zero time in place, and the card is still returned.
    if (auto t = base::ParseRFC3339(at->get<std::string>())) c.GeneratedAt = *t;
  }
  return c;
}

}  // namespace quirn::enrichment
