// clone: the URL grammar, the target directory, and the command run both in
// this process (with initialisation replaced) and as the built program
// against a loopback WebSocket server.
#include "cmd/clone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/command_runner_for_test.h"
#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/remote/version_check.h"
#include "tests/support/loopback_websocket.h"

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using testsupport::LoopbackWebSocketReply;
using testsupport::LoopbackWebSocketServer;

// One row of the grammar table. canonical and port are compared only for accepted URLs, and an
// accepted row that names no port thereby asserts that none was parsed.
struct URLCase {
  const char* url;
  const char* error;  // null: accepted
  const char* canonical = "";
  std::optional<int64_t> port = std::nullopt;
};

TEST(ParseAmbrelURLTest, Grammar) {
  // Accepted rows also pin what is dropped: user info, query and fragment do not reach the
  // canonical URL. The "my%20project" row shows that the path is decoded before the pattern sees
  // it, hence the space in its message.
  const URLCase cases[] = {
      {"quirn://localhost/my-project", nullptr, "quirn://localhost/my-project"},
      {"ambrel://localhost:8080/team-1/p", nullptr, "quirn://localhost/team-1/p", 8080},
      {"quirn://h//p", nullptr, "quirn://h/p"},
      {"quirn://u:pw@h/p?x=1#frag", nullptr, "quirn://h/p"},
      {"quirn://[::1]:9000/p", nullptr, "quirn://[::1]/p", 9000},
      {"quirn://h:/p", nullptr, "quirn://h/p"},
      // The range is the server check's business.
      {"quirn://h:0/p", nullptr, "quirn://h/p", 0},
      {"quirn://h:70000/p", nullptr, "quirn://h/p", 70000},
      {"quirn://h/p.v2_x-y", nullptr, "quirn://h/p.v2_x-y"},
      {"QUIRN://h/p", "URL must start with quirn:// (got: QUIRN://h/p)"},
      {"https://h/p", "URL must start with quirn:// (got: https://h/p)"},
      {"quirn://h:abc/p",
       "invalid URL format: parse \"quirn://h:abc/p\": invalid port \":abc\" after host"},
      {"quirn:///p", "URL must include a host"},
      {"quirn://h:99999999999999999999/p", "invalid port number: 99999999999999999999"},
      {"quirn://h/",
       "URL must include a project identifier (e.g., quirn://host/project-id or "
       "quirn://host/team-id/project)"},
      {"quirn://h",
       "URL must include a project identifier (e.g., quirn://host/project-id or "
       "quirn://host/team-id/project)"},
      {"quirn://h/a/b/c", "URL path must be /project or /team-id/project (got: /a/b/c)"},
      {"quirn://h/p/",
       "project identifier can only contain letters, numbers, hyphens, underscores, and dots "
       "(got: )"},
      {"quirn://h/my%20project",
       "project identifier can only contain letters, numbers, hyphens, underscores, and dots "
       "(got: my project)"},
      {"quirn://h/t!m/p",
       "team identifier can only contain letters, numbers, hyphens, underscores, and dots "
       "(got: t!m)"},
      // Dot names pass the pattern but name no project.
      {"quirn://h/..", "project identifier cannot be . or .. (got: ..)"},
      {"quirn://h/.", "project identifier cannot be . or .. (got: .)"},
      {"quirn://h/team/..", "project identifier cannot be . or .. (got: ..)"},
  };
  for (const URLCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseAmbrelURL(c.url);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(canonicalProjectURL(*got), c.canonical);
    EXPECT_EQ(got->port, c.port);
  }
  // The canonical form joins the fields, so this checks that host and team land in their own
  // members and that the port is not left in the host.
  auto team = parseAmbrelURL("quirn://h:1/team-1/p");
  ASSERT_TRUE(team);
  EXPECT_EQ(team->host, "h");
  EXPECT_EQ(team->teamID, "team-1");
  EXPECT_EQ(team->project, "p");
}

