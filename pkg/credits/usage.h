// What one LLM completion costs the user: the record the hosted backend
// charges, and the one operation the daemon needs of a credits client.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace quirn::credits {

struct UsageRecord {
  std::string ResourceType{};
  std::string LLMProvider{};
  std::string LLMModel{};
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  double TotalCostUSD = 0;
  std::string AmbrelFlow{};
  std::string ProjectRootHash{};
  std::string EpisodeID{};
  std::string ExchangeID{};
  std::string HeliconeRequestID{};
  base::Time StartedAt = base::kZeroTime;
  base::Time CompletedAt = base::kZeroTime;
  base::Time CreatedAt = base::kZeroTime;
};

// "resource_type", "llm_provider", ... in field order; the four texts from
// "project_root_hash" on and the three times left out when empty (zero).
base::json::OrderedJson ToJson(const UsageRecord& record);

// Records one completion's usage and deducts its charge; the daemon's
// usage reports go through this, so tests can stand in for the backend.
class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  // A non-empty `access_token` replaces the client's session token first.
  virtual Status RecordUsageAndDeduct(const base::Context& ctx, const std::string& access_token,
                                      const UsageRecord& record) = 0;
};

}  // namespace quirn::credits
