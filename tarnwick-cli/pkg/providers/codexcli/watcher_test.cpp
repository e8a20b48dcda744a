/*
 * Tests the session watch at three levels: folder classification by path alone, single scans with
 * a plain callback, and whole watches run against a temporary home folder. In the live tests a
 * RunningWatch runs the provider in its own thread while the test writes session files, and a
 * Collector queues what the callback delivers so the test thread can wait for it. Steps that
 * depend on the watch having reached a certain state wait for its log message first. What the
 * callback uses is declared before the watch, so the watch is destroyed, and thereby stopped,
 * first.
 */
#include "tarnwick-cli/pkg/providers/codexcli/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "pkg/base/channel.h"
#include "pkg/base/latch.h"
#include "tarnwick-cli/pkg/providers/codexcli/provider.h"
#include "tarnwick-cli/pkg/providers/codexcli/testing_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::codexcli {
namespace {

namespace base = quirn::base;
using namespace std::chrono_literals;
using testing::TempHome;
using ::testing::UnorderedElementsAre;
using testing::WriteSession;
using testing::WriteText;

// Generous: a delivery that does not come within it is a failure, not slowness.
constexpr auto kWait = 20s;

// Collects deliveries from any thread.
class Collector {
 public:
  // The returned callback keeps a bare pointer to this Collector, so the Collector must outlive
  // every watch it is given to.
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      (void)sessions_.Push(base::Context::Background(), s);
    };
  }
  // The next delivery, or none when nothing comes in time.
  std::optional<spi::AgentChatSession> Next() {
    // The wait starts afresh on each call, so kWait limits the silence between two deliveries, not
    // the total time of a loop over Next.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto got = sessions_.Receive(ctx);
    cancel();
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // Deliveries until one of `id` arrives; false when it does not.
  bool WaitFor(const std::string& id) {
    // Consumes what it reads: with x, a, b queued, WaitFor("a") puts x in seen_, drops a and
    // leaves b for the next call.
    while (auto s = Next()) {
      if (s->SessionID == id) return true;
      seen_.push_back(s->SessionID);
    }
    return false;
  }
  const std::vector<std::string>& Others() const { return seen_; }
  // The ids of every delivery still waiting (for after the watch stopped).
  std::set<std::string> Remaining() {
    std::set<std::string> ids;
    for (;;) {
      // A silence of 200 ms counts as the end of the queue. Sessions delivered more than once
      // collapse into one id in the set.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
      auto got = sessions_.Receive(ctx);
      cancel();
      if (!got) return ids;
      ids.insert(got->SessionID);
    }
  }

 private:
  base::Channel<spi::AgentChatSession> sessions_;
  std::vector<std::string> seen_;
};

// Runs the provider's WatchAgent in a thread until Stop.
class RunningWatch {
 public:
  RunningWatch(const std::string& project, spi::SessionCallback callback) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // Started in the constructor body because the thread writes result_, which is declared after
    // thread_ and would not exist yet in an initializer for thread_. The context, project and
    // callback are captured by copy, so the constructor's arguments need not outlive it.
    thread_ = std::jthread([this, ctx, project, callback] {
      Provider provider;
      result_ = provider.WatchAgent(ctx, project, false, callback);
    });
  }
  ~RunningWatch() { Stop(); }
  quirn::Status Stop() {
    // Runs a second time from the destructor when a test has already called Stop; the joinable
    // check then skips the join. result_ is read only after the thread has ended, so it needs no
    // lock.
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::CancelFunc cancel_;
  std::jthread thread_;
  quirn::Status result_;
};

// Polls every 10 ms for up to kWait. A message captured before the call counts too, so the
// LogCapture has to exist before the watch starts.
bool waitForLog(const tarnwick::testing::LogCapture& logs, std::string_view message) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!logs.WithMessage(message).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DirTypeTest, ByNameLengths) {
  const std::string root = "/h/.codex/sessions";
  // Only name lengths matter: "abcd" passes as a year, while 2026/1 fails because its month has
  // one character. The root itself, a fourth level and paths outside the root give an empty
  // string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/h/.codex/sessions/2026", "year"},
      {"/h/.codex/sessions/abcd", "year"},
      {"/h/.codex/sessions/2026/01", "month"},
      {"/h/.codex/sessions/2026/01/05", "day"},
      {"/h/.codex/sessions/2026/1", ""},
      {"/h/.codex/sessions/202", ""},
      {"/h/.codex/sessions/2026/01/05/x1", ""},
      {"/h/.codex/sessions", ""},
      {"/h/.codex/other/2026", ""},
      {"/elsewhere/2026", ""},
  };
  for (const auto& [dir, type] : cases) EXPECT_EQ(dirType(dir, root), type) << dir;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.path() + "/proj";
    ASSERT_TRUE(base::MakeDirs(project_, 0755).has_value());
  }

  TempHome home_;
  std::string project_;
};