TEST(SanitizeDirectoryNameTest, Names) {
  const struct {
    const char* name;
    const char* want;  // the name, or the error
    bool ok;
  } cases[] = {
      {"my-project", "my-project", true},
      {"a/b", "b", true},
      {"v1.2_x", "v1.2_x", true},
      {"", "directory name cannot be empty", false},
      {".", "invalid directory name: .", false},
      {"..", "invalid directory name: ..", false},
      {"a/..", "invalid directory name: ..", false},
      {"sp ace",
       "directory name can only contain letters, numbers, hyphens, underscores, and dots (got: sp "
       "ace)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sanitizeDirectoryName(c.name);
    ASSERT_EQ(got.has_value(), c.ok);
    // One comparison serves both outcomes, since want holds the name for ok rows and the error
    // text for the others. The left side is a std::string, so the text is compared and not the
    // pointer.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(ResolveTargetDirectoryTest, ExplicitPathOrProjectName) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::vector<std::string> with_path = {"quirn://h/p", "sub/../x"};
  // Abs also folds "..": "sub/../x" becomes "x" under the working directory, and the test makes no
  // "sub" for it.
  EXPECT_EQ(resolveTargetDirectory(with_path, "p").value(), base::path::Join(cwd, "x"));
  // An explicit path is taken as typed, even where the project name could
  // not be a directory.
  const std::vector<std::string> odd = {"quirn://h/p", "/tmp/odd name"};
  EXPECT_EQ(resolveTargetDirectory(odd, "..").value(), "/tmp/odd name");
  const std::vector<std::string> only_url = {"quirn://h/p"};
  EXPECT_EQ(resolveTargetDirectory(only_url, "p").value(), base::path::Join(cwd, "p"));
  // The project name that was ignored above is refused once it has to serve as the directory.
  auto bad = resolveTargetDirectory(only_url, "..");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "cannot use project name as directory: invalid directory name: ..");
}

// A loopback port nothing listens on.
uint16_t ClosedPort() {
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, which
  // leaves the port without a listener; it is declared after the io_context it uses, so it is
  // destroyed first.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Gives each test a fresh temporary home with a work directory inside it, where the clones are
// made. Tests either replace the initialisation function and run in this process, or start the
// built program through Clone, which a replacement cannot reach because it is another process.
class CloneTest : public testing::Test {
 protected:
  void SetUp() override {
    // Resolving symlinks keeps paths built from home_ equal, as text, to those the program prints
    // from its working directory.
    home_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-clone-")).string();
    work_ = base::path::Join(home_, "work");
    ASSERT_TRUE(base::MakeDirs(work_, 0755));
    // The expected output is plain text, and clone prints the URL through Colorize, so colour
    // codes would break the matches.
    ui::SetColorsEnabled(false);
  }
  void TearDown() override {
    // Puts the earlier function back, since a test's lambda may hold references to locals that are
    // gone once the body has returned.
    InitializeProjectForClone() = saved_init_;
    // A clone that got as far as initialisation may have started a daemon.
    for (const std::string& name : WorkEntries()) {
      const std::string dir = base::path::Join(work_, name);
      // The pid file marks a started daemon. It is stopped while its directory still exists,
      // because the RemoveAll below deletes that tree.
      if (std::filesystem::exists(base::path::Join(dir, ".quirn/service.pid"))) {
        (void)RunQuirn({"service", "stop"}, dir, home_);
      }
    }
    (void)base::RemoveAll(home_);
  }

  std::vector<std::string> WorkEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  base::ProcessResult Clone(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"clone"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunQuirn(argv, work_, home_);
  }

  std::string home_;
  std::string work_;
  // Copied when the fixture is built, before a test body can assign a replacement.
  InitializeProjectFunc saved_init_ = InitializeProjectForClone();
};

TEST_F(CloneTest, HandsTheRemoteToInitialisationAndSuggestsNextSteps) {
  LoopbackWebSocketServer server;
  const std::string port = std::to_string(server.Port());
  const std::string target = base::path::Join(work_, "x");
  // Records the call by value, because the remote settings behind the pointer are a local of
  // runClone and are gone when the command returns.
  struct Seen {
    std::string dir;
    service::RemoteConfig remote;
    bool debug, start, foreground, git_mode;
    bool dir_existed;
  };
  std::optional<Seen> seen;
  InitializeProjectForClone() = [&](const std::string& dir, const service::RemoteConfig* remote,
                                    bool debug, bool start, bool foreground, bool git_mode) {
    // Looking at the directory from inside the call proves that clone made it before handing it
    // over.
    seen =
        Seen{dir, *remote, debug, start, foreground, git_mode, std::filesystem::is_directory(dir)};
    return Ok();
  };
  InProcessRun run = RunInProcess({"clone", "quirn://127.0.0.1:" + port + "/team-1/p", target});
  ASSERT_TRUE(run.outcome) << run.outcome.error().message() << run.stderr_text;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->dir, target);
  EXPECT_TRUE(seen->dir_existed);
  EXPECT_EQ(seen->remote,
            (service::RemoteConfig{
                .Enabled = true, .URL = "quirn://127.0.0.1/team-1/p", .Port = server.Port()}));
  EXPECT_FALSE(seen->debug);
  EXPECT_TRUE(seen->start);
  EXPECT_FALSE(seen->foreground);
  EXPECT_FALSE(seen->git_mode);
  EXPECT_THAT(run.stderr_text, HasSubstr("Cloning from quirn://127.0.0.1/team-1/p\n"));
  EXPECT_THAT(run.stderr_text, HasSubstr("Port: " + port + "\n"));
  EXPECT_THAT(run.stderr_text, HasSubstr("Target: " + target + "\n"));
  EXPECT_THAT(run.stderr_text, testing::EndsWith("Clone completed successfully!\n\n"
                                                 "ℹ\ufe0f To start working with the project:\n"
                                                 "  cd x\n"
                                                 "  quirn status\n"));

  // The handshake comes from the version check, as the real initialisation is replaced. The size
  // is asserted before indexing, and close code 1000 is WebSocket's normal closure.
  auto upgrades = server.WaitForUpgrades(1);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].Target, "/ws/team-1/p");
  EXPECT_EQ(upgrades[0].Headers["X-Client-Version"], buildinfo::Version());
  EXPECT_EQ(upgrades[0].Headers["User-Agent"], remote::ClientUserAgent());
  EXPECT_EQ(upgrades[0].CloseCode, 1000);
  EXPECT_EQ(upgrades[0].CloseReason, "version check complete");
}

