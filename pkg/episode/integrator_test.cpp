/*
 * Checks the merge of one episode into another on real stores, and the planning and text helpers
 * on hand-built values. Fixture tests follow one path: Save writes file versions through the
 * fixture's CRDT manager, Fork gives two episodes a common history where a test needs one, the
 * writer is normally closed, and Make builds an integrator whose Integrate result goes on to
 * Apply. What Apply wrote is then read back through a separately opened journal and manager. The
 * plan tests need no stores: Conflict builds a single difference and BuildApplyPlan decides what
 * happens to it. RecordedEvents and FakeLLM take the place of the analytics sink and the model, so
 * that calls to them can be counted.
 */
#include "pkg/episode/integrator.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pkg/analytics/analytics.h"
#include "pkg/base/json.h"
#include "pkg/crdt/manager_test_fixture.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::episode {
namespace {

using base::json::OrderedJson;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every analytics event for the lifetime of the test.
struct RecordedEvents {
  // The sink keeps a pointer to this object, so it has to stay at one address until the destructor
  // runs. Tests create it after their Save calls, which keeps events raised during preparation out
  // of the counts they assert.
  RecordedEvents() {
    analytics::SetEventSinkForTest([this](const std::string& name, const OrderedJson& props) {
      // Appends are serialised in case events arrive from more than one thread. The tests read the
      // vector without the lock, after Integrate has returned.
      std::lock_guard lock(mu);
      events.emplace_back(name, props);
    });
  }
  // Uninstalls the sink before the members go away; otherwise a later event would be written into
  // a destroyed vector.
  ~RecordedEvents() { analytics::SetEventSinkForTest(nullptr); }
  std::mutex mu;
  std::vector<std::pair<std::string, OrderedJson>> events;
};

// Scripted model: it answers each request with the same high-confidence conflict, except for the
// one path named in failing. Tests keep their own shared_ptr to it, so they can set its answers
// beforehand and read the requests afterwards.
class FakeLLM : public LLMClient {
 public:
  Result<LLMAnalysis> AnalyzeMerge(const base::Context&, const LLMMergeRequest& r) override {
    // Recorded before the failure check, so a refused request still counts as asked. That is how a
    // run can show two requests and a single response.
    requests.push_back(r);
    if (r.FilePath == failing) return Fail("model unavailable");
    LLMAnalysis a;
    a.HasSemanticConflict = true;
    a.Confidence = "high";
    a.SuggestedCode = suggestion;
    return a;
  }
  // In the order asked, which lets a test check both which files were sent and their sequence.
  std::vector<LLMMergeRequest> requests;
  // Compared with the whole path, so one run can mix a failing file with files that succeed.
  std::string failing;
  std::string suggestion;
};

// Holds the two handles a test works with: manager_ from the base fixture, which writes file
// versions, and episodes_, which creates episodes and knows where their journals are. Both work
// under root_/.quirn, the same place the integrator reads from.
class IntegratorTest : public crdt::testing::ManagerTestFixture {
 protected:
  IntegratorTest() : ManagerTestFixture("episode-integrator-") {}

  void SetUp() override {
    // The base goes first on the way up and last on the way down, so the episode manager lives
    // entirely within the base fixture's setup.
    ManagerTestFixture::SetUp();
    episodes_ = NewManagerWithCRDT(root_ + "/.quirn", nullptr).value();
  }
  void TearDown() override {
    // The pointer is still null if SetUp stopped before assigning it. A close error is dropped,
    // since the test's verdict is already settled.
    if (episodes_) (void)episodes_->Close();
    ManagerTestFixture::TearDown();
  }

