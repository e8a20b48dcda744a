// The Droid watch against real inotify under a temporary HOME.
#include "tarnwick-cli/pkg/providers/droidcli/watch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"
#include "tarnwick-cli/pkg/spi/temp_home_for_test.h"

namespace tarnwick::droidcli {
namespace {

namespace base = quirn::base;
using namespace std::chrono_literals;
using tarnwick::testing::LogCapture;
using tarnwick::testing::TempHome;

// An upper bound only: the waits return as soon as their condition holds, so a passing run does
// not take this long.
constexpr auto kPatience = 30s;

// Makes the parent folders first, then adds the text in a single write, so whole lines arrive
// together. A failed ASSERT here leaves only this helper, not the test that called it.
void Append(const std::string& file, const std::string& text) {
  ASSERT_TRUE(base::MakeDirs(base::path::Join(file, ".."), 0755));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The same
// goes for Prompt and Reply.
std::string Start(const std::string& id, const std::string& cwd) {
  return R"({"type":"session_start","id":")" + id + R"(","title":"t","cwd":")" + cwd + "\"}\n";
}
// One user message and no session_start, so used alone it makes a file whose project can only be
// told from its text.
std::string Prompt(const std::string& text) {
  return R"({"type":"message","id":"u","message":{"role":"user","content":[{"type":"text","text":")" +
         text + "\"}]}}\n";
}
std::string Reply(const std::string& text) {
  return R"({"type":"message","id":"a","message":{"role":"assistant","content":[{"type":"text","text":")" +
         text + "\"}]}}\n";
}

// Zero for a record without session data, so a wait for one or more messages passes over it.
size_t Messages(const spi::AgentChatSession& s) {
  return s.SessionData ? schema::MessageTotal(*s.SessionData) : 0;
}

// Collects deliveries from the watch's side while the test's thread waits for them; mu_ guards the
// list.
class Recorder {
 public:
  // The callback keeps a pointer to this object, so a test declares its Recorder before the
  // RunningWatch, which is then destroyed first.
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& session) {
      // returned_ is set once WatchAgent has returned, so a call that sees it set came too late.
      if (returned_.load()) late_.store(true);
      std::lock_guard lock(mu_);
      got_.push_back(session);
      cv_.notify_all();
    };
  }
  // Waits for a delivery of `id` with `messages` messages.
  bool WaitFor(const std::string& id, size_t messages) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      // Goes through everything received so far, so a delivery that came before the wait began
      // counts too. The number must match exactly; tests wait for the final count, because a
      // waiting snapshot may be replaced by a newer one.
      for (const auto& s : got_) {
        if (s.SessionID == id && Messages(s) == messages) return true;
      }
      return false;
    });
  }
  std::vector<spi::AgentChatSession> All() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::atomic<bool> returned_{false};
  std::atomic<bool> late_{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<spi::AgentChatSession> got_;
};

// Runs WatchAgent on a thread of its own, as it blocks until its context ends.
class RunningWatch {
 public:
  RunningWatch(const std::string& project, spi::SessionCallback callback, Recorder* recorder)
      : recorder_(recorder) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // Started in the constructor's body, when result_ already exists although it is declared after
    // thread_. The context, project and callback are captured by copy.
    thread_ = std::jthread([this, ctx, project, callback] {
      result_ = Provider().WatchAgent(ctx, project, false, callback);
      if (recorder_ != nullptr) recorder_->returned_.store(true);
    });
  }
  // Ends the watch even when a failed ASSERT leaves the test early.
  ~RunningWatch() { Stop(); }
  quirn::Status Stop() {
    // May run twice, once from the test and once from the destructor; the second time there is
    // nothing to join. result_ is read only after the join, so it needs no lock.
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Recorder* recorder_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  quirn::Status result_;
};

// Log messages tell a test how far the watch has come, so that it can act only once a folder is
// really watched. The log is searched before the deadline is checked, so there is at least one
// look; an empty path accepts any record with the message.
bool WaitForLog(const LogCapture& logs, std::string_view message, std::string_view path = "") {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    for (const auto& r : logs.WithMessage(message)) {
      if (path.empty() || r.Attr("path") == path) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

class DroidWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.path() + "/proj";
    ASSERT_TRUE(base::MakeDirs(project_ + "/src", 0755));
    // Only named here, not created: some tests need the watch to begin without it.
    sessions_ = home_.path() + "/.factory/sessions";
  }
  TempHome home_;
  std::string project_, sessions_;
};

