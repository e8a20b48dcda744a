#include "tarnwick-cli/pkg/providers/claudecode/provider.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/latch.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"
#include "tarnwick-cli/pkg/spi/watch_start.h"

namespace tarnwick::claudecode {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace base = quirn::base;

constexpr const char* kSession = "44444444-4444-4444-8444-444444444444";
// Generous: only a broken watch gets near it.
constexpr auto kPatience = std::chrono::seconds(30);

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// A temporary home folder for the test, restoring $HOME afterwards.
class TempHome {
 public:
  TempHome() {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    path_ = RealPath(*base::MakeTempDir("", "claudecode-home-"));
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::optional<std::string> saved_;
  std::string path_;
};

std::string Line(const std::string& uuid, const json& parent, const std::string& type,
                 const std::string& ts) {
  json record = {{"type", type},          {"uuid", uuid},    {"parentUuid", parent},
                 {"sessionId", kSession}, {"timestamp", ts}, {"cwd", "/x"}};
  record["message"] = type == "user"
                          ? json{{"content", "Prompt " + uuid}}
                          : json{{"content", json::array({{{"type", "text"}, {"text", "ok"}}})}};
  return record.dump() + "\n";
}

// Appends `text` with a single write, so the watch sees one change.
void Append(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Dates the file a minute back, as written long before any watch began.
void SetPast(const std::string& path) {
  const timespec past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0) << path;
}

// Collects deliveries from any thread.
class Deliveries {
 public:
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& session) {
      std::lock_guard lock(mu_);
      sessions_.push_back(session);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return sessions_.size() >= count; });
  }
  std::vector<spi::AgentChatSession> Get() {
    std::lock_guard lock(mu_);
    return sessions_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<spi::AgentChatSession> sessions_;
};

// Waits until the log holds `count` records with `message`.
bool WaitForLog(const testing::LogCapture& logs, std::string_view message, size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (logs.WithMessage(message).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The captured log, for failure messages.
std::string LogText(const testing::LogCapture& logs) {
  std::string text;
  for (const testing::CapturedRecord& record : logs.Records()) {
    text += record.message;
    for (const auto& [key, value] : record.attrs) text += " " + key + "=" + value;
    text += "\n";
  }
  return text;
}

constexpr std::string_view kMonitoring =
    "startProjectWatcher: Successfully monitoring project directory for future changes";

// WatchAgent on its own thread.
class RunningWatch {
 public:
  // With `start`, the watch counts as begun then (as the daemon's does).
  RunningWatch(const std::string& project, spi::SessionCallback callback,
               std::optional<timespec> start = std::nullopt)
      : cancel_ctx_(base::WithCancel(start
                                         ? spi::WithWatchStart(base::Context::Background(), *start)
                                         : base::Context::Background())) {
    result_ = std::async(std::launch::async, [this, project, callback] {
      Provider provider;
      return provider.WatchAgent(cancel_ctx_.first, project, false, callback);
    });
  }
  ~RunningWatch() {
    if (result_.valid()) Stop();
  }
  quirn::Status Stop() {
    cancel_ctx_.second();
    return result_.get();
  }

 private:
  std::pair<base::Context, base::CancelFunc> cancel_ctx_;
  std::future<quirn::Status> result_;
};

struct Project {
  std::string root;    // the working directory Claude Code ran in
  std::string folder;  // its transcript folder
};

Project MakeProject(const TempHome& home, bool make_folder) {
  Project project;
  project.root = home.path() + "/work/my_proj.v2";
  EXPECT_TRUE(base::MakeDirs(project.root, 0755));
  project.folder = home.path() + "/.claude/projects/" + ProjectFolderName(project.root);
  if (make_folder) {
    EXPECT_TRUE(base::MakeDirs(project.folder, 0755));
  }
  return project;
}

TEST(ProjectFolderName, ReplacesEveryOtherCharacter) {
  EXPECT_EQ(ProjectFolderName("/srv/work/my_proj.v2"), "-srv-work-my-proj-v2");
  EXPECT_EQ(ProjectFolderName("proj"), "-proj");
  EXPECT_EQ(ProjectFolderName("-already"), "-already");
  EXPECT_EQ(ProjectFolderName("/home/zoë/a b"), "-home-zo--a-b") << "one dash per character";
  // Claude Code counts UTF-16 code units: a character beyond the Basic
  // Multilingual Plane is two of them.
  EXPECT_EQ(ProjectFolderName("/home/me/\U0001F680app"), "-home-me---app");
  EXPECT_EQ(ProjectFolderName("/w/日本"), "-w---");
}

TEST(GetClaudeCodeProjectDir, ResolvesLinksAndNeedsProjectsFolder) {
  TempHome home;
  const std::string target = home.path() + "/real";
  ASSERT_TRUE(base::MakeDirs(target, 0755));
  ASSERT_EQ(::symlink(target.c_str(), (home.path() + "/link").c_str()), 0);

  auto missing = GetClaudeCodeProjectDir(home.path() + "/link");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to get Claude projects directory: claude projects directory not found at " +
                home.path() + "/.claude/projects");

  ASSERT_TRUE(base::MakeDirs(home.path() + "/.claude/projects", 0755));
  auto dir = GetClaudeCodeProjectDir(home.path() + "/link");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home.path() + "/.claude/projects/" + ProjectFolderName(target));

  auto unresolved = GetClaudeCodeProjectDir(home.path() + "/nowhere");
  ASSERT_FALSE(unresolved);
  EXPECT_THAT(unresolved.error().message(),
              StartsWith("failed to resolve symlinks in working directory: "));
}