  // Stores one version of a file in an episode. The session and the prompt are derived from the
  // exchange id, so a test can name a version by that id alone and later recognise it in
  // histories, requests and journal entries.
  void Save(const std::string& episode, const std::string& path, const std::string& content,
            const std::string& exchange, const std::string& change_type = "modify") {
    crdt::FileChange c;
    c.FilePath = path;
    c.Content = content;
    c.ChangeType = change_type;
    c.ExchangeID = exchange;
    c.SessionID = "sess-" + exchange;
    c.AgentType = "claude";
    c.UserPrompt = "prompt " + exchange;
    // Every call moves the clock one second on, so versions have distinct, rising times. The first
    // Save of a test is stamped 1700000001, the value the JSON check on exchange s1 expects.
    c.Timestamp = base::FromUnixSeconds(1700000000 + static_cast<int64_t>(++clock_));
    auto saved = manager_->SaveFileChangeToEpisode(base::Context::Background(), episode, c);
    // A failed assertion here returns from Save only; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // Reads through stores of its own, so the writer's data must be on disk.
  std::unique_ptr<Integrator> Make(const std::string& source, const std::string& target,
                                   const std::string& mode,
                                   std::vector<IntegratorOption> options = {}) {
    auto in = NewIntegrator(episodes_, source, target, mode, std::move(options));
    // The message is built only when the expectation fails, so error() is not called on a
    // successful result. A failed construction is recorded and null is returned.
    EXPECT_TRUE(in) << in.error().message();
    return in ? std::move(*in) : nullptr;
  }

  // A new episode copied from `from` as it stands on disk; the writer goes
  // on afterwards.
  void Fork(const std::string& name, const std::string& from = "main") {
    // Create copies what is on disk, so the writer is closed first and main is made to exist
    // before it is named as the origin. The copy carries the history along, and these shared
    // versions are what later lets Integrate tell which side changed a file. Two episodes filled
    // only by separate Save calls have no such common version.
    CloseManager();
    ASSERT_TRUE(EnsureMainEpisode(root_ + "/.quirn"));
    Status created = episodes_->Create(base::Context::Background(), name, from, "");
    ASSERT_TRUE(created) << created.error().message();
    // The old manager was closed above, so later Save calls need a new one. Changes made through
    // it reach only the episode they name, which is how the two histories part.
    manager_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
  }

  // Reads all entries through a journal handle of its own. The entries are returned by value, so
  // they outlive the handle. Callers index them in the order they were written: one per applied
  // file, then the summary of the run.
  std::vector<journal::Entry> Entries(const std::string& episode) {
    auto j = journal::NewSQLiteJournal(episodes_->GetJournalPath(episode)).value();
    auto entries = j->Query(base::Context::Background(), journal::Filter{}).value();
    (void)j->Close(base::Context::Background());
    return entries;
  }

  std::shared_ptr<Manager> episodes_;
  // Starts again at 0 for each test, because the framework builds a new fixture object every time.
  int clock_ = 0;
};

// The episodes are filled separately and share no version, so classification rests on which side
// has the file and on whether the contents differ. Four paths exist in total; same.txt is equal on
// both sides and drops out, leaving three.
TEST_F(IntegratorTest, AnalysisClassifiesEveryDifferingFileInByteOrder) {
  Save("feat", "a.txt", "source a", "s1");
  Save("feat", "B.txt", "only in source", "s2");
  Save("feat", "same.txt", "same", "s3");
  Save("main", "a.txt", "target a", "t1");
  Save("main", "same.txt", "same", "t2");
  Save("main", "t.txt", "only in target", "t3");
  CloseManager();
  RecordedEvents rec;

  auto in = Make("feat", "main", "auto");
  IntegrationResult r = in->Integrate(base::Context::Background()).value();
  ASSERT_TRUE(in->Close());
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.TotalFiles, 3);
  EXPECT_EQ(r.AutoMergedFiles, 1);
  EXPECT_EQ(r.ConflictedFiles, 2);
  ASSERT_TRUE(r.Conflicts);
  ASSERT_EQ(r.Conflicts->size(), 3u);
  // Upper case sorts before lower case in byte order, so B.txt (0x42) precedes a.txt (0x61). An
  // order that ignored case would put a.txt first and break these indices.
  const FileConflict& b = *(*r.Conflicts)[0];
  const FileConflict& a = *(*r.Conflicts)[1];
  const FileConflict& t = *(*r.Conflicts)[2];
  EXPECT_EQ(b.FilePath, "B.txt");
  EXPECT_EQ(b.ConflictType, "none");
  EXPECT_EQ(b.MergedContent, "only in source");
  // The target has no history for this file, so the optional stays empty. The same field must come
  // out as null in the JSON below, not as an empty array.
  EXPECT_FALSE(b.TargetChanges);
  EXPECT_EQ(a.FilePath, "a.txt");
  EXPECT_EQ(a.ConflictType, "semantic");
  // With both sides present and no model involved, the merged content is the source's. For t.txt,
  // which the source lacks, it is therefore empty.
  EXPECT_EQ(a.MergedContent, "source a");
  EXPECT_EQ(a.TargetContent, "target a");
  EXPECT_EQ(t.ConflictType, "syntax");
  EXPECT_EQ(t.MergedContent, "");
  EXPECT_FALSE(t.SourceExists);
  EXPECT_TRUE(t.TargetExists);

  ASSERT_TRUE(a.SourceChanges);
  ASSERT_EQ(a.SourceChanges->size(), 1u);
  // Compared as text to pin the order of the keys as well as their values. ContentDiff appears
  // even though it is empty.
  EXPECT_EQ(base::json::Encode(ToJson(a.SourceChanges->front())),
            R"({"SessionID":"sess-s1","ExchangeID":"s1","Timestamp":1700000001,)"
            R"("AgentType":"claude","AgentModel":"","UserPrompt":"prompt s1","AgentReply":"",)"
            R"("ChangeType":"modify","ContentDiff":""})");
  OrderedJson j = ToJson(r);
  EXPECT_EQ(j.begin().key(), "SourceEpisode");
  EXPECT_EQ(j["Conflicts"][0]["TargetChanges"], nullptr);
  EXPECT_EQ(j["Conflicts"][0]["LLMAnalysis"], nullptr);
  EXPECT_EQ(j["Mode"], "auto");

  // One event when the analysis starts and one when it ends. The file counts in the first are per
  // episode, same.txt included (3 and 3), while total_files in the second counts only differing
  // files, which here also comes to 3.
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].first, "ambrel_merge_analysis_requested");
  EXPECT_EQ(base::json::Encode(rec.events[0].second),
            R"({"source_episode":"feat","target_episode":"main","mode":"auto",)"
            R"("source_file_count":3,"target_file_count":3})");
  EXPECT_EQ(rec.events[1].first, "ambrel_merge_analysis_completed");
  const OrderedJson& done = rec.events[1].second;
  EXPECT_EQ(done["total_files"], 3);
  EXPECT_EQ(done["auto_merged_files"], 1);
  EXPECT_EQ(done["conflicted_files"], 2);
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["llm_requests"], 0);
  // The duration varies from run to run, so only its type is checked.
  EXPECT_TRUE(done["duration_ms"].is_number_integer());
}

