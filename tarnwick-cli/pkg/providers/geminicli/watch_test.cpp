// The Gemini watch against real inotify under a temporary HOME, and its
// folder wait on a fake clock.
#include "tarnwick-cli/pkg/providers/geminicli/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"
#include "tarnwick-cli/pkg/spi/temp_home_for_test.h"

namespace tarnwick::geminicli {
namespace {

namespace base = quirn::base;
using namespace std::chrono_literals;
using tarnwick::testing::LogCapture;
using tarnwick::testing::TempHome;
// An upper bound only: the waits below return as soon as their condition holds, so the full 30 s
// is spent just by a wait that fails.
constexpr auto kPatience = 30s;

// Writes a file together with the folders above it, so a test can name a chat below folders that
// do not exist yet. The assertions need a void function, and a failed one leaves only this helper
// while the calling test runs on.
void Put(const std::string& file, const std::string& text) {
  ASSERT_TRUE(base::MakeDirs(base::path::Join(file, ".."), 0755));
  // Each call gives the file's whole text. A chat that grows is therefore played by calling again
  // with the old records plus the new one, not by appending.
  ASSERT_TRUE(base::WriteFileAtomic(file, text, 0644));
}

// The opening record of a .jsonl chat. The values are pasted into the JSON unescaped, so they must
// hold no quotes or backslashes.
std::string Header(const std::string& id, const std::string& start = "2025-11-04T09:00:00Z") {
  return R"({"sessionId":")" + id + R"(","projectHash":"h","startTime":")" + start +
         R"(","lastUpdated":")" + start + "\"}\n";
}
// One user message as a line of its own. The closing newline lets calls be chained after a header
// with plus, and the text is pasted in unescaped as in the header.
std::string User(const std::string& id, const std::string& ts, const std::string& text) {
  return R"({"id":")" + id + R"(","timestamp":")" + ts + R"(","type":"user","content":")" + text +
         "\"}\n";
}

// Collects what a watch delivers. The callback runs on the watch's side while the test thread
// reads, so the list is guarded by the mutex. The callback keeps a pointer to this object, which
// must therefore stay alive until the watch is stopped.
class Recorder {
 public:
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) {
      // Checked on entry, before the lock. Tests set stopped_ after StopWatcher has returned, so a
      // callback that starts later than that leaves its mark in late_.
      if (stopped_.load()) late_.store(true);
      std::lock_guard lock(mu_);
      got_.push_back(s);
      cv_.notify_all();
    };
  }
  // Looks through everything delivered so far, so a delivery that came before the call counts too.
  // The message count must match exactly: a session delivered with one message and then with two
  // satisfies both WaitFor(id, 1) and WaitFor(id, 2), in either order of asking.
  bool WaitFor(const std::string& id, size_t messages) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const auto& s : got_) {
        if (s.SessionID == id && schema::MessageTotal(*s.SessionData) == messages) return true;
      }
      return false;
    });
  }
  // Counts deliveries, not distinct sessions: a session delivered again after a change counts
  // twice.
  size_t Count(const std::string& id) {
    std::lock_guard lock(mu_);
    return std::count_if(got_.begin(), got_.end(),
                         [&](const auto& s) { return s.SessionID == id; });
  }
  // Returns a copy, so the caller can walk it without the lock while the watch may still be
  // adding.
  std::vector<spi::AgentChatSession> All() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Atomic because the test thread and the callback touch these two flags without holding the
  // mutex.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> late_{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<spi::AgentChatSession> got_;
};

