// ClaudeEnricher: the one front through which the daemon's background LLM
// work reaches a model. It holds a primary and a fallback completion
// function, tries them in that order within one deadline, and turns a
// model's reply into a decision card.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/enrichment/prompt_builder.h"
#include "pkg/enrichment/records.h"

namespace quirn::enrichment {

// The outcome of one completion.
struct CompletionResult {
  std::string Text{};
  std::string Model{};     // the model that answered, as the function reports it
  std::string Provider{};  // "anthropic-api" or "claude-cli" for the daemon's functions
};

// A completion: a result (possibly none) or an error. Must be safe to call
// from several threads at once.
using CompletionFunc = std::function<Result<std::optional<CompletionResult>>(
    const base::Context& ctx, const std::string& prompt)>;

class ClaudeEnricher {
 public:
  // `timeout` bounds a whole call, primary and fallback together; zero or
  // negative: none. Either function may be empty.
  ClaudeEnricher(std::chrono::nanoseconds timeout, CompletionFunc primary, CompletionFunc fallback);

  // The card of one exchange. *used_fallback tells whether the fallback was
  // called, whether or not it succeeded.
  Result<DecisionEnrichment> Enrich(const base::Context& ctx, const EnrichmentRequest& request,
                                    bool* used_fallback) const;
  // One completion of `prompt` as the functions give it, without prompt
  // building or parsing.
  Result<std::optional<CompletionResult>> RawCompletion(const base::Context& ctx,
                                                        const std::string& prompt,
                                                        bool* used_fallback) const;

  // The primary, then the fallback when the primary is absent or fails;
  // both failing gives one error with their two messages on two lines, the
  // primary's first.
  Result<std::optional<CompletionResult>> callCompletion(const base::Context& ctx,
                                                         const std::string& prompt,
                                                         bool* used_fallback) const;
  // The reply itself when it begins with "{"; otherwise the lines inside
  // ``` fences and the lines outside that begin with "{" or "}" or hold
  // `":`, joined by line feeds (empty when none).
  static std::string extractJSON(std::string_view reply);
  // "low", "medium" (the default) or "high".
  static std::string normalizeComplexity(std::string_view text);

  bool HasProviders() const { return primary_ || fallback_; }

 private:
  PromptBuilder promptBuilder;
  std::chrono::nanoseconds timeout_;
  CompletionFunc primary_;
  CompletionFunc fallback_;
};

}  // namespace quirn::enrichment