// The two versions come from different exchanges, s1 and t1, yet count as equal because their
// contents match. Finding nothing is a success: Success stays true although ErrorMessage carries a
// note, and Conflicts is null rather than an empty list.
TEST_F(IntegratorTest, EqualEpisodesReportNoDifferences) {
  Save("feat", "x.txt", "same", "s1");
  Save("main", "x.txt", "same", "t1");
  CloseManager();
  RecordedEvents rec;
  auto in = Make("feat", "main", "review");
  IntegrationResult r = in->Integrate(base::Context::Background()).value();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.TotalFiles, 0);
  EXPECT_EQ(r.ErrorMessage, "no differences detected");
  EXPECT_EQ(base::json::Encode(ToJson(r)),
            R"({"SourceEpisode":"feat","TargetEpisode":"main","Mode":"review","TotalFiles":0,)"
            R"("ConflictedFiles":0,"AutoMergedFiles":0,"Conflicts":null,"Success":true,)"
            R"("ErrorMessage":"no differences detected"})");
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].second["success"], true);
}

// Nothing was ever saved under ghost, and Integrate still succeeds. Both files of main then look
// like files only the target has, so each is classed as syntax and counted as conflicted.
TEST_F(IntegratorTest, EpisodeWithoutStoreReadsAsEmpty) {
  Save("main", "x.txt", "x", "t1");
  Save("main", "y.txt", "y", "t2");
  CloseManager();
  auto in = Make("ghost", "main", "auto");
  IntegrationResult r = in->Integrate(base::Context::Background()).value();
  EXPECT_EQ(r.TotalFiles, 2);
  EXPECT_EQ(r.ConflictedFiles, 2);
  for (const auto& c : *r.Conflicts) EXPECT_EQ(c->ConflictType, "syntax");
}

// Two files differ on both sides and new.txt exists only in the source, so two requests are
// expected, not three. One of them fails, which must not fail the run.
TEST_F(IntegratorTest, LLMIsAskedOnlyAboutConflictsAndItsFailuresAreAbsorbed) {
  Save("feat", "a.go", "source a", "s1");
  Save("feat", "b.py", "source b", "s2");
  Save("feat", "new.txt", "new", "s3");
  Save("main", "a.go", "target a", "t1");
  Save("main", "b.py", "target b", "t2");
  CloseManager();
  RecordedEvents rec;
  auto llm = std::make_shared<FakeLLM>();
  llm->failing = "a.go";
  llm->suggestion = "merged b";
  // The empty mode is turned into "llm", and the result reports the mode in that resolved form.
  auto in = Make("feat", "main", "", {WithLLMClient(llm)});
  IntegrationResult r = in->Integrate(base::Context::Background()).value();
  EXPECT_EQ(r.Mode, "llm");
  ASSERT_EQ(llm->requests.size(), 2u);
  EXPECT_EQ(llm->requests[0].FilePath, "a.go");
  EXPECT_EQ(llm->requests[0].Language, "go");
  // The model is shown the provisional merge, which is the source content, together with the
  // exchanges of both sides.
  EXPECT_EQ(llm->requests[0].MergedContent, "source a");
  EXPECT_EQ(llm->requests[0].SourceContext.at(0).ExchangeID, "s1");
  EXPECT_EQ(llm->requests[0].TargetContext.at(0).ExchangeID, "t1");
  EXPECT_EQ(llm->requests[1].FilePath, "b.py");
  const FileConflict& a = *(*r.Conflicts)[0];
  const FileConflict& b = *(*r.Conflicts)[1];
  // After a failed request the file stays in the result without an analysis and keeps its
  // provisional content. After a successful one the suggestion is stored separately and also
  // replaces the merged content.
  EXPECT_FALSE(a.LLMAnalysis);
  EXPECT_EQ(a.MergedContent, "source a");
  ASSERT_TRUE(b.LLMAnalysis);
  EXPECT_EQ(b.SuggestedContent, "merged b");
  EXPECT_EQ(b.MergedContent, "merged b");
  // The keys inside the analysis are lower case, unlike the member-name keys of the object around
  // it.
  EXPECT_EQ(ToJson(b)["LLMAnalysis"]["confidence"], "high");
  EXPECT_EQ(rec.events.back().second["llm_requests"], 2);
  EXPECT_EQ(rec.events.back().second["llm_responses"], 1);
}

// A missing manager, an empty name and an invalid name are each refused with a message of their
// own. The first two texts are fixed here; the third is taken from ValidateEpisodeName, so the
// constructor has to pass that error on unchanged.
TEST_F(IntegratorTest, NewIntegratorRefusesBadArguments) {
  EXPECT_EQ(NewIntegrator(nullptr, "a", "b", "auto").error().message(),
            "episode manager is required");
  EXPECT_EQ(NewIntegrator(episodes_, "", "b", "auto").error().message(),
            "source and target episodes must be specified");
  EXPECT_EQ(NewIntegrator(episodes_, "a", "", "auto").error().message(),
            "source and target episodes must be specified");
  auto bad = NewIntegrator(episodes_, "../x", "main", "auto");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), ValidateEpisodeName("../x").error().message());
  // Refused before anything is opened: no journal for the target.
  (void)NewIntegrator(episodes_, "main", ".hidden", "auto");
  EXPECT_FALSE(base::FileExists(episodes_->GetJournalPath(".hidden")));
}