// Polls the captured log until a record has the message and, when `attr` is given, that attribute
// value. Records logged before the call match as well, so it cannot tell a repeated event from its
// first occurrence.
bool WaitForLog(const LogCapture& logs, std::string_view message, std::string_view attr = "",
                std::string_view value = "") {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    for (const auto& r : logs.WithMessage(message)) {
      if (attr.empty() || r.Attr(attr) == value) return true;
    }
    // Tested after the scan, so the records are looked at once more after the last sleep before
    // giving up.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Every step of 30 s is at least as long as the longest delay, so each one ends exactly one wait.
// Seven steps end seven waits and the cancel falls into the eighth, which is why eight delays are
// expected.
TEST(WaitForDirectoryTest, BackoffOnAFakeClockAndTheStopSignal) {
  LogCapture logs;
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  quirn::Result<std::string> result = quirn::Fail("not run");
  // The waiter writes `result` from its own thread. The test reads it only after the join, so it
  // needs no lock.
  std::thread waiter([&, ctx = ctx] {
    result = waitForDirectory(ctx, clock, "Gemini chats directory", [] { return "/no/such/dir"; });
  });
  for (int i = 0; i < 7; ++i) {
    // The clock may move only once the waiter sleeps on it. A step taken earlier would pass
    // unnoticed, and the wait that began afterwards would have nothing to end it.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(30s);
  }
  // Makes sure the eighth wait has begun, so that the cancel interrupts a sleep and its delay is
  // already in the log.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  cancel();
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  std::vector<std::string> delays;
  for (const auto& r : logs.WithMessage("Gemini watcher: waiting for directory")) {
    delays.push_back(r.Attr("retryIn"));
  }
  // The delays are logged in nanoseconds, so "1" followed by this suffix is one second and "30"
  // followed by it is thirty.
  const std::string s = "000000000ns";
  EXPECT_THAT(delays, ::testing::ElementsAre("1" + s, "2" + s, "4" + s, "8" + s, "16" + s, "30" + s,
                                             "30" + s, "30" + s));
}

// The folders made beforehand decide which wait the watch is stuck in: with none it waits for tmp,
// with tmp for the project folder, and with both for the chats folder.
TEST(WaitForDirectoryTest, AStopDuringEachWaitEndsTheWatchWithItsWarning) {
  struct Case {
    std::vector<std::string> made;  // below the Gemini tmp folder's parent
    const char* warning;
  };
  const Case cases[] = {
      {{}, "Stopped Gemini watcher while waiting for tmp directory"},
      {{"tmp"}, "Stopped Gemini watcher while waiting for project directory"},
      {{"tmp", "tmp/<hash>"}, "Stopped Gemini watcher while waiting for chats directory"},
  };
  for (const Case& c : cases) {
    // A new HOME for each case, so that folders made for one case cannot satisfy a wait in the
    // next.
    TempHome home;
    const std::string project = home.path() + "/p";
    ASSERT_TRUE(base::MakeDirs(project, 0755));
    // The hash comes from the project path, which lies under the temporary HOME and so is known
    // only at run time. The table holds a placeholder for it.
    const std::string hash = *HashProjectPath(project);
    for (std::string dir : c.made) {
      // Six is the length of the placeholder: "tmp/<hash>" has it at position 4, and only those
      // six characters are replaced.
      if (auto at = dir.find("<hash>"); at != std::string::npos) dir.replace(at, 6, hash);
      ASSERT_TRUE(base::MakeDirs(home.path() + "/.gemini/" + dir, 0755));
    }
    LogCapture logs;
    base::FakeClock clock;
    auto watch = WatchGeminiProject(
        project, [](const spi::AgentChatSession&) {}, false, &clock);
    ASSERT_TRUE(watch);
    // The stop must come while the watch sleeps. The clock is never advanced, so the watch cannot
    // leave this wait on the clock's account.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    StopWatcher(*watch);
    auto warned = logs.WithMessage(c.warning);
    ASSERT_EQ(warned.size(), 1u) << c.warning;
    EXPECT_EQ(warned[0].level, quirn::log::Level::kWarn);
    EXPECT_EQ(warned[0].Attr("error"), "context canceled");
    // Each folder that was already there is reported ready once before the watch gets stuck: none
    // in the first case, one in the second, two in the third.
    EXPECT_EQ(logs.WithMessage("Gemini watcher: directory ready").size(), c.made.size());
  }
}

// Gives each test a project folder and the paths where its chats belong. Only the project itself
// is created; the hash folder and its chats folder are just named, so a test decides when they
// appear.
class GeminiWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.path() + "/proj";
    ASSERT_TRUE(base::MakeDirs(project_, 0755));
    hash_dir_ = *GetGeminiProjectDir(project_);
    chats_ = hash_dir_ + "/chats";
  }
  // Passes no clock, so the folder waits run in real time. It returns a value, which rules out
  // ASSERT macros, hence the EXPECT.
  std::shared_ptr<geminiWatch> Start(Recorder& recorder) {
    auto w = WatchGeminiProject(project_, recorder.Callback(), false);
    EXPECT_TRUE(w) << w.error().message();
    return *w;
  }
  TempHome home_;
  std::string project_, hash_dir_, chats_;
};

