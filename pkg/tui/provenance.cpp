/*
 * Turns a provenance mark, held as a JSON object or as text of one, into a flat record and renders
 * that record as a sentence or a bracketed label. Data runs one way: a marks map yields its entry,
 * the entry is normalised to an object, the object's text keys fill the record, and a formatter
 * reads it. A mark that can't be used comes back as a default record with false, so the flag has
 * to be checked before the record is shown.
 */
#include "pkg/tui/provenance.h"

#include <fmt/format.h>

namespace quirn::tui {

using base::json::Json;

std::optional<Json> parseProvenanceValue(const Json& value) {
  if (value.is_object()) return value;
  if (!value.is_string()) return std::nullopt;
  // The last argument turns parse exceptions off: malformed text such as "agent claude" comes back
  // as a discarded value, which the next line refuses, instead of throwing.
  Json parsed = Json::parse(value.get<std::string>(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  // Only the text "null" reaches this; a JSON null value was already refused above, being neither
  // object nor string.
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

namespace {

std::string Text(const Json& object, const char* key) {
  const auto it = object.find(key);
  // The type is checked before get, which throws on a number: an agentType of 7 reads as empty and
  // the other keys still count.
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::pair<provenanceInfo, bool> provenanceFromValue(const Json& value) {
  const std::optional<Json> object = parseProvenanceValue(value);
  if (!object) return {{}, false};
  provenanceInfo info{
      .AgentType = Text(*object, "agentType"),
      .AgentModel = Text(*object, "agentModel"),
      .SessionID = Text(*object, "sessionId"),
      .ExchangeID = Text(*object, "exchangeId"),
      .ActorHost = Text(*object, "actorHost"),
      .ActorUsername = Text(*object, "actorUsername"),
      .Timestamp = Text(*object, "timestamp"),
  };
  const bool found = !info.AgentType.empty() || !info.AgentModel.empty() ||
                     !info.SessionID.empty() || !info.ExchangeID.empty() ||
                     !info.ActorHost.empty() || !info.ActorUsername.empty();
  // Gives back a fresh record rather than info, which may hold a timestamp.
  if (!found) return {{}, false};
  return {std::move(info), true};
}

std::pair<provenanceInfo, bool> provenanceFromMarksMap(const Json& marks) {
  if (!marks.is_object()) return {{}, false};
  const auto it = marks.find(kProvenanceMark);
  if (it == marks.end() || it->is_null()) return {{}, false};
  return provenanceFromValue(*it);
}

std::string formatProvenanceSummary(const provenanceInfo& info) {
  std::string agent = info.AgentType.empty() ? "unknown agent" : info.AgentType;
  if (!info.AgentModel.empty()) agent = fmt::format("{} ({})", agent, info.AgentModel);
  std::string actor;
  if (!info.ActorUsername.empty() && !info.ActorHost.empty()) {
    actor = fmt::format(" @ {}@{}", info.ActorUsername, info.ActorHost);
  } else if (!info.ActorUsername.empty()) {
    actor = " @ " + info.ActorUsername;
  } else if (!info.ActorHost.empty()) {
    actor = " @ " + info.ActorHost;
  }
  std::string reference;
  // An exchange hides the session: with "s1:3" and "s1" both set, only "exchange s1:3" is shown.
  if (!info.ExchangeID.empty()) {
    reference = " • exchange " + info.ExchangeID;
  } else if (!info.SessionID.empty()) {
    reference = " • session " + info.SessionID;
  }
  return fmt::format("Authored by {}{}{}", agent, actor, reference);
}

std::string formatTimelineProvenance(const provenanceInfo& info) {
  // A session or exchange alone doesn't count here, so a record reported as found can still give
  // no label.
  if (info.AgentType.empty() && info.AgentModel.empty() && info.ActorHost.empty() &&
      info.ActorUsername.empty()) {
    return "";
  }
  std::string label = info.AgentType.empty() ? "unknown" : info.AgentType;
  if (!info.AgentModel.empty()) label = fmt::format("{}/{}", label, info.AgentModel);
  std::string actor;
  if (!info.ActorUsername.empty() && !info.ActorHost.empty()) {
    actor = fmt::format("{}@{}", info.ActorUsername, info.ActorHost);
  } else if (!info.ActorUsername.empty()) {
    actor = info.ActorUsername;
  } else {
    actor = info.ActorHost;
  }
  if (!actor.empty()) label = fmt::format("{} • {}", label, actor);
  return fmt::format(" [{}]", label);
}

}  // namespace quirn::tui
