/*
 * Checks how the correlation engine decides who made a file change: an agent whose hint explains
 * it, a person (a manual change), or first a person and then the agent once a late hint arrives. A
 * typical test appends entries to the journal, drives a decision through ProcessHintEvent or
 * EnginePeer, and then compares the places a decision shows up: journal rows, outbox messages,
 * document versions, counters and callbacks. Entries have to be journalled before the engine is
 * asked about them, because decisions are recorded on the stored rows. Later tests cover claims on
 * a path, failed or throwing saves, cancellation, repeated and concurrent deliveries, and renames.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <stdexcept>
#include <thread>

#include "pkg/correlation/engine_test_fixture.h"

namespace quirn::correlation {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EnginePeer;
using ::testing::IsEmpty;
using testing::T0;

// matchedAt as the fixture's clock gives it.
constexpr const char* kMatchedAt = "2024-06-01T12:01:00.1234567Z";

// Adds to the shared fixture a way to read callbacks without racing the tasks that run them. The
// engine, journal, document client and manager all come from the base fixture, so a test sees the
// combined effect of everything it did earlier.
class DecisionsTest : public testing::EngineTest {
 protected:
  // The engine's callbacks run in tasks of their own; destroying the engine
  // joins them.
  std::vector<std::string> CallbacksAfterJoin() {
    // Leaves engine_ null, so CallbacksAfterJoin has to be the last use of the engine in a test;
    // counters and peer calls must come before it.
    engine_.reset();
    return Callbacks();
  }
};

// The plain path: change and hint are both open and 1 s apart, so one ProcessHintEvent call
// decides them together with score 150.
TEST_F(DecisionsTest, MatchWritesBothEntriesTheDocumentAndTheMessage) {
  WriteFile("src/a.txt", "v1");
  journal::Entry fc = FileChange("fs-00000001", "src/a.txt", "v1", T0());
  journal::Entry hint = Hint("hint-00000001", "src/a.txt", T0() + 1s);
  Append(fc);
  Append(hint);

  // Capturing starts before the hint is processed, since the match is logged during that call.
  testing::LogCapture logs;
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));

  // A row reads as matched flag, exchange ID, processed flag and payload. The change ends with
  // both flags set, while the hint is matched but keeps 0 in the third place, because only the
  // change gets the processed mark.
  EXPECT_EQ(Row("fs-00000001"), "1|ex-1|1|v1");
  EXPECT_EQ(Row("hint-00000001"), "1|ex-1|0|" + hint.Payload);
  EXPECT_THAT(Matches("completed"),
              ElementsAre(std::string(R"({"changeType":"modify","episode":"main",)") +
                          R"("exchangeId":"ex-1","filePath":"src/a.txt",)" +
                          R"("filesystemId":"fs-00000001","matchedAt":")" + kMatchedAt +
                          R"(","score":150,"sessionId":"sess-1"})"));
  // The processed mark announces itself too, in the same step.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'journal.entry' AND "
                "type = 'processed'"),
            "1");
  // The first two numbers are the matched and unmatched counts, and the last one carries the score
  // of this single match.
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{1, 0, 0, 150}));
  EXPECT_THAT(Versions("src/a.txt"), ElementsAre("ex-1"));
  EXPECT_EQ(Content("src/a.txt"), "v1");

  auto info = logs.Find("Reverse correlation match");
  ASSERT_TRUE(info);
  // The log shortens IDs to their first eight characters: "hint-00000001" becomes "hint-000" and
  // "fs-00000001" becomes "fs-00000".
  EXPECT_EQ(info->attrs["hintId"], "hint-000");
  EXPECT_EQ(info->attrs["eventId"], "fs-00000");
  EXPECT_EQ(info->attrs["score"], "150");
  EXPECT_THAT(CallbacksAfterJoin(), ElementsAre("ex-1"));
}

TEST_F(DecisionsTest, ManualWritesOnlyTheFileChangeAndAMessageWithoutExchange) {
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "by hand", T0());
  // With no session on the entry, the message below still has the sessionId key, holding an empty
  // string. The exchangeId key, by contrast, is left out of a manual message altogether.
  fc.SessionID = "";
  Append(fc);

  auto applied = EnginePeer::ApplyManual(*engine_, fc);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(*applied);

  // The journal stores NULL as the exchange of a manual change, whereas the document version
  // checked further down carries the marker "manual-change". Code that looks for manual changes
  // has to use the form that fits the store it reads.
  EXPECT_EQ(Row("fs-1"), "0|NULL|1|by hand");
  EXPECT_THAT(Matches("manual"),
              ElementsAre(std::string(R"({"changeType":"modify","episode":"main",)") +
                          R"("filePath":"src/a.txt","filesystemId":"fs-1","matchedAt":")" +
                          kMatchedAt + R"(","sessionId":""})"));
  EXPECT_THAT(Matches("completed"), IsEmpty());
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{0, 1, 0, 0}));
  EXPECT_THAT(Versions("src/a.txt"), ElementsAre("manual-change"));
  // A manual decision runs no callback; only matches and upgrades do.
  EXPECT_THAT(CallbacksAfterJoin(), IsEmpty());
}

// An upgrade turns an already processed manual change into a match. The unmatched count goes back
// from 1 to 0 and the matched count rises to 1, so the change is counted once.
TEST_F(DecisionsTest, LateHintUpgradesAManualChange) {
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0(), "write");
  Append(fc);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc));
  // Read before the hint arrives, so that the comparison after the upgrade is against the value
  // the manual step stored.
  const std::string processed = Sql("SELECT processed_at FROM events WHERE id = 'fs-1'");

  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 10s);
  Append(hint);
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));

  // Matched now; processed time and payload stay those of the manual step.
  EXPECT_EQ(Row("fs-1"), "1|ex-1|1|v1");
  EXPECT_EQ(Sql("SELECT processed_at FROM events WHERE id = 'fs-1'"), processed);
  EXPECT_EQ(Row("h-1"), "1|ex-1|0|" + hint.Payload);
  // 100 + 15 (10 s apart) + 0 (write explained by an edit) + 0.
  EXPECT_THAT(Matches("completed"),
              ElementsAre(std::string(R"({"changeType":"modify","episode":"main",)") +
                          R"("exchangeId":"ex-1","filePath":"src/a.txt","filesystemId":"fs-1",)" +
                          R"("matchedAt":")" + kMatchedAt +
                          R"(","score":115,"sessionId":"sess-1","upgraded":true})"));
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{1, 0, 0, 115}));
  // One change, one version: the manual one now names the agent's exchange.
  EXPECT_THAT(Versions("src/a.txt"), ElementsAre("ex-1"));
  EXPECT_EQ(Content("src/a.txt"), "v1");
  // The single save is the manual one. The upgrade relabels that version in place instead of
  // saving another.
  EXPECT_EQ(client_->Saves().size(), 1u);
  EXPECT_THAT(CallbacksAfterJoin(), ElementsAre("ex-1"));
}

// A tool call that reports its write only when it ends (a shell command
// running 15 s, a transcript line written later) finds the write already
// called manual: within the relabel window the manual version of that very
// content becomes the agent's, with no second version.
TEST_F(DecisionsTest, LateHintRelabelsTheManualVersionOfItsContent) {
  // One late hint against one manual change: how late it comes, what content and kind it names,
  // and the versions and matched flag expected afterwards.
  struct Case {
    std::string name;
    std::chrono::seconds late;
    std::string hint_content;  // empty: the hint names no content
    std::string hint_type = "write";
    bool changed_since = false;  // a person changed the file again at +20 s
    // Expected exchange IDs of the path's versions, oldest first.
    std::vector<std::string> versions;
    bool matched;
  };
  // The 299 s and 301 s rows enclose the end of the relabel window of the fixture's engine. The 60
  // s rows are too late for the hint window, so there only a relabel could attribute the change,
  // and that needs the same content, the same kind and no newer version on top.
  const std::vector<Case> cases = {
      {"shell call of 15 s", 15s, "", "write", false, {"ex-1"}, true},
      {"same content named", 60s, "report\n", "write", false, {"ex-1"}, true},
      {"at the end of the window", 299s, "", "write", false, {"ex-1"}, true},
      {"past the window", 301s, "", "write", false, {"manual-change"}, false},
      {"other content, late", 60s, "other\n", "write", false, {"manual-change"}, false},
      // Within the hint window an upgrade of other content records the
      // agent's version beside the manual one, as it always did.
      {"other content, in the hint window", 10s, "other\n", "write", false,
       {"manual-change", "ex-1"}, true},
      {"a removal does not take a write", 60s, "", "delete", false, {"manual-change"}, false},
      {"file changed since", 60s, "report\n", "write", true, {"manual-change", "manual-change"},
       false},
  };
  int n = 0;
  // The cases share one engine and journal, so each gets its own path and entry IDs; otherwise an
  // earlier case's versions would show up in a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "reports/report" + std::to_string(++n) + ".txt";
    const std::string id = "fs-" + std::to_string(n);
    WriteFile(path, "report\n");
    journal::Entry fc = FileChange(id, path, "report\n", T0(), "create");
    Append(fc);
    ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value());
    // A second manual version now lies on top of the first. The hint still names the first
    // content, but the newest version no longer holds it, so neither is relabelled.
    if (c.changed_since) {
      WriteFile(path, "report, edited\n");
      journal::Entry again = FileChange(id + "b", path, "report, edited\n", T0() + 20s);
      Append(again);
      ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, again).value());
    }
    // Messages pile up across the cases, so the check below looks at the growth caused by this
    // hint alone.
    const size_t completed = Matches("completed").size();

    journal::Entry hint = Hint("h-" + std::to_string(n), path, T0() + c.late, "ex-1", c.hint_type);
    // A value set only on the hint, so finding it in the file history later proves that the
    // relabel copied it from there.
    hint.AgentType = "gemini";
    if (!c.hint_content.empty()) hint.ContentHash = base::Sha256Hex(c.hint_content);
    Append(hint);
    ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));

    EXPECT_EQ(Versions(path), c.versions);
    // The first character of the row is the matched flag. It stays 0 when the hint is refused,
    // although ProcessHintEvent still reports success.
    EXPECT_EQ(Row(id).substr(0, 1), c.matched ? "1" : "0");
    EXPECT_EQ(Matches("completed").size(), completed + (c.matched ? 1 : 0));
    // Holds for the three cases with a pure relabel; the upgrade with other content leaves two
    // versions and is skipped here.
    if (c.versions == std::vector<std::string>{"ex-1"}) {
      // Every read of the version tells the agent: its fields, its content
      // and the provenance of its text.
      auto history = manager_->GetFileHistory("main", path, 0).value();
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].AgentType, "gemini");
      EXPECT_EQ(history[0].SessionID, "sess-1");
      // Kind and time remain those of the file change: the hint said "write" and came later, yet
      // the version still says "create" at T0. A relabel replaces only who made the change.
      EXPECT_EQ(history[0].ChangeType, "create");
      EXPECT_EQ(history[0].Timestamp, T0());
      auto newest = manager_->GetDocumentAtVersionIndex("main", path, 0).value();
      EXPECT_EQ(automerge::GetText(newest, "content"), "report\n");
      EXPECT_EQ(automerge::GetText(newest, "exchangeId"), "ex-1");
      EXPECT_EQ(automerge::GetText(newest, "lastExchangeId"), "ex-1");
      auto exchange = manager_->GetExchangeFiles("main", "ex-1").value();
      // The exchange collects files from earlier cases too, so the test searches for this path
      // instead of comparing the whole list.
      EXPECT_TRUE(std::any_of(exchange.begin(), exchange.end(),
                              [&](const crdt::FileChange& f) { return f.FilePath == path; }));
      // The path also has to leave the manual exchange, or one version would be listed under two
      // authors.
      auto manual = manager_->GetExchangeFiles("main", "manual-change").value();
      EXPECT_FALSE(std::any_of(manual.begin(), manual.end(),
                               [&](const crdt::FileChange& f) { return f.FilePath == path; }));
    }
  }
}

TEST_F(DecisionsTest, TheRelabelWindowIsASetting) {
  // A second engine over the same journal and document client, differing in its relabel window.
  // The calls below go to this local engine and not to engine_.
  auto engine = NewEngine(journal_, std::static_pointer_cast<crdtClient>(client_), "main",
                          WithProjectRoot(root_), WithClock(clock_), WithRelabelWindow(90s));
  // With the window cut to 90 s, a hint at 80 s relabels and one at 100 s does not, though the
  // fixture's own engine still relabels at 299 s.
  for (auto [path, late, relabeled] : std::vector<std::tuple<std::string, std::chrono::seconds, bool>>{
           {"in.txt", 80s, true}, {"out.txt", 100s, false}}) {
    SCOPED_TRACE(path);
    WriteFile(path, "text");
    journal::Entry fc = FileChange("fs-" + path, path, "text", T0(), "create");
    Append(fc);
    ASSERT_TRUE(EnginePeer::ApplyManual(*engine, fc).value());
    journal::Entry hint = Hint("h-" + path, path, T0() + late, "ex-1", "write");
    Append(hint);
    ASSERT_TRUE(engine->ProcessHintEvent(base::Context::Background(), hint));
    EXPECT_THAT(Versions(path), ElementsAre(relabeled ? "ex-1" : "manual-change"));
  }
}

// A shell command's hint says whether it removed the path: a removal and a
// write never upgrade each other, whatever the score.
TEST_F(DecisionsTest, AnUpgradeTakesOnlyAChangeOfItsOwnKind) {
  // Pairs the kind of the manual change with the kind the hint reports. Create and write count as
  // the same kind; delete agrees only with delete.
  struct Case {
    std::string path;
    std::string change_type;  // of the manual change
    std::string hint_type;
    bool upgraded;
  };
  const std::vector<Case> cases = {
      {"edited.txt", "modify", "delete", false},  // rm after a person's edit
      {"made.txt", "create", "write", true},
      {"removed.txt", "delete", "delete", true},
      {"gone.txt", "delete", "write", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string id = "fs-" + std::to_string(++n);
    const std::string content = c.change_type == "delete" ? "" : "text";
    // A deleted path has empty content and is not put on disk, so the journal entry and the file
    // system agree.
    if (!content.empty()) WriteFile(c.path, content);
    journal::Entry fc = FileChange(id, c.path, content, T0(), c.change_type);
    Append(fc);
    ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc));
    // Two seconds is close enough for an upgrade by time alone, so the kind is what decides the
    // outcome.
    journal::Entry hint = Hint("h-" + std::to_string(n), c.path, T0() + 2s, "ex-1", c.hint_type);
    Append(hint);
    ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));
    EXPECT_EQ(Row(id).substr(0, 1), c.upgraded ? "1" : "0");
    EXPECT_THAT(Versions(c.path), ElementsAre(c.upgraded ? "ex-1" : "manual-change"));
  }
  // One message each for made.txt and removed.txt; the two refused upgrades send nothing.
  EXPECT_EQ(Matches("completed").size(), 2u);
}

// A second notice of one write (the agent's write matched, the same text
// journalled again) is not a person's change: no version, no message.
TEST_F(DecisionsTest, ManualRepeatOfTheNewestVersionAddsNothing) {
  WriteFile("src/a.txt", "v1");
  journal::Entry matched = FileChange("fs-1", "src/a.txt", "v1", T0(), "create");
  journal::Entry hint = Hint("h-1", "src/a.txt", T0());
  Append(matched);
  Append(hint);
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));

  // One further notice for the same path, applied in order. Whether it repeats depends on the
  // newest version left by the steps before it.
  struct Step {
    std::string id;
    std::string content;
    std::string change_type;
    bool repeats;
  };
  // Only the newest version is compared, not the whole history: fs-7 brings back the text of fs-3,
  // but the delete of fs-5 lies between them, so it counts as a new change. The run ends with ex-1
  // and three manual versions.
  const std::vector<Step> steps = {
      {"fs-2", "v1", "modify", true},   // the agent's write, noticed again
      {"fs-3", "v2", "modify", false},  // a real edit
      {"fs-4", "v2", "modify", true},   // and its own repeat
      {"fs-5", "", "delete", false},    // removed
      {"fs-6", "", "delete", true},     // removed again
      {"fs-7", "v2", "create", false},  // back with the text it had before the delete
  };
  std::vector<std::string> versions = {"ex-1"};
  int64_t manual = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    if (step.change_type != "delete") WriteFile("src/a.txt", step.content);
    journal::Entry fc = FileChange(step.id, "src/a.txt", step.content, T0() + 1s, step.change_type);
    Append(fc);
    auto applied = EnginePeer::ApplyManual(*engine_, fc);
    ASSERT_TRUE(applied) << applied.error().message();
    // A repeat also reports true, because the entry is decided: it gets its processed mark
    // although no version, message or count follows.
    EXPECT_TRUE(*applied);
    if (!step.repeats) {
      versions.push_back("manual-change");
      ++manual;
    }
    EXPECT_EQ(Versions("src/a.txt"), versions);
    EXPECT_EQ(engine_->Stats().Unmatched, manual);
    EXPECT_EQ(static_cast<int64_t>(Matches("manual").size()), manual);
    const journal::Entry row = Get(step.id);
    EXPECT_TRUE(row.ProcessedAt.has_value());
    EXPECT_FALSE(row.Matched);
    // The payload is where a repeat can be told from a real manual change afterwards, since both
    // rows are processed and unmatched.
    EXPECT_EQ(row.Payload.find("repeats-recorded-version") != std::string::npos, step.repeats)
        << row.Payload;
  }
  EXPECT_EQ(Content("src/a.txt"), "v2");
}

// A suppressed change was closed without being counted as unmatched. The upgrade still takes one
// off that counter, so it goes from 0 to -1; readers of the counter must allow for negative
// values.
TEST_F(DecisionsTest, SupersededChangeIsUpgradedAndUnmatchedGoesBelowZero) {
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  Append(fc);
  ASSERT_TRUE(journal_->MarkSuppressed(base::Context::Background(), "fs-1", "fs-2",
                                       "superseded-by-newer-event"));
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 2s);
  Append(hint);
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));

  EXPECT_EQ(Sql("SELECT matched, exchange_id FROM events WHERE id = 'fs-1'"), "1|ex-1");
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{1, -1, 0, 150}));
  EXPECT_EQ(Matches("completed").size(), 1u);
}

TEST_F(DecisionsTest, EmptyExchangeIDIsStoredNullAndSentEmpty) {
  WriteFile("src/a.txt", "v1");
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  // The hint explains the change but names no exchange. It still matches in full, including the
  // callback, which receives an empty string.
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 1s, "");
  Append(fc);
  Append(hint);
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));

  EXPECT_EQ(Row("fs-1"), "1|NULL|1|v1");
  EXPECT_EQ(Sql("SELECT matched, IFNULL(exchange_id, 'NULL') FROM events WHERE id = 'h-1'"),
            "1|NULL");
  auto sent = base::json::Parse(Matches("completed").at(0)).value();
  // Presence is checked apart from the value, since a match has to send the key even when it is
  // empty, unlike a manual message, which omits it.
  ASSERT_TRUE(sent.contains("exchangeId"));
  EXPECT_EQ(sent["exchangeId"], "");
  EXPECT_THAT(CallbacksAfterJoin(), ElementsAre(""));
}

TEST_F(DecisionsTest, WithoutAnOutboxOnlyTheCallbackTells) {
  // Has to come before the decisions below, which would otherwise write their messages to the
  // outbox.
  engine_->SetOutboxStore(nullptr);
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 1s);
  Append(fc);
  Append(hint);
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));
  journal::Entry other = FileChange("fs-2", "src/b.txt", "v1", T0());
  Append(other);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, other));

  // Limited to the match topic because the journal may put messages of its own in the same table.
  // The decisions themselves are still counted, as the next line shows.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'correlation.match'"), "0");
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{1, 1, 0, 150}));
  EXPECT_THAT(CallbacksAfterJoin(), ElementsAre("ex-1"));
}

// The hint at +10 s lies 10 s from both fs-old and fs-new, and 31 s from fs-late, which is out of
// reach. Of the two candidates the later one wins, and the other two changes stay open.
TEST_F(DecisionsTest, TheNewestOpenChangeInTheWindowIsMatched) {
  journal::Entry older = FileChange("fs-old", "src/a.txt", "v1", T0());
  journal::Entry newer = FileChange("fs-new", "src/a.txt", "v2", T0() + 20s);
  journal::Entry outside = FileChange("fs-late", "src/a.txt", "v3", T0() + 41s);
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 10s);
  for (const auto& e : {older, newer, outside, hint}) Append(e);

  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));
  EXPECT_EQ(Sql("SELECT id FROM events WHERE matched = 1 AND source = 'filesystem'"), "fs-new");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM events WHERE processed_at IS NULL AND "
                "source = 'filesystem'"),
            "2");
}

TEST_F(DecisionsTest, HintIntakeIgnoresOtherAgentEntries) {
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  journal::Entry note = Hint("n-1", "src/a.txt", T0() + 1s);
  // Built like a hint and from an agent, but of another type. Without the type check the engine
  // would match it to fs-1, which is open and only 1 s away.
  note.Type = "session_enrichment";
  Append(fc);
  Append(note);
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), note));
  EXPECT_EQ(Row("fs-1"), "0|NULL|0|v1");
  EXPECT_EQ(client_->Attempts(), 0u);
}

// The path has one change already called manual and one still open. The open one would normally be
// matched first, but its path is claimed, so the engine defers it and upgrades the manual one
// instead.
TEST_F(DecisionsTest, HintIntakeSkipsAnInFlightChangeAndFallsThroughToTheUpgrade) {
  journal::Entry manual = FileChange("fs-manual", "src/a.txt", "v1", T0());
  Append(manual);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, manual));
  journal::Entry open = FileChange("fs-open", "src/a.txt", "v2", T0() + 5s);
  Append(open);

  // Another attribution of the path is under way.
  ASSERT_TRUE(EnginePeer::CheckInFlight(*engine_, "src/a.txt"));
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 6s);
  Append(hint);
  testing::LogCapture logs;
  auto st = engine_->ProcessHintEvent(base::Context::Background(), hint);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_TRUE(logs.Find("Reverse correlation deferred: file in-flight"));
  EXPECT_EQ(Row("fs-open"), "0|NULL|0|v2");
  // The upgrade goes through while the path is claimed, so it does not depend on that claim.
  EXPECT_EQ(Sql("SELECT matched, exchange_id FROM events WHERE id = 'fs-manual'"), "1|ex-1");
  EXPECT_EQ(engine_->Stats().Matched, 1);
  EXPECT_EQ(EnginePeer::InFlightCount(*engine_), 1u);  // the other claim stays
}

// CheckInFlight both tests and takes the claim: success means the caller now owns the path and has
// to clear it, and a second call for the same path fails until then.
TEST_F(DecisionsTest, InFlightClaims) {
  ASSERT_TRUE(EnginePeer::CheckInFlight(*engine_, "src/a.txt"));
  auto second = EnginePeer::CheckInFlight(*engine_, "src/a.txt");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrFileInFlight));
  EXPECT_EQ(second.error().message(), "correlation: file already in-flight");
  EXPECT_EQ(EnginePeer::InFlightCount(*engine_), 1u);
  // Another path is independent; an empty one always passes, unrecorded.
  EXPECT_TRUE(EnginePeer::CheckInFlight(*engine_, "src/b.txt"));
  EXPECT_TRUE(EnginePeer::CheckInFlight(*engine_, ""));
  EXPECT_TRUE(EnginePeer::CheckInFlight(*engine_, ""));
  // The two are src/a.txt and src/b.txt; the empty path was accepted twice without adding to the
  // count.
  EXPECT_EQ(EnginePeer::InFlightCount(*engine_), 2u);

  EnginePeer::ClearInFlight(*engine_, "src/a.txt");
  EXPECT_TRUE(EnginePeer::CheckInFlight(*engine_, "src/a.txt"));

  // An apply of a claimed path is refused with the sentinel, unchanged.
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  Append(fc);
  // The claim taken again above is still held, and ApplyManual takes its own claim on the path, so
  // it fails before it writes anything to the row.
  auto refused = EnginePeer::ApplyManual(*engine_, fc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "correlation: file already in-flight");
  EXPECT_EQ(Row("fs-1"), "0|NULL|0|v1");

  // Cancelling a timer that does not exist does nothing.
  EnginePeer::CancelManualFallback(*engine_, "no-such-event");
  EnginePeer::CancelManualFallback(*engine_, "");
}

TEST_F(DecisionsTest, FaultInsideAnApplyReleasesThePath) {
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 1s);
  Append(fc);
  Append(hint);

  struct Case {
    std::string name;
    std::function<void()> apply;
    std::string log;
  };
  // Both cases can use the same change because a fault leaves it undecided. The match case passes
  // its score directly and so skips the scoring step.
  const Case cases[] = {
      {"match", [&] { (void)EnginePeer::ApplyMatch(*engine_, 150, fc, hint); },
       "panic while applying match"},
      {"manual", [&] { (void)EnginePeer::ApplyManual(*engine_, fc); },
       "panic while applying manual attribution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    // Armed anew for each case, since it affects only the next save.
    client_->ThrowOnNextSave();
    // The exception reaches the caller after the engine has logged it and given up its claim. A
    // claim left behind would block this path for later decisions.
    EXPECT_THROW(c.apply(), std::runtime_error);
    auto error = logs.Find(c.log);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->level, log::Level::kError);
    EXPECT_EQ(error->attrs["panic"], "document store exploded");
    EXPECT_EQ(error->attrs["filePath"], "src/a.txt");
    EXPECT_EQ(EnginePeer::InFlightCount(*engine_), 0u);
    EXPECT_EQ(Row("fs-1"), "0|NULL|0|v1");
  }
  // Shows that the path is really usable again: the same change and hint now match.
  EXPECT_TRUE(EnginePeer::ApplyMatch(*engine_, 150, fc, hint).value());
  EXPECT_EQ(EnginePeer::InFlightCount(*engine_), 0u);
}

TEST_F(DecisionsTest, StatsOfNoEngineAreZero) {
  // A null engine is accepted and gives the same zero counters as an engine that has decided
  // nothing.
  EXPECT_EQ(StatsSnapshotOf(nullptr), StatsSnapshot{});
  EXPECT_EQ(StatsSnapshotOf(engine_.get()), StatsSnapshot{});
}

// A failed save turns nothing into a manual change: the hint stays open and
// the retry matches it.
TEST_F(DecisionsTest, FailedSaveLeavesTheHintOpenForTheRetry) {
  WriteFile("src/a.txt", "v1");
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 1s);
  Append(fc);
  Append(hint);

  client_->FailNextSaves(1);
  // Calls the apply step directly to see the save's own error come back; the retry further down
  // goes through the normal hint intake.
  auto failed = EnginePeer::ApplyMatch(*engine_, 150, fc, hint);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(Row("fs-1"), "0|NULL|0|v1");
  // The exchange ID was on the hint from the start. Only the leading 0 tells that the hint is
  // still open.
  EXPECT_EQ(Row("h-1"), "0|ex-1|0|" + hint.Payload);
  EXPECT_EQ(engine_->Stats(), StatsSnapshot{});
  EXPECT_THAT(Matches("completed"), IsEmpty());

  // The retry still finds the hint among the unmatched ones of the path.
  journal::Filter open_hints;
  open_hints.Source = "agent";
  open_hints.Type = "provenance_hint";
  open_hints.FilePath = "src/a.txt";
  open_hints.Matched = false;
  ASSERT_EQ(journal_->Query(base::Context::Background(), open_hints).value().size(), 1u);

  // The re-offered hint message matches this time.
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));
  EXPECT_EQ(Row("fs-1"), "1|ex-1|1|v1");
  EXPECT_THAT(Versions("src/a.txt"), ElementsAre("ex-1"));
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{1, 0, 0, 150}));
  // Neither the failed attempt nor the retry may have saved a manual version along the way.
  for (const auto& save : client_->Saves()) EXPECT_EQ(save.ExchangeID, "ex-1");
}

// An engine stopped right after it saved a version still marks the change
// decided: otherwise the next engine finds it open and saves it once more.
TEST_F(DecisionsTest, AStopRightAfterTheSaveStillMarksTheChangeDecided) {
  // Runs both kinds of decision through the same stop, with the journal row each must still reach.
  struct Case {
    const char* name;
    bool with_hint;
    const char* row;
  };
  const Case cases[] = {
      {"match", true, "1|ex-1|1|v1"},
      {"manual", false, "0|NULL|1|v1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "src/" + std::to_string(++n) + ".txt";
    WriteFile(path, "v1");
    journal::Entry fc = FileChange("fs-" + std::to_string(n), path, "v1", T0());
    journal::Entry hint = Hint("h-" + std::to_string(n), path, T0() + 1s);
    Append(fc);
    if (c.with_hint) Append(hint);
    const size_t saves_before = client_->Saves().size();

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancels the context the moment the version is saved, between the save and the journal
    // update. Passing the cancelled context on to the journal step could lose the mark.
    client_->AfterNextSave(cancel);
    auto applied = c.with_hint ? EnginePeer::ApplyMatchUnder(*engine_, ctx, 150, fc, hint)
                               : EnginePeer::ApplyManualUnder(*engine_, ctx, fc);
    ASSERT_TRUE(applied) << applied.error().message();
    // Confirms that the stop really happened during the apply, so the row below was written in
    // spite of it.
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(Row(fc.ID), c.row);
    // Nothing is left for a later engine to save again.
    EnginePeer::ProcessUnmatched(*engine_);
    EXPECT_EQ(client_->Saves().size(), saves_before + 1);
  }
}

// Decided twice: an entry decided by another road is left alone.
TEST_F(DecisionsTest, ASecondApplyOfADecidedEntryWritesNothing) {
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 1s);
  Append(fc);
  Append(hint);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value());
  const std::string row = Row("fs-1");
  // Counted after the manual decision, so that the comparison at the end covers just the refused
  // calls and the one upgrade.
  const size_t outbox_rows = std::stoul(Sql("SELECT COUNT(*) FROM outbox_messages"));

  // `fc` is the entry as read before the first decision.
  EXPECT_FALSE(EnginePeer::ApplyManual(*engine_, fc).value());
  EXPECT_FALSE(EnginePeer::ApplyMatch(*engine_, 150, fc, hint).value());
  EXPECT_EQ(Row("fs-1"), row);
  EXPECT_EQ(Row("h-1"), "0|ex-1|0|" + hint.Payload);

  // Upgrade is given the row as it stands now, read again with Get. After the first upgrade that
  // row is matched, and the second call answers false.
  ASSERT_TRUE(EnginePeer::Upgrade(*engine_, 150, Get("fs-1"), hint).value());
  EXPECT_FALSE(EnginePeer::Upgrade(*engine_, 150, Get("fs-1"), hint).value());

  EXPECT_EQ(client_->Attempts(), 1u);  // the manual save; the one upgrade relabels it
  EXPECT_EQ(client_->Relabels().size(), 1u);
  // The upgrade adds a single message. The refused calls before and after it add none.
  EXPECT_EQ(std::stoul(Sql("SELECT COUNT(*) FROM outbox_messages")), outbox_rows + 1);
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{1, 0, 0, 150}));
  EXPECT_THAT(Versions("src/a.txt"), ElementsAre("ex-1"));
}

TEST_F(DecisionsTest, ConcurrentDeliveriesOfOneHintDecideOnce) {
  WriteFile("src/a.txt", "v1");
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 1s);
  Append(fc);
  Append(hint);

  // Outbox workers may hand the same hint over several times at once.
  std::vector<std::thread> workers;
  // Failures are counted in an atomic because all eight threads write to it, and checked once they
  // have joined.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      if (!engine_->ProcessHintEvent(base::Context::Background(), hint)) failures.fetch_add(1);
    });
  }
  for (auto& w : workers) w.join();

  // Deliveries that lose the race also report success, whether they find the path claimed or the
  // change already decided.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client_->Attempts(), 1u);
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{1, 0, 0, 150}));
  EXPECT_EQ(Matches("completed").size(), 1u);
  EXPECT_THAT(Versions("src/a.txt"), ElementsAre("ex-1"));
  EXPECT_EQ(EnginePeer::InFlightCount(*engine_), 0u);
}

// Here the change is manual before the threads start, so they compete for the upgrade and not for
// the first match.
TEST_F(DecisionsTest, ConcurrentDeliveriesOfOneLateHintRelabelOnce) {
  WriteFile("src/a.txt", "v1");
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  Append(fc);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value());
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 12s);
  Append(hint);

  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back(
        [&] { EXPECT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint)); });
  }
  for (auto& w : workers) w.join();

  // One version, one message and one count: a second upgrade would show in at least one of these.
  EXPECT_THAT(Versions("src/a.txt"), ElementsAre("ex-1"));
  EXPECT_EQ(Matches("completed").size(), 1u);
  EXPECT_EQ(engine_->Stats().Matched, 1);
}

TEST_F(DecisionsTest, UpgradeToleratesAFailedDocumentRewrite) {
  journal::Entry fc = FileChange("fs-1", "src/a.txt", "v1", T0());
  Append(fc);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, fc).value());
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 1s);
  Append(hint);

  // The relabel fails, and so does the version the upgrade then records.
  client_->FailNextSaves(2);
  testing::LogCapture logs;
  // The upgrade still reports true. The journal row, the message and the counters move on even
  // though the document could not be rewritten, so the two stores may disagree about the author
  // afterwards.
  ASSERT_TRUE(EnginePeer::Upgrade(*engine_, 150, Get("fs-1"), hint).value());
  EXPECT_TRUE(logs.Find("Failed to relabel manual version"));
  EXPECT_TRUE(logs.Find("Failed to upgrade CRDT provenance"));
  EXPECT_EQ(Sql("SELECT matched, exchange_id FROM events WHERE id = 'fs-1'"), "1|ex-1");
  EXPECT_EQ(engine_->Stats(), (StatsSnapshot{1, 0, 0, 150}));
  EXPECT_EQ(Matches("completed").size(), 1u);
}

TEST_F(DecisionsTest, UpgradeOfAPathRenamedSinceLeavesNoDocumentBehind) {
  journal::Entry create = FileChange("fs-1", "src/a.txt", "v1", T0(), "create");
  Append(create);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, create).value());
  journal::Entry rename = FileChange("fs-2", "src/b.txt", "v1", T0() + 1s, "rename");
  // For a rename, Operation carries the old path while the entry's own path is the new one.
  rename.Operation = "src/a.txt";
  Append(rename);
  ASSERT_TRUE(EnginePeer::ApplyManual(*engine_, rename).value());
  // An empty ID means no document is tracked at that path: the rename moved the document to the
  // new name.
  ASSERT_EQ(manager_->GetDocumentIDForFile("src/a.txt").value(), "");
  // Document ID and save count are kept from before the hint, to show that the upgrade neither
  // replaces the document nor saves a version of it.
  const std::string document = manager_->GetDocumentIDForFile("src/b.txt").value();
  const size_t saves = client_->Saves().size();

  // The hint of the old name arrives within the window of the manual create.
  journal::Entry hint = Hint("h-1", "src/a.txt", T0() + 2s);
  Append(hint);
  testing::LogCapture logs;
  ASSERT_TRUE(engine_->ProcessHintEvent(base::Context::Background(), hint));

  // Recorded and announced as an upgrade, but no document for the old name.
  EXPECT_EQ(Sql("SELECT matched, exchange_id FROM events WHERE id = 'fs-1'"), "1|ex-1");
  EXPECT_EQ(Matches("completed").size(), 1u);
  EXPECT_TRUE(logs.Find("Skipping CRDT provenance upgrade: file no longer tracked at this path"));
  // Saving a version under the old name would have created a second document there, for a file
  // that no longer exists.
  EXPECT_EQ(manager_->GetDocumentIDForFile("src/a.txt").value(), "");
  EXPECT_EQ(manager_->GetDocumentIDForFile("src/b.txt").value(), document);
  EXPECT_EQ(client_->Saves().size(), saves);
}

TEST_F(DecisionsTest, HintQueryFailureIsReturned) {
  journal::Entry hint = Hint("h-1", "src/a.txt", T0());
  // A closed journal makes the engine's query fail. That has to come back as an error, since a
  // success would look the same as a hint with nothing to match.
  ASSERT_TRUE(journal_->Close(base::Context::Background()));
  testing::LogCapture logs;
  EXPECT_FALSE(engine_->ProcessHintEvent(base::Context::Background(), hint));
  EXPECT_TRUE(logs.Find("Reverse correlation query failed"));
}

}  // namespace
}  // namespace quirn::correlation
