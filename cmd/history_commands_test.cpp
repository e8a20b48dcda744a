// history, show, restore and deleted run as the built program with a
// temporary HOME against a real daemon on a temporary git project whose
// files are then changed on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cmd.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/client/rpc_client.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The UI refuses to start on output that is not a terminal.
constexpr std::string_view kNoUI =
    "the terminal UI needs a terminal: run quirn from an interactive terminal";

bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

class HistoryCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-history-cmd-")).string();
  }
  void TearDown() override {
    for (const std::string& project : started_) (void)Run({"service", "stop"}, project);
    (void)base::RemoveAll(home_);
  }

  base::ProcessResult Run(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = dir;
    options.env = testsupport::ChildEnv(home_, {"TERM=dumb"});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 90s);
    auto result = base::Run(ctx, argv, options);
    cancel();
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : base::ProcessResult{};
  }

  void Git(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv = {"git", "-C", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::Run(base::Context::Background(), argv);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().message());
  }

  // A git project with its .quirn and a running daemon. The one place that
  // sets a project up, so it can become `quirn init` later.
  std::string StartProject(std::string_view name) {
    const std::string root = base::path::Join(home_, name);
    EXPECT_TRUE(base::MakeDirs(root, 0755));
    Git({"init", "-q"}, root);
    EXPECT_TRUE(testsupport::MakeDaemonProject(root));
    const auto r = Run({"service", "start"}, root);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    started_.push_back(root);
    // A write made before the file watcher has armed its watches is missed
    // until the file changes again; writing again to be seen would record
    // a second version under load. The daemon's log says when it watches.
    const std::string log = base::path::Join(root, ".quirn/service.log");
    EXPECT_TRUE(Eventually(
        [&] {
          return base::ReadFile(log).value_or("").find("Watcher started") != std::string::npos;
        },
        60s))
        << base::ReadFile(log).value_or("<no log>");
    return root;
  }

  // The number of versions the daemon holds for `file`.
  static int64_t Versions(const std::string& root, const std::string& file) {
    client::RPCClient rpc(base::path::Join(root, ".quirn/daemon.sock"));
    if (!rpc.Connect()) return -1;
    auto reply = rpc.Call("getHistory", base::json::Json{{"filePath", file}});
    (void)rpc.Close();
    if (!reply || !(*reply)["history"].is_array()) return -1;
    return static_cast<int64_t>((*reply)["history"].size());
  }

  // Writes each content in turn and waits until the daemon has recorded
  // it: changes of one file that come closer together than the manual
  // attribution window are recorded as one version.
  void WriteVersions(const std::string& root, const std::string& file,
                     const std::vector<std::string>& contents) {
    int64_t want = std::max<int64_t>(Versions(root, file), 0);
    for (const std::string& content : contents) {
      ++want;
      // In place, as an editor without atomic saves writes; the project is
      // watched already (StartProject), so each write is made once.
      std::ofstream out(base::path::Join(root, file), std::ios::binary | std::ios::trunc);
      out << content;
      out.close();
      ASSERT_TRUE(out) << file;
      ASSERT_TRUE(Eventually([&] { return Versions(root, file) >= want; }, 60s)) << file;
      ASSERT_EQ(Versions(root, file), want) << file;
    }
  }

  void Remove(const std::string& root, const std::string& file) {
    const int64_t before = Versions(root, file);
    ASSERT_EQ(::unlink(base::path::Join(root, file).c_str()), 0);
    ASSERT_TRUE(Eventually([&] { return Versions(root, file) == before + 1; }));
  }

  static std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    return text ? *text : "<missing>";
  }

  std::string home_;
  std::vector<std::string> started_;
};

std::vector<std::string> Numbered(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back("line " + std::to_string(i) + "\n");
  return out;
}

