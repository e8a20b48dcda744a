// Provenance marks as the UI reads them: which agent, person, session and
// exchange wrote a stretch of text, from a document's text marks or a diff
// patch's marks map, and the short texts that name them.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "pkg/base/json.h"

namespace quirn::tui {

// The name of the provenance mark.
inline constexpr const char* kProvenanceMark = "ambrel:provenance";

// Every field empty when unknown.
struct provenanceInfo {
  std::string AgentType;
  std::string AgentModel;
  std::string SessionID;
  std::string ExchangeID;
  std::string ActorHost;
  std::string ActorUsername;
  std::string Timestamp;  // as the mark holds it; no rendering reads it

  bool operator==(const provenanceInfo&) const = default;
};

// The mark's value as an object: an object as it is, a text decoded as a
// JSON object ("null" gives an empty one); anything else none.
std::optional<base::json::Json> parseProvenanceValue(const base::json::Json& value);

// The record of a mark value; found when it names at least an agent, a
// model, a session, an exchange, a host or a user (a timestamp alone is
// not provenance). Keys that hold no text count as empty.
std::pair<provenanceInfo, bool> provenanceFromValue(const base::json::Json& value);

// The provenance entry of a patch's marks map (absent or null: not found).
std::pair<provenanceInfo, bool> provenanceFromMarksMap(const base::json::Json& marks);

// "Authored by <agent> (<model>) @ <user>@<host> • exchange <id>".
std::string formatProvenanceSummary(const provenanceInfo& info);

// " [<agent>/<model> • <user>@<host>]" for the operation timeline; empty
// without an agent, a model, a host or a user.
std::string formatTimelineProvenance(const provenanceInfo& info);

}  // namespace quirn::tui
