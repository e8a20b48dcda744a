// The exchanges note: the per-commit provenance record stored as a git note,
// and the decision card it may carry. Encoded as compact JSON with the keys
// in the order below and empty optional members left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace quirn::git {

// The exchange key of changes made by hand (blank exchange id).
inline constexpr std::string_view kManualChangeKey = "manual-change";

// `exchange_id` when it is not blank, else "manual-change".
std::string ExchangeKey(std::string_view exchange_id);

// The decision card of an exchange.
struct DecisionEnrichment {
  std::string ExchangeID;
  std::string Title;
  std::string Intent;
  std::string Approach;
  std::string Impact;
  std::vector<std::string> Tags;
  std::string Phase;
  std::string Complexity;  // low, medium or high
  base::Time GeneratedAt = base::kZeroTime;
  std::string GeneratedBy;
};

struct LineRange {
  int64_t Start = 0;  // 1-based, inclusive
  int64_t End = 0;    // inclusive
  std::string MessageID;
};

struct ExchangeFile {
  std::string Path;
  std::string ChangeType;
  std::string ContentHash;
  std::vector<LineRange> Lines;
};

struct ExchangeNoteEntry {
  std::string ID;  // the exchange key
  std::string SessionID;
  base::Time Timestamp = base::kZeroTime;
  std::string AgentType;
  std::string AgentModel;
  std::string ActorHost;
  std::string ActorUsername;
  std::string UserPrompt;
  std::string AgentReply;
  std::vector<ExchangeFile> Files;
  std::optional<DecisionEnrichment> Enrichment;
};

struct ExchangeNote {
  std::string Version = "1";
  std::vector<ExchangeNoteEntry> Exchanges;
};

base::json::OrderedJson EnrichmentToJson(const DecisionEnrichment& card);
base::json::OrderedJson EntryToJson(const ExchangeNoteEntry& entry);
base::json::OrderedJson NoteToJson(const ExchangeNote& note);
// The metadata note: the entries keyed by their exchange key, keys ascending.
base::json::OrderedJson MetadataNoteToJson(const ExchangeNote& note);

// Decoding ignores unknown keys and the letter case of keys.
Result<DecisionEnrichment> EnrichmentFromJson(const base::json::Json& value);
Result<ExchangeNoteEntry> EntryFromJson(const base::json::Json& value);
Result<ExchangeNote> ParseExchangeNote(std::string_view text);

}  // namespace quirn::git