// One watch is taken through a series of writes. Where a write must deliver nothing, the test
// waits for the log line that shows the file was handled, since the absence of a callback cannot
// be waited for.
TEST_F(GeminiWatchTest, DeliversPresentSessionsOnceThenChanges) {
  LogCapture logs;
  Put(chats_ + "/session-2025-11-04T09-00-aaaa1111.jsonl",
      Header("aaaa1111-1") + User("u1", "t1", "present before the watch"));
  Put(chats_ + "/session-2025-11-04T09-00-bbbb2222.json", "");  // being rewritten
  Recorder recorder;
  auto watch = Start(recorder);
  ASSERT_TRUE(recorder.WaitFor("aaaa1111-1", 1));
  // The artifacts are written near the end of the test. Waiting here makes sure that shell_history
  // is already monitored by then.
  ASSERT_TRUE(WaitForLog(logs, "Gemini watcher: monitoring artifact", "artifact", "shell_history"));
  // Three files of one session: a change to one delivers the merge.
  Put(chats_ + "/session-2025-11-04T10-00-cccc3333.json",
      R"({"sessionId":"cccc3333-x","startTime":"1","messages":[{"id":"a","timestamp":"1","type":"user","content":"one"}]})");
  // The second file holds only message b, so a delivery with two messages proves that a from the
  // first file was merged in.
  Put(chats_ + "/session-2025-11-04T11-00-cccc3333.json",
      R"({"sessionId":"cccc3333-x","startTime":"2","messages":[{"id":"b","timestamp":"2","type":"user","content":"two"}]})");
  ASSERT_TRUE(recorder.WaitFor("cccc3333-x", 2));
  // A .jsonl file joins two .json files of the same session, so the merge also crosses formats: 1
  // + 1 + 1 messages.
  Put(chats_ + "/session-2025-11-04T12-00-cccc3333.jsonl",
      Header("cccc3333-x", "3") + User("c", "3", "three"));
  EXPECT_TRUE(recorder.WaitFor("cccc3333-x", 3));
  // A cut document delivers nothing; its next write does.
  Put(chats_ + "/session-2025-11-04T13-00-dddd4444.json",
      R"({"sessionId":"dddd4444","messages":[{)");
  ASSERT_TRUE(WaitForLog(logs, "processSessionChange: Session file still being written"));
  Put(chats_ + "/session-2025-11-04T13-00-dddd4444.json",
      R"({"sessionId":"dddd4444","messages":[{"id":"d","type":"user","content":"whole"}]})");
  EXPECT_TRUE(recorder.WaitFor("dddd4444", 1));
  // Names without a short id, sessions without messages and the artifacts
  // deliver nothing.
  Put(chats_ + "/notes.json", "{}");
  Put(chats_ + "/session-.json", R"({"sessionId":"x","messages":[]})");
  ASSERT_TRUE(WaitForLog(logs, "processSessionChange: Could not extract session ID from filename"));
  // This name does have a short id, so the file is read and gets as far as the conversion, which
  // gives no record for a session without messages.
  Put(chats_ + "/session-2025-11-04T14-00-eeee5555.json",
      R"({"sessionId":"eeee5555","messages":[]})");
  ASSERT_TRUE(WaitForLog(logs, "convertToAgentChatSession: failed to generate session data"));
  Put(hash_dir_ + "/logs.json", "[]");
  Put(hash_dir_ + "/shell_history", "ls\n");
  ASSERT_TRUE(WaitForLog(logs, "Gemini artifact updated", "artifact", "shell_history"));
  // The name starts like the aaaa1111 chat but does not end in .jsonl. The count of one below
  // shows that it caused no second delivery.
  Put(chats_ + "/session-2025-11-04T09-00-aaaa1111.jsonl.tmp-123", "partial");
  StopWatcher(watch);
  recorder.stopped_.store(true);
  EXPECT_EQ(recorder.Count("aaaa1111-1"), 1u) << "present sessions are delivered once";
  EXPECT_EQ(recorder.Count("eeee5555"), 0u);
  // Neither the empty file nor the cut document may be reported as a parse failure.
  EXPECT_THAT(logs.WithMessage("ParseSessionFile: Failed to parse session JSON"),
              ::testing::IsEmpty());
  // Leaves time for a callback that outlived the stop to run and set late_ before it is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(recorder.late_.load());
}