TEST_F(WatchTest, ProcessFileDeliversOnlyProjectSessionsWithAPrompt) {
  const std::string day = home_.Day("2025/12/31");
  WriteSession(day + "/mine.jsonl", "mine", project_);
  // Differs from the project folder only in letter case, and is expected to be left out.
  WriteSession(day + "/case.jsonl", "case", home_.path() + "/PROJ");
  WriteSession(day + "/other.jsonl", "other", home_.path() + "/other");
  WriteText(day + "/noprompt.jsonl", testing::HeaderLine("noprompt", project_));
  WriteText(day + "/nocwd.jsonl", R"({"type":"session_meta","payload":{"id":"n"}})"
                                  "\n");

  std::vector<std::string> delivered;
  DeliverFunc deliver = [&](spi::AgentChatSession s) { delivered.push_back(s.SessionID); };
  // With no changed file given, the whole folder is scanned. The vector is read straight
  // afterwards without a lock, which relies on deliver being called before the scan returns.
  ScanCodexSessions(project_, day, std::nullopt, deliver, false);
  EXPECT_THAT(delivered, UnorderedElementsAre("mine"));

  // The scan returns nothing, so the reason for skipping a file can be checked only by processing
  // that file directly.
  auto missing_cwd =
      processCodexSessionFile(day + "/nocwd.jsonl", project_, project_, deliver, false);
  ASSERT_FALSE(missing_cwd.has_value());
  EXPECT_EQ(missing_cwd.error().message(), "session meta missing cwd");
}

TEST_F(WatchTest, PromptsOfAnyScriptAndSessionsInSubfolders) {
  const std::string day = home_.Day("2025/12/31");
  WriteSession(day + "/ja.jsonl", "ja", project_, "設定を読み込む");
  WriteSession(day + "/emoji.jsonl", "emoji", project_, "🚀🚀");
  WriteSession(day + "/ru.jsonl", "ru", project_ + "/src/deep", "Добавь тесты");
  // Shares the project path as a string prefix but is not a folder inside it, so a bare prefix
  // comparison would wrongly deliver it.
  WriteSession(day + "/sibling.jsonl", "sibling", project_ + "-old", "hello");
  WriteText(day + "/noprompt.jsonl", testing::HeaderLine("noprompt", project_));

  std::vector<spi::AgentChatSession> delivered;
  DeliverFunc deliver = [&](spi::AgentChatSession s) { delivered.push_back(std::move(s)); };
  ScanCodexSessions(project_, day, std::nullopt, deliver, false);
  std::vector<std::string> ids;
  for (const auto& s : delivered) {
    ids.push_back(s.SessionID);
    EXPECT_EQ(s.Slug, "") << "no Latin letters: " << s.SessionID;
    EXPECT_EQ(s.SessionData->WorkspaceRoot, project_) << "the project, not the subfolder";
  }
  EXPECT_THAT(ids, UnorderedElementsAre("ja", "emoji", "ru"));
}

TEST_F(WatchTest, BrokenHeaderWarnsOnceOverManyWrites) {
  tarnwick::testing::LogCapture logs;
  const std::string day = home_.Day("2025/12/31");
  WriteText(day + "/broken.jsonl", "{oops\n");
  WriteSession(day + "/good.jsonl", "good", project_);
  Collector collector;
  RunningWatch watch(project_, collector.Callback());
  ASSERT_TRUE(collector.WaitFor("good"));
  for (int i = 0; i < 3; ++i) {
    // The broken file is appended to before the good one, so waiting for the good session gives
    // the watch a chance to meet the broken file in each round.
    WriteText(day + "/broken.jsonl", testing::AgentLine("more"), /*append=*/true);
    WriteText(day + "/good.jsonl", testing::AgentLine("more"), /*append=*/true);
    ASSERT_TRUE(collector.WaitFor("good"));
  }
  (void)watch.Stop();
  // The first line stays unusable through all three appends, yet one warning is allowed in total.
  // Counting comes after Stop, when the watch can log nothing more.
  EXPECT_EQ(
      logs.WithMessage("loadCodexSessionMeta: Session header unusable, session left out").size(),
      1u);
}