TEST_F(HistoryCommandsTest, HistoryOfAFileAndOfTheProject) {
  const std::string root = StartProject("p");
  WriteVersions(root, "b.txt", {"b\n"});
  WriteVersions(root, "a.txt", Numbered(25));

  auto r = Run({"history", "a.txt"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("📜 History for a.txt\n\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("v25 "));
  EXPECT_THAT(r.stdout_text, HasSubstr("v16 "));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("v15 ")));
  EXPECT_THAT(r.stdout_text, HasSubstr("Showing 10 of 25 versions\n"));
  EXPECT_THAT(r.stderr_text,
              HasSubstr("Tip: Use 'quirn show a.txt@<version>' to view any version"));
  // A manual change: agent and session "manual", no exchange.
  EXPECT_THAT(r.stdout_text, testing::ContainsRegex("v25 +[^\n]*Modified +manual +manual +- "));

  r = Run({"history", "b.txt", "--file", "a.txt"}, root);
  EXPECT_THAT(r.stdout_text, HasSubstr("History for b.txt"));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("Showing ")));

  r = Run({"history", "--limit", "0"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("📜 Recent Changes Across All Files\n\n"));
  EXPECT_THAT(r.stdout_text,
              testing::ContainsRegex("a\\.txt +v25 +Modified[^\n]*\n[^\n]*b\\.txt +v1 "));
  EXPECT_THAT(r.stdout_text, HasSubstr("Showing all 2 changes\n"));
  r = Run({"history", "--limit", "1"}, root);
  EXPECT_THAT(r.stdout_text, HasSubstr("Showing 1 changes • Use --limit to see more\n"));

  // A file with nothing recorded: warned, with its hints, and a failure.
  r = Run({"history", "never.txt"}, root);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_THAT(r.stderr_text, HasSubstr("No history found for never.txt"));
  EXPECT_THAT(r.stderr_text,
              HasSubstr("  • The background service is running (quirn service status)\n"
                        "  • The file has been modified since tracking started\n"));

  // Hand-offs to the terminal UI fail with its refusal: no terminal here.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"history", "-i", "a.txt"}, {"show", "a.txt@2"}}) {
    r = Run(args, root);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_THAT(r.stderr_text, HasSubstr(kNoUI));
  }

  struct Bad {
    std::string arg, cause;
  };
  // Counted again: a late event of the last write may add a version.
  // Counted once the count has held still for longer than the attribution
  // window, so that no late version can land between count and use.
  int64_t count = Versions(root, "a.txt");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(4s);
    const int64_t again = Versions(root, "a.txt");
    if (again == count) break;
    count = again;
  }
  const std::string n = std::to_string(count);
  const std::string past = std::to_string(std::stoi(n) + 1);
  for (const Bad& bad : {Bad{"a.txt@0", "version 0 out of range (1-" + n + ")"},
                         Bad{"a.txt@" + past, "version " + past + " out of range (1-" + n + ")"},
                         Bad{"a.txt@head~2", "unsupported version format: head~2"}}) {
    r = Run({"show", bad.arg}, root);
    EXPECT_EQ(r.exit_code, 1) << bad.arg;
    EXPECT_THAT(r.stderr_text, HasSubstr("Invalid version: " + bad.cause)) << bad.arg;
  }
  r = Run({"show", "never.txt@1"}, root);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("No history found for never.txt"));

  // Nothing deleted here.
  r = Run({"deleted", "--json"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "{\n  \"files\": null,\n  \"total\": 0\n}\n");
  r = Run({"deleted"}, root);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.stdout_text, HasSubstr("No deleted files found."));
}

