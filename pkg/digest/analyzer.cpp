/*
 * Has a language model explain a digest of work and reports the outcome through a callback.
 * AnalyzeDigestAsync starts a detached thread that runs analyze: it reports "generating", then
 * generateAnalysis fetches and ranks the file diffs, fits them into a budget, builds the prompt,
 * calls the completer and decodes the JSON in its reply. The result is stored as a map under the
 * key "analysis", or the status "failed" is stored instead. Failures to read a file are logged and
 * tolerated, while failures of the model call or the decoding end the run. The prompt's template,
 * the decoder and the stored map share their key names and have to change together.
 */
#include "pkg/digest/analyzer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <tuple>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/json_reply.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/difflib/difflib.h"
#include "pkg/digest/analyzer_internal.h"
#include "pkg/digest/classifier.h"
#include "pkg/llmproxy/llmproxy.h"
#include "pkg/log/log.h"

namespace quirn::digest {
namespace internal {
namespace {

using automerge::ValueMap;
using base::json::Json;

constexpr std::string_view kFlow = "digest-analysis";
constexpr size_t kReplyShown = 200;
constexpr size_t kJSONShown = 500;
// Turns the token budget into bytes, as an estimate: 1000 tokens allow 4000 bytes of diff.
constexpr int64_t kBytesPerToken = 4;
// In bytes: when this much or less is left of the budget, no further diff is started.
constexpr int64_t kLeastRemainder = 500;
// An assumed line length that turns the bytes left into a number of lines: 1500 bytes give 30
// lines.
constexpr int64_t kBytesPerLine = 50;
constexpr size_t kContextLines = 3;
// The outcome is stored under a limit of its own: an analysis that spent its
// whole deadline must still record that it failed.
constexpr auto kStoreLimit = std::chrono::seconds(10);

log::Logger AnalyzerLog() { return log::Default().With("component", "digest_analyzer"); }

// At most `max` bytes, never half a character, and "..." when cut.
std::string Cut(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // The dots come on top of `max`, so the result may be up to three bytes longer than it.
  return std::string(base::CutAtCharBoundary(text, max)) + "...";
}

// Counts what splitting at "\n" would give, so a final line feed adds an empty piece: "a\nb\n" is
// 3 and the empty text is 1. truncateDiff relies on this count to know how many line feeds there
// are.
size_t Pieces(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Has the same "analysis" key as the finished result, but holds the status alone.
ValueMap StatusUpdate(std::string_view status) {
  return ValueMap{{"analysis", ValueMap{{"status", std::string(status)}}}};
}

// A missing or null member leaves `out` as it was and is no error; any other type than a string
// fails and so rejects the whole reply.
Status ReadText(const Json& object, const char* key, std::string& out) {
  const Json* v = base::json::Find(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Failf("cannot unmarshal {} into field {} of type string", v->type_name(), key);
  }
  out = v->get<std::string>();
  return Ok();
}

// Tells three cases apart: an absent or null section is success without a value, an object is read
// member by member, and anything else fails. Members missing inside the object keep the defaults
// of FlowAnalysis.
Result<std::optional<FlowAnalysis>> ReadFlow(const Json& reply, const char* key) {
  const Json* v = base::json::Find(reply, key);
  if (v == nullptr || v->is_null()) return std::optional<FlowAnalysis>{};
  if (!v->is_object()) return Failf("cannot unmarshal {} into field {}", v->type_name(), key);
  FlowAnalysis f;
  if (const Json* changes = base::json::Find(*v, "hasChanges"); changes && !changes->is_null()) {
    if (!changes->is_boolean()) {
      return Failf("cannot unmarshal {} into field {}.hasChanges of type bool",
                   changes->type_name(), key);
    }
    f.HasChanges = changes->get<bool>();
  }
  QUIRN_RETURN_IF_ERROR(ReadText(*v, "before", f.Before));
  QUIRN_RETURN_IF_ERROR(ReadText(*v, "after", f.After));
  QUIRN_RETURN_IF_ERROR(ReadText(*v, "narrative", f.Narrative));
  QUIRN_RETURN_IF_ERROR(ReadText(*v, "diagram", f.Diagram));
  return std::optional<FlowAnalysis>{std::move(f)};
}

// Writes all five keys even when their texts are empty; a section that is missing altogether is
// left out by convertAnalysisToMap instead.
ValueMap FlowMap(const FlowAnalysis& f) {
  return ValueMap{{"hasChanges", f.HasChanges},
                  {"before", f.Before},
                  {"after", f.After},
                  {"narrative", f.Narrative},
                  {"diagram", f.Diagram}};
}

const char* ChangeKind(const fileDiff& f) {
  if (f.Added) return "added";
  if (f.Deleted) return "deleted";
  return "modified";
}

// The reply's shape, two spaces per level.
constexpr std::string_view kTemplate = R"json({
  "userFlow": {
    "hasChanges": true/false,
    "before": "Description of user flow before changes (if applicable)",
    "after": "Description of user flow after changes",
    "narrative": "2-3 sentence explanation of what changed for users",
    "diagram": "ASCII art diagram of the user flow (max 20 lines, 60 chars wide)"
  },
  "dataFlow": {
    "hasChanges": true/false,
    "before": "Description of data flow before changes (if applicable)",
    "after": "Description of data flow after changes",
    "narrative": "2-3 sentence explanation of what changed in data handling",
    "diagram": "ASCII art diagram of the data flow (max 20 lines, 60 chars wide)"
  },
  "codeExplain": {
    "overview": "1-2 paragraph high-level explanation of the changes based on the actual diffs",
    "components": "Key components or modules that were affected, with specific function/type names from the diffs",
    "algorithms": "Notable algorithms, patterns, or techniques used in the new code"
  }
}
)json";

}  // namespace

// Returns at once. The caller's context is not used, so ending the request does not stop the
// analysis. The digest is copied into the task because the reference may not outlive this call.
// shared_from_this needs the analyzer to be owned by a shared_ptr, which NewAnalyzer sees to.
void AnalyzerImpl::AnalyzeDigestAsync(const base::Context&, const Digest& digest,
                                      std::shared_ptr<DiffProvider> provider,
                                      UpdateCallback callback) {
  // The task keeps the analyzer, the provider and the callback alive for its
  // whole run, whatever happens to the request that started it.
  std::thread([self = shared_from_this(), digest, provider = std::move(provider),
               callback = std::move(callback)] {
    self->analyze(digest, provider, callback);
  }).detach();
}

// Runs on the detached thread, where nobody waits for a return value, so every outcome goes to the
// callback and the log. The callback may be empty, in which case the analysis still runs and is
// only logged.
void AnalyzerImpl::analyze(const Digest& d, const std::shared_ptr<DiffProvider>& provider,
                           const UpdateCallback& callback) {
  log::Logger logger = AnalyzerLog();
  // Built on the background context, so the configured timeout is the only deadline set here for
  // the file reads, the model call and the first status update.
  auto [timed, cancel] = base::WithTimeout(base::Context::Background(), config_.Timeout);
  const base::Context ctx = llmproxy::WithFlow(timed, std::string(kFlow));
  logger.Info("Starting async digest analysis",
              {{"digestId", d.DigestID},
               {"title", d.Title},
               {"sessionCount", static_cast<int64_t>(d.Sessions.size())},
               {"hasDiffProvider", provider != nullptr}});
  if (callback) {
    // A failure here is only logged: the status is a notice of progress, and the analysis is still
    // worth running.
    if (Status st = callback(ctx, d.DigestID, StatusUpdate("generating")); !st) {
      logger.Error("Failed to update analysis status to generating",
                   {{"digestId", d.DigestID}, {"error", st.error()}});
    }
  }
  auto analysis = generateAnalysis(ctx, d, provider.get());
  // The analysis is over, so its timer is released before the storing starts under a fresh
  // deadline.
  cancel();
  auto [store_ctx, store_cancel] = base::WithTimeout(base::Context::Background(), kStoreLimit);
  if (!analysis) {
    logger.Error("Digest analysis failed", {{"digestId", d.DigestID}, {"error", analysis.error()}});
    // The result is dropped on purpose: the analysis has failed already and its error is in the
    // log.
    if (callback) (void)callback(store_ctx, d.DigestID, StatusUpdate("failed"));
    store_cancel();
    return;
  }
  if (callback) {
    // Needs no separate status update, as generateAnalysis has set the status to "complete" and
    // the map carries it along with the sections.
    if (Status st = callback(store_ctx, d.DigestID,
                             ValueMap{{"analysis", convertAnalysisToMap(*analysis)}});
        !st) {
      logger.Error("Failed to store analysis", {{"digestId", d.DigestID}, {"error", st.error()}});
      store_cancel();
      return;
    }
  }
  store_cancel();
  logger.Info("Digest analysis complete", {{"digestId", d.DigestID},
                                           {"hasUserFlow", analysis->UserFlow.has_value()},
                                           {"hasDataFlow", analysis->DataFlow.has_value()}});
}

// Every failure comes back as an error with its stage in the text; analyze logs it and stores
// "failed". Missing diffs are no failure, since the prompt then falls back to lists of files.
Result<DigestAnalysis> AnalyzerImpl::generateAnalysis(const base::Context& ctx, const Digest& d,
                                                      DiffProvider* provider) {
  const std::vector<fileDiff> diffs = fetchDiffs(ctx, d, provider);
  const std::string prompt = buildAnalysisPrompt(d, diffs);
  AnalyzerLog().Debug("Calling LLM for digest analysis",
                      {{"digestId", d.DigestID},
                       {"promptLength", static_cast<int64_t>(prompt.size())},
                       {"diffCount", static_cast<int64_t>(diffs.size())}});
  bool used_fallback = false;
  auto result =
      completer_
          ? completer_->RawCompletion(ctx, prompt, &used_fallback)
          : Result<std::optional<CompletionResult>>(Fail("no completion providers configured"));
  if (!result) return Fail(Wrap(result.error(), "LLM completion failed"));
  // Two kinds of nothing are treated alike: a successful call without a result, and a result with
  // an empty text.
  if (!*result || (*result)->Text.empty()) return Fail("empty completion result");
  const CompletionResult& completion = **result;
  // The prompt asks for bare JSON, but a model may put words around it, so the object is first
  // taken out of the reply. An empty string means that none was found.
  const std::string json = extractJSONFromText(completion.Text);
  if (json.empty()) {
    return Failf("no JSON found in completion: {}", Cut(completion.Text, kReplyShown));
  }
  auto analysis = decodeAnalysis(json);
  if (!analysis) {
    return Failf("failed to parse analysis JSON: {} (json: {})", analysis.error().message(),
                 Cut(json, kJSONShown));
  }
  // The decoder fills only what the model wrote; the status, the time and the origin are added
  // here and never read from the reply.
  analysis->Status = "complete";
  analysis->GeneratedAt = base::Now();
  // The most precise name wins: the model, else the provider, else "unknown".
  analysis->GeneratedBy = !completion.Model.empty()      ? completion.Model
                          : !completion.Provider.empty() ? completion.Provider
                                                         : "unknown";
  return analysis;
}

// Classifies each file by its content, makes a diff for those not skipped, ranks them all and
// returns what applyDiffBudget lets through. An empty result is valid, and makes
// buildAnalysisPrompt list the file names instead.
std::vector<fileDiff> AnalyzerImpl::fetchDiffs(const base::Context& ctx, const Digest& d,
                                               DiffProvider* provider) {
  log::Logger logger = AnalyzerLog();
  if (provider == nullptr) {
    logger.Debug("No diff provider, skipping diff fetching");
    return {};
  }
  // Both ids are needed, because one side of a diff is read from each snapshot.
  if (d.BaselineSnapshotID.empty() || d.CurrentSnapshotID.empty()) {
    logger.Warn(
        "Missing snapshot IDs, skipping diff fetching",
        {{"baselineSnapshotID", d.BaselineSnapshotID}, {"currentSnapshotID", d.CurrentSnapshotID}});
    return {};
  }
  // Path points into the digest, which outlives this list, so no path is copied until the fileDiff
  // is made.
  struct Changed {
    const std::string* Path;
    bool Added, Deleted;
  };
  std::vector<Changed> files;
  for (const FileChange& f : d.FilesAdded) files.push_back({&f.FilePath, true, false});
  for (const FileChange& f : d.FilesModified) files.push_back({&f.FilePath, false, false});
  for (const FileChange& f : d.FilesDeleted) files.push_back({&f.FilePath, false, true});
  logger.Debug("Fetching diffs for files",
               {{"totalFiles", static_cast<int64_t>(files.size())},
                {"added", static_cast<int64_t>(d.FilesAdded.size())},
                {"modified", static_cast<int64_t>(d.FilesModified.size())},
                {"deleted", static_cast<int64_t>(d.FilesDeleted.size())}});

  std::vector<fileDiff> diffs;
  diffs.reserve(files.size());
  for (const Changed& c : files) {
    fileDiff f{.Path = *c.Path, .Added = c.Added, .Deleted = c.Deleted};
    // A deleted file is judged by what it was.
    auto content = provider->GetFileContent(
        ctx, c.Deleted ? d.BaselineSnapshotID : d.CurrentSnapshotID, f.Path);
    if (!content) {
      logger.Debug("Failed to get file content for classification",
                   {{"path", f.Path}, {"error", content.error()}});
      // Without its content the file gets no diff. The entry is kept here, and applyDiffBudget
      // drops it for the empty Diff.
      f.Priority = PriorityLow;
    } else {
      f.Priority = ClassifyFile(f.Path, *content);
      if (f.Priority == PrioritySkip) {
        logger.Debug("Skipping file (binary/vendor)", {{"path", f.Path}});
      } else {
        // The content just read is handed on, so added and deleted files are read once and only
        // modified ones need a second read, for the baseline.
        std::tie(f.Diff, f.Lines) =
            generateFileDiff(ctx, d, provider, f.Path, c.Added, c.Deleted, &*content);
      }
    }
    diffs.push_back(std::move(f));
  }
  // Higher priority first, then the longer diff. The budget is spent from the front, so this order
  // decides which files the model sees. The sort is stable, so ties stay in the order added,
  // modified, deleted.
  std::stable_sort(diffs.begin(), diffs.end(), [](const fileDiff& a, const fileDiff& b) {
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    return a.Lines > b.Lines;
  });
  std::vector<fileDiff> included = applyDiffBudget(diffs);
  logger.Info("Diff fetching complete", {{"totalFiles", static_cast<int64_t>(files.size())},
                                         {"includedFiles", static_cast<int64_t>(included.size())}});
  return included;
}

// `known` is the content of the side the caller has already read: the baseline for a deleted file,
// the current one otherwise. With null, the sides needed are read here. Returns the diff and its
// number of lines, which fetchDiffs uses for ranking.
std::pair<std::string, int64_t> AnalyzerImpl::generateFileDiff(
    const base::Context& ctx, const Digest& d, DiffProvider* provider, const std::string& path,
    bool added, bool deleted, const std::string* known) {
  log::Logger logger = AnalyzerLog();
  std::string old_text, new_text;
  // For an added file the old text stays empty, so every line appears as an insertion; for a
  // deleted file the new text stays empty and every line is a removal.
  if (!added) {
    if (deleted && known != nullptr) {
      old_text = *known;
    } else if (auto read = provider->GetFileContent(ctx, d.BaselineSnapshotID, path)) {
      old_text = std::move(*read);
    } else {
      logger.Debug("Failed to get baseline content", {{"path", path}, {"error", read.error()}});
    }
  }
  if (!deleted) {
    if (known != nullptr) {
      new_text = *known;
    } else if (auto read = provider->GetFileContent(ctx, d.CurrentSnapshotID, path)) {
      new_text = std::move(*read);
    } else {
      logger.Debug("Failed to get current content", {{"path", path}, {"error", read.error()}});
    }
  }
  std::string diff = difflib::UnifiedDiff(difflib::SplitLinesKeepEnds(old_text),
                                          difflib::SplitLinesKeepEnds(new_text), "a/" + path,
                                          "b/" + path, kContextLines);
  const int64_t pieces = static_cast<int64_t>(Pieces(diff));
  if (pieces <= config_.MaxLinesPerFile) return {std::move(diff), pieces};
  // The count given back is the limit itself and leaves out the notice that truncateDiff appends.
  return {truncateDiff(diff, config_.MaxLinesPerFile), config_.MaxLinesPerFile};
}

// Takes the ranked diffs in order until the file limit or the byte budget ends it. With 1000
// tokens the budget is 4000 bytes: a first diff of 2500 goes in whole, a second of 3000 does not
// fit the 1500 left and is cut to 1500 / 50 = 30 lines, and the loop stops there.
std::vector<fileDiff> AnalyzerImpl::applyDiffBudget(const std::vector<fileDiff>& sorted) const {
  const int64_t budget = config_.MaxDiffTokens * kBytesPerToken;
  int64_t used = 0;
  std::vector<fileDiff> included;
  for (const fileDiff& f : sorted) {
    // Skipped files and empty diffs are passed over before the file limit is checked, so they use
    // up neither the limit nor the budget.
    if (f.Priority == PrioritySkip || f.Diff.empty()) continue;
    if (static_cast<int64_t>(included.size()) >= config_.MaxFilesWithDiff) break;
    const int64_t size = static_cast<int64_t>(f.Diff.size());
    if (used + size <= budget) {
      included.push_back(f);
      used += size;
      continue;
    }
    const int64_t remaining = budget - used;
    // A tiny fragment would tell the model little, so the list ends here instead.
    if (remaining <= kLeastRemainder) break;
    // The cut is made on a copy, and at most one diff is cut, as the loop ends after it: smaller
    // files further down are not tried.
    fileDiff cut = f;
    cut.Diff = truncateDiff(f.Diff, remaining / kBytesPerLine);
    // Counted afresh, so unlike in generateFileDiff the notice line is included when there is one.
    cut.Lines = static_cast<int64_t>(Pieces(cut.Diff));
    included.push_back(std::move(cut));
    break;
  }
  return included;
}

// Keeps the first `lines` pieces and says how many were dropped: "a\nb\nc\nd" cut to 2 becomes
// "a\nb\n... [2 more lines truncated]". A text with no more pieces than that comes back unchanged
// and without a notice.
std::string truncateDiff(std::string_view text, int64_t lines) {
  const int64_t pieces = static_cast<int64_t>(Pieces(text));
  if (lines >= pieces) return std::string(text);
  size_t end = 0;
  // find cannot miss here: `lines` is below the number of pieces, so at least that many line feeds
  // exist. With 0 lines `end` stays 0, which is why the next step must not subtract 1 from it.
  for (int64_t n = 0; n < lines; ++n) end = text.find('\n', end) + 1;
  // The first `lines` pieces, without the line feed that follows the last.
  std::string out(text.substr(0, lines > 0 ? end - 1 : 0));
  out += fmt::format("\n... [{} more lines truncated]", pieces - lines);
  return out;
}

// Builds the prompt in a fixed order: title and counts, sessions, diffs or else file lists,
// decisions, summary, and the task with its JSON template. Optional parts that are empty are left
// out together with their headings.
std::string buildAnalysisPrompt(const Digest& d, const std::vector<fileDiff>& diffs) {
  std::string p = "# Digest Analysis Request\n\n";
  p += "Analyze the following digest of work and generate flow diagrams and explanations.\n\n";
  p += "## Digest Overview\n\n";
  p += "**Title:** " + d.Title + "\n";
  if (!d.Description.empty()) p += "**Description:** " + d.Description + "\n";
  p += fmt::format("**Sessions:** {}\n", d.Sessions.size());
  p += fmt::format("**Files Changed:** {} added, {} modified, {} deleted\n\n", d.FilesAdded.size(),
                   d.FilesModified.size(), d.FilesDeleted.size());

  if (!d.Sessions.empty()) {
    p += "## Sessions Included\n\n";
    for (const DigestSession& s : d.Sessions) {
      p += "### " + s.Title + "\n";
      if (!s.Intent.empty()) p += "- **Intent:** " + s.Intent + "\n";
      if (!s.Scope.empty()) p += "- **Scope:** " + s.Scope + "\n";
      p += fmt::format("- **Exchanges:** {}\n", s.ExchangeCount);
      p += "\n";
    }
  }

  if (!diffs.empty()) {
    p += "## File Diffs\n\n";
    p += "The following are unified diffs showing the actual code changes:\n\n";
    for (const fileDiff& f : diffs) {
      p += fmt::format("### {} ({})\n\n", f.Path, ChangeKind(f));
      std::string tag = GetLanguageForPath(f.Path);
      // tolower is defined only for values of unsigned char and EOF, so the cast is needed for
      // bytes above 127.
      for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A file whose language is not known still gets a fence label that fits its content.
      if (tag.empty()) tag = "diff";
      p += "```" + tag + "\n" + f.Diff + "\n```\n\n";
    }
    const int64_t listed =
        static_cast<int64_t>(d.FilesAdded.size() + d.FilesModified.size() + d.FilesDeleted.size());
    // Tells the model that its view is partial: with 10 changed files and 4 diffs it says 6. Files
    // skipped, unreadable or beyond the budget all count here.
    if (const int64_t more = listed - static_cast<int64_t>(diffs.size()); more > 0) {
      p += fmt::format("*({} additional files not shown due to size/priority limits)*\n\n", more);
    }
  } else {
    // Without any diff the model gets every changed path, and the modified files also show their
    // line counts from the digest.
    p += "## File Changes\n\n";
    if (!d.FilesAdded.empty()) {
      p += "**Added:**\n";
      for (const FileChange& f : d.FilesAdded) p += "- " + f.FilePath + "\n";
      p += "\n";
    }
    if (!d.FilesModified.empty()) {
      p += "**Modified:**\n";
      for (const FileChange& f : d.FilesModified) {
        p += fmt::format("- {} (+{}/-{})\n", f.FilePath, f.LinesAdded, f.LinesRemoved);
      }
      p += "\n";
    }
    if (!d.FilesDeleted.empty()) {
      p += "**Deleted:**\n";
      for (const FileChange& f : d.FilesDeleted) p += "- " + f.FilePath + "\n";
      p += "\n";
    }
  }

  if (!d.KeyDecisions.empty()) {
    p += "## Key Decisions\n\n";
    for (const std::string& k : d.KeyDecisions) p += "- " + k + "\n";
    p += "\n";
  }
  if (!d.Summary.Overview.empty()) p += "## Summary\n\n" + d.Summary.Overview + "\n\n";

  p += "## Task\n\nAnalyze the code changes above and generate a JSON object with the following "
       "structure:\n\n";
  // decodeAnalysis looks these keys up by name; one renamed only in the template would be read as
  // missing, without an error.
  p += kTemplate;
  p += "\n";
  p += "## Guidelines\n\n";
  p += "- Base your analysis on the actual code diffs provided above\n";
  p += "- Reference specific functions, types, or patterns you see in the diffs\n";
  p += "- For userFlow/dataFlow, only set hasChanges to true if there are user-facing or data "
       "handling changes\n";
  p += "- Keep ASCII diagrams simple: use [Box] for components, --> for flow, | for vertical "
       "lines\n";
  p += "- Maximum 20 lines and 60 characters wide for diagrams\n\n";
  p += "Example diagram:\n";
  p += "```\n[User] --> [API] --> [Database]\n           |\n           v\n       [Cache]\n```\n\n";
  p += "Respond with only the JSON object, no additional text.\n";
  return p;
}

// A section the model left out gets no key, so a reader can tell it from one that is present with
// empty texts. The time is stored as RFC 3339 text.
automerge::ValueMap convertAnalysisToMap(const DigestAnalysis& a) {
  ValueMap m{{"status", a.Status},
             {"generatedAt", base::FormatRFC3339(a.GeneratedAt)},
             {"generatedBy", a.GeneratedBy}};
  if (a.UserFlow) m["userFlow"] = FlowMap(*a.UserFlow);
  if (a.DataFlow) m["dataFlow"] = FlowMap(*a.DataFlow);
  if (a.CodeExplain) {
    m["codeExplain"] = ValueMap{{"overview", a.CodeExplain->Overview},
                                {"components", a.CodeExplain->Components},
                                {"algorithms", a.CodeExplain->Algorithms}};
  }
  return m;
}

std::string extractJSONFromText(std::string_view text) {
  return base::json::ObjectTextOfReply(text);
}

// Strict about types and lenient about presence: a missing or null section is left without a
// value, unknown keys are ignored, and one member of the wrong type fails the whole reply.
Result<DigestAnalysis> decodeAnalysis(std::string_view json) {
  QUIRN_ASSIGN_OR_RETURN(Json reply, base::json::Parse(json));
  DigestAnalysis a;
  // A bare null is accepted as an analysis without sections; generateAnalysis then still marks it
  // "complete".
  if (reply.is_null()) return a;
  if (!reply.is_object())
    return Failf("cannot unmarshal {} into a digest analysis", reply.type_name());
  QUIRN_ASSIGN_OR_RETURN(a.UserFlow, ReadFlow(reply, "userFlow"));
  QUIRN_ASSIGN_OR_RETURN(a.DataFlow, ReadFlow(reply, "dataFlow"));
  if (const Json* c = base::json::Find(reply, "codeExplain"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) {
      return Failf("cannot unmarshal {} into field codeExplain", c->type_name());
    }
    CodeExplanation e;
    QUIRN_RETURN_IF_ERROR(ReadText(*c, "overview", e.Overview));
    QUIRN_RETURN_IF_ERROR(ReadText(*c, "components", e.Components));
    QUIRN_RETURN_IF_ERROR(ReadText(*c, "algorithms", e.Algorithms));
    a.CodeExplain = std::move(e);
  }
  return a;
}

}  // namespace internal

// make_shared is required, since AnalyzeDigestAsync calls shared_from_this. A null completer is
// accepted: each analysis then ends as "failed", with an error about missing providers.
std::shared_ptr<Analyzer> NewAnalyzer(std::shared_ptr<LLMCompleter> completer,
                                      AnalyzerConfig config) {
  return std::make_shared<internal::AnalyzerImpl>(std::move(completer), config);
}

}  // namespace quirn::digest
