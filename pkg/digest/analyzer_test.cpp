// The digest analyzer over a diff provider and a completer of the test's
// own: the diff budget, the prompt against goldens in testdata/digest/, the
// reply's parsing and the updates of the background task.
#include "pkg/digest/analyzer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/process.h"
#include "pkg/digest/analyzer_internal.h"
#include "pkg/log/log_capture_for_test.h"

namespace quirn::digest {
namespace {

using namespace std::chrono_literals;
using automerge::ValueMap;
using internal::AnalyzerImpl;
using internal::fileDiff;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A golden that cannot be read yields a marker text instead of stopping the test, so the failed
// comparison names the file that is absent.
std::string Golden(const std::string& name) {
  const std::string path = std::string(QUIRN_TESTDATA_DIR) + "/digest/" + name;
  return base::ReadFile(path).value_or("<missing golden " + name + ">");
}

// Files by snapshot and path; a missing one fails as the daemon's does.
class FakeProvider final : public DiffProvider {
 public:
  std::map<std::pair<std::string, std::string>, std::string> files;
  Result<std::string> GetFileContent(const base::Context&, const std::string& snapshot,
                                     const std::string& path) override {
    auto it = files.find({snapshot, path});
    if (it == files.end()) return Failf("file not found in snapshot: {}", path);
    return it->second;
  }
};

// A completer that answers from its fields, which a test may change between analyses. It has no
// lock, so a test must let one analysis finish with it before changing a field or starting
// another.
class FakeCompleter final : public LLMCompleter {
 public:
  std::string reply;
  std::string model = "claude-sonnet-4-5-20250929";
  std::string provider = "anthropic-api";
  std::optional<std::string> error;
  std::vector<std::string> prompts;
  Result<std::optional<CompletionResult>> RawCompletion(const base::Context&,
                                                        const std::string& prompt,
                                                        bool* used_fallback) override {
    *used_fallback = false;
    // Recorded before the error is looked at, so a failing completion leaves its prompt here too.
    prompts.push_back(prompt);
    if (error) return Fail(*error);
    return CompletionResult{.Text = reply, .Model = model, .Provider = provider};
  }
};

// The line counts are just what the digest reports about the file. Nothing ties them to the texts
// a provider holds, so a test can set the two independently.
FileChange Changed(std::string path, int64_t added = 0, int64_t removed = 0) {
  FileChange f;
  f.FilePath = std::move(path);
  f.LinesAdded = added;
  f.LinesRemoved = removed;
  return f;
}

// `n` lines of `width` bytes each (line feeds included).
std::string Lines(int n, size_t width = 10, char fill = 'x') {
  // The line feed is part of the width: 40 lines of width 50 make exactly 2,000 bytes. The width
  // must be at least 1, as 0 would wrap around in the subtraction below.
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(width - 1, fill) + "\n";
  return out;
}

fileDiff Diffed(std::string path, std::string diff, FilePriority priority = PriorityHigh) {
  fileDiff f;
  f.Path = std::move(path);
  f.Priority = priority;
  // Counts pieces the way fileDiff::Lines does, so a text ending in a line feed has one more,
  // empty piece: 40 full lines count as 41. This has to come before diff is moved from.
  f.Lines = static_cast<int64_t>(std::count(diff.begin(), diff.end(), '\n')) + 1;
  f.Diff = std::move(diff);
  return f;
}

// Owned by a shared_ptr because AnalyzerImpl derives from enable_shared_from_this, which needs
// such an owner. The default limits are what the figures in these tests rest on: 8,000 tokens of 4
// bytes (32,000 bytes), 150 lines a file and 10 files.
std::shared_ptr<AnalyzerImpl> NewImpl(std::shared_ptr<FakeCompleter> completer = nullptr) {
  return std::make_shared<AnalyzerImpl>(completer ? completer : std::make_shared<FakeCompleter>(),
                                        AnalyzerConfig{});
}

// Both snapshot ids are set, since fetchDiffs returns nothing when one is empty. The file lists
// start empty and each test fills in what it needs.
Digest Base() {
  Digest d;
  d.DigestID = "dg-1";
  d.Title = "Parser work";
  d.BaselineSnapshotID = "snap-a";
  d.CurrentSnapshotID = "snap-b";
  return d;
}

TEST(DiffBudget, TheBudgetAndTheFileLimit) {
  auto analyzer = NewImpl();
  const std::string two_thousand = Lines(40, 50);  // 2,000 bytes in 40 lines
  // The files go in already sorted, and paths and lines are expected of those let in. After 31,600
  // of the 32,000 bytes, 400 are too few even for a cut diff, and "c" stays out although it would
  // fit. After 31,000, the 1,000 left hold 20 lines of 50 bytes; with the marker line that counts
  // as 21. In the last case the skipped diff alone would exceed the budget if it were counted.
  struct Case {
    const char* name;
    std::vector<fileDiff> sorted;
    std::vector<std::string> paths;
    std::vector<int64_t> lines;
  } cases[] = {
      {"400 bytes left: the next diff stops the selection",
       {Diffed("a", std::string(31600, 'a')), Diffed("b", two_thousand), Diffed("c", "small")},
       {"a"},
       {1}},
      {"1,000 bytes left: the next diff is cut to 20 lines and the selection ends",
       {Diffed("a", std::string(31000, 'a')), Diffed("b", two_thousand), Diffed("c", "small")},
       {"a", "b"},
       {1, 21}},
      {"skipped and empty diffs count towards nothing",
       {Diffed("skip", std::string(40000, 's'), PrioritySkip), Diffed("empty", ""),
        Diffed("a", "x")},
       {"a"},
       {1}},
  };
  for (const Case& c : cases) {
    auto included = analyzer->applyDiffBudget(c.sorted);
    std::vector<std::string> paths;
    std::vector<int64_t> lines;
    for (const fileDiff& f : included) {
      paths.push_back(f.Path);
      lines.push_back(f.Lines);
    }
    EXPECT_EQ(paths, c.paths) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
  auto cut =
      analyzer->applyDiffBudget({Diffed("a", std::string(31000, 'a')), Diffed("b", two_thousand)});
  ASSERT_EQ(cut.size(), 2u);
  // The 2,000 bytes split into 41 pieces, the last one empty, so keeping 20 leaves out 21. The
  // final line feed of the kept text is taken off because the marker brings its own.
  EXPECT_EQ(cut[1].Diff, Lines(20, 50).substr(0, 20 * 50 - 1) + "\n... [21 more lines truncated]");
}

TEST(DiffBudget, TruncatedDiffs) {
  // Built without a final line feed, so the number of pieces equals the number of lines. p150 sits
  // exactly at the limit and must come back unchanged, without a marker.
  std::string p150, p200;
  for (int i = 0; i < 150; ++i) p150 += (i ? "\n" : "") + std::to_string(i);
  for (int i = 0; i < 200; ++i) p200 += (i ? "\n" : "") + std::to_string(i);
  EXPECT_EQ(internal::truncateDiff(p150, 150), p150);
  const std::string cut = internal::truncateDiff(p200, 150);
  EXPECT_EQ(cut, p150 + "\n... [50 more lines truncated]");

  // A file's diff of more than 150 pieces keeps 150 and counts 150.
  FakeProvider provider;
  provider.files[{"snap-b", "big.go"}] = Lines(200);
  Digest d = Base();
  d.FilesAdded = {Changed("big.go")};
  auto [diff, lines] = NewImpl()->generateFileDiff(base::Context::Background(), d, &provider,
                                                   "big.go", true, false, nullptr);
  // The whole diff has three header lines, 200 added lines and an empty last piece, 204 in all, so
  // 54 are left out. Here the count is the limit itself, without the marker line, unlike a diff
  // cut by the budget.
  EXPECT_EQ(lines, 150);
  EXPECT_THAT(diff, StartsWith("--- a/big.go\n+++ b/big.go\n@@ "));
  EXPECT_THAT(diff, HasSubstr("\n... [5"));
  // 149 line feeds join the 150 kept pieces, and one more precedes the marker line.
  EXPECT_EQ(std::count(diff.begin(), diff.end(), '\n'), 150);
}

// The model is shown the hunks that diff -u prints for the same two texts:
// no phantom empty line after a final newline, an empty text has no line.
TEST(FileDiff, HunksEqualThoseOfDiffU) {
  auto diff_u = base::LookPath("diff");
  if (!diff_u) GTEST_SKIP() << "no diff program";
  auto dir = base::MakeTempDir("", "digest-diff-");
  ASSERT_TRUE(dir);
  // The cases cover an empty side, a last line with and without its line feed, and two edits 20
  // equal lines apart. Those are more than the 3 lines of context on either side can bridge, so
  // that case gives two hunks.
  struct Case {
    const char* name;
    std::string old_text, new_text;
    bool added, deleted;
  } cases[] = {
      {"new six-line file", "", "1\n2\n3\n4\n5\n6\n", true, false},
      {"five lines to two", "a\nb\nc\nd\ne\n", "a\nz\n", false, false},
      {"deleted file", "a\nb\n", "", false, true},
      {"no final newline", "a\nb", "a\nc", false, false},
      {"newline added at the end", "a\nb", "a\nb\n", false, false},
      {"far-apart edits", Lines(20) + "end\n", "new\n" + Lines(20) + "END\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider;
    Digest d = Base();
    // The side that does not exist is not stored, so reading it would fail and not return an empty
    // text. generateFileDiff has to take it as empty from the added and deleted flags.
    if (!c.added) provider.files[{"snap-a", "f.txt"}] = c.old_text;
    if (!c.deleted) provider.files[{"snap-b", "f.txt"}] = c.new_text;
    auto [diff, lines] = NewImpl()->generateFileDiff(base::Context::Background(), d, &provider,
                                                     "f.txt", c.added, c.deleted, nullptr);
    ASSERT_TRUE(base::WriteFileAtomic(*dir + "/old", c.old_text, 0600));
    ASSERT_TRUE(base::WriteFileAtomic(*dir + "/new", c.new_text, 0600));
    // diff exits with status 1 when the texts differ, as they do in each of these cases, so the
    // test compares the printed text and not the status.
    auto run =
        base::Run(base::Context::Background(), {*diff_u, "-u", *dir + "/old", *dir + "/new"});
    ASSERT_TRUE(run);
    // Past the two file header lines, which carry names and dates.
    const std::string& want = run->stdout_text;
    // Finds the line feed that ends the second header line, so the comparison below starts one
    // byte later, at the first "@@".
    const size_t hunks = want.find("\n@@");
    ASSERT_NE(hunks, std::string::npos) << want;
    ASSERT_TRUE(diff.starts_with("--- a/f.txt\n+++ b/f.txt\n")) << diff;
    EXPECT_EQ(diff.substr(std::string("--- a/f.txt\n+++ b/f.txt\n").size()),
              want.substr(hunks + 1));
  }
  (void)base::RemoveAll(*dir);
}

TEST(FetchDiffs, TenFilesShownOfTwelveEqualOnes) {
  FakeProvider provider;
  Digest d = Base();
  for (int i = 0; i < 12; ++i) {
    const std::string path = "src/f" + std::to_string(i) + ".go";
    // Every file reports the same counts, so these cannot decide the order checked below. It has
    // to follow from the texts, where file i gains i + 1 lines.
    d.FilesModified.push_back(Changed(path, 3, 1));
    provider.files[{"snap-a", path}] = "package f\n";
    // Later files change more lines.
    provider.files[{"snap-b", path}] = "package f\n" + Lines(i + 1);
  }
  auto diffs = NewImpl()->fetchDiffs(base::Context::Background(), d, &provider);
  ASSERT_EQ(diffs.size(), 10u);
  EXPECT_EQ(diffs.front().Path, "src/f11.go");
  // The files with the fewest changed lines, f0 and f1, are the ones dropped. All twelve diffs
  // together are far below 32,000 bytes, so it is the limit of 10 files that cuts here.
  EXPECT_EQ(diffs.back().Path, "src/f2.go");
  EXPECT_THAT(internal::buildAnalysisPrompt(d, diffs),
              HasSubstr("*(2 additional files not shown due to size/priority limits)*\n\n"));
}

TEST(FetchDiffs, EqualDeletedUnreadableAndSkippedFiles) {
  FakeProvider provider;
  Digest d = Base();
  d.FilesAdded = {Changed("new.py")};
  // Three ways for a modified file to be left out: equal texts give no diff, gone.go is in neither
  // snapshot, and the path under node_modules is skipped although its current text can be read.
  d.FilesModified = {Changed("same.go"), Changed("gone.go"), Changed("node_modules/x.js")};
  d.FilesDeleted = {Changed("old.go"), Changed("blob.bin")};
  provider.files[{"snap-b", "new.py"}] = "print(1)\n";
  provider.files[{"snap-a", "same.go"}] = "package same\n";
  provider.files[{"snap-b", "same.go"}] = "package same\n";
  provider.files[{"snap-b", "node_modules/x.js"}] = "x()\n";
  provider.files[{"snap-a", "old.go"}] = "package old\n";
  // The length is given because the text starts with a zero byte; built from the literal alone,
  // the string would be empty.
  provider.files[{"snap-a", "blob.bin"}] = std::string("\0\1\2", 3);
  log::testing::LogCapture logs;

  auto diffs = NewImpl()->fetchDiffs(base::Context::Background(), d, &provider);
  std::vector<std::string> paths;
  for (const fileDiff& f : diffs) paths.push_back(f.Path);
  EXPECT_THAT(paths, ElementsAre("new.py", "old.go"));
  // The deleted file was judged and diffed by its baseline text.
  EXPECT_EQ(diffs[1].Diff, "--- a/old.go\n+++ b/old.go\n@@ -1 +0,0 @@\n-package old\n");
  EXPECT_TRUE(diffs[1].Deleted);
  EXPECT_TRUE(diffs[0].Added);
  EXPECT_EQ(logs.Count("Failed to get file content for classification"), 1u);  // gone.go
  EXPECT_EQ(logs.Count("Skipping file (binary/vendor)"), 2u);
  auto done = logs.WithMessage("Diff fetching complete");
  ASSERT_EQ(done.size(), 1u);
  // The total counts every file listed in the digest, two of which are shown. The other four are
  // the equal one, the unreadable one and the two skipped ones.
  EXPECT_EQ(done[0].attrs["totalFiles"], "6");
  EXPECT_EQ(done[0].attrs["includedFiles"], "2");
  EXPECT_EQ(done[0].attrs["component"], "digest_analyzer");
  // The equal file is not shown, but counted among the changed ones.
  EXPECT_THAT(internal::buildAnalysisPrompt(d, diffs),
              HasSubstr("*(4 additional files not shown due to size/priority limits)*"));

  // No provider, or no snapshot: no diffs at all.
  EXPECT_TRUE(NewImpl()->fetchDiffs(base::Context::Background(), d, nullptr).empty());
  d.BaselineSnapshotID.clear();
  EXPECT_TRUE(NewImpl()->fetchDiffs(base::Context::Background(), d, &provider).empty());
  // The digest still had both ids when the provider was null, so that call returns without this
  // message and only the second one logs it.
  EXPECT_EQ(logs.Count("Missing snapshot IDs, skipping diff fetching"), 1u);
}

// A digest that takes the prompt through its variants: a session with intent and scope and one
// without, all three kinds of file change, and file names with a common, an unknown and no
// extension. The goldens hold its exact text, so a change here needs new goldens.
Digest PromptDigest() {
  Digest d = Base();
  d.Description = "Parsing <and> testing";
  DigestSession parser;
  parser.SessionID = "s1";
  parser.Title = "Parser session";
  parser.ExchangeCount = 3;
  parser.Intent = "Parse the input";
  parser.Scope = "feature";
  DigestSession untitled;
  untitled.SessionID = "s2";
  untitled.Title = "Untitled work";
  untitled.ExchangeCount = 1;
  d.Sessions = {parser, untitled};
  d.FilesAdded = {Changed("a.go", 2, 0)};
  d.FilesModified = {Changed("Makefile", 1, 1), Changed("notes.weird", 4, 2)};
  d.FilesDeleted = {Changed("old.txt")};
  d.KeyDecisions = {"Hand-written lexer", "No regular expressions"};
  d.Summary.Overview = "A parser and its tests.";
  return d;
}

TEST(AnalysisPrompt, WithAndWithoutDiffs) {
  const Digest d = PromptDigest();
  EXPECT_EQ(internal::buildAnalysisPrompt(d, {}), Golden("prompt_without_diffs.txt"));

  // Two of the four changed files get a diff, so this golden also covers a prompt in which some
  // files are listed but not shown.
  fileDiff a = Diffed("a.go", "--- a/a.go\n+++ b/a.go\n@@ -0,0 +1,2 @@\n+package a\n+\n");
  a.Added = true;
  fileDiff notes =
      Diffed("notes.weird", "--- a/notes.weird\n+++ b/notes.weird\n@@ -1 +1 @@\n-x\n+y\n");
  EXPECT_EQ(internal::buildAnalysisPrompt(d, {a, notes}), Golden("prompt_with_diffs.txt"));
}

TEST(AnalysisReply, ExtractedDecodedAndStored) {
  EXPECT_EQ(internal::extractJSONFromText(" {\"a\":1} "), "{\"a\":1}");
  // Without fences the text is kept from the first line that begins with "{" to the end, so the
  // closing remark stays in. With fences, as in the next check, what follows the closing fence is
  // dropped.
  EXPECT_EQ(internal::extractJSONFromText("Here you go:\n{\n\"a\": 1\n}\nDone."),
            "{\n\"a\": 1\n}\nDone.");
  EXPECT_EQ(internal::extractJSONFromText("```json\n{\"a\":1}\n```\ntrailing"), "{\"a\":1}");
  EXPECT_EQ(internal::extractJSONFromText("no json"), "");

  // The key "other" is unknown and gets ignored, and the absent dataFlow leaves its part unset
  // instead of failing.
  auto a = internal::decodeAnalysis(
      R"({"userFlow":{"hasChanges":true,"before":"b","after":"a","narrative":"n","diagram":"[U]"},)"
      R"("codeExplain":{"overview":"o","components":"c","algorithms":"x"},"other":1})");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->UserFlow);
  EXPECT_TRUE(a->UserFlow->HasChanges);
  EXPECT_FALSE(a->DataFlow);
  a->Status = "complete";
  a->GeneratedBy = "m";
  // The fraction of a second is there to be lost: the stored time is written in whole seconds,
  // 10:00:00.75 as 10:00:00.
  a->GeneratedAt = *base::ParseRFC3339("2025-03-01T10:00:00.75Z");
  // A part the reply did not hold has no key at all in the stored map, so a reader must test for
  // dataFlow and not expect an empty map.
  EXPECT_EQ(internal::convertAnalysisToMap(*a),
            (ValueMap{{"status", "complete"},
                      {"generatedAt", "2025-03-01T10:00:00Z"},
                      {"generatedBy", "m"},
                      {"userFlow", ValueMap{{"hasChanges", true},
                                            {"before", "b"},
                                            {"after", "a"},
                                            {"narrative", "n"},
                                            {"diagram", "[U]"}}},
                      {"codeExplain",
                       ValueMap{{"overview", "o"}, {"components", "c"}, {"algorithms", "x"}}}}));
  // A known field of the wrong type fails the whole reply, at the top level and inside a part, and
  // so does JSON that is not an object.
  for (const char* bad : {R"({"userFlow":"x"})", R"({"dataFlow":{"hasChanges":"yes"}})",
                          R"({"codeExplain":{"overview":1}})", "[1]"}) {
    EXPECT_FALSE(internal::decodeAnalysis(bad)) << bad;
  }
}

TEST(AnalysisReply, FailuresAndTheirTexts) {
  auto completer = std::make_shared<FakeCompleter>();
  auto analyzer = NewImpl(completer);
  const Digest d = PromptDigest();
  const base::Context ctx = base::Context::Background();
  // Two bytes in UTF-8. After 199 other bytes, the limit of 200 falls between them, so the cut has
  // to move back to 199.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string reply;
    std::optional<std::string> error;
    std::string want;
  } cases[] = {
      {"", std::nullopt, "empty completion result"},
      {"", "rate limited", "LLM completion failed: rate limited"},
      // The reply is shown to 200 bytes, never half a character.
      {std::string(199, 'p') + e_acute + "tail", std::nullopt,
       "no JSON found in completion: " + std::string(199, 'p') + "..."},
      {"{\"userFlow\": 5}", std::nullopt,
       "failed to parse analysis JSON: cannot unmarshal number into field userFlow (json: "
       "{\"userFlow\": 5})"},
  };
  for (const Case& c : cases) {
    completer->reply = c.reply;
    completer->error = c.error;
    auto a = analyzer->generateAnalysis(ctx, d, nullptr);
    ASSERT_FALSE(a) << c.want;
    EXPECT_EQ(a.error().message(), c.want);
  }
  // The JSON is shown to 500 bytes.
  completer->error.reset();
  // The reply is 626 bytes long, 24 before the padding and 2 after it, and all ASCII, so cutting
  // at exactly 500 bytes splits no character.
  completer->reply = "{\"userFlow\": 5, \"pad\": \"" + std::string(600, 'z') + "\"}";
  auto a = analyzer->generateAnalysis(ctx, d, nullptr);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().message(), HasSubstr("(json: " + completer->reply.substr(0, 500) + "...)"));