// The extension is matched without regard to case, so x.CC gives cpp. An extension with no
// language name of its own is returned in lower case, as md is. A dot in a directory name does not
// count, which makes docs.old/README unknown, but a leading dot in the file name does, which makes
// .gitignore yield gitignore.
TEST(IntegrationHelpersTest, LanguageFromPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/Main.JAVA", "java"},   {"Makefile", "unknown"},   {"docs.old/README", "unknown"},
      {".gitignore", "gitignore"}, {"a/b.tsx", "typescript"}, {"x.CC", "cpp"},
      {"README.MD", "md"},         {"lib.rs", "rust"},        {"q.sql", "sql"},
      {"x.cs", "csharp"},          {"k.kt", "kotlin"},        {"y.jsx", "javascript"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(languageFromPath(path), want) << path;
}

// The limit is 256 code points after trimming. Here 300 two-byte characters are 600 bytes and get
// cut to 256 * 2 = 512; a limit counted in bytes would keep half as much. Trimming has to come
// first, or the two leading spaces would use up part of the limit.
TEST(IntegrationHelpersTest, TruncateCountsCodePoints) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "é";  // two bytes each
  const std::string cut = truncateIntegrationError("  " + long_text + "\n");
  EXPECT_EQ(cut.size(), 512u);
  EXPECT_EQ(cut, long_text.substr(0, 512));
  EXPECT_EQ(truncateIntegrationError(" short "), "short");
  EXPECT_EQ(truncateIntegrationError(std::string(300, 'x')), std::string(256, 'x'));
}

// Builds one difference as Integrate would report it for episodes with no shared history. A side
// that lacks the file has empty content and no changes. The type is semantic when both have it,
// none when only the source does, and syntax otherwise, including when neither has it; tests that
// need a deletion or another type overwrite those fields.
std::shared_ptr<FileConflict> Conflict(std::string path, bool in_source, bool in_target,
                                       std::string source = "src", std::string target = "tgt") {
  auto c = std::make_shared<FileConflict>();
  c->FilePath = std::move(path);
  c->SourceExists = in_source;
  c->TargetExists = in_target;
  c->SourceContent = in_source ? source : "";
  c->TargetContent = in_target ? target : "";
  // The ids differ per side, so a plan that took its source exchange from the wrong history would
  // show tx instead of sx.
  if (in_source) c->SourceChanges = std::vector{ExchangeContext{.ExchangeID = "sx"}};
  if (in_target) c->TargetChanges = std::vector{ExchangeContext{.ExchangeID = "tx"}};
  c->ConflictType = in_source && in_target ? "semantic" : in_source ? "none" : "syntax";
  return c;
}

// Each row is one difference with an optional decision and the expected outcome. The rows cover
// the five strategies and the default that applies when no decision is given.
TEST(BuildApplyPlanTest, StrategyTable) {
  struct Case {
    const char* name;
    std::shared_ptr<FileConflict> conflict;
    std::optional<ApplyDecision> decision;
    // Expected: skipped, else content and delete flag.
    bool skipped;
    // Content and the delete flag are compared only for rows that are not skipped; in the others
    // they are fillers.
    std::string content;
    bool remove;
  };
  auto suggested = Conflict("f", true, true);
  suggested->SuggestedContent = "llm code";
  // A file the source lacks is removed from the target only on evidence: the source's history ends
  // in a delete and the type is none. The rows built with a plain target-only conflict have
  // neither, so the file stays, even when source is chosen.
  auto deleted_in_source = Conflict("f", false, true);
  deleted_in_source->SourceChanges =
      std::vector{ExchangeContext{.ExchangeID = "sd", .ChangeType = "delete"}};
  deleted_in_source->ConflictType = "none";  // deleted since the fork, unchanged in the target
  // Two fallbacks are easy to miss. An empty custom text writes an empty file and is not a
  // deletion. The llm strategy without a suggestion uses the source content if the source has the
  // file, and skips the file if it does not.
  const Case cases[] = {
      {"no decision, source only", Conflict("f", true, false), std::nullopt, false, "src", false},
      // Changed on both sides: never resolved without a decision.
      {"no decision, both", Conflict("f", true, true), std::nullopt, true, "", false},
      {"source, both", Conflict("f", true, true), ApplyDecision{"", "source", ""}, false, "src",
       false},
      // The target's own file stays unless something chose to remove it.
      {"no decision, target only", Conflict("f", false, true), std::nullopt, true, "", false},
      {"source, target only", Conflict("f", false, true), ApplyDecision{"", "source", ""}, true, "",
       false},
      {"llm without suggestion, target only", Conflict("f", false, true),
       ApplyDecision{"", "llm", ""}, true, "", false},
      {"source deleted the file", deleted_in_source, std::nullopt, false, "", true},
      {"target, source only", Conflict("f", true, false), ApplyDecision{"", "target", ""}, true, "",
       false},
      {"target, both", Conflict("f", true, true), ApplyDecision{"", "target", ""}, true, "", false},
      {"custom empty", Conflict("f", true, true), ApplyDecision{"", "custom", ""}, false, "",
       false},
      {"skip", Conflict("f", true, true), ApplyDecision{"", "skip", ""}, true, "", false},
      {"llm with suggestion", suggested, ApplyDecision{"", "llm", ""}, false, "llm code", false},
      {"llm without suggestion", Conflict("f", true, true), ApplyDecision{"", "llm", ""}, false,
       "src", false},
      {"same content", Conflict("f", true, true, "x", "x"), std::nullopt, true, "", false},
  };
  for (const Case& c : cases) {
    IntegrationResult r;
    r.Conflicts = std::vector{c.conflict};
    std::map<std::string, ApplyDecision> decisions;
    // Decisions are looked up by the map key, so the FilePath inside them can stay empty. Without
    // a decision the map has no entry for the file, which is what selects the default.
    if (c.decision) decisions["f"] = *c.decision;
    ApplyPlan plan = BuildApplyPlan(&r, &decisions).value();
    if (c.skipped) {
      EXPECT_THAT(plan.Skipped, ElementsAre("f")) << c.name;
      EXPECT_THAT(plan.Changes, IsEmpty()) << c.name;
      // A skipped row has no change to look at, so the loop must move on before Changes[0] is
      // read.
      continue;
    }
    ASSERT_EQ(plan.Changes.size(), 1u) << c.name;
    EXPECT_EQ(plan.Changes[0].Content, c.content) << c.name;
    EXPECT_EQ(plan.Changes[0].Delete, c.remove) << c.name;
  }
}