TEST_F(DroidWatchTest, StartedBeforeTheStoreExists) {
  LogCapture logs;
  Recorder recorder;
  RunningWatch watch(project_, recorder.Callback(), &recorder);
  // Each folder is made only after the watch reports that it waits for it, so the test goes
  // through every stage: home, .factory, sessions, and the project's folder.
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching home for .factory creation"));
  // A stray session-like file in the home folder is never read.
  Append(home_.path() + "/stray.jsonl", Start("stray", project_) + Prompt("stray"));
  ASSERT_TRUE(base::MakeDirs(home_.path() + "/.factory", 0755));
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching .factory for sessions creation"));
  ASSERT_TRUE(base::MakeDirs(sessions_, 0755));
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching directory", sessions_));
  const std::string folder = sessions_ + "/-proj";
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching directory", folder));
  // The session ran in a subfolder, which counts as the project's.
  Append(folder + "/s1.jsonl", Start("s1", project_ + "/src") + Prompt("hello"));
  ASSERT_TRUE(recorder.WaitFor("s1", 1));
  // The grown file is delivered whole again, now with two messages.
  Append(folder + "/s1.jsonl", Reply("hi"));
  ASSERT_TRUE(recorder.WaitFor("s1", 2));
  // Stopping cancels the context, and its error is what the watch returns.
  EXPECT_EQ(watch.Stop().error().message(), "context canceled");
  for (const auto& s : recorder.All()) EXPECT_NE(s.SessionID, "stray");
  EXPECT_TRUE(logs.WithMessage("droidcli: jsonl file event").size() >= 1);
  for (const auto& r : logs.WithMessage("droidcli: jsonl file event")) {
    EXPECT_NE(r.Attr("file"), home_.path() + "/stray.jsonl");
  }
}

TEST_F(DroidWatchTest, StartScanDeliversTheProjectsSessionsOnly) {
  Append(sessions_ + "/-proj/mine.jsonl", Start("mine", project_) + Prompt("mine"));
  // The text names a file of the project, but the start record names another folder, and that
  // decides.
  Append(sessions_ + "/-other/theirs.jsonl",
         Start("theirs", home_.path() + "/proj2") + Prompt("edit " + project_ + "/a.c"));
  // Without a start record the text decides: the project's path followed by "/" counts, while in
  // the next file it is followed by "2" and does not.
  Append(sessions_ + "/legacy.jsonl", Prompt("look at " + project_ + "/src/x.c"));
  Append(sessions_ + "/neighbour.jsonl", Prompt("look at " + project_ + "2/x.c"));
  Recorder recorder;
  RunningWatch watch(project_, recorder.Callback(), &recorder);
  ASSERT_TRUE(recorder.WaitFor("mine", 1));
  ASSERT_TRUE(recorder.WaitFor("legacy", 1));
  // Nothing is delivered once the watch has ended, so the list checked below is complete.
  watch.Stop();
  for (const auto& s : recorder.All()) {
    EXPECT_NE(s.SessionID, "theirs");
    EXPECT_NE(s.SessionID, "neighbour");
  }

  Recorder everything;
  // With an empty project no file is filtered out, so the two sessions refused above now arrive.
  RunningWatch all("", everything.Callback(), &everything);
  EXPECT_TRUE(everything.WaitFor("theirs", 1));
  EXPECT_TRUE(everything.WaitFor("neighbour", 1));
}

TEST_F(DroidWatchTest, AFileJudgedAnotherProjectsIsJudgedAgainWhenItChanges) {
  LogCapture logs;
  const std::string file = sessions_ + "/late.jsonl";
  Append(file, Prompt("nothing of ours yet"));
  Recorder recorder;
  RunningWatch watch(project_, recorder.Callback(), &recorder);
  // The folder is watched only after the start-up scan, so by now the file has been judged once,
  // as another project's.
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching directory", sessions_));
  // The new line changes the stamp and names the project; the delivery then holds both messages,
  // the earlier one included.
  Append(file, Reply("now editing " + project_ + "/src/a.c"));
  EXPECT_TRUE(recorder.WaitFor("late", 2));
}