  // A model that names no model: the provider made it.
  completer->reply = R"({"codeExplain":{"overview":"o"}})";
  completer->model = "";
  completer->provider = "claude-cli";
  a = analyzer->generateAnalysis(ctx, d, nullptr);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->GeneratedBy, "claude-cli");
  EXPECT_EQ(a->Status, "complete");
  // With a null provider there are no diffs, and the prompt falls back to this section on the
  // changed files.
  EXPECT_THAT(completer->prompts.back(), HasSubstr("## File Changes\n\n"));
}

// The updates the background task hands to its callback.
class Updates {
 public:
  // The first fail_first updates are refused, but they are recorded like the others, so a test
  // sees what was attempted and not just what was accepted.
  explicit Updates(int fail_first = 0) : fail_(fail_first) {}
  UpdateCallback Callback() {
    // The callback holds a plain pointer to this object, which therefore has to outlive the
    // analysis that calls it.
    return [this](const base::Context&, const std::string& id, const ValueMap& update) -> Status {
      std::lock_guard lock(mu_);
      const auto* analysis = automerge::FindAs<ValueMap>(update, "analysis");
      statuses_.push_back(id + ":" + (analysis ? automerge::GetText(*analysis, "status") : "?"));
      if (analysis) last_ = *analysis;
      // Sent with the lock still held, so a waiting test cannot go on before this call is done
      // with fail_ too.
      cv_.notify_all();
      if (fail_ > 0) {
        --fail_;
        return Fail("store refused");
      }
      return Ok();
    };
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // After 60 seconds this gives up and returns what has arrived, so a lost update shows as a
    // wrong list and not as a hanging test. An update that comes after the n-th may be missed.
    cv_.wait_for(lock, 60s, [&] { return statuses_.size() >= n; });
    return statuses_;
  }
  ValueMap Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fail_;
  std::vector<std::string> statuses_;
  ValueMap last_;
};