// Strategy names are case-sensitive, so "Source" is unknown. One unknown name fails the whole
// plan, although the other file, ok, could have been planned by default.
TEST(BuildApplyPlanTest, ErrorsAndDefaults) {
  EXPECT_EQ(BuildApplyPlan(nullptr, nullptr).error().message(), "integration result is nil");
  IntegrationResult r;
  r.Conflicts = std::vector{Conflict("ok", true, false), Conflict("bad", true, true)};
  std::map<std::string, ApplyDecision> decisions{{"bad", {"", "Source", ""}}};
  EXPECT_EQ(BuildApplyPlan(&r, &decisions).error().message(),
            "unknown apply strategy Source for bad");
  // A null decision map is allowed and means that nothing was decided. The source-only file is
  // taken and its change names the strategy the default chose, while the file present on both
  // sides is held back.
  ApplyPlan plan = BuildApplyPlan(&r, nullptr).value();
  ASSERT_EQ(plan.Changes.size(), 1u);
  EXPECT_EQ(plan.Changes[0].FilePath, "ok");
  EXPECT_EQ(plan.Changes[0].Strategy, "source");
  EXPECT_EQ(plan.Changes[0].SourceExchange, "sx");
  EXPECT_THAT(plan.Skipped, ElementsAre("bad"));
}

// Every file the plan leaves alone says why, naming the episodes, so the
// user can tell a file that needs a decision from one already in place.
TEST(BuildApplyPlanTest, EachSkippedFileSaysWhy) {
  // A delete recorded in the target's history is what separates this case from a file the target
  // never had. Without it the file would count as new in the source and be taken.
  auto deleted_in_target = Conflict("f", true, false);
  deleted_in_target->TargetChanges =
      std::vector{ExchangeContext{.ExchangeID = "td", .ChangeType = "delete"}};
  deleted_in_target->ConflictType = "syntax";
  // This keeps the helper's type, syntax, which means the target changed the file after the source
  // deleted it. With type none the same history would plan a deletion, as the strategy table
  // shows.
  auto deleted_in_source = Conflict("f", false, true);
  deleted_in_source->SourceChanges =
      std::vector{ExchangeContext{.ExchangeID = "sd", .ChangeType = "delete"}};
  auto never_in_source = Conflict("f", false, true);
  // The absent source history is the condition under test: it gives "feat never had it" instead of
  // "deleted in feat".
  never_in_source->SourceChanges.reset();
  // Neither side has the file, so there is nothing left to delete and the plan has to skip it,
  // even though the source's history ends in a delete.
  auto gone_both = Conflict("f", false, false);
  gone_both->SourceChanges =
      std::vector{ExchangeContext{.ExchangeID = "sd", .ChangeType = "delete"}};
  gone_both->ConflictType = "none";
  const struct {
    const char* name;
    std::shared_ptr<FileConflict> conflict;
    std::optional<ApplyDecision> decision;
    std::string reason;
  } cases[] = {
      {"both changed", Conflict("f", true, true), std::nullopt,
       "changed in both feat and main; needs a decision"},
      {"deleted in the target", deleted_in_target, std::nullopt,
       "deleted in main and changed in feat; needs a decision"},
      {"deleted in the source", deleted_in_source, std::nullopt,
       "deleted in feat and changed in main; needs a decision"},
      {"the target's own, undecided", never_in_source, std::nullopt,
       "only in main; feat never had it"},
      {"the target's own, source chosen", never_in_source, ApplyDecision{"", "source", ""},
       "only in main; feat never had it"},
      {"skip chosen", Conflict("f", true, true), ApplyDecision{"", "skip", ""},
       "skipped as decided"},
      {"deleted on both sides", gone_both, std::nullopt, "already absent from main"},
      {"target chosen", Conflict("f", true, true), ApplyDecision{"", "target", ""},
       "already the same in main"},
  };
  // The path is f in every case, so the trace is what tells a reader which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntegrationResult r;
    r.SourceEpisode = "feat";
    r.TargetEpisode = "main";
    r.Conflicts = std::vector{c.conflict};
    std::map<std::string, ApplyDecision> decisions;
    if (c.decision) decisions["f"] = *c.decision;
    ApplyPlan plan = BuildApplyPlan(&r, &decisions).value();
    EXPECT_THAT(plan.Changes, IsEmpty());
    EXPECT_THAT(plan.Skipped, ElementsAre("f"));
    ASSERT_EQ(plan.SkippedFiles.size(), 1u);
    EXPECT_EQ(plan.SkippedFiles[0].FilePath, "f");
    EXPECT_EQ(plan.SkippedFiles[0].Reason, c.reason);
  }
  // A result that names no episode still gives a readable reason.
  IntegrationResult unnamed;
  // Both episode names are left empty here, and the wording falls back to "the source" and "the
  // target" in their place.
  unnamed.Conflicts = std::vector{Conflict("f", true, true)};
  EXPECT_EQ(BuildApplyPlan(&unnamed, nullptr).value().SkippedFiles.at(0).Reason,
            "changed in both the source and the target; needs a decision");
}