TEST(WatchAgent, FailsAtOnceForUnresolvableProject) {
  TempHome home;
  Provider provider;
  auto status = provider.WatchAgent(base::Context::Background(), home.path() + "/missing", false,
                                    [](const spi::AgentChatSession&) {});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(),
              StartsWith("failed to get project directory: failed to resolve symlinks"));
  EXPECT_EQ(provider.Name(), "Claude Code");
}

TEST(WatchAgent, AppendDeliversWholeSessionOnce) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, true);
  const std::string transcript = project.folder + "/t.jsonl";
  Append(transcript, Line("u1", nullptr, "user", "2025-01-01T10:00:00Z") +
                         Line("a1", "u1", "assistant", "2025-01-01T10:00:01Z"));
  // Written well before the watch began (a write in the start's own clock
  // tick counts as new).
  SetPast(transcript);

  Deliveries deliveries;
  RunningWatch watch(project.root, deliveries.Callback());
  ASSERT_TRUE(WaitForLog(logs, kMonitoring));

  // A transcript without a session id yet delivers nothing.
  Append(project.folder + "/fresh.jsonl", "{\"type\":\"summary\",\"summary\":\"x\"}\n");
  ASSERT_TRUE(WaitForLog(logs, "ScanJSONLFiles: Skipping scan; session ID not present yet"));
  // Neither does anything that is not a transcript.
  Append(project.folder + "/notes.txt", Line("n1", nullptr, "user", "2025-01-01T10:00:00Z"));

  Append(transcript, Line("u2", "a1", "user", "2025-01-01T10:01:00Z"));
  ASSERT_TRUE(deliveries.WaitFor(1));

  quirn::Status stopped = watch.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));

  std::vector<spi::AgentChatSession> got = deliveries.Get();
  ASSERT_EQ(got.size(), 1u) << "nothing at start, one delivery for one append";
  EXPECT_EQ(got[0].SessionID, kSession);
  EXPECT_EQ(got[0].Slug, "prompt-u1");
  ASSERT_NE(got[0].SessionData, nullptr);
  EXPECT_EQ(schema::MessageTotal(*got[0].SessionData), 3u) << "the whole session, not the line";
  EXPECT_EQ(got[0].SessionData->Exchanges.size(), 2u);
}

TEST(WatchAgent, WaitsForClaudeFoldersToAppear) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, false);

  Deliveries deliveries;
  RunningWatch watch(project.root, deliveries.Callback());
  // Nothing of ~/.claude exists yet: the watch waits on the home folder.
  ASSERT_TRUE(WaitForLog(logs, "startProjectWatcher: Now watching for events in parent directory"));
  EXPECT_EQ(logs.WithMessage(kMonitoring).size(), 0u);

  // Claude Code creates the project folder, here spelled in upper case.
  std::string folder_name = ProjectFolderName(project.root);
  for (char& c : folder_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string folder = home.path() + "/.claude/projects/" + folder_name;
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  ASSERT_TRUE(WaitForLog(logs, kMonitoring)) << LogText(logs);

  Append(folder + "/t.jsonl", Line("u1", nullptr, "user", "2025-01-01T10:00:00Z"));
  ASSERT_TRUE(deliveries.WaitFor(1));
  EXPECT_EQ(deliveries.Get()[0].SessionID, kSession);

  quirn::Status stopped = watch.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
}