TEST_F(HistoryCommandsTest, RestorePutsAVersionBackInsideTheProjectOnly) {
  const std::string root = StartProject("p");
  WriteVersions(root, "r.txt", {"one\n", "two\n", "three\n"});
  const std::string outside_dir = base::path::Join(home_, "elsewhere");
  ASSERT_TRUE(base::MakeDirs(outside_dir, 0755));
  std::filesystem::create_directory_symlink(outside_dir, base::path::Join(root, "link"));

  // Without --force or --output the UI would ask; it needs a terminal.
  auto r = Run({"restore", "r.txt@1"}, root);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr(kNoUI));
  EXPECT_EQ(Read(base::path::Join(root, "r.txt")), "three\n");

  r = Run({"restore", "r.txt@1", "--output", "old.txt"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(Read(base::path::Join(root, "old.txt")), "one\n");
  EXPECT_THAT(r.stderr_text, HasSubstr("Successfully restored"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Tip: Use 'quirn diff r.txt' to see what changed"));

  r = Run({"restore", "r.txt@1", "--version", "2", "--output", "v2.txt"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(Read(base::path::Join(root, "v2.txt")), "two\n");
  EXPECT_THAT(r.stderr_text, HasSubstr("to version 2\n"));

  for (const std::string& target : {std::string("../outside.txt"), std::string("link/x.txt")}) {
    r = Run({"restore", "r.txt@1", "--output", target}, root);
    EXPECT_EQ(r.exit_code, 1) << target;
    EXPECT_THAT(r.stderr_text, HasSubstr("Restore failed: RPC error: ")) << target;
  }
  EXPECT_FALSE(std::filesystem::exists(base::path::Join(home_, "outside.txt")));
  EXPECT_FALSE(std::filesystem::exists(base::path::Join(outside_dir, "x.txt")));

  r = Run({"restore", "r.txt@1", "--force"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(Read(base::path::Join(root, "r.txt")), "one\n");
  EXPECT_THAT(r.stderr_text, HasSubstr("\n✓ Successfully restored r.txt to version 1\n"));
  EXPECT_THAT(r.stderr_text,
              HasSubstr("\n\u2139\ufe0f Backup saved to: " + root + "/.quirn/backups/r.txt."));
  EXPECT_THAT(r.stderr_text, HasSubstr("\n\n💡 Tip: Use 'quirn diff r.txt' to see what changed\n"));

  r = Run({"restore", "r.txt@9", "--force"}, root);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("Invalid version: version 9 out of range (1-"));

  // Checked before anything else: no project needed.
  r = Run({"restore", "a.txt@"}, home_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text,
              HasSubstr("No version specified. Use <file>@<version> or --version flag"));
}

TEST_F(HistoryCommandsTest, DeletedFilesAreListedAndBroughtBack) {
  const std::string root = StartProject("p");
  WriteVersions(root, "d.txt", {"first\n", "second\n"});
  Remove(root, "d.txt");
  WriteVersions(root, "e.txt", {"e content\n"});
  Remove(root, "e.txt");
  const std::string evil = "evil\x1b[31m\nname.txt";
  WriteVersions(root, evil, {"x\n"});
  Remove(root, evil);
  WriteVersions(root, "keep.txt", {"mine\n"});

  auto r = Run({"deleted"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("📜 Deleted Files (3)\n\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("d.txt"));
  EXPECT_THAT(r.stdout_text, HasSubstr("evil\\x1b[31m name.txt"));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("keep.txt")));

  r = Run({"history"}, root);
  EXPECT_THAT(r.stdout_text, HasSubstr("evil\\x1b[31m name.txt"));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("\x1b")));

  r = Run({"deleted", "--json"}, root);
  auto doc = base::json::Parse(r.stdout_text);
  ASSERT_TRUE(doc) << r.stdout_text;
  EXPECT_EQ((*doc)["total"], 3);
  ASSERT_TRUE((*doc)["files"].is_array());
  std::vector<std::string> paths;
  for (const auto& f : (*doc)["files"]) {
    paths.push_back(f["filePath"].get<std::string>());
    EXPECT_TRUE(f["deletedAt"].is_string());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{evil, "e.txt", "d.txt"}));

  r = Run({"deleted", "restore", "d.txt"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(Read(base::path::Join(root, "d.txt")), "second\n");
  EXPECT_THAT(r.stderr_text, HasSubstr("✓ Restored d.txt to d.txt\n"));
  EXPECT_THAT(r.stderr_text, testing::ContainsRegex("  Version 2 \\| 7 bytes \\| [^\n]+\n"));

  r = Run({"deleted", "restore", "keep.txt"}, root);
  EXPECT_THAT(r.stderr_text, HasSubstr("File keep.txt is not deleted (latest change: create)"));
  EXPECT_EQ(r.exit_code, 1);

  // A relative target is looked for under the project root the daemon
  // writes to, also when the command runs below it.
  const std::string sub = base::path::Join(root, "sub");
  ASSERT_TRUE(base::MakeDirs(base::path::Join(sub, ".quirn"), 0755));
  for (const std::string& dir : {root, sub}) {
    r = Run({"deleted", "restore", "e.txt", "--output", "keep.txt"}, dir);
    EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
    EXPECT_THAT(r.stderr_text,
                HasSubstr("File already exists at keep.txt (use --force to overwrite)"))
        << dir;
    EXPECT_EQ(Read(base::path::Join(root, "keep.txt")), "mine\n");
  }
  r = Run({"deleted", "restore", "e.txt", "--output", "keep.txt", "--force"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(Read(base::path::Join(root, "keep.txt")), "e content\n");
  EXPECT_THAT(r.stderr_text, HasSubstr("  \u2139\ufe0f Existing file backed up to " + root +
                                       "/.quirn/backups/keep.txt."));
}

TEST(PreambleTest, ADaemonThatCannotBeReachedFailsTheCommand) {
  DaemonHooks hooks;
  hooks.FindDaemon = [](const std::string& dir) -> Result<FoundDaemon> {
    return FoundDaemon{base::path::Join(dir, "no-such.sock"), dir};
  };
  auto conn = ConnectDaemon(::testing::TempDir(), hooks);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(errSilent));
}

}  // namespace
}  // namespace quirn::cmd