TEST_F(CloneTest, FailedInitialisationLeavesNoDirectory) {
  // With nothing listening, the version check lets the clone go on, so the failure comes from the
  // replaced initialisation alone.
  const uint16_t closed = ClosedPort();
  const std::string target = base::path::Join(work_, "x");
  InitializeProjectForClone() = [](const std::string& dir, const service::RemoteConfig*, bool, bool,
                                   bool, bool) -> Status {
    // Half an initialisation: something was written before the failure.
    (void)base::MakeDirs(base::path::Join(dir, ".quirn"), 0755);
    (void)base::WriteFileAtomic(base::path::Join(dir, ".quirn/config.json"), "{}", 0600);
    return Fail("failed to start daemon: boom");
  };
  InProcessRun run =
      RunInProcess({"clone", "quirn://127.0.0.1:" + std::to_string(closed) + "/p", target});
  ASSERT_FALSE(run.outcome);
  // The text matches exactly, so clone has to return the initialisation error without wrapping it.
  EXPECT_EQ(run.outcome.error().message(), "failed to start daemon: boom");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(WorkEntries().empty());
}

TEST_F(CloneTest, ServerRefusingTheVersionFailsBeforeAnythingIsMade) {
  const std::string version(buildinfo::Version());
  // Each row pairs the server's reply headers with the message they lead to: with X-Min-Version
  // the minimum is named, without it the parenthesis is left out.
  const struct {
    std::map<std::string, std::string> headers;
    std::string message;
  } cases[] = {
      {{{"X-Min-Version", "0.8.0"}},
       "Quirn CLI " + version + " is too old (minimum required: 0.8.0). Please upgrade at " +
           std::string(remote::kReleasePageURL)},
      {{},
       "Quirn CLI " + version + " is too old. Please upgrade at " +
           std::string(remote::kReleasePageURL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // 426 is HTTP's Upgrade Required status. The reply is fixed when the server is built, so each
    // row gets its own server.
    LoopbackWebSocketServer server(LoopbackWebSocketReply{.Status = 426, .Headers = c.headers});
    auto r = Clone({"quirn://127.0.0.1:" + std::to_string(server.Port()) + "/team-1/p", "./x"});
    EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
    EXPECT_THAT(r.stderr_text, HasSubstr(c.message + "\n"));
    EXPECT_TRUE(WorkEntries().empty());
  }
}

TEST_F(CloneTest, UnreachableServerLetsTheCloneGoOn) {
  const uint16_t closed = ClosedPort();
  auto r = Clone({"quirn://127.0.0.1:" + std::to_string(closed) + "/p", "./x"});
  // This line is printed after the version check and after the directory is made, so seeing it
  // shows that the clone went on. The exit code is not checked; the real initialisation runs from
  // here, and TearDown stops a daemon it may have started.
  EXPECT_THAT(r.stderr_text, HasSubstr("Cloning from quirn://127.0.0.1/p\n"));
}

TEST_F(CloneTest, RefusalsBeforeAnythingIsMade) {
  const uint16_t closed = ClosedPort();
  const std::string at = "quirn://127.0.0.1:" + std::to_string(closed);
  // Serves the collision row and the final check alike: it must still be the only entry after each
  // refusal.
  ASSERT_TRUE(base::MakeDirs(base::path::Join(work_, "taken"), 0755));
  // An empty printed marks errors handed back by the version check, for which runClone prints
  // nothing itself. The rows pairing a dot project with "./x" show that an explicit path does not
  // rescue a bad project name, as the URL is parsed before the target is resolved.
  const struct {
    std::vector<std::string> args;
    std::string printed;  // empty: nothing
    std::string error;
  } cases[] = {
      {{"quirn://127.0.0.1:70000/p"},
       "",
       "invalid remote URL: port must be between 1 and 65535 (got: 70000)"},
      {{"quirn://127.0.0.1:0/p", "./x"},
       "",
       "invalid remote URL: port must be between 1 and 65535 (got: 0)"},
      {{at + "/p", "taken"},
       "Directory already exists: " + base::path::Join(work_, "taken"),
       "directory exists"},
      {{at + "/.."},
       "Invalid Quirn URL: project identifier cannot be . or .. (got: ..)",
       "invalid URL"},
      {{at + "/..", "./x"},
       "Invalid Quirn URL: project identifier cannot be . or .. (got: ..)",
       "invalid URL"},
      {{at + "/.", "./x"},
       "Invalid Quirn URL: project identifier cannot be . or .. (got: .)",
       "invalid URL"},
      {{"quirn://h/a/b/c"},
       "Invalid Quirn URL: URL path must be /project or /team-id/project (got: /a/b/c)",
       "invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = Clone(c.args);
    EXPECT_EQ(r.exit_code, 1);
    if (!c.printed.empty()) {
      EXPECT_THAT(r.stderr_text, HasSubstr(c.printed + "\n"));
    }
    // The returned error comes last in the output, after whatever the command printed on the way.
    EXPECT_THAT(r.stderr_text, testing::EndsWith(c.error + "\n"));
    EXPECT_THAT(WorkEntries(), testing::ElementsAre("taken"));
  }
}

TEST_F(CloneTest, ClonedProjectIsInitialisedWithTheRemoteAndRunsItsDaemon) {
  LoopbackWebSocketServer server;
  const std::string port = std::to_string(server.Port());
  auto r = Clone({"quirn://127.0.0.1:" + port + "/team-1/p", "./x"});
  // Stops here on failure, since the checks below read files that a finished clone leaves.
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string root = base::path::Join(work_, "x");
  // Reading the settings back from disk shows that they were stored and not merely passed on.
  auto config = service::LoadConfig(root);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Remote,
            (service::RemoteConfig{
                .Enabled = true, .URL = "quirn://127.0.0.1/team-1/p", .Port = server.Port()}));
  auto pid = base::ReadFile(base::path::Join(root, ".quirn/service.pid"));
  ASSERT_TRUE(pid);
  // Signal 0 delivers nothing and only tests whether the process exists, so a result of 0 means
  // the daemon outlived the clone command.
  EXPECT_EQ(::kill(std::stoi(*pid), 0), 0);
  EXPECT_THAT(r.stderr_text, testing::EndsWith("  cd x\n  quirn status\n"));
}

}  // namespace
}  // namespace quirn::cmd