// A project folder that appears while the watch waits may already hold a
// transcript whose every write came before the folder was watched (here the
// folder arrives whole, by a rename): it is delivered without another write.
TEST(WatchAgent, TranscriptInAFolderMadeWhileWaitingIsDelivered) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, false);
  ASSERT_TRUE(base::MakeDirs(home.path() + "/.claude/projects", 0755));

  Deliveries deliveries;
  RunningWatch watch(project.root, deliveries.Callback());
  ASSERT_TRUE(WaitForLog(logs, "startProjectWatcher: Now watching for events in parent directory"));

  const std::string staged = home.path() + "/.claude/staged";
  ASSERT_TRUE(base::MakeDirs(staged, 0755));
  Append(staged + "/t.jsonl", Line("u1", nullptr, "user", "2025-01-01T10:00:00Z"));
  ASSERT_EQ(::rename(staged.c_str(), project.folder.c_str()), 0);

  ASSERT_TRUE(deliveries.WaitFor(1)) << LogText(logs);
  EXPECT_EQ(deliveries.Get()[0].SessionID, kSession);
  EXPECT_FALSE(watch.Stop());
}

// A transcript written after the watch began but before the project
// folder's watch took has no event to announce it; its time says it is
// new, so it is delivered without another write. One written before the
// watch began is not (sessions are followed from the start on). The future
// time stands in for a write in that moment, which cannot be timed here.
TEST(WatchAgent, TranscriptWrittenWhileTheWatchStartsIsDelivered) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, true);
  const std::string old_one = project.folder + "/old.jsonl";
  const std::string new_one = project.folder + "/t.jsonl";
  std::string other = Line("o1", nullptr, "user", "2025-01-01T09:00:00Z");
  other.replace(other.find(kSession), std::string(kSession).size(), "other-session");
  Append(old_one, other);
  SetPast(old_one);
  Append(new_one, Line("u1", nullptr, "user", "2025-01-01T10:00:00Z"));
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 30;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, new_one.c_str(), times, 0), 0);

  Deliveries deliveries;
  RunningWatch watch(project.root, deliveries.Callback());
  ASSERT_TRUE(WaitForLog(logs, kMonitoring));
  ASSERT_TRUE(deliveries.WaitFor(1)) << LogText(logs);
  EXPECT_FALSE(watch.Stop());
  const std::vector<spi::AgentChatSession> got = deliveries.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SessionID, kSession);
}

// The daemon began watching before this provider's watch was in place: a
// transcript written in between (whole, before any watch could see it) is
// read at once; one last written before the start is history.
TEST(WatchAgent, TranscriptWrittenSinceTheCallerBeganWatchingIsDelivered) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, true);
  const std::string old_one = project.folder + "/old.jsonl";
  std::string other = Line("o1", nullptr, "user", "2025-01-01T09:00:00Z");
  other.replace(other.find(kSession), std::string(kSession).size(), "other-session");
  Append(old_one, other);
  SetPast(old_one);

  const timespec began = spi::FileClockNow();
  Append(project.folder + "/t.jsonl", Line("u1", nullptr, "user", "2025-01-01T10:00:00Z") +
                                          Line("a1", "u1", "assistant", "2025-01-01T10:00:01Z"));
  Deliveries deliveries;
  RunningWatch watch(project.root, deliveries.Callback(), began);
  ASSERT_TRUE(deliveries.WaitFor(1)) << LogText(logs);
  EXPECT_FALSE(watch.Stop());
  const std::vector<spi::AgentChatSession> got = deliveries.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SessionID, kSession);
}

// What agents wrote just before the stop is still delivered: the stop reads
// the queued changes instead of dropping them. Many sessions at once, so
// the watch is still busy with the first ones when the stop comes.
TEST(WatchAgent, LinesAppendedJustBeforeStopAreDelivered) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, true);
  Deliveries deliveries;
  RunningWatch watch(project.root, deliveries.Callback());
  ASSERT_TRUE(WaitForLog(logs, kMonitoring));

  constexpr int kSessions = 25;
  std::set<std::string> written;
  for (int i = 0; i < kSessions; ++i) {
    std::string id = kSession;
    const std::string suffix = std::to_string(100 + i);
    id.replace(id.size() - suffix.size(), suffix.size(), suffix);
    std::string line = Line("u1", nullptr, "user", "2025-01-01T10:00:00Z");
    line.replace(line.find(kSession), id.size(), id);
    Append(project.folder + "/s" + suffix + ".jsonl", line);
    written.insert(id);
  }
  EXPECT_FALSE(watch.Stop());

  std::set<std::string> delivered;
  for (const spi::AgentChatSession& session : deliveries.Get()) delivered.insert(session.SessionID);
  EXPECT_EQ(delivered, written) << LogText(logs);
}