TEST_F(WatchTest, DayFolderRemovedAndMadeAgainIsWatchedAgain) {
  tarnwick::testing::LogCapture logs;
  const std::string day = home_.Day("2025/12/31");
  WriteSession(day + "/a.jsonl", "a", project_);
  Collector collector;
  RunningWatch watch(project_, collector.Callback());
  ASSERT_TRUE(collector.WaitFor("a"));

  ASSERT_TRUE(base::RemoveAll(day).has_value());
  ASSERT_TRUE(base::MakeDirs(day, 0755).has_value());
  // Once the new folder has been taken in, a session written into it must
  // come through its watch.
  ASSERT_TRUE(waitForLog(logs, "startCodexSessionWatcher: New day directory created"));
  WriteSession(day + "/b.jsonl", "b", project_);
  ASSERT_TRUE(collector.WaitFor("b"));
  WriteText(day + "/b.jsonl", testing::AgentLine("done"), /*append=*/true);
  bool grown = false;
  while (auto s = collector.Next()) {
    // Earlier deliveries of b may hold the prompt alone, so the loop passes over them until the
    // total is 2: the prompt plus the appended agent line.
    if (s->SessionID == "b" && schema::MessageTotal(*s->SessionData) == 2) {
      grown = true;
      break;
    }
  }
  EXPECT_TRUE(grown);

  // The whole store removed and made again is waited for as at the start.
  ASSERT_TRUE(base::RemoveAll(home_.Root()).has_value());
  // The removal must have been noticed before the tree comes back; otherwise session c might not
  // exercise the renewed wait for the root.
  ASSERT_TRUE(
      waitForLog(logs, "startCodexSessionWatcher: Sessions root removed, waiting for it again"));
  WriteSession(home_.Day("2026/01/01") + "/c.jsonl", "c", project_);
  ASSERT_TRUE(collector.WaitFor("c"));
  (void)watch.Stop();
}

TEST_F(WatchTest, DeliversExistingSessionsThenNewDayFolders) {
  WriteSession(home_.Day("2025/12/31") + "/rollout-old.jsonl", "old", project_);
  WriteSession(home_.Day("2025/12/31") + "/rollout-foreign.jsonl", "foreign",
               home_.path() + "/other");
  Collector collector;
  RunningWatch watch(project_, collector.Callback());
  ASSERT_TRUE(collector.WaitFor("old"));

  // A new year, month and day appear, as on the first session of a new year.
  const std::string day = home_.Day("2026/01/05");
  ASSERT_TRUE(base::MakeDirs(day, 0755).has_value());
  WriteSession(day + "/rollout-new.jsonl", "new", project_, "first prompt");
  ASSERT_TRUE(collector.WaitFor("new"));

  // A later write to the file is seen too: the day folder is watched.
  WriteText(day + "/rollout-new.jsonl", testing::AgentLine("done"), /*append=*/true);
  std::optional<spi::AgentChatSession> grown;
  // Skips deliveries made before the append, which hold fewer than two messages in the first
  // exchange, and gives up after kWait without any delivery.
  while (auto s = collector.Next()) {
    if (s->SessionID == "new" && s->SessionData && !s->SessionData->Exchanges.empty() &&
        s->SessionData->Exchanges[0].Messages.size() == 2) {
      grown = std::move(s);
      break;
    }
  }
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->Slug, "first-prompt");

  auto stopped = watch.Stop();
  // A stopped watch returns its context's error, so a failed status carrying ErrCanceled is the
  // normal outcome here.
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
  // A foreign session met while waiting for old or new would have left its id here.
  for (const std::string& id : collector.Others()) EXPECT_NE(id, "foreign");
}