// Chats written just before the stop are delivered by it: many at once, so
// the watch is still busy when the stop comes.
TEST_F(GeminiWatchTest, ChatsWrittenJustBeforeStopAreDelivered) {
  Put(chats_ + "/session-2025-11-04T09-00-aaaa1111.jsonl",
      Header("aaaa1111-1") + User("u1", "t1", "present before the watch"));
  Recorder recorder;
  auto watch = Start(recorder);
  ASSERT_TRUE(recorder.WaitFor("aaaa1111-1", 1));  // the chats folder is watched
  std::set<std::string> written;
  // The short ids run from f1000000 to f1000024, all of the same length, and each file is a
  // session of its own.
  for (int i = 0; i < 25; ++i) {
    const std::string short_id = "f" + std::to_string(1000000 + i);
    Put(chats_ + "/session-2025-11-04T10-00-" + short_id + ".jsonl",
        Header(short_id + "-1") + User("u", "t", "late " + std::to_string(i)));
    written.insert(short_id + "-1");
  }
  StopWatcher(watch);
  recorder.stopped_.store(true);
  // Sets, because a file may be delivered more than once; what counts is that no written session
  // is missing and no other one turns up.
  std::set<std::string> delivered;
  for (const auto& session : recorder.All()) {
    if (session.SessionID != "aaaa1111-1") delivered.insert(session.SessionID);
  }
  EXPECT_EQ(delivered, written);
}

// The first run of Gemini CLI in the project makes its folders while the
// watch waits for them: the chat is delivered as it is written, without the
// clock's pace (this clock never moves) and without a later write.
TEST_F(GeminiWatchTest, AFirstRunsFoldersEndTheWaitAtOnce) {
  base::FakeClock clock;
  Recorder recorder;
  auto watch = WatchGeminiProject(project_, recorder.Callback(), false, &clock);
  ASSERT_TRUE(watch) << watch.error().message();
  // The watch has to be asleep in its first wait before the folders appear, or the test would only
  // show the case where they already exist.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // This one call makes the tmp, project and chats folders and the file in quick succession, so
  // the watch has to catch up with all of them from a single burst.
  Put(chats_ + "/session-2025-11-04T09-00-abcd1234.jsonl",
      Header("abcd1234-1") + User("u1", "t1", "the first prompt"));
  EXPECT_TRUE(recorder.WaitFor("abcd1234-1", 1));
  StopWatcher(*watch);
}

