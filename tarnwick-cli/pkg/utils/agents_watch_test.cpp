// The fan-out of the real providers over sessions in the shapes that today's
// Claude Code, Codex CLI, Factory Droid and Gemini CLI write (fixtures under
// testdata/), watched with real inotify in a temporary home folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"
#include "tarnwick-cli/pkg/spi/temp_home_for_test.h"
#include "tarnwick-cli/pkg/utils/watch.h"

namespace tarnwick::utils {
namespace {

namespace base = quirn::base;
using tarnwick::testing::TempHome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Generous: only a broken watch gets near it.
constexpr auto kPatience = std::chrono::seconds(30);
// The project path the fixtures were written in.
constexpr std::string_view kFixtureRoot = "/home/dev/proj";

// A fixture file with the project path it was written in replaced by `project`.
std::string Fixture(const std::string& name, const std::string& project) {
  auto text = base::ReadFile(std::string(QUIRN_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text) << name;
  std::string out = text.value_or("");
  for (size_t at = 0; (at = out.find(kFixtureRoot, at)) != std::string::npos;) {
    out.replace(at, kFixtureRoot.size(), project);
    at += project.size();
  }
  return out;
}

// Appends `text` in one write, as the agents append to their files.
void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::MakeDirs(base::path::Join(path, ".."), 0755));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// What attribution reads of an exchange: the prompt, the agent's own replies
// and the files its tools touched.
struct ExchangeView {
  std::string prompt;
  std::vector<std::string> replies;
  std::vector<std::string> files;
  bool operator==(const ExchangeView&) const = default;
};

void PrintTo(const ExchangeView& view, std::ostream* os) {
  *os << "{prompt=" << ::testing::PrintToString(view.prompt)
      << " replies=" << ::testing::PrintToString(view.replies)
      << " files=" << ::testing::PrintToString(view.files) << "}";
}

std::vector<ExchangeView> View(const schema::SessionData& session) {
  std::vector<ExchangeView> views;
  for (const schema::Exchange& exchange : session.Exchanges) {
    ExchangeView view;
    for (const schema::Message& message : exchange.Messages) {
      const bool sidechain =
          message.Metadata.is_object() && message.Metadata.contains("isSidechain");
      for (const schema::ContentPart& part : message.Content) {
        if (part.Type != "text") continue;
        if (message.Role == "user") view.prompt += part.Text;
        if (message.Role == "agent" && !sidechain) view.replies.push_back(part.Text);
      }
      for (const std::string& hint : message.PathHints) {
        if (std::find(view.files.begin(), view.files.end(), hint) == view.files.end()) {
          view.files.push_back(hint);
        }
      }
    }
    views.push_back(std::move(view));
  }
  return views;
}

struct Delivery {
  std::string provider;
  spi::AgentChatSession session;
};

class Collector {
 public:
  WatchCallback Callback() {
    return [this](const std::string& provider, const spi::AgentChatSession& session) {
      std::lock_guard lock(mu_);
      deliveries_.push_back({provider, session});
      cv_.notify_all();
    };
  }
  // Waits until some delivery of `session_id` shows `want`; the last one
  // seen otherwise.
  std::optional<Delivery> WaitFor(const std::string& session_id,
                                  const std::vector<ExchangeView>& want,
                                  std::vector<ExchangeView>* last) {
    std::unique_lock lock(mu_);
    std::optional<Delivery> found;
    cv_.wait_for(lock, kPatience, [&] {
      for (const Delivery& d : deliveries_) {
        if (d.session.SessionID != session_id || !d.session.SessionData) continue;
        *last = View(*d.session.SessionData);
        if (*last == want) {
          found = d;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Delivery> All() {
    std::lock_guard lock(mu_);
    return deliveries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
};

// WatchAgents over the process-wide registry, on a thread of its own.
class RunningFanOut {
 public:
  RunningFanOut(const std::string& project, WatchCallback callback) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread(
        [this, ctx, project, callback] { result_ = WatchAgents(ctx, project, false, callback); });
  }
  ~RunningFanOut() { Stop(); }
  quirn::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  base::CancelFunc cancel_;
  std::jthread thread_;
  quirn::Status result_;
};

bool WaitForLog(const testing::LogCapture& logs, std::string_view message) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (logs.WithMessage(message).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class AgentsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.path() + "/proj";
    ASSERT_TRUE(base::MakeDirs(project_, 0755));
  }

  TempHome home_;
  std::string project_;
};

TEST_F(AgentsWatchTest, ClaudeCodeSessionAsWrittenToday) {
  constexpr const char* kSession = "5d0c8a2e-7b1f-4c3a-9e6d-2f4b8a1c0e93";
  const std::string folder =
      home_.path() + "/.claude/projects/" + claudecode::ProjectFolderName(project_);
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  testing::LogCapture logs;
  Collector collector;
  RunningFanOut watch(project_, collector.Callback());
  ASSERT_TRUE(WaitForLog(
      logs, "startProjectWatcher: Successfully monitoring project directory for future changes"));

  // The main transcript, then the sub-agent's own file beside it: only the
  // latter's write tells that the sub-agent wrote its files.
  const std::string main_name = std::string("claudecode/real/") + kSession + ".jsonl";
  Write(folder + "/" + kSession + ".jsonl", Fixture(main_name, project_));
  Write(folder + "/" + kSession + "/subagents/agent-3f2a9c1e.jsonl",
        Fixture(std::string("claudecode/real/") + kSession + "/subagents/agent-3f2a9c1e.jsonl",
                project_));

  const std::vector<ExchangeView> want = {
      {"Add a YAML config loader to the app and document it in the README",
       {"I'll add the loader in src/config.py.",
        "The loader, its tests and the README section are in place."},
       // The sub-agent's Write and Bash belong to the exchange that started it.
       {"src/config.py", "README.md", "tests/test_config.py", "tests/fixtures",
        "tests/fixtures/sample.yaml"}},
      // The /model command in between opened no exchange of its own.
      {"Run the tests",
       {"PyYAML is missing; I'll fall back to JSON when it is not installed.",
        "Fixed; the loader no longer needs PyYAML."},
       {"src/config.py"}},
      // Nor did /compact and its summary.
      {"Also log which file was loaded",
       {"load_config now logs the path it reads."},
       {"src/config.py"}},
  };
  std::vector<ExchangeView> last;
  std::optional<Delivery> got = collector.WaitFor(kSession, want, &last);
  ASSERT_TRUE(got) << ::testing::PrintToString(last);
  EXPECT_EQ(got->provider, "claude");
  EXPECT_EQ(got->session.Slug, "add-a-yaml-config");
  const schema::JsonMap& metadata = got->session.SessionData->Metadata;
  ASSERT_TRUE(metadata.is_object());
  EXPECT_EQ(metadata["localCommands"].size(), 6u);
  EXPECT_EQ(metadata["compactSummaries"].size(), 1u);
  EXPECT_TRUE(watch.Stop());
}

TEST_F(AgentsWatchTest, CodexCliSessionsAsWritten) {
  constexpr const char* kJapanese = "0199e2a1-5c3b-7d4e-9f10-2a3b4c5d6e7f";
  constexpr const char* kInSubfolder = "0199e3f0-8a7b-7c6d-8e5f-4a3b2c1d0e9f";
  constexpr const char* kNeighbour = "0199e4aa-1b2c-7d3e-8f4a-5b6c7d8e9f0a";
  const std::string day = home_.path() + "/.codex/sessions/2025/10/14";
  for (const char* name :
       {"rollout-2025-10-14T09-12-33-0199e2a1-5c3b-7d4e-9f10-2a3b4c5d6e7f.jsonl",
        "rollout-2025-10-14T15-40-02-0199e3f0-8a7b-7c6d-8e5f-4a3b2c1d0e9f.jsonl",
        "rollout-2025-10-14T16-02-00-0199e4aa-1b2c-7d3e-8f4a-5b6c7d8e9f0a.jsonl"}) {
    std::string text = Fixture(std::string("codexcli/real/") + name, project_);
    if (std::string_view(name).find(kJapanese) != std::string_view::npos) {
      // Large instructions make the header line far longer than 64 KiB.
      const size_t at = text.find("\"instructions\":\"") + 16;
      text.insert(at, std::string(100 * 1024, 'i'));
    }
    Write(day + "/" + name, text);
  }
  Collector collector;
  RunningFanOut watch(project_, collector.Callback());

  std::vector<ExchangeView> last;
  std::optional<Delivery> japanese = collector.WaitFor(
      kJapanese,
      {{"設定ファイルを読み込む関数を追加して、使い方をドキュメントに書いてください",
        {"src/config.py に load_config を追加し、docs/config.md に使い方を書きました。"},
        // Both files of the heredoc-and-tee script, and the patch's.
        {"src/config.py", "docs/config.md"}}},
      &last);
  ASSERT_TRUE(japanese) << ::testing::PrintToString(last);
  EXPECT_EQ(japanese->provider, "codex");
  EXPECT_EQ(japanese->session.Slug, "") << "no Latin letters to make a slug of";
  const schema::Exchange& exchange = japanese->session.SessionData->Exchanges[0];
  ASSERT_GE(exchange.Messages.size(), 3u);
  const std::optional<schema::ToolInfo>& shell = exchange.Messages[2].Tool;
  ASSERT_TRUE(shell);
  // The transcript shows the script and the result with its exit code.
  EXPECT_THAT(shell->FormattedMarkdown.value_or(""),
              ::testing::HasSubstr("```bash\ncat > src/config.py <<'EOF'\n"));
  EXPECT_THAT(
      shell->FormattedMarkdown.value_or(""),
      ::testing::HasSubstr("```\n# Configuration\nCall load_config(path).\n```\nExit code: 0"));

  std::optional<Delivery> subfolder =
      collector.WaitFor(kInSubfolder,
                        {{"Rename load_config to read_config and log the test run",
                          {"Renamed to read_config; the test log is in test.log."},
                          // Relative paths are taken in the session's folder, project/src.
                          {"src/config.py", "test.log"}}},
                        &last);
  ASSERT_TRUE(subfolder) << ::testing::PrintToString(last);
  EXPECT_EQ(subfolder->session.Slug, "rename-load-config-to");

  EXPECT_TRUE(watch.Stop());
  for (const Delivery& d : collector.All()) EXPECT_NE(d.session.SessionID, kNeighbour);
}

// Droid appends one record per line while it runs; the watch reads the file
// as it grows.
void AppendLines(const std::string& path, const std::string& text) {
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string::npos ? text.size() : end + 1;
    Write(path, text.substr(start, stop - start));
    start = stop;
  }
}

TEST_F(AgentsWatchTest, FactoryDroidSessionAsWrittenToday) {
  constexpr const char* kSession = "b3f1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  std::string folder = project_;
  std::replace(folder.begin(), folder.end(), '/', '-');
  const std::string dir = home_.path() + "/.factory/sessions/" + folder;
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  const std::string fixture = std::string("droidcli/real/-home-dev-proj/") + kSession;
  Write(dir + "/" + kSession + ".settings.json", Fixture(fixture + ".settings.json", project_));
  testing::LogCapture logs;
  Collector collector;
  RunningFanOut watch(project_, collector.Callback());
  ASSERT_TRUE(WaitForLog(logs, "droidcli: watching directory"));
  AppendLines(dir + "/" + kSession + ".jsonl", Fixture(fixture + ".jsonl", project_));

  const std::vector<ExchangeView> want = {
      // The system reminders heading the prompt are not part of it.
      {"Add a --verbose flag to the CLI and a test for it",
       {"I'll look at the CLI and its tests first.", "Adding the flag and a test.",
        "The flag and its test are in place; the test run needs the package importable (`pip "
        "install -e .`)."},
       {"src/cli.py", "src", "tests/test_verbose.py", "pyproject.toml", "test.log"}},
      {"README に --verbose の使い方を追記して、最新の pytest の書き方も調べて",
       {"README に使い方を追記しました。pytest では capsys フィクスチャで出力を確認できます。"},
       // ApplyPatch names its file only inside the patch.
       {"README.md"}},
  };
  std::vector<ExchangeView> last;
  std::optional<Delivery> got = collector.WaitFor(kSession, want, &last);
  ASSERT_TRUE(got) << ::testing::PrintToString(last);
  EXPECT_EQ(got->provider, "droid");
  EXPECT_EQ(got->session.Slug, "add-a-verbose-flag");
  const schema::Message& final = got->session.SessionData->Exchanges[1].Messages.back();
  ASSERT_TRUE(final.Usage);
  EXPECT_EQ(final.Usage->InputTokens, 18422);
  EXPECT_TRUE(watch.Stop());
}

TEST_F(AgentsWatchTest, GeminiCliSessionAsWrittenToday) {
  // Today's layout: a folder named for the project, its .project_root naming
  // it; the JSON Lines chat appended a record at a time.
  const std::string folder = home_.path() + "/.gemini/tmp/proj";
  Write(folder + "/.project_root", project_ + "\n");
  ASSERT_TRUE(base::MakeDirs(folder + "/chats", 0755));
  testing::LogCapture logs;
  Collector collector;
  RunningFanOut watch(project_, collector.Callback());
  ASSERT_TRUE(WaitForLog(logs, "Gemini watcher: monitoring artifact"));
  AppendLines(folder + "/chats/session-2025-11-04T09-15-8f3a2b1c.jsonl",
              Fixture("geminicli/real/jsonl/session-2025-11-04T09-15-8f3a2b1c.jsonl", project_));

  const std::vector<ExchangeView> want = {
      // The injected session context opened no exchange.
      {"Add a --dry-run option to deploy.sh",
       {"deploy.sh now takes --dry-run and passes -n to rsync."},
       {"deploy.sh"}},
      {"デプロイ手順を docs/deploy.md に書いて、スクリプトを確認して",
       {"docs/deploy.md に手順を書き、sh -n で構文を確認しました。"},
       {"docs/deploy.md", ".", "check.log"}},
  };
  std::vector<ExchangeView> last;
  std::optional<Delivery> got =
      collector.WaitFor("8f3a2b1c-4d5e-4f60-9a7b-1c2d3e4f5a6b", want, &last);
  ASSERT_TRUE(got) << ::testing::PrintToString(last);
  EXPECT_EQ(got->provider, "gemini");
  EXPECT_EQ(got->session.Slug, "add-a-dry-run");
  EXPECT_TRUE(watch.Stop());
}

}  // namespace
}  // namespace tarnwick::utils
