// The built program as a child, on temporary folders and a temporary HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/command_runner_for_test.h"
#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

extern char** environ;

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/quirn-cli-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(std::string_view rel) const { return base::path::Join(path_, rel); }

 private:
  std::string path_;
};

void MakeDir(const std::string& path) { ASSERT_TRUE(base::MakeDirs(path, 0755)); }

class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = home_dir_.path();
    work_ = home_dir_.Sub("work");
    MakeDir(work_);
  }

  base::ProcessResult Run(const std::vector<std::string>& args, const std::string& dir = "",
                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = dir.empty() ? work_ : dir;
    std::vector<std::string> extra = {"TERM=xterm-256color"};
    extra.insert(extra.end(), env.begin(), env.end());
    options.env = quirn::testsupport::ChildEnv(home_, extra);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto result = base::Run(ctx, argv, options);
    cancel();
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : base::ProcessResult{};
  }

  TempDir home_dir_;
  std::string home_;
  std::string work_;
};

std::string Golden(std::string_view name) {
  auto text = base::ReadFile(std::string(QUIRN_TESTDATA_DIR) + "/cli/" + std::string(name));
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// The overview's golden text names no commit ("dev"); a build from a
// checkout names its own, centred in the same 56 columns.
std::string WithThisBuildsCommit(std::string text) {
  const std::string commit(buildinfo::GitCommit());
  if (commit == "dev") return text;
  const std::string old_line = "                Version 0.7.1+dev (dev)                 ";
  const std::string version = "Version 0.7.1+dev (" + commit + ")";
  const size_t left = (56 - version.size()) / 2;
  const std::string new_line =
      std::string(left, ' ') + version + std::string(56 - version.size() - left, ' ');
  if (auto at = text.find(old_line); at != std::string::npos) text.replace(at, old_line.size(), new_line);
  if (auto at = text.find("Quirn 0.7.1+dev (dev, "); at != std::string::npos) {
    text.replace(at, 22, "Quirn 0.7.1+dev (" + commit + ", ");
  }
  return text;
}

TEST_F(CliTest, OverviewForTheRootHelpRequests) {
  const std::string overview = WithThisBuildsCommit(Golden("overview.txt"));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"-h"}, {"help"}, {"--silent", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    // The overview is a result: standard output, so `quirn help | less` pages it.
    EXPECT_EQ(r.stdout_text, overview);
    EXPECT_EQ(r.stderr_text, "");
  }
  const auto silent = Run({"--silent"});
  EXPECT_EQ(silent.exit_code, 0);
  EXPECT_EQ(silent.stdout_text, "");
  EXPECT_EQ(silent.stderr_text, "");
}

// This build names no capture service, so nothing is sent: no id file is
// left behind for it (the first event sent, or the LLM proxy, makes one).
TEST_F(CliTest, AStartOfABuildThatCannotSendLeavesNoAnalyticsIdFile) {
  const std::string file = base::path::Join(home_, ".tarnwick/analytics-id.json");
  EXPECT_EQ(Run({"version"}).exit_code, 0);
  EXPECT_FALSE(base::FileExists(file));
  EXPECT_FALSE(base::FileExists(base::path::Join(home_, ".tarnwick")));
}