TEST_F(GeminiWatchTest, WaitsForTheFoldersAndSurvivesTheirRemoval) {
  LogCapture logs;
  Recorder recorder;
  auto watch = Start(recorder);
  ASSERT_TRUE(
      WaitForLog(logs, "Gemini watcher: waiting for directory", "label", "Gemini tmp directory"));
  ASSERT_TRUE(base::MakeDirs(chats_, 0755));
  ASSERT_TRUE(
      WaitForLog(logs, "Gemini watcher: directory ready", "label", "Gemini chats directory"));
  // Ready folders alone are not enough here: the test goes on only when the watch has also set up
  // its artifacts.
  ASSERT_TRUE(WaitForLog(logs, "Gemini watcher: monitoring artifact", "artifact", "shell_history"));
  Put(chats_ + "/session-2025-11-04T09-00-aaaa1111.jsonl",
      Header("aaaa1111") + User("u", "t", "hi"));
  ASSERT_TRUE(recorder.WaitFor("aaaa1111", 1));
  ASSERT_TRUE(base::RemoveAll(chats_));
  ASSERT_TRUE(
      WaitForLog(logs, "Gemini watcher: waiting for directory", "label", "Gemini chats directory"));
  ASSERT_TRUE(base::MakeDirs(chats_, 0755));
  // Written right after the folder is made again, so the file may be there before the watch is
  // back on the folder, and must still be delivered.
  Put(chats_ + "/session-2025-11-04T10-00-ffff6666.jsonl",
      Header("ffff6666") + User("u", "t", "again"));
  EXPECT_TRUE(recorder.WaitFor("ffff6666", 1));
  // The whole project folder goes, and comes back.
  const size_t waits = logs.WithMessage("Gemini watcher: waiting for directory").size();
  ASSERT_TRUE(base::RemoveAll(hash_dir_));
  // Whether the watch waits for the project folder or its chats folder next
  // depends on whether it looked before the project folder itself went;
  // either way capture comes back.
  for (auto d = std::chrono::steady_clock::now() + kPatience;
       logs.WithMessage("Gemini watcher: waiting for directory").size() == waits;) {
    // A growing number of waiting records shows that the watch noticed the removal. WaitForLog
    // would not do, as it would match the waits logged earlier in this test.
    ASSERT_LT(std::chrono::steady_clock::now(), d);
    std::this_thread::sleep_for(5ms);
  }
  Put(chats_ + "/session-2025-11-04T11-00-77778888.jsonl",
      Header("77778888") + User("u", "t", "once more"));
  EXPECT_TRUE(recorder.WaitFor("77778888", 1));
  StopWatcher(watch);
}

// The watch starts on the hash folder and moves to the named folder when that appears. A third
// folder, whose .project_root names another path, must stay out.
TEST_F(GeminiWatchTest, TheNamedFolderOfTheProjectIsTakenOverTheHashFolder) {
  LogCapture logs;
  const std::string tmp = home_.path() + "/.gemini/tmp";
  Put(chats_ + "/session-2025-10-01T00-00-11112222.jsonl",
      Header("11112222") + User("o", "t", "old"));
  Put(tmp + "/other/.project_root", home_.path() + "/elsewhere\n");
  Put(tmp + "/other/chats/session-2025-10-02T00-00-33334444.jsonl",
      Header("33334444") + User("x", "t", "not ours"));
  Recorder recorder;
  auto watch = Start(recorder);
  ASSERT_TRUE(recorder.WaitFor("11112222", 1));
  // A newer Gemini CLI makes the project's named folder while we watch.
  Put(tmp + "/proj/chats/session-2025-11-04T09-00-55556666.jsonl",
      Header("55556666") + User("n", "t", "named"));
  // A sub-agent chat lies one folder deeper and its name lacks the session- prefix, so it is found
  // by other means than the chats beside it.
  Put(tmp + "/proj/chats/abcd-parent/9999aaaa-sub.jsonl",
      R"({"sessionId":"9999aaaa-sub","projectHash":"h","kind":"subagent"})"
      "\n" +
          User("s", "t", "sub-agent task"));
  // Written last, so both chats already exist when the file that names the project arrives. They
  // must be delivered without another write.
  Put(tmp + "/proj/.project_root", project_ + "\n");
  EXPECT_TRUE(recorder.WaitFor("55556666", 1));
  EXPECT_TRUE(recorder.WaitFor("9999aaaa-sub", 1)) << "a sub-agent chat is a session of its own";
  ASSERT_TRUE(WaitForLog(logs, "Gemini watcher: directory ready", "path", tmp + "/proj/chats"));
  // The same file with a second message: the nested folder has to be watched, not just read once.
  Put(tmp + "/proj/chats/abcd-parent/9999aaaa-sub.jsonl",
      R"({"sessionId":"9999aaaa-sub","projectHash":"h","kind":"subagent"})"
      "\n" +
          User("s", "t", "sub-agent task") + User("s2", "t2", "more"));
  EXPECT_TRUE(recorder.WaitFor("9999aaaa-sub", 2));
  StopWatcher(watch);
  for (const auto& s : recorder.All()) {
    EXPECT_NE(s.SessionID, "33334444");
    EXPECT_EQ(s.SessionData->WorkspaceRoot, project_);
  }
}