// Covers four outcomes in one run: a.txt is taken by decision, b.txt by default because only the
// source has it, c.txt is skipped by decision, and keep.txt is skipped because it belongs to the
// target alone. Two files are applied and two skipped.
TEST_F(IntegratorTest, ApplyWritesJournalAndDocumentsTiedByOneRun) {
  Save("feat", "a.txt", "new a", "s1");
  Save("feat", "b.txt", "brand new", "s2");
  Save("feat", "c.txt", "feat c", "s3");
  Save("main", "a.txt", "old a", "t1");
  Save("main", "c.txt", "main c", "t3");
  Save("main", "keep.txt", "main only", "t4");
  CloseManager();
  auto in = Make("feat", "main", "auto");
  IntegrationResult r = in->Integrate(base::Context::Background()).value();
  std::map<std::string, ApplyDecision> decisions{{"c.txt", {"c.txt", "skip", ""}},
                                                 {"a.txt", {"a.txt", "source", ""}}};
  ApplyReport report = in->Apply(base::Context::Background(), &r, &decisions).value();
  // The integrator is closed before the checks, so what follows is read from what it left behind.
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(base::json::Encode(ToJson(report)),
            R"({"Applied":[{"FilePath":"a.txt","Action":"modify"},)"
            R"({"FilePath":"b.txt","Action":"create"}],"Skipped":["c.txt","keep.txt"]})");

  std::vector<journal::Entry> entries = Entries("main");
  // Two applied files and one summary; the skipped files get no entry of their own.
  ASSERT_EQ(entries.size(), 3u);
  const journal::Entry& ea = entries[0];
  const journal::Entry& eb = entries[1];
  const journal::Entry& sum = entries[2];
  EXPECT_EQ(ea.FilePath, "a.txt");
  EXPECT_EQ(ea.Source, "service");
  EXPECT_EQ(ea.Type, "file_change");
  EXPECT_EQ(ea.ChangeType, "modify");
  EXPECT_EQ(ea.AgentType, "episode-integrate");
  EXPECT_EQ(ea.AgentModel, "auto");
  EXPECT_EQ(ea.Operation, "episode_integrate");
  EXPECT_EQ(ea.Payload, "new a");
  EXPECT_EQ(ea.ContentHash, hashApplyContent("new a"));
  EXPECT_EQ(ea.ContentHash.size(), 64u);
  EXPECT_EQ(ea.SourceEpisode, "feat");
  // The entry keeps the exchange that produced the content in the source episode, so the change
  // can be traced back. Its own ExchangeID is a new one.
  EXPECT_EQ(ea.SourceExchange, "s1");
  // File entries are already marked as processed when written, as their content goes into the
  // document in the same run. The summary carries no file change and has no such mark.
  EXPECT_TRUE(ea.ProcessedAt);
  EXPECT_FALSE(ea.Matched);
  // Every file gets its own exchange, while the session and the parent id are common to the run.
  // The summary carries the same parent id, so it can be matched to its files.
  EXPECT_NE(ea.ExchangeID, eb.ExchangeID);
  EXPECT_EQ(ea.SessionID, eb.SessionID);
  EXPECT_FALSE(ea.SessionID.empty());
  EXPECT_EQ(ea.ParentID, eb.ParentID);
  EXPECT_EQ(sum.ParentID, ea.ParentID);
  EXPECT_EQ(sum.Type, "lifecycle");
  EXPECT_EQ(sum.Operation, "episode_integrate_summary");
  EXPECT_EQ(sum.SourceEpisode, "feat");
  EXPECT_FALSE(sum.ProcessedAt);
  // The keys come out in alphabetical order, unlike the member order of the report's JSON. Only
  // the counts are stored, not the paths.
  EXPECT_EQ(sum.Payload,
            R"({"appliedFiles":2,"mode":"auto","skippedFiles":2,"sourceEpisode":"feat",)"
            R"("targetEpisode":"main"})");

  auto reader = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
  auto h = reader->GetFileHistoryPaginated("main", "a.txt", 1).value();
  // The limit of 1 returns the newest version, the one just applied, and leaves out t1. Its
  // exchange id equals the journal entry's, which links the two stores.
  ASSERT_EQ(h.History.size(), 1u);
  EXPECT_EQ(h.History[0].ExchangeID, ea.ExchangeID);
  EXPECT_EQ(h.History[0].ChangeType, "modify");
  EXPECT_EQ(h.History[0].SessionID, ea.SessionID);
  EXPECT_EQ(h.History[0].AgentType, "episode-integrate");
  EXPECT_EQ(h.History[0].AgentModel, "auto");
  EXPECT_EQ(h.History[0].UserPrompt, "Episode integrate from feat");
  EXPECT_EQ(h.History[0].AgentReply, "Strategy source");
  auto content = reader->GetMultipleFileContents("main", {{"a.txt", ""}, {"keep.txt", ""}}).value();
  EXPECT_EQ(content.at(0).Content, "new a");
  EXPECT_EQ(content.at(1).Content, "main only");
  (void)reader->Shutdown();
}