TEST_F(CliTest, UnknownCommandIsReportedOnceWithSuggestions) {
  const auto r = Run({"servic"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            "unknown command \"servic\" for \"quirn\"\n\nDid you mean this?\n\tservice\n\n");
  const auto none = Run({"nosuch"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.stderr_text, "unknown command \"nosuch\" for \"quirn\"\n");
}

TEST_F(CliTest, GroupsShowTheirUsageWithoutHiddenCommands) {
  const auto r = Run({"service"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.stdout_text, StartsWith("Usage:\n  quirn service [command]\n"));
  EXPECT_THAT(r.stdout_text, HasSubstr("  daemon  Manage Quirn daemons across all projects\n"));
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("run-daemon")));
  EXPECT_EQ(r.stderr_text, "");
  const auto mpd = Run({"mpd"});
  EXPECT_THAT(mpd.stdout_text, Not(HasSubstr("run-daemon")));
  // A word that names no subcommand is a mistake, not a request for help.
  const auto typo = Run({"service", "stpo"});
  EXPECT_EQ(typo.exit_code, 1);
  EXPECT_EQ(typo.stdout_text, "");
  EXPECT_EQ(typo.stderr_text,
            "unknown command \"stpo\" for \"quirn service\"\n\nDid you mean this?\n\tstop\n\n");
  const auto remote = Run({"remote", "nosuch"});
  EXPECT_EQ(remote.exit_code, 1);
  EXPECT_EQ(remote.stderr_text, "unknown command \"nosuch\" for \"quirn remote\"\n");
  // Help by the framework's command and by flag agree.
  EXPECT_EQ(Run({"help", "status"}).stdout_text, Run({"status", "--help"}).stdout_text);
  EXPECT_THAT(Run({"completion", "--help"}).stdout_text,
              StartsWith("Usage:\n  quirn completion [bash|zsh|fish|powershell]\n"));
}

TEST_F(CliTest, ArgumentRulesFailBeforeTheHookRuns) {
  // A project, so that a hook that ran would open its log file.
  MakeDir(base::path::Join(work_, ".quirn"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"show"}, "accepts 1 arg(s), received 0"},
      {{"clone", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"completion"}, "accepts 1 arg(s), received 0"},
      {{"init", "extra"}, "unknown command \"extra\" for \"quirn init\""},
      {{"ignore", "test"}, "requires at least 1 arg(s), only received 0"},
      {{"sharelocalhost", "1", "2"}, "accepts at most 1 arg(s), received 2"},
      {{"web", "projects", "share", "p"}, "accepts 2 arg(s), received 1"},
      {{"--version"}, "unknown flag: \"--version\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, c.error + "\n");
  }
  const auto tcsh = Run({"completion", "tcsh"});
  EXPECT_EQ(tcsh.exit_code, 1);
  EXPECT_THAT(tcsh.stderr_text, StartsWith("invalid argument \"tcsh\" for \"quirn completion\""));
  EXPECT_FALSE(base::FileExists(base::path::Join(work_, ".quirn/service.log")));
}

TEST_F(CliTest, AliasesAndHiddenCommandsRunTheirRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      // Without a sign-in each stops before it sends anything.
      {{"web", "projects", "rm", "x"}, "not authenticated: run 'quirn login' first"},
      {{"web", "projects", "remove", "x"}, "not authenticated: run 'quirn login' first"},
      {{"web", "projects", "info", "x"}, "not authenticated: run 'quirn login' first"},
      {{"service", "run-daemon"}, "--project-root is required"},
      {{"service", "run-daemon", "--project-root", "/nonexistent"}, "--log-file is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, c.error + "\n");
  }
}

TEST_F(CliTest, AFailingCommandPrintsItsErrorOnceAlsoWhenSilent) {
  const auto r = Run({"--silent", "login"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "hosted platform not configured: set QUIRN_API_URL\n");
  EXPECT_EQ(r.stdout_text, "");
  // Silent mutes what a command prints through the message writer; the
  // status still says the command failed.
  const auto status = Run({"--silent", "status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.stderr_text, "");
  EXPECT_EQ(status.stdout_text, "");
}

TEST_F(CliTest, VersionShowsTheBuildTree) {
  const auto r = Run({"version", "ignored", "args"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text, "");
  // Built from a checkout, the commit is the checkout's.
  const std::regex want(
      "\n✨ Quirn CLI Build\n\n"
      "  Version: 0\\.7\\.1\\+dev\n"
      "  Git SHA: (dev|[0-9a-f]{12})\n"
      "  Built: dev\n"
      "  Binary path: (.*)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.stdout_text, m, want)) << r.stdout_text;
  EXPECT_EQ(m[2].str(), std::filesystem::canonical(QUIRN_BINARY).string());
}

TEST_F(CliTest, StatusOutsideAProjectSaysSoAndFails) {
  const auto r = Run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text,
            "Error: ✗ Not initialized in this directory\n\nRun 'quirn init' to initialize "
            "versioning\n");
}

TEST_F(CliTest, LogFileFollowsTheProjectAndTheFlags) {
  MakeDir(base::path::Join(work_, ".quirn"));
  const std::string sub = base::path::Join(work_, "src/deep");
  MakeDir(sub);
  const std::string log = base::path::Join(work_, ".quirn/service.log");

  EXPECT_EQ(Run({"--debug", "--log=false", "version"}, sub).exit_code, 0);
  EXPECT_FALSE(base::FileExists(log));

  EXPECT_EQ(Run({"--debug", "version"}, sub).exit_code, 0);
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("msg=\"Running command\" component=cli command=\"quirn version\""));

  // A log file that cannot be opened: the command runs without it.
  ASSERT_TRUE(base::RemoveAll(log));
  MakeDir(log);
  const auto fallback = Run({"--debug", "version"}, sub);
  EXPECT_EQ(fallback.exit_code, 0);
  EXPECT_THAT(fallback.stdout_text, HasSubstr("Quirn CLI Build"));

  // --console mirrors to standard output, also outside any project.
  const std::string outside = home_dir_.Sub("elsewhere");
  MakeDir(outside);
  const auto console = Run({"--console", "--debug", "version"}, outside);
  EXPECT_THAT(console.stdout_text, HasSubstr("Running command"));
}

TEST_F(CliTest, TheUserLevelDirectoryIsNoProject) {
  // ~/.quirn holds the user's settings only.
  MakeDir(base::path::Join(home_, ".quirn"));
  ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(home_, ".quirn/config.json"), "{}", 0644));
  EXPECT_EQ(Run({"--debug", "version"}).exit_code, 0);
  EXPECT_FALSE(base::FileExists(base::path::Join(home_, ".quirn/service.log")));
  // A project initialised in the home directory itself has episodes.
  MakeDir(base::path::Join(home_, ".quirn/episodes"));
  EXPECT_EQ(Run({"--debug", "version"}).exit_code, 0);
  EXPECT_TRUE(base::FileExists(base::path::Join(home_, ".quirn/service.log")));
}

TEST_F(CliTest, InteractiveWithoutADaemonGivesHintsAndFails) {
  MakeDir(base::path::Join(work_, ".quirn"));
  const auto r = Run({"-i"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            "Error: ✗ No running Quirn daemon found\n\nMake sure you have:\n"
            "  1. Initialized a project: quirn init\n"
            "  2. Started the service: quirn service start\n");
}

TEST_F(CliTest, InteractiveWithADaemonEndsWithTheUIError) {
  const std::string project = home_dir_.Sub("project");
  ASSERT_TRUE(testsupport::MakeDaemonProject(project));
  testsupport::DaemonChildOptions options;
  options.Home = home_;
  auto daemon = testsupport::DaemonChild::Start(project, options);
  ASSERT_TRUE(daemon) << daemon.error().message();
  // The socket comes up with the daemon's services.
  const std::string sock = base::path::Join(project, ".quirn/daemon.sock");
  for (int i = 0; i < 500 && !base::FileExists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto r = Run({"-i"}, project);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text,
            "Error: ✗ Interactive mode error: the terminal UI needs a terminal: run quirn from an "
            "interactive terminal\n");
  // In a subdirectory the pid file is looked up there, so no daemon is seen.
  MakeDir(base::path::Join(project, "sub"));
  const auto sub = Run({"-i"}, base::path::Join(project, "sub"));
  EXPECT_EQ(sub.exit_code, 1);
  EXPECT_THAT(sub.stderr_text, StartsWith("Error: ✗ No running Quirn daemon found\n"));
  ASSERT_TRUE(daemon->Stop());
}

// In-process: the project-root walk and the daemon finder.
class ProjectRootTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* home = getenv("HOME");
    saved_home_ = home != nullptr ? home : "";
    setenv("HOME", dir_.Sub("home").c_str(), 1);
    MakeDir(dir_.Sub("home"));
  }
  void TearDown() override { setenv("HOME", saved_home_.c_str(), 1); }
  TempDir dir_;
  std::string saved_home_;
};

TEST_F(ProjectRootTest, WalksUpToTheNearestQuirnDirectory) {
  const std::string root = std::filesystem::canonical(dir_.path()).string();
  MakeDir(dir_.Sub("p/.quirn"));
  MakeDir(dir_.Sub("p/a/b"));
  // A .quirn that is a file is passed over.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Sub("p/a/.quirn"), "", 0644));
  MakeDir(dir_.Sub("home/.quirn"));
  MakeDir(dir_.Sub("home/code/x"));
  MakeDir(dir_.Sub("h2/.quirn/episodes"));
  MakeDir(dir_.Sub("h2/code"));

  auto found = findProjectRoot(dir_.Sub("p/a/b"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root + "/p");
  EXPECT_EQ(*findProjectRoot(dir_.Sub("p")), root + "/p");

  auto none = findProjectRoot(dir_.Sub("home/code/x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "not in a Quirn project (no .quirn directory found). Run 'quirn init' first");

  setenv("HOME", dir_.Sub("h2").c_str(), 1);
  EXPECT_EQ(*findProjectRoot(dir_.Sub("h2/code")), root + "/h2");
}

// A Unix socket file at `path`: listening, or left behind by a closed one
// (connections refused).
int MakeSocket(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (!listening) {
    ::close(fd);
    return -1;
  }
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

TEST_F(ProjectRootTest, DaemonFinderPassesOverARefusingSocket) {
  MakeDir(dir_.Sub("p/.quirn"));
  MakeDir(dir_.Sub("p/c/.quirn"));
  MakeSocket(dir_.Sub("p/c/.quirn/daemon.sock"), false);
  EXPECT_FALSE(findRunningDaemon(dir_.Sub("p/c")));
  const int parent = MakeSocket(dir_.Sub("p/.quirn/daemon.sock"), true);
  auto found = findRunningDaemon(dir_.Sub("p/c"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->SocketPath, dir_.Sub("p/.quirn/daemon.sock"));
  EXPECT_EQ(found->Dir, dir_.Sub("p"));
  ::close(parent);
  auto gone = findRunningDaemon(dir_.Sub("p/c"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no running daemon found");
}

TEST_F(ProjectRootTest, PreambleGoesThroughItsHooks) {
  const std::string work = dir_.Sub("p/c");
  MakeDir(work);
  DaemonHooks none;
  none.FindDaemon = [](const std::string&) -> Result<FoundDaemon> {
    return Fail("no running daemon found");
  };
  std::string said;
  said = CaptureStderr([&] {
    auto stopped = ConnectDaemon(work, none);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().Is(errSilent));
  });
  EXPECT_THAT(said, StartsWith("Error: ✗ No running Quirn daemon found\n"));

  const int listening = MakeSocket(dir_.Sub("p/daemon.sock"), true);
  std::vector<std::string> asked;
  DaemonHooks hooks;
  hooks.FindDaemon = [&](const std::string& dir) -> Result<FoundDaemon> {
    asked.push_back(dir);
    return FoundDaemon{dir_.Sub("p/daemon.sock"), dir_.Sub("p")};
  };
  hooks.NewClient = [](const std::string&) -> Result<std::unique_ptr<client::RPCClient>> {
    return Fail("no client today");
  };
  auto failed = ConnectDaemon(work, hooks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to create RPC client: no client today");
  EXPECT_EQ(asked, std::vector<std::string>{work});

  hooks.NewClient = [](const std::string& sock) -> Result<std::unique_ptr<client::RPCClient>> {
    return std::make_unique<client::RPCClient>(sock);
  };
  {
    auto connected = ConnectDaemon(work, hooks);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->ProjectRoot, dir_.Sub("p"));
    EXPECT_EQ(connected->Client->SocketPath(), dir_.Sub("p/daemon.sock"));
  }
  ::close(listening);
}

TEST(InputTest, ReadTrimmedLineStopsAtTheNewline) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"  yes \nnext\n", {"yes", "next", ""}},
      {"no newline  ", {"no newline", ""}},
      {"", {""}},
      {"\r\n", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    for (const std::string& want : c.lines) {
      auto line = readTrimmedLine(in);
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, want);
    }
  }
}

TEST(TreeTest, SeventySixRecordsWithFourteenGroups) {
  auto root = NewRootCommand();
  int records = 0;
  int groups = 0;
  std::function<void(const cli::Command&)> walk = [&](const cli::Command& c) {
    ++records;
    if (!c.Runnable()) ++groups;
    for (const cli::Command* child : c.Children()) walk(*child);
  };
  walk(*root);
  EXPECT_EQ(records, 76);
  EXPECT_EQ(groups, 14);
  EXPECT_EQ(root->Children().size(), 23u);
}

}  // namespace
}  // namespace quirn::cmd