// What sessions gained just before the stop is delivered by it: many files
// at once, so the watch is still busy when the stop comes.
TEST_F(DroidWatchTest, LinesAppendedJustBeforeStopAreDelivered) {
  LogCapture logs;
  const std::string folder = sessions_ + "/-proj";
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  Recorder recorder;
  RunningWatch watch(project_, recorder.Callback(), &recorder);
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching directory", folder));
  std::set<std::string> written;
  // Nothing waits for these files one by one, so some may still be in the queue when Stop cancels
  // the context.
  for (int i = 0; i < 25; ++i) {
    const std::string id = "late-" + std::to_string(i);
    Append(folder + "/" + id + ".jsonl", Start(id, project_) + Prompt("p" + std::to_string(i)));
    written.insert(id);
  }
  // Stop returns after the queue is drained and the last delivery has ended, so the comparison
  // below needs no wait.
  EXPECT_EQ(watch.Stop().error().message(), "context canceled");
  // A set, because a session may be delivered more than once.
  std::set<std::string> delivered;
  for (const auto& s : recorder.All()) delivered.insert(s.SessionID);
  EXPECT_EQ(delivered, written);
  EXPECT_FALSE(recorder.late_.load()) << "no delivery after the watch returned";
}

TEST_F(DroidWatchTest, AppendsWithinOneModificationTickAreBothDelivered) {
  const std::string file = sessions_ + "/-proj/tick.jsonl";
  const std::string first = Start("tick", project_) + Prompt("one");
  Append(file, first);
  // Both versions of the file get this same time, so only the size in the stamp can tell them
  // apart.
  const struct timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
  Recorder recorder;
  RunningWatch watch(project_, recorder.Callback(), &recorder);
  ASSERT_TRUE(recorder.WaitFor("tick", 1));
  // The grown file arrives with the very same modification time.
  const std::string staged = home_.path() + "/staged.jsonl";
  Append(staged, first + Reply("two"));
  ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), when, 0), 0);
  // The grown file is prepared elsewhere and moved into place in one step, so the watch never sees
  // it with another modification time, as a plain append would cause.
  ASSERT_EQ(::rename(staged.c_str(), file.c_str()), 0);
  EXPECT_TRUE(recorder.WaitFor("tick", 2));
}

TEST_F(DroidWatchTest, RapidAppendsArriveInFileOrderAndAThrowDoesNotStopThem) {
  LogCapture logs;
  const std::string folder = sessions_ + "/-proj";
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  Recorder recorder;
  std::atomic<int> calls{0};
  spi::SessionCallback record = recorder.Callback();
  RunningWatch watch(
      project_,
      [&](const spi::AgentChatSession& s) {
        // The first delivery throws before it is recorded; the later ones must still come.
        if (calls.fetch_add(1) == 0) throw std::runtime_error("observer broke");
        record(s);
      },
      &recorder);
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching directory", folder));
  const std::string file = folder + "/rapid.jsonl";
  Append(file, Start("rapid", project_) + Prompt("go"));
  // Waiting for the log entry makes sure that the throw has spent the first snapshot before more
  // lines are added.
  ASSERT_TRUE(WaitForLog(logs, "droidcli: session callback panicked"));
  for (int i = 0; i < 10; ++i) Append(file, Reply("step " + std::to_string(i)));
  // One prompt and ten replies make eleven messages.
  ASSERT_TRUE(recorder.WaitFor("rapid", 11));
  // Snapshots may be skipped when a newer one replaces them, so the counts need not rise by one,
  // but they must never fall.
  size_t last = 0;
  for (const auto& s : recorder.All()) {
    EXPECT_GE(Messages(s), last) << "a delivery went back in time";
    last = Messages(s);
  }
  EXPECT_EQ(logs.WithMessage("droidcli: session callback panicked")[0].Attr("panic"),
            "observer broke");
}