// Three ways, over the history the episodes share since the fork: only what
// the source changed since is taken; what only the target changed is kept
// (and not listed); a file both changed waits for a decision.
TEST_F(IntegratorTest, OnlyWhatTheSourceChangedSinceTheForkIsTaken) {
  Save("main", "s.txt", "s0", "m1");
  Save("main", "t.txt", "t0", "m2");
  Save("main", "both.txt", "b0", "m3");
  Save("main", "gone.txt", "g0", "m4");
  // The four files saved so far become common history. From here on f1 to f4 are changes of feat
  // alone, and m5 and m6 are changes of main alone.
  Fork("feat");
  Save("feat", "s.txt", "s1", "f1");
  Save("feat", "both.txt", "b from feat", "f2");
  Save("feat", "gone.txt", "", "f3", "delete");
  Save("feat", "new.txt", "n", "f4");
  Save("main", "t.txt", "t1", "m5");
  Save("main", "both.txt", "b from main", "m6");
  CloseManager();

  auto in = Make("feat", "main", "auto");
  IntegrationResult r = in->Integrate(base::Context::Background()).value();
  std::map<std::string, std::string> kinds;
  for (const auto& c : *r.Conflicts) kinds[c->FilePath] = c->ConflictType;
  // The whole map is compared, so the absence of t.txt is checked too: its contents differ, but
  // only main changed it. The deletion of gone.txt has type none because main left the file as it
  // was.
  EXPECT_EQ(
      kinds,
      (std::map<std::string, std::string>{
          {"both.txt", "semantic"}, {"gone.txt", "none"}, {"new.txt", "none"}, {"s.txt", "none"}}));
  EXPECT_EQ(r.AutoMergedFiles, 3);
  EXPECT_EQ(r.ConflictedFiles, 1);

  ApplyReport report = in->Apply(base::Context::Background(), &r, nullptr).value();
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(base::json::Encode(ToJson(report)),
            R"({"Applied":[{"FilePath":"gone.txt","Action":"delete"},)"
            R"({"FilePath":"new.txt","Action":"create"},)"
            R"({"FilePath":"s.txt","Action":"modify"}],"Skipped":["both.txt"]})");
  // For a deletion the content after is absent, and for a new file the content before is; neither
  // is an empty string, which would mean an empty file.
  EXPECT_EQ(report.Applied[0].ContentBefore, "g0");
  EXPECT_EQ(report.Applied[0].ContentAfter, std::nullopt);
  EXPECT_EQ(report.Applied[1].ContentBefore, std::nullopt);
  EXPECT_EQ(report.Applied[2].ContentAfter, "s1");
  std::vector<journal::Entry> entries = Entries("main");
  // Three applied files plus the summary.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].FilePath, "gone.txt");
  EXPECT_EQ(entries[0].Payload, "");
  // A deletion stores no hash at all, rather than the hash of empty content.
  EXPECT_EQ(entries[0].ContentHash, "");
  EXPECT_EQ(entries[0].SourceExchange, "f3");

  auto reader = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
  auto content =
      reader->GetMultipleFileContents("main", {{"t.txt", ""}, {"both.txt", ""}, {"s.txt", ""}})
          .value();
  EXPECT_EQ(content.at(0).Content, "t1");
  EXPECT_EQ(content.at(1).Content, "b from main");
  EXPECT_EQ(content.at(2).Content, "s1");
  (void)reader->Shutdown();

  // The target holds what it took: a later change in the source is the
  // source's own again, not a change on both sides.
  manager_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
  Save("feat", "s.txt", "s2", "f5");
  CloseManager();
  // A new integrator reads the stores as they now stand. Applying s.txt made s1 the state of main,
  // so s2 is a change by feat alone. The skipped both.txt is still changed on both sides, and
  // new.txt is now equal in both and drops out.
  auto again = Make("feat", "main", "auto");
  IntegrationResult r2 = again->Integrate(base::Context::Background()).value();
  ASSERT_TRUE(again->Close());
  std::map<std::string, std::string> kinds2;
  for (const auto& c : *r2.Conflicts) kinds2[c->FilePath] = c->ConflictType;
  EXPECT_EQ(kinds2["s.txt"], "none");
  EXPECT_EQ(kinds2["both.txt"], "semantic");
  EXPECT_FALSE(kinds2.contains("new.txt"));
}

