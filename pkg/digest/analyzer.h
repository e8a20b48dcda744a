// The digest analyzer: an LLM analysis of the work between a digest's two
// snapshots (a user-flow and a data-flow narrative with small diagrams, and
// an explanation of the code changes), made in the background from unified
// diffs of the most important changed files within a size budget, and
// reported through the digest's update callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/crdt/digest_analyzer.h"

namespace quirn::digest {

struct AnalyzerConfig {
  std::chrono::nanoseconds Timeout{std::chrono::seconds(60)};  // one whole analysis
  int64_t MaxDiffTokens = 8000;   // budget of all diffs, in tokens of 4 bytes
  int64_t MaxLinesPerFile = 150;  // lines kept of one file's diff
  int64_t MaxFilesWithDiff = 10;  // files whose diff is shown
};

// The outcome of one completion.
struct CompletionResult {
  std::string Text{};
  std::string Model{};
  std::string Provider{};
};

// Where the analysis asks the model; safe to call from several analyses at
// once.
class LLMCompleter {
 public:
  virtual ~LLMCompleter() = default;
  // *used_fallback: whether a fallback client answered (or was tried).
  virtual Result<std::optional<CompletionResult>> RawCompletion(const base::Context& ctx,
                                                                const std::string& prompt,
                                                                bool* used_fallback) = 0;
};

std::shared_ptr<Analyzer> NewAnalyzer(std::shared_ptr<LLMCompleter> completer,
                                      AnalyzerConfig config);

}  // namespace quirn::digest