TEST_F(GeminiWatchTest, TwoWatchesDeliverOnlyTheirOwnProjects) {
  const std::string other = home_.path() + "/other";
  ASSERT_TRUE(base::MakeDirs(other, 0755));
  const std::string other_chats = *GetGeminiProjectDir(other) + "/chats";
  ASSERT_TRUE(base::MakeDirs(chats_, 0755));
  ASSERT_TRUE(base::MakeDirs(other_chats, 0755));
  LogCapture logs;
  Recorder mine, theirs;
  auto a = Start(mine);
  auto b = WatchGeminiProject(other, theirs.Callback(), false);
  ASSERT_TRUE(b);
  // Both watches write to the one captured log, so readiness is a total: at least four artifact
  // lines before either project gets a new chat.
  const auto ready = [&] {
    return logs.WithMessage("Gemini watcher: monitoring artifact").size() >= 4;
  };
  for (auto d = std::chrono::steady_clock::now() + kPatience;
       !ready() && std::chrono::steady_clock::now() < d;) {
    std::this_thread::sleep_for(5ms);
  }
  Put(chats_ + "/session-2025-11-04T09-00-aaaa0001.jsonl",
      Header("aaaa0001") + User("u", "t", "mine"));
  Put(other_chats + "/session-2025-11-04T09-00-bbbb0001.jsonl",
      Header("bbbb0001") + User("u", "t", "theirs"));
  ASSERT_TRUE(mine.WaitFor("aaaa0001", 1));
  ASSERT_TRUE(theirs.WaitFor("bbbb0001", 1));
  StopWatcher(a);
  // Written after the first watch has stopped, so its delivery shows that the stop did not reach
  // the other watch.
  Put(other_chats + "/session-2025-11-04T10-00-bbbb0002.jsonl",
      Header("bbbb0002") + User("u", "t", "later"));
  EXPECT_TRUE(theirs.WaitFor("bbbb0002", 1)) << "stopping one watch leaves the other delivering";
  StopWatcher(*b);
  for (const auto& s : mine.All()) EXPECT_EQ(s.SessionData->WorkspaceRoot, project_);
  for (const auto& s : theirs.All()) {
    EXPECT_EQ(s.SessionData->WorkspaceRoot, other);
    EXPECT_NE(s.SessionID, "aaaa0001");
  }
}