TEST_F(DroidWatchTest, RemovingAndRemakingTheSessionsFolderKeepsCaptureGoing) {
  LogCapture logs;
  ASSERT_TRUE(base::MakeDirs(sessions_, 0755));
  Recorder recorder;
  RunningWatch watch(project_, recorder.Callback(), &recorder);
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching directory", sessions_));
  ASSERT_TRUE(base::RemoveAll(sessions_));
  // .factory is still there, so the watch falls back to it and not to the home folder.
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching .factory for sessions creation"));
  // Two levels are made at once, so the inner folder may exist before the outer one is watched;
  // the walk of the tree has to find it.
  ASSERT_TRUE(base::MakeDirs(sessions_ + "/-proj", 0755));
  Append(sessions_ + "/-proj/again.jsonl", Start("again", project_) + Prompt("back"));
  EXPECT_TRUE(recorder.WaitFor("again", 1));
}

// Droid started in <project>/pkg writes under "<project>-pkg" (every "/" a
// "-"): the session is the project's, its paths the project's paths. A file
// of the project's folders that cannot be read is named once.
TEST_F(DroidWatchTest, SubfolderSessionsAndUnreadableFilesOfTheProject) {
  LogCapture logs;
  std::string encoded = project_;
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  const std::string loop = sessions_ + "/" + encoded + "/loop.jsonl";
  ASSERT_TRUE(base::MakeDirs(sessions_ + "/" + encoded, 0755));
  // A link to itself cannot be opened by any user, root included, and the error is not the one for
  // a missing file, so the watch has to report it.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  Recorder recorder;
  RunningWatch watch(project_, recorder.Callback(), &recorder);
  ASSERT_TRUE(WaitForLog(logs, "droidcli: cannot read session file", loop));
  // The folder name Droid would use for a session run in the project's pkg folder.
  const std::string file = sessions_ + "/" + encoded + "-pkg/sub.jsonl";
  Append(file, Start("sub", project_ + "/pkg") + Prompt("copy a.txt"));
  Append(file, R"({"type":"message","id":"a1","message":{"role":"assistant","content":[{"type":)"
               R"("tool_use","id":"t1","name":"Execute","input":{"command":"cp a.txt b.txt"}}]}})"
               "\n");
  Append(file, R"({"type":"message","id":"u2","message":{"role":"user","content":[{"type":)"
               R"("tool_result","tool_use_id":"t1","content":""}]}})"
               "\n");
  // Three lines after the start make two messages: the tool's result belongs to the call and is
  // not counted by itself.
  ASSERT_TRUE(recorder.WaitFor("sub", 2));
  // Made again, the file is met again and not named again (events are
  // handled in order: once the next file is delivered, it was met).
  ASSERT_EQ(::unlink(loop.c_str()), 0);
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  Append(sessions_ + "/" + encoded + "/other.jsonl", Start("other", project_) + Prompt("x"));
  ASSERT_TRUE(recorder.WaitFor("other", 1));
  watch.Stop();
  EXPECT_EQ(logs.WithMessage("droidcli: cannot read session file").size(), 1u);
  std::vector<spi::AgentChatSession> got = recorder.All();
  // Searched from the end, because an earlier delivery with two messages may lack the tool's
  // result, which the stop delivers at the latest.
  auto last =
      std::find_if(got.rbegin(), got.rend(), [](const auto& s) { return s.SessionID == "sub"; });
  ASSERT_NE(last, got.rend());
  // The project is the root, not the pkg folder the session ran in; hence the hint below reads
  // "pkg/b.txt" for a command that wrote "b.txt".
  EXPECT_EQ(last->SessionData->WorkspaceRoot, project_);
  const schema::Message& copy = last->SessionData->Exchanges[0].Messages[1];
  EXPECT_THAT(copy.PathHints, ::testing::ElementsAre("pkg/b.txt"));
  EXPECT_FALSE(copy.Tool->Output.is_null()) << "the copy finished, silently";
}