TEST(WatchAgent, StopWaitsForRunningCallbacks) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, true);

  base::Latch entered;
  base::Latch release;
  std::atomic<bool> finished{false};
  RunningWatch watch(project.root, [&](const spi::AgentChatSession&) {
    entered.Set();
    (void)release.Wait(base::Context::Background());
    finished = true;
  });
  ASSERT_TRUE(WaitForLog(logs, kMonitoring));
  Append(project.folder + "/t.jsonl", Line("u1", nullptr, "user", "2025-01-01T10:00:00Z"));
  ASSERT_TRUE(entered.WaitFor(kPatience));

  // The callback is released a little after the stop began; the stop must
  // not return before it has finished.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.Set();
  });
  quirn::Status stopped = watch.Stop();
  EXPECT_TRUE(finished.load());
  releaser.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
}

// Waits until `count` deliveries have come and the last one satisfies `done`.
bool WaitUntil(Deliveries& deliveries,
               const std::function<bool(const spi::AgentChatSession&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const spi::AgentChatSession& session : deliveries.Get()) {
      if (done(session)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool HasPrompt(const spi::AgentChatSession& session, const std::string& prompt) {
  if (!session.SessionData) return false;
  for (const schema::Exchange& exchange : session.SessionData->Exchanges) {
    for (const schema::Message& message : exchange.Messages) {
      for (const schema::ContentPart& part : message.Content) {
        if (part.Text == prompt) return true;
      }
    }
  }
  return false;
}

TEST(WatchAgent, ProjectFolderRemovedAndMadeAgainIsWatchedAgain) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, true);
  Deliveries deliveries;
  RunningWatch watch(project.root, deliveries.Callback());
  ASSERT_TRUE(WaitForLog(logs, kMonitoring));
  Append(project.folder + "/t.jsonl", Line("u1", nullptr, "user", "2025-01-01T10:00:00Z"));
  ASSERT_TRUE(deliveries.WaitFor(1));

  ASSERT_TRUE(base::RemoveAll(project.folder));
  ASSERT_TRUE(base::MakeDirs(project.folder, 0755));
  // Written at once, possibly before the new folder is watched.
  Append(project.folder + "/t.jsonl", Line("u2", nullptr, "user", "2025-01-01T11:00:00Z"));
  ASSERT_TRUE(WaitUntil(deliveries, [](const auto& s) { return HasPrompt(s, "Prompt u2"); }))
      << LogText(logs);
  // A scan still queued from the old folder may read the new file first, so
  // the removal is waited for rather than expected at once.
  constexpr std::string_view kRemoved =
      "startProjectWatcher: Project directory removed, waiting for it again";
  ASSERT_TRUE(WaitForLog(logs, kRemoved)) << LogText(logs);
  EXPECT_EQ(logs.WithMessage(kRemoved).size(), 1u);
  // And the folder is watched, not only scanned once.
  Append(project.folder + "/t.jsonl", Line("u3", "u2", "user", "2025-01-01T11:01:00Z"));
  ASSERT_TRUE(WaitUntil(deliveries, [](const auto& s) { return HasPrompt(s, "Prompt u3"); }))
      << LogText(logs);
  EXPECT_FALSE(watch.Stop());
}

TEST(WatchAgent, SubAgentTranscriptsAreWatched) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, true);
  Deliveries deliveries;
  RunningWatch watch(project.root, deliveries.Callback());
  ASSERT_TRUE(WaitForLog(logs, kMonitoring));
  Append(project.folder + "/" + kSession + ".jsonl",
         Line("u1", nullptr, "user", "2025-01-01T10:00:00Z"));
  ASSERT_TRUE(deliveries.WaitFor(1));

  // Claude Code writes a sub-agent's records under <session>/subagents/; a
  // write there alone delivers the session with the sub-agent's tool calls.
  json side = {{"type", "assistant"},
               {"uuid", "s1"},
               {"parentUuid", nullptr},
               {"isSidechain", true},
               {"agentId", "a1"},
               {"sessionId", kSession},
               {"timestamp", "2025-01-01T10:00:05Z"},
               {"cwd", project.root},
               {"message",
                {{"content", json::array({{{"type", "tool_use"},
                                           {"id", "toolu_s"},
                                           {"name", "Write"},
                                           {"input", {{"file_path", "/x/s.txt"}}}}})}}}};
  const std::string subagents = project.folder + "/" + kSession + "/subagents";
  ASSERT_TRUE(base::MakeDirs(subagents, 0755));
  Append(subagents + "/agent-a1.jsonl", side.dump() + "\n");
  auto wrote_s = [](const spi::AgentChatSession& s) {
    if (!s.SessionData) return false;
    for (const schema::Exchange& exchange : s.SessionData->Exchanges) {
      for (const schema::Message& message : exchange.Messages) {
        if (std::find(message.PathHints.begin(), message.PathHints.end(), "s.txt") !=
            message.PathHints.end()) {
          return true;
        }
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(deliveries, wrote_s)) << LogText(logs);
  // A later write of the sub-agent is seen too: the folder is watched.
  side["uuid"] = "s2";
  side["timestamp"] = "2025-01-01T10:00:06Z";
  side["message"]["content"][0]["input"]["file_path"] = "/x/t.txt";
  const size_t before = deliveries.Get().size();
  Append(subagents + "/agent-a1.jsonl", side.dump() + "\n");
  ASSERT_TRUE(deliveries.WaitFor(before + 1)) << LogText(logs);
  EXPECT_FALSE(watch.Stop());
}

TEST(WatchAgent, UnreadableTranscriptLeavesTheHealthyOneDelivered) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, true);
  // A broken link, and a link to a folder, both named like transcripts.
  ASSERT_EQ(
      ::symlink((home.path() + "/gone.jsonl").c_str(), (project.folder + "/broken.jsonl").c_str()),
      0);
  ASSERT_TRUE(base::MakeDirs(home.path() + "/adir", 0755));
  ASSERT_EQ(::symlink((home.path() + "/adir").c_str(), (project.folder + "/dir.jsonl").c_str()), 0);
  Deliveries deliveries;
  RunningWatch watch(project.root, deliveries.Callback());
  ASSERT_TRUE(WaitForLog(logs, kMonitoring));

  Append(project.folder + "/t.jsonl", Line("u1", nullptr, "user", "2025-01-01T10:00:00Z"));
  ASSERT_TRUE(deliveries.WaitFor(1)) << LogText(logs);
  Append(project.folder + "/t.jsonl", Line("a1", "u1", "assistant", "2025-01-01T10:00:01Z"));
  ASSERT_TRUE(WaitUntil(deliveries, [](const auto& s) {
    return s.SessionData && schema::MessageTotal(*s.SessionData) == 2;
  })) << LogText(logs);
  EXPECT_FALSE(watch.Stop());

  // One warning per unreadable file over both rescans, no failed parse.
  const auto left_out = logs.WithMessage("ParseProjectSessions: Leaving out unreadable file");
  ASSERT_EQ(left_out.size(), 2u) << LogText(logs);
  EXPECT_EQ(left_out[0].Attr("file"), project.folder + "/broken.jsonl");
  EXPECT_EQ(left_out[1].Attr("file"), project.folder + "/dir.jsonl");
  EXPECT_TRUE(logs.WithMessage("ScanJSONLFiles: Error parsing project sessions").empty());
}

TEST(StartProjectWatcher, SlotsAndStopWatcher) {
  testing::LogCapture logs;
  TempHome home;
  Project project = MakeProject(home, true);
  Deliveries deliveries;
  SetWatcherCallback(deliveries.Callback());
  ASSERT_TRUE(startProjectWatcher(project.folder));
  ClearWatcherCallback();  // a running watch keeps the callback it started with
  ASSERT_TRUE(WaitForLog(logs, kMonitoring));

  Append(project.folder + "/t.jsonl", Line("u1", nullptr, "user", "2025-01-01T10:00:00Z"));
  ASSERT_TRUE(deliveries.WaitFor(1));
  StopWatcher();
  EXPECT_EQ(logs.WithMessage("StopWatcher: Watcher stopped").size(), 1u);
  EXPECT_EQ(deliveries.Get()[0].SessionID, kSession);
}

}  // namespace
}  // namespace tarnwick::claudecode