TEST(AnalyzeDigestAsync, GeneratingThenCompleteOrFailed) {
  log::testing::LogCapture logs;
  auto completer = std::make_shared<FakeCompleter>();
  completer->reply = "Sure:\n```json\n{\"codeExplain\":{\"overview\":\"o\"}}\n```";
  std::shared_ptr<Analyzer> analyzer = NewAnalyzer(completer, AnalyzerConfig{});

  Updates first_fails(1);
  // The provider holds no files, so every read fails, and the first update is refused. Neither may
  // stop the analysis, which still has to end as complete.
  analyzer->AnalyzeDigestAsync(base::Context::Background(), PromptDigest(),
                               std::make_shared<FakeProvider>(), first_fails.Callback());
  EXPECT_THAT(first_fails.WaitFor(2), ElementsAre("dg-1:generating", "dg-1:complete"));
  EXPECT_EQ(automerge::GetText(first_fails.Last(), "generatedBy"), "claude-sonnet-4-5-20250929");
  ASSERT_TRUE(automerge::FindAs<ValueMap>(first_fails.Last(), "codeExplain"));
  EXPECT_FALSE(automerge::FindValue(first_fails.Last(), "userFlow"));
  EXPECT_EQ(logs.Count("Failed to update analysis status to generating"), 1u);
  // Logged once the result is stored.
  for (int i = 0; i < 6000 && logs.Count("Digest analysis complete") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto complete = logs.WithMessage("Digest analysis complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].attrs["hasUserFlow"], "false");
  EXPECT_EQ(complete[0].attrs["hasDataFlow"], "false");

  completer->reply = "I would rather not.";
  Updates failed;
  analyzer->AnalyzeDigestAsync(base::Context::Background(), PromptDigest(), nullptr,
                               failed.Callback());
  EXPECT_THAT(failed.WaitFor(2), ElementsAre("dg-1:generating", "dg-1:failed"));
  // The stored analysis holds the status alone; the reason for the failure goes to the log and not
  // into the digest.
  EXPECT_EQ(failed.Last(), (ValueMap{{"status", "failed"}}));
  // Counted without waiting, so this relies on the failure being logged before its update is
  // handed to the callback.
  EXPECT_EQ(logs.Count("Digest analysis failed"), 1u);
}

}  // namespace
}  // namespace quirn::digest