TEST_F(DroidWatchTest, CancellingEndsTheWatchWithNoLaterCallback) {
  // At 20 ms for each callback, one at a time, twenty sessions take at least 400 ms, so the stop
  // comes while deliveries are still under way.
  for (int i = 0; i < 20; ++i) {
    Append(sessions_ + "/-proj/c" + std::to_string(i) + ".jsonl",
           Start("c" + std::to_string(i), project_) + Prompt("p"));
  }
  Recorder recorder;
  spi::SessionCallback record = recorder.Callback();
  auto slow = [&](const spi::AgentChatSession& s) {
    std::this_thread::sleep_for(20ms);
    record(s);
  };
  RunningWatch watch(project_, slow, &recorder);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Stops only after the first delivery, so that the callback is known to be in use.
  while (recorder.All().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  quirn::Status stopped = watch.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");
  // Leaves time for several callbacks of 20 ms to show up, should one still run.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(recorder.late_.load()) << "a callback ran after WatchAgent returned";

  // The context here never ends, so the call returns only because a missing callback is refused at
  // once.
  EXPECT_EQ(Provider()
                .WatchAgent(base::Context::Background(), project_, false, nullptr)
                .error()
                .message(),
            "session callback is required");
}

TEST(SessionMentionsProjectTest, Table) {
  TempHome home;
  const std::string project = home.path() + "/app";
  ASSERT_TRUE(base::MakeDirs(project + "/src", 0755));
  ASSERT_EQ(::symlink(project.c_str(), (home.path() + "/link").c_str()), 0);
  // No folder of this name is made; the case that uses it expects a match regardless of letter
  // case.
  const std::string upper = home.path() + "/APP";
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // The rows fall into two groups: files with a start record, where its folder alone decides, and
  // files without one, where the text must hold the full path as a whole name.
  const Case cases[] = {
      {"another folder's start, the project in its text",
       Start("x", home.path() + "/other") + Prompt(project + "/a.c"), false},
      {"a start in a folder of the project", Start("x", project + "/src"), true},
      {"a start through a symbolic link", Start("x", home.path() + "/link"), true},
      {"a start in other letter case", Start("x", upper), true},
      {"a start in a neighbouring folder", Start("x", project + "2"), false},
      {"no start: the full path then a slash", Prompt("see " + project + "/src/a.c"), true},
      {"no start: the full path then a quote", Prompt(project), true},
      {"no start: the path at the end of a line", "{\"p\":1} " + project + "\n", true},
      {"no start: a longer folder name", Prompt(project + "2/a.c") + Prompt(project + "_old"),
       false},
      {"no start: only the folder's name, three times",
       Prompt("app") + Prompt("the app") + Prompt("app/src"), false},
      {"only the first session_start counts",
       Start("x", home.path() + "/other") + Start("y", project), false},
  };
  // The same file is rewritten for each case, and no cache is passed, so no result carries over.
  for (const Case& c : cases) {
    const std::string file = home.path() + "/s.jsonl";
    ASSERT_TRUE(base::WriteFileAtomic(file, c.text, 0644));
    EXPECT_EQ(sessionMentionsProject(file, project), c.want) << c.name;
  }
  // A project of blanks is trimmed to nothing and matches no file.
  EXPECT_FALSE(sessionMentionsProject(home.path() + "/s.jsonl", " "));
  EXPECT_FALSE(sessionMentionsProject(home.path() + "/missing.jsonl", project));
}

TEST(WriteFactoryDebugRawTest, DumpsDecodableLinesAndRefusesUnsafeIds) {
  TempHome home;
  fdSession session;
  session.ID = "s1";
  // Four lines: an object, a blank, a malformed one and another object. Only the two objects get a
  // number, so the second is 2.json and there is no 3.json.
  session.RawData = "{\"b\":1,\"a\":2}\n\nnot json\n{\"c\":[]}\n";
  ASSERT_TRUE(writeFactoryDebugRaw(session, home.path()));
  const std::string dir = home.path() + "/.tarnwick/debug/s1";
  // The dump sorts the keys, indents by two spaces and ends without a newline.
  EXPECT_EQ(*base::ReadFile(dir + "/1.json"), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_TRUE(base::FileExists(dir + "/2.json"));
  EXPECT_FALSE(base::FileExists(dir + "/3.json"));
  // Joined to the debug folder, this id would lead out of it to .tarnwick/escape, so the call must
  // fail and leave nothing there.
  session.ID = "../escape";
  EXPECT_FALSE(writeFactoryDebugRaw(session, home.path()));
  EXPECT_FALSE(base::FileExists(home.path() + "/.tarnwick/escape"));
}

}  // namespace
}  // namespace tarnwick::droidcli