// The preview is the apply without its writes: the same files with the
// same actions and contents, the same skipped files and reasons, and no
// journal entry or document change.
TEST_F(IntegratorTest, APreviewPlansWhatApplyWritesAndWritesNothing) {
  Save("main", "s.txt", "s0", "m1");
  Save("main", "both.txt", "b0", "m2");
  Save("main", "gone.txt", "g0", "m3");
  Fork("feat");
  Save("feat", "s.txt", "s1", "f1");
  Save("feat", "both.txt", "b from feat", "f2");
  Save("feat", "gone.txt", "", "f3", "delete");
  Save("feat", "new.txt", "n", "f4");
  Save("main", "both.txt", "b from main", "m4");
  CloseManager();

  auto in = Make("feat", "main", "auto");
  IntegrationResult r = in->Integrate(base::Context::Background()).value();
  // The preview works from the result alone and has to come before Apply, because the next line
  // relies on the target's journal still being empty.
  ApplyReport preview = PreviewApply(&r, nullptr).value();
  EXPECT_THAT(Entries("main"), IsEmpty());
  ApplyReport applied = in->Apply(base::Context::Background(), &r, nullptr).value();
  ASSERT_TRUE(in->Close());

  auto files = [](const ApplyReport& report) {
    std::vector<std::string> out;
    for (const AppliedFile& f : report.Applied) {
      out.push_back(fmt::format("{} {} {} -> {}", f.Action, f.FilePath,
                                f.ContentBefore.value_or("<none>"),
                                f.ContentAfter.value_or("<none>")));
    }
    return out;
  };
  EXPECT_THAT(files(preview), ElementsAre("delete gone.txt g0 -> <none>",
                                          "create new.txt <none> -> n", "modify s.txt s0 -> s1"));
  // Both reports come from the same result and the same null decisions, so any difference would
  // come from the write path.
  EXPECT_EQ(files(preview), files(applied));
  EXPECT_THAT(preview.Skipped, ElementsAre("both.txt"));
  ASSERT_EQ(applied.SkippedFiles.size(), 1u);
  EXPECT_EQ(applied.SkippedFiles[0].Reason, "changed in both feat and main; needs a decision");
  EXPECT_EQ(preview.SkippedFiles.at(0).Reason, applied.SkippedFiles[0].Reason);
  EXPECT_EQ(
      base::json::Encode(SkippedFilesJson(applied.SkippedFiles)),
      R"([{"FilePath":"both.txt","Reason":"changed in both feat and main; needs a decision"}])");
  EXPECT_EQ(PreviewApply(nullptr, nullptr).error().message(), "integration result is nil");
}

// Three runs end without a write: one where the target is kept, one with an unknown strategy and
// one without a result. The single check of the journal at the end covers them all, and it shows
// that a run with nothing applied adds no summary either.
TEST_F(IntegratorTest, RunsThatWriteNothingLeaveNoEntry) {
  Save("feat", "a.txt", "a", "s1");
  Save("main", "a.txt", "b", "t1");
  CloseManager();
  auto in = Make("feat", "main", "auto");
  IntegrationResult r = in->Integrate(base::Context::Background()).value();
  std::map<std::string, ApplyDecision> all_target{{"a.txt", {"", "target", ""}}};
  ApplyReport report = in->Apply(base::Context::Background(), &r, &all_target).value();
  EXPECT_THAT(report.Applied, IsEmpty());
  EXPECT_THAT(report.Skipped, ElementsAre("a.txt"));
  // An empty list of applied files is written as [], not as null.
  EXPECT_EQ(base::json::Encode(ToJson(report)), R"({"Applied":[],"Skipped":["a.txt"]})");
  std::map<std::string, ApplyDecision> bad{{"a.txt", {"", "Source", ""}}};
  // The plan's error comes back unchanged. A missing result, by contrast, is reported with Apply's
  // own text, which differs from the one BuildApplyPlan and PreviewApply give.
  EXPECT_EQ(in->Apply(base::Context::Background(), &r, &bad).error().message(),
            "unknown apply strategy Source for a.txt");
  EXPECT_EQ(in->Apply(base::Context::Background(), nullptr, nullptr).error().message(),
            "integration result missing");
  ASSERT_TRUE(in->Close());
  EXPECT_THAT(Entries("main"), IsEmpty());
}

TEST_F(IntegratorTest, SharedTargetComponentsAreUsedAndNeverClosed) {
  Save("feat", "a.txt", "a", "s1");
  auto j = journal::NewSQLiteJournal(episodes_->GetJournalPath("main")).value();
  // The writer stays open here, because it is lent to the integrator as the target's CRDT manager
  // along with the open journal. The null options show that passing none is accepted and does not
  // stop the run.
  auto in = Make("feat", "main", "auto",
                 {WithTargetCRDT(manager_), WithTargetJournal(j), WithTargetCRDT(nullptr),
                  WithTargetJournal(nullptr)});
  IntegrationResult r = in->Integrate(base::Context::Background()).value();
  ASSERT_TRUE(in->Apply(base::Context::Background(), &r, nullptr));
  // Close releases only what the integrator opened itself, so the lent manager and journal remain
  // the test's to use and to close.
  ASSERT_TRUE(in->Close());
  // Both still work after the integrator is gone.
  EXPECT_EQ(j->Query(base::Context::Background(), journal::Filter{}).value().size(), 2u);
  auto content = manager_->GetMultipleFileContents("main", {{"a.txt", ""}}).value();
  EXPECT_EQ(content.at(0).Content, "a");
  (void)j->Close(base::Context::Background());
}

}  // namespace
}  // namespace quirn::episode