TEST_F(WatchTest, WaitsForAMissingSessionsRoot) {
  tarnwick::testing::LogCapture logs;
  Collector collector;
  RunningWatch watch(project_, collector.Callback());
  ASSERT_TRUE(waitForLog(logs, "startCodexSessionWatcher: Waiting for sessions root to appear"));

  // Codex CLI's first run makes the whole tree at once.
  WriteSession(home_.Day("2026/02/03") + "/rollout-first.jsonl", "first", project_);
  ASSERT_TRUE(collector.WaitFor("first"));
  // A root that does not exist yet is a state to wait in, and must not be logged as a failure to
  // watch.
  EXPECT_TRUE(logs.WithMessage("startCodexSessionWatcher: Failed to watch sessions root").empty());
}

// Sessions written just before the stop are delivered by it, not left to
// the next start: many at once, so the watch is still busy when it stops.
TEST_F(WatchTest, SessionsWrittenJustBeforeStopAreDelivered) {
  const std::string day = home_.Day("2025/12/31");
  ASSERT_TRUE(base::MakeDirs(day, 0755).has_value());
  tarnwick::testing::LogCapture logs;
  Collector collector;
  RunningWatch watch(project_, collector.Callback());
  // Writing starts only once the watch is listening, so the files reach it as change events and
  // not through the scan at start.
  ASSERT_TRUE(
      waitForLog(logs, "startCodexSessionWatcher: Now watching for file and directory events"));
  std::set<std::string> written;
  for (int i = 0; i < 25; ++i) {
    const std::string id = "late-" + std::to_string(i);
    WriteSession(day + "/rollout-" + id + ".jsonl", id, project_);
    written.insert(id);
  }
  auto stopped = watch.Stop();
  ASSERT_FALSE(stopped.has_value());
  // Compares whole sets, so a lost session fails the test as much as an unexpected one, while
  // repeated deliveries of one id do not matter.
  EXPECT_EQ(collector.Remaining(), written);
}

TEST_F(WatchTest, StopWaitsForRunningCallbacks) {
  WriteSession(home_.Day("2025/12/31") + "/a.jsonl", "a", project_);
  base::Latch entered;
  std::atomic<bool> finished{false};
  RunningWatch watch(project_, [&](const spi::AgentChatSession&) {
    entered.Set();
    // Keeps the callback busy while Stop is called; a Stop that did not wait would most likely
    // return with finished still false.
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  // Without this wait, Stop could come before any callback had begun, and the test would not show
  // that a running one is waited for.
  ASSERT_TRUE(entered.WaitFor(kWait));
  (void)watch.Stop();
  EXPECT_TRUE(finished);
}

TEST_F(WatchTest, CallbackThatThrowsDoesNotEndTheWatch) {
  WriteSession(home_.Day("2025/12/31") + "/a.jsonl", "a", project_);
  Collector collector;
  auto inner = collector.Callback();
  RunningWatch watch(project_, [&](const spi::AgentChatSession& s) {
    // The session is queued before the throw, so the test can see that a arrived; the later
    // arrival of b then shows that the watch went on.
    inner(s);
    if (s.SessionID == "a") throw std::runtime_error("receiver failed");
  });
  ASSERT_TRUE(collector.WaitFor("a"));
  WriteSession(home_.Day("2025/12/31") + "/b.jsonl", "b", project_);
  ASSERT_TRUE(collector.WaitFor("b"));
}

TEST_F(WatchTest, PackageWatchStopsAndStartsAgain) {
  WriteSession(home_.Day("2025/12/31") + "/a.jsonl", "a", project_);
  for (int round = 0; round < 2; ++round) {
    Collector collector;
    SetWatcherCallback(collector.Callback());
    // The first round passes no session to resume, the second resumes a; both must deliver a,
    // which also shows that a new watch can start after StopWatcher.
    ASSERT_TRUE(WatchForCodexSessions(project_, round == 0 ? "" : "a").has_value());
    ASSERT_TRUE(collector.WaitFor("a"));
    // The watch has to end before the round does, because its callback points into this round's
    // Collector.
    StopWatcher();
    ClearWatcherCallback();
  }
  // An unknown session id makes the start itself fail, so no StopWatcher call follows.
  auto missing = WatchForCodexSessions(project_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "resumed session nope not found");
}

}  // namespace
}  // namespace tarnwick::codexcli