// Gemini CLI started in a subfolder keeps its chats in a folder of its own
// whose .project_root names that subfolder: it belongs to the project.
TEST_F(GeminiWatchTest, RunsStartedInProjectSubfoldersAreWatched) {
  const std::string tmp = home_.path() + "/.gemini/tmp";
  const std::string sub = project_ + "/pkg/sub";
  ASSERT_TRUE(base::MakeDirs(sub, 0755));
  ASSERT_TRUE(base::MakeDirs(project_ + "-other", 0755));
  // An agent message whose shell command writes to the relative path build.txt. That path means
  // something only together with the folder the run started in, which the hints at the end check.
  const std::string shell =
      R"({"id":"g1","timestamp":"t2","type":"gemini","content":"","model":"m","toolCalls":[)"
      R"({"id":"c1","name":"run_shell_command","args":{"command":"date > build.txt"},)"
      R"("status":"success","result":[{"functionResponse":{"id":"c1","name":"run_shell_command",)"
      R"("response":{"output":"Exit Code: 0"}}}]}]})"
      "\n";
  Put(tmp + "/sub/.project_root", sub + "\n");
  Put(tmp + "/sub/chats/session-2025-11-04T09-00-aaaa0001.jsonl",
      Header("aaaa0001") + User("u", "t", "stamp the build") + shell);
  // A sibling whose path only begins like the project's.
  Put(tmp + "/proj-other/.project_root", project_ + "-other\n");
  Put(tmp + "/proj-other/chats/session-2025-11-04T09-00-bbbb0001.jsonl",
      Header("bbbb0001") + User("u", "t", "not ours"));
  Recorder recorder;
  auto watch = Start(recorder);
  // Two messages: the user's prompt and the agent message with the tool call.
  ASSERT_TRUE(recorder.WaitFor("aaaa0001", 2));
  // A run in another subfolder, its folder made while we watch, record by
  // record as Gemini CLI writes it.
  const std::string lib = project_ + "/lib";
  ASSERT_TRUE(base::MakeDirs(lib, 0755));
  ASSERT_TRUE(base::MakeDirs(tmp + "/lib", 0755));
  Put(tmp + "/lib/.project_root", lib + "\n");
  const std::string file = tmp + "/lib/chats/session-2025-11-04T10-00-cccc0001.jsonl";
  // The chat grows from a header alone to one message and then two. The watch may see any of these
  // states, so the test waits for the full one.
  Put(file, Header("cccc0001"));
  Put(file, Header("cccc0001") + User("u", "t", "stamp it here"));
  Put(file, Header("cccc0001") + User("u", "t", "stamp it here") + shell);
  EXPECT_TRUE(recorder.WaitFor("cccc0001", 2));
  StopWatcher(watch);
  // Each assignment replaces the last, so what remains is the final message of a session's latest
  // delivery, the one with the tool call.
  std::map<std::string, std::vector<std::string>> hints;
  for (const auto& s : recorder.All()) {
    EXPECT_NE(s.SessionID, "bbbb0001");
    EXPECT_EQ(s.SessionData->WorkspaceRoot, project_);
    for (const auto& e : s.SessionData->Exchanges) {
      for (const auto& m : e.Messages) hints[s.SessionID] = m.PathHints;
    }
  }
  // The run started in pkg/sub, so build.txt becomes pkg/sub/build.txt, relative to the project
  // and not to the subfolder.
  EXPECT_THAT(hints["aaaa0001"], ::testing::ElementsAre("pkg/sub/build.txt"));
  EXPECT_THAT(hints["cccc0001"], ::testing::ElementsAre("lib/build.txt"));
}

TEST(WriteDebugRawFilesTest, AnUnsafeIdWritesNothing) {
  TempHome home;
  GeminiSession session;
  session.ID = "../x";
  session.Messages = {GeminiMessage{"m", "t", "user", R"("hi")"}};
  // Joined below .tarnwick/debug, the id ../x would lead to .tarnwick/x, which is the path the
  // next check looks at.
  EXPECT_FALSE(writeDebugRawFiles(session, home.path()));
  EXPECT_FALSE(base::FileExists(home.path() + "/.tarnwick/x"));
  session.ID = "ok-1";
  // The log entry's text differs from the message "hi" in case and by a trailing space, yet its
  // number 3 must end up in the message's file.
  session.Logs = {{"ok-1", 3, "user", "HI ", "t"}};
  ASSERT_TRUE(writeDebugRawFiles(session, home.path()));
  // Files are numbered from 1 in message order.
  auto text = base::ReadFile(home.path() + "/.tarnwick/debug/ok-1/1.json");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::HasSubstr("\"content\": \"hi\""));
  EXPECT_THAT(*text, ::testing::HasSubstr("\"messageId\": 3"));
  EXPECT_THAT(*text, ::testing::HasSubstr("\"toolCalls\": null"));
}

}  // namespace
}  // namespace tarnwick::geminicli
