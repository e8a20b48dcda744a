// The digest analyzer's parts, for its tests and its benchmark.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/automerge/value.h"
#include "pkg/digest/analyzer.h"
#include "pkg/digest/classifier.h"

namespace quirn::digest::internal {

// One changed file during an analysis.
struct fileDiff {
  std::string Path{};
  FilePriority Priority = PrioritySkip;
  std::string Diff{};  // unified diff; empty when none
  int64_t Lines = 0;   // pieces of Diff split at line feeds (the limit when cut)
  bool Added = false;
  bool Deleted = false;
};

class AnalyzerImpl final : public Analyzer, public std::enable_shared_from_this<AnalyzerImpl> {
 public:
  AnalyzerImpl(std::shared_ptr<LLMCompleter> completer, AnalyzerConfig config)
      : completer_(std::move(completer)), config_(config) {}

  void AnalyzeDigestAsync(const base::Context& ctx, const Digest& digest,
                          std::shared_ptr<DiffProvider> provider, UpdateCallback callback) override;

  // The background task's whole work, on the calling thread.
  void analyze(const Digest& digest, const std::shared_ptr<DiffProvider>& provider,
               const UpdateCallback& callback);
  // The changed files with their diffs, most important first, within the
  // budget; none without a provider or a snapshot id.
  std::vector<fileDiff> fetchDiffs(const base::Context& ctx, const Digest& digest,
                                   DiffProvider* provider);
  // The file's unified diff ("a/"/"b/" headers, 3 lines of context), cut to
  // the line limit, and its number of lines. `known` is the side already
  // read for classification (the current text, or the baseline's of a
  // deleted file).
  std::pair<std::string, int64_t> generateFileDiff(const base::Context& ctx, const Digest& digest,
                                                   DiffProvider* provider, const std::string& path,
                                                   bool added, bool deleted,
                                                   const std::string* known);
  std::vector<fileDiff> applyDiffBudget(const std::vector<fileDiff>& sorted) const;
  Result<DigestAnalysis> generateAnalysis(const base::Context& ctx, const Digest& digest,
                                          DiffProvider* provider);

  const AnalyzerConfig& config() const { return config_; }

 private:
  const std::shared_ptr<LLMCompleter> completer_;
  const AnalyzerConfig config_;
};

// The text's first `lines` pieces (split at line feeds) and a marker line
// with the number left out; the text itself when it has no more pieces.
std::string truncateDiff(std::string_view text, int64_t lines);
std::string buildAnalysisPrompt(const Digest& digest, const std::vector<fileDiff>& diffs);
// The stored form: status, time, model, and the parts the reply held.
automerge::ValueMap convertAnalysisToMap(const DigestAnalysis& analysis);
// The reply itself when it begins with "{"; otherwise the lines inside ```
// fences and, outside them, everything from the first line that begins with
// "{" (empty when none).
std::string extractJSONFromText(std::string_view text);
// The reply's analysis parts.
Result<DigestAnalysis> decodeAnalysis(std::string_view json);

}  // namespace quirn::digest::internal
