// For tests of running an agent while its sessions are watched: a temporary
// project folder that is the working folder for the test's life, a recorder
// of delivered sessions, a fixture of the three folders such a test needs,
// and shell snippets for fake agent programs.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/spi/agent_run.h"
#include "tarnwick-cli/pkg/spi/fake_agents_for_test.h"
#include "tarnwick-cli/pkg/spi/temp_home_for_test.h"
#include "tarnwick-cli/pkg/spi/provider.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::testing {

inline constexpr std::chrono::seconds kAgentPatience{60};

// A temporary folder (its real path) made the working folder; the previous
// one is restored afterwards.
class TempProject {
 public:
  TempProject() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) saved_ = cwd;
    const std::string made = *quirn::base::MakeTempDir("", "agent-project-");
    char resolved[PATH_MAX];
    path_ = ::realpath(made.c_str(), resolved) != nullptr ? resolved : made;
    (void)::chdir(path_.c_str());
  }
  ~TempProject() {
    if (!saved_.empty()) (void)::chdir(saved_.c_str());
    (void)quirn::base::RemoveAll(path_);
  }
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;
  const std::string& path() const { return path_; }
  // A file beside the project's contents for the test's own records.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string saved_;
  std::string path_;
};

inline size_t Messages(const spi::AgentChatSession& session) {
  return session.SessionData ? schema::MessageTotal(*session.SessionData) : 0;
}

// Records deliveries. Once a session with at least `messages` messages came
// in, `mark` is created, which the fake agent waits for before it exits: the
// watches see a change while they run, not in their stop.
class DeliveryRecorder {
 public:
  DeliveryRecorder(std::string mark, size_t messages)
      : mark_(std::move(mark)), messages_(messages) {}

  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& session) {
      if (returned.load()) late.store(true);
      std::lock_guard lock(mu_);
      got_.push_back(session);
      if (Messages(session) >= messages_) {
        (void)quirn::base::WriteFileAtomic(mark_, "delivered\n", 0644);
      }
      cv_.notify_all();
    };
  }

  std::vector<spi::AgentChatSession> All() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Whether a delivery of `id` had at least `messages` messages.
  bool Has(const std::string& id, size_t messages) {
    for (const auto& s : All()) {
      if (s.SessionID == id && Messages(s) >= messages) return true;
    }
    return false;
  }

  // Set by the test once ExecAgentAndWatch returned; a delivery after it is late.
  std::atomic<bool> returned{false};
  std::atomic<bool> late{false};

 private:
  const std::string mark_;
  const size_t messages_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<spi::AgentChatSession> got_;
};

// A test that runs fake agents: a temporary HOME (of type `Home`), the
// project as working folder and the fake agents' PATH, made in that order.
template <typename Home = TempHome>
class AgentExecFixture : public ::testing::Test {
 protected:
  Home home_;
  TempProject project_;
  FakeAgents agents_;
};

// Runs `provider`'s agent in `project` with a recorder that lets the fake
// agent end (by the project's "mark" file) once a session of two messages
// came in; expects `session` delivered before the return and none after it.
inline quirn::Status ExecAndWatchRecorded(spi::Provider& provider, const TempProject& project,
                                          const std::string& session) {
  (void)quirn::base::RemoveAll(project.File("mark"));
  DeliveryRecorder recorder(project.File("mark"), 2);
  quirn::Status result = provider.ExecAgentAndWatch(quirn::base::Context::Background(),
                                                    project.path(), "", "", false,
                                                    recorder.Callback());
  recorder.returned = true;
  EXPECT_TRUE(recorder.Has(session, 2));
  EXPECT_FALSE(recorder.late);
  return result;
}

// The run ended as the agent's exit `code` says: success for 0, else a
// failure with the text `failure` that carries the status.
inline void ExpectAgentExit(const quirn::Status& result, int code, const std::string& failure) {
  if (code == 0) {
    EXPECT_TRUE(result) << result.error().message();
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), failure);
  EXPECT_EQ(spi::AgentExitStatus(result.error()), code);
}

// Polls until `done` holds; false once the patience ran out.
template <typename Pred>
bool Eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kAgentPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Shell lines that wait (bounded) until `path` exists.
inline std::string WaitForFileLines(const std::string& path) {
  return "i=0\nwhile [ ! -e '" + path +
         "' ] && [ $i -lt 1200 ]; do /bin/sleep 0.05; i=$((i+1)); done\n";
}

// Shell lines that write each argument on its own line to `path`.
inline std::string RecordArgsLines(const std::string& path) {
  return ": > '" + path + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + path + "'; done\n";
}

// The lines of a file, without their line feeds.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  auto text = quirn::base::ReadFile(path);
  if (!text) return lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarnwick::testing
