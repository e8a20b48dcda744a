// End to end: the providers' watch (the real registry, so the real Claude
// Code provider) feeding the observer, with HOME pointed at a temporary
// folder that holds a Claude Code transcript of the project.
#include "tarnwick-cli/pkg/utils/watch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "pkg/agentobserver/fixture_for_test.h"
#include "pkg/agentobserver/log_capture_for_test.h"
#include "pkg/agentobserver/observer.h"
#include "pkg/base/json.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"

namespace quirn::agentobserver {
namespace {

using base::Context;
using nlohmann::json;
using testing::ProjectFixture;

// Names the transcript file, fills each record's sessionId and is expected back in the hint, so
// all of these have to share one value.
constexpr const char* kSession = "55555555-5555-4555-8555-555555555555";
// An upper bound for a failing run; a passing one goes on as soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(30);

// HOME pointed at `path` for the test's life.
class HomeGuard {
 public:
  explicit HomeGuard(const std::string& path) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* home = std::getenv("HOME")) saved_ = home;
    ::setenv("HOME", path.c_str(), 1);
  }
  // The environment belongs to the whole process, so the guard has to outlive the watch thread.
  // The tests declare it before the watch and wait for the watch to end before they return.
  ~HomeGuard() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all, which differs from HOME set to an empty string: the
  // destructor unsets it in the first case and restores it in the second.
  std::optional<std::string> saved_;
};

