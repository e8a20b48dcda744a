// Integrator: merges one episode of a project (the source) into another (the
// target). Integrate compares the two file by file through their CRDT
// documents; Apply turns the result and the user's per-file decisions into
// writes on the target episode.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/crdt/document.h"
#include "pkg/episode/manager.h"
#include "pkg/journal/journal.h"

namespace quirn::episode {

using IntegrationMode = std::string;  // "llm", "auto" or "review"
using ConflictType = std::string;     // "none", "syntax" or "semantic"
using ApplyStrategy = std::string;    // "source", "target", "custom", "skip" or "llm"

inline constexpr std::string_view kModeLLM = "llm";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeReview = "review";

// The exchange behind a file's newest version in one episode.
struct ExchangeContext {
  std::string SessionID{};
  std::string ExchangeID{};
  int64_t Timestamp = 0;  // Unix seconds
  std::string AgentType{};
  std::string AgentModel{};
  std::string UserPrompt{};
  std::string AgentReply{};
  std::string ChangeType{};
  std::string ContentDiff{};  // always empty
};

struct LLMAnalysis {
  bool HasSemanticConflict = false;
  std::string ConflictDescription;
  std::string SuggestedResolution;
  std::string SuggestedCode;
  std::string Confidence;
  bool ReviewNeeded = false;
};

struct FileConflict {
  std::string FilePath;
  std::string ConflictType;  // a ConflictType
  bool SourceExists = false;
  bool TargetExists = false;
  std::string SourceContent;
  std::string TargetContent;
  // Null in JSON when the file has no history on that side.
  std::optional<std::vector<ExchangeContext>> SourceChanges;
  std::optional<std::vector<ExchangeContext>> TargetChanges;
  std::string MergedContent;
  std::string SuggestedContent;
  std::optional<episode::LLMAnalysis> LLMAnalysis;
};

struct IntegrationResult {
  std::string SourceEpisode;
  std::string TargetEpisode;
  std::string Mode;
  int64_t TotalFiles = 0;
  int64_t ConflictedFiles = 0;
  int64_t AutoMergedFiles = 0;
  std::optional<std::vector<std::shared_ptr<FileConflict>>> Conflicts;  // null: nothing differs
  bool Success = false;
  std::string ErrorMessage;
};

struct LLMMergeRequest {
  std::string FilePath;
  std::string Language;
  std::string SourceEpisode;
  std::string TargetEpisode;
  std::vector<ExchangeContext> SourceContext;
  std::vector<ExchangeContext> TargetContext;
  std::string MergedContent;
};

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  virtual Result<LLMAnalysis> AnalyzeMerge(const base::Context& ctx,
                                           const LLMMergeRequest& request) = 0;
};

struct ApplyDecision {
  std::string FilePath;  // never serialised: the key it arrived under
  ApplyStrategy Strategy;
  std::string CustomContent;
};

struct PlannedChange {
  std::string FilePath;
  std::string Content;
  bool Delete = false;
  ApplyStrategy Strategy;
  std::string SourceExchange;
  std::shared_ptr<FileConflict> Conflict;
};

// A file the plan leaves as the target has it, and why.
struct SkippedFile {
  std::string FilePath;
  std::string Reason;
};

struct ApplyPlan {
  std::vector<PlannedChange> Changes;
  std::vector<std::string> Skipped;
  std::vector<SkippedFile> SkippedFiles;  // the same paths, each with its reason
};

struct AppliedFile {
  std::string FilePath;
  std::string Action;  // "create", "modify" or "delete"
  // Not part of the JSON form: the target's content before (nothing when it
  // lacked the file) and after (nothing for a deletion), which the working
  // tree of a running target is written from.
  std::optional<std::string> ContentBefore;
  std::optional<std::string> ContentAfter;
};

// An applied file the working tree of the running target got differently:
// where its own content was backed up first, or why it was not written.
struct TreeNote {
  std::string FilePath;
  std::string BackupPath;  // "Backups"
  std::string Reason;      // "NotWritten"
};

struct ApplyReport {
  std::vector<AppliedFile> Applied;
  std::vector<std::string> Skipped;
  // Not part of the JSON form of ToJson: the skipped paths, each with its
  // reason (the RPC answer carries them under a key of their own).
  std::vector<SkippedFile> SkippedFiles;
  // Read by the client from the RPC answer, which adds them after the
  // daemon wrote the tree; Apply leaves them empty.
  std::vector<TreeNote> Backups;
  std::vector<TreeNote> NotWritten;
};