// ASSERT macros need a function returning void, and a failure here leaves only this helper: the
// calling test records it but carries on.
void Append(const std::string& path, const std::string& text) {
  // O_APPEND adds each call's text after the earlier records, the way a transcript grows while it
  // is being watched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // A short write would leave half a JSON line in the transcript, so it counts as a failure.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Builds one transcript line. The parent is a json value so that the first record can pass nullptr
// and get a JSON null, while later ones pass the uuid of the record before them.
std::string Record(const std::string& cwd, const std::string& uuid, const json& parent,
                   const std::string& type, const std::string& ts, json message) {
  json record = {{"type", type},          {"uuid", uuid},    {"parentUuid", parent},
                 {"sessionId", kSession}, {"timestamp", ts}, {"cwd", cwd}};
  record["message"] = std::move(message);
  // dump() without an indent writes no raw line breaks, even for text that contains them, so the
  // added line feed is the only one and ends the record.
  return record.dump() + "\n";
}

bool Eventually(const std::function<bool()>& done) {
  // The steady clock is not affected when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The condition is tested before the deadline, so it runs at least once and a success on a late
  // poll still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ObserverWatch, ClaudeCodeTranscriptYieldsTheWriteToolHints) {
  // Declared before the watch starts because the test finds out from log messages how far the
  // watch and the observer have come.
  testing::LogCapture logs;
  ProjectFixture project;
  // The home folder lives inside the project's temporary folder, which the
  // fixture removes.
  const std::string home = project.root + "/.home";
  HomeGuard home_guard(home);
  // The folder name comes from the provider's own function, so the transcript lies where the
  // provider looks for this project.
  const std::string folder =
      home + "/.claude/projects/" + tarnwick::claudecode::ProjectFolderName(project.root);
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  const std::string transcript = folder + "/" + kSession + ".jsonl";
  // The tool call below names a file under this root, which is why the hint is expected with the
  // relative path src/config.py.
  const std::string cwd = project.root;

  // The prompt and the agent's tool uses are there before the watch starts;
  // their results arrive while it runs.
  Append(transcript,
         Record(cwd, "u1", nullptr, "user", "2025-04-01T09:00:00Z",
                {{"role", "user"}, {"content", "Add a config loader and a build script"}}) +
             Record(cwd, "a1", "u1", "assistant", "2025-04-01T09:00:05Z",
                    {{"role", "assistant"},
                     {"model", "claude-sonnet-4"},
                     {"content", json::array({{{"type", "text"}, {"text", "Writing it."}},
                                              {{"type", "tool_use"},
                                               {"id", "toolu_1"},
                                               {"name", "Write"},
                                               {"input",
                                                {{"file_path", cwd + "/src/config.py"},
                                                 {"content", "import json\n"}}}}})}}));

  auto observer = project.MakeObserver();
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The thread gets its own copy of ctx through the init capture but uses project by reference, so
  // the watch has to finish before the fixture goes away.
  std::future<Status> watch = std::async(std::launch::async, [&, ctx = ctx] {
    return tarnwick::utils::WatchAgents(
        ctx, project.root, false,
        [observer](const std::string& provider_id, const tarnwick::spi::AgentChatSession& s) {
          observer->HandleSessionUpdate(provider_id, s);
        });
  });
  // The results must be appended only once the watch is running, or they would be part of what it
  // finds at the start. The log text is the signal, so a change to that message makes this wait
  // time out and the test fail.
  ASSERT_TRUE(Eventually([&] {
    return !logs.WithMessage(
                    "startProjectWatcher: Successfully monitoring project directory for future "
                    "changes")
                .empty();
  }));

  // The result refers to the earlier tool use through toolu_1, and the parents continue the chain:
  // r1 follows a1, and a2 follows r1.
  Append(transcript,
         Record(cwd, "r1", "a1", "user", "2025-04-01T09:00:07Z",
                {{"role", "user"},
                 {"content", json::array({{{"type", "tool_result"},
                                           {"tool_use_id", "toolu_1"},
                                           {"content", "File created successfully"}}})}}) +
             Record(cwd, "a2", "r1", "assistant", "2025-04-01T09:00:09Z",
                    {{"role", "assistant"},
                     {"model", "claude-sonnet-4"},
                     {"content", json::array({{{"type", "text"}, {"text", "Done."}}})}}));

  journal::Filter hints;
  hints.Source = "agent";
  hints.Type = "provenance_hint";
  // Only stored here and asserted after the watch has been stopped, so that missing hints do not
  // end the test while the thread is still running.
  const bool arrived = Eventually([&] {
    // A failed query counts as "not yet" and is tried again.
    auto count = project.journal->Count(Context::Background(), hints);
    return count && *count >= 1;
  });
  // The Markdown is stored after the hints; wait for the whole update.
  Eventually([&] { return !logs.WithMessage("Emitted session update event").empty(); });
  cancel();
  // get() waits without a limit, so the bounded wait comes first and reports a watch that ignores
  // the cancel.
  ASSERT_EQ(watch.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(watch.get());
  ASSERT_TRUE(arrived);

  auto entries = project.journal->Query(Context::Background(), hints);
  ASSERT_TRUE(entries);
  // The wait above accepted one or more; this catches a hint journalled twice. It is fatal because
  // front() needs an entry.
  ASSERT_EQ(entries->size(), 1u);
  const journal::Entry& hint = entries->front();
  EXPECT_EQ(hint.FilePath, "src/config.py");
  EXPECT_EQ(hint.ChangeType, "write");
  EXPECT_EQ(hint.SessionID, kSession);
  EXPECT_EQ(hint.AgentType, "claude");
  EXPECT_EQ(hint.AgentModel, "claude-sonnet-4");
  // The hint belongs to the message that holds the tool use, not to r1 with its result or to the
  // closing a2.
  EXPECT_EQ(hint.MessageID, "a1");
  EXPECT_EQ(hint.ActorUsername, "ada");
  // The test cannot know this value beforehand, so it checks only that there is one and then uses
  // it to rebuild the expected ID.
  EXPECT_FALSE(hint.ExchangeID.empty());
  EXPECT_EQ(hint.ID, buildHintID(kSession, hint.ExchangeID, "src/config.py", "write", "a1", 0));
  auto payload = base::json::Parse(hint.Payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(base::json::GetString(*payload, "confidence"), "declared");
  EXPECT_EQ(base::json::GetString(*payload, "userPrompt"),
            "Add a config loader and a build script");
  EXPECT_EQ(base::json::GetInt(*payload, "fileOps"), 1);
  // Sql returns text, hence the comparison with a string.
  EXPECT_EQ(project.Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'journal.entry'"), "1");

  auto markdown = project.manager->GetAgentSessionMarkdown(Context::Background(), "main", kSession);
  ASSERT_TRUE(markdown);
  // Two layers: the call itself succeeded, and there is Markdown for the session.
  ASSERT_TRUE(markdown->has_value());
  EXPECT_THAT(**markdown, ::testing::HasSubstr("Add a config loader and a build script"));
  // A lower bound, since the session may be stored more than once as the transcript grows, while
  // the journal entry must be there exactly once.
  EXPECT_GE(
      std::stoi(project.Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'ambrel.session'")),
      1);
}

// A fixture of testdata/ with the project path it was written in
// ("/home/dev/proj") replaced by `root`.
std::string Fixture(const std::string& name, const std::string& root) {
  auto text = base::ReadFile(std::string(QUIRN_TESTDATA_DIR) + "/" + name);
  // Not fatal: with an unreadable fixture the function goes on with an empty text, and the failure
  // names the file.
  EXPECT_TRUE(text) << name;
  std::string out = text.value_or("");
  const std::string from = "/home/dev/proj";
  // The search resumes behind the inserted root, so a root that itself contains the old path is
  // not replaced again and the loop ends.
  for (size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += root.size()) {
    out.replace(at, from.size(), root);
  }
  return out;
}

// The hints the observer journalled for `agent`, as "path confidence".
std::vector<std::string> AgentHints(const ProjectFixture& project, const std::string& agent) {
  journal::Filter hints;
  hints.Source = "agent";
  hints.Type = "provenance_hint";
  auto entries = project.journal->Query(Context::Background(), hints);
  std::vector<std::string> out;
  // An empty list lets the polling caller treat a failed query as hints that have not arrived.
  if (!entries) return out;
  for (const journal::Entry& e : *entries) {
    // The filter selects by source and type only, so the agent is compared here.
    if (e.AgentType != agent) continue;
    auto payload = base::json::Parse(e.Payload);
    // Without a readable payload the confidence stays blank, and the entry then matches no
    // expected string.
    out.push_back(e.FilePath + " " +
                  (payload ? base::json::GetString(*payload, "confidence") : std::string()));
  }
  // Sorted so that the expected lists do not depend on the order of journalling. Repeats are kept,
  // so a path with two confidences appears twice and an unexpected duplicate shows up.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the providers' watch into the observer until `count` hints of
// `agent` are journalled (or the patience runs out); returns them.
std::vector<std::string> WatchForHints(ProjectFixture& project, const testing::LogCapture& logs,
                                       const std::string& agent, size_t count) {
  auto observer = project.MakeObserver();
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::future<Status> watch = std::async(std::launch::async, [&, ctx = ctx] {
    return tarnwick::utils::WatchAgents(
        ctx, project.root, false,
        [observer](const std::string& provider_id, const tarnwick::spi::AgentChatSession& s) {
          observer->HandleSessionUpdate(provider_id, s);
        });
  });
  // The count is only the point at which waiting stops. Its outcome is not checked, because the
  // caller compares the full list and a missing hint fails there.
  Eventually([&] { return AgentHints(project, agent).size() >= count; });
  Eventually([&] { return !logs.WithMessage("Emitted session update event").empty(); });
  cancel();
  EXPECT_EQ(watch.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(watch.get());
  // Read again after the watch has ended, so hints beyond the awaited count are returned too.
  return AgentHints(project, agent);
}

TEST(ObserverWatch, FactoryDroidEditsPatchesAndCommandsYieldHints) {
  testing::LogCapture logs;
  ProjectFixture project;
  const std::string home = project.root + "/.home";
  HomeGuard home_guard(home);
  std::string folder = project.root;
  // Each slash becomes a dash, the leading one included: "/tmp/x" gives "-tmp-x".
  std::replace(folder.begin(), folder.end(), '/', '-');
  const std::string dir = home + "/.factory/sessions/" + folder;
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  const std::string name = "b3f1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d.jsonl";
  // The transcript is complete before the watch starts, so these hints come from what it finds at
  // the start and not from later changes. Putting this root in place of the recorded one moves the
  // paths into the project.
  Append(dir + "/" + name, Fixture("droidcli/real/-home-dev-proj/" + name, project.root));

  // The awaited count has to match the length of this list: a smaller one could stop the watch
  // before the last hint is journalled.
  EXPECT_EQ(WatchForHints(project, logs, "droid", 5),
            (std::vector<std::string>{"README.md declared", "pyproject.toml declared",
                                      "src/cli.py declared", "test.log inferred",
                                      "tests/test_verbose.py declared"}));
}

TEST(ObserverWatch, GeminiCliWritesAndShellCommandsYieldHints) {
  testing::LogCapture logs;
  ProjectFixture project;
  const std::string home = project.root + "/.home";
  HomeGuard home_guard(home);
  const std::string folder = home + "/.gemini/tmp/proj";
  ASSERT_TRUE(base::MakeDirs(folder + "/chats", 0755));
  // The folder name is fixed and not derived from the root, unlike in the tests above; this file
  // holds the root's path and has to be there before the watch starts.
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/.project_root", project.root + "\n", 0644));
  const std::string name = "session-2025-11-04T09-15-8f3a2b1c.jsonl";
  Append(folder + "/chats/" + name, Fixture("geminicli/real/jsonl/" + name, project.root));

  // The observer's own reading of the shell command counts the script it runs.
  EXPECT_EQ(WatchForHints(project, logs, "gemini", 4),
            (std::vector<std::string>{"check.log inferred", "deploy.sh declared",
                                      "deploy.sh inferred", "docs/deploy.md declared"}));
}

}  // namespace
}  // namespace quirn::agentobserver