class Integrator;
using IntegratorOption = std::function<void(Integrator&)>;

IntegratorOption WithLLMClient(std::shared_ptr<LLMClient> client);
IntegratorOption WithTargetCRDT(std::shared_ptr<crdt::Manager> manager);
IntegratorOption WithTargetJournal(std::shared_ptr<journal::Journal> journal);

class Integrator {
 public:
  Integrator() = default;
  ~Integrator();
  Integrator(const Integrator&) = delete;
  Integrator& operator=(const Integrator&) = delete;

  Result<IntegrationResult> Integrate(const base::Context& ctx);
  Result<ApplyReport> Apply(const base::Context& ctx, const IntegrationResult* result,
                            const std::map<std::string, ApplyDecision>* decisions);
  // Releases what the integrator opened itself; the failures joined.
  Status Close();

 private:
  friend Result<std::unique_ptr<Integrator>> NewIntegrator(std::shared_ptr<Manager>, std::string,
                                                           std::string, IntegrationMode,
                                                           std::vector<IntegratorOption>);
  friend IntegratorOption WithLLMClient(std::shared_ptr<LLMClient>);
  friend IntegratorOption WithTargetCRDT(std::shared_ptr<crdt::Manager>);
  friend IntegratorOption WithTargetJournal(std::shared_ptr<journal::Journal>);

  struct FileSnapshot {
    bool exists = false;
    std::string content;
    std::optional<crdt::History> history;
  };
  Result<FileSnapshot> snapshot(crdt::Manager& manager, const std::string& episode,
                                const std::string& path);
  Result<std::shared_ptr<FileConflict>> analyzeFile(const base::Context& ctx,
                                                    const std::string& path);
  // Whether the source and the target each changed the file since the
  // newest version their histories share; nothing when they share none.
  Result<std::optional<std::pair<bool, bool>>> changedSides(const std::string& path,
                                                            const FileSnapshot& source,
                                                            const FileSnapshot& target);
  Result<AppliedFile> persistPlannedChange(const base::Context& ctx, const std::string& session_id,
                                           const std::string& host,
                                           const std::string& integration_id,
                                           const PlannedChange& change);
  Status appendSummaryEntry(const base::Context& ctx, const std::string& integration_id,
                            const ApplyReport& report);

  std::shared_ptr<Manager> episodeMgr;
  std::string sourceEpisode;
  std::string targetEpisode;
  IntegrationMode mode;
  std::shared_ptr<LLMClient> llmClient;
  std::shared_ptr<crdt::Manager> sourceCRDT;
  std::shared_ptr<crdt::Manager> targetCRDT;
  std::shared_ptr<journal::Journal> targetJournal;
  bool ownsSource = false, ownsTarget = false, ownsJournal = false;
};

// An empty mode means "llm". Fails before opening anything when a name is
// unusable; a failure leaves nothing open.
Result<std::unique_ptr<Integrator>> NewIntegrator(std::shared_ptr<Manager> episode_mgr,
                                                  std::string source, std::string target,
                                                  IntegrationMode mode,
                                                  std::vector<IntegratorOption> options = {});

Result<ApplyPlan> BuildApplyPlan(const IntegrationResult* result,
                                 const std::map<std::string, ApplyDecision>* decisions);

// What Apply would report for the same result and decisions, nothing
// written: each planned file with its action and its contents before and
// after, and the skipped files with their reasons.
Result<ApplyReport> PreviewApply(const IntegrationResult* result,
                                 const std::map<std::string, ApplyDecision>* decisions);

struct ResolvedContent {
  std::string content;
  bool remove = false;
  bool skip = false;
};
Result<ResolvedContent> resolveContent(const FileConflict& conflict, const ApplyDecision& decision);

std::string languageFromPath(std::string_view path);
std::string truncateIntegrationError(std::string_view text);
std::string hashApplyContent(std::string_view content);

// The JSON forms the RPC methods answer with: member names as keys.
base::json::OrderedJson ToJson(const ExchangeContext& c);
base::json::OrderedJson ToJson(const LLMAnalysis& a);
base::json::OrderedJson ToJson(const FileConflict& c);
base::json::OrderedJson ToJson(const IntegrationResult& r);
base::json::OrderedJson ToJson(const ApplyReport& r);
// [{"FilePath": …, "Reason": …}] of the skipped files.
base::json::OrderedJson SkippedFilesJson(const std::vector<SkippedFile>& skipped);

}  // namespace quirn::episode
