// remote set / status / unset: the URL grammar, and the commands as the
// built program against a real daemon child and without one.
#include "cmd/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/command_runner_for_test.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "tests/support/daemon_child.h"

namespace quirn::cmd {
namespace {

using base::json::Json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the parser over a table of accepted and refused URLs. The rows fix both ends of the port
// range, with 1 and 65535 accepted and 0 and 65536 refused, and the difference between a port out
// of range and one too large to parse.
TEST(ParseAndSplitAmbrelURLTest, Grammar) {
  const struct {
    const char* url;
    // The expected BaseURL when ok is true, otherwise the complete error message.
    const char* base_or_error;
    bool ok;
    // Rows that leave this out assert that the parser reports no port, not that the port is
    // ignored.
    std::optional<int64_t> port = std::nullopt;
  } cases[] = {
      {"quirn://localhost:8080/my-project", "quirn://localhost/my-project", true, 8080},
      // The older scheme is kept as typed.
      {"ambrel://host/p", "ambrel://host/p", true},
      {"quirn://host/", "quirn://host/", true},
      {"quirn://host:65535/p", "quirn://host/p", true, 65535},
      {"quirn://host:1/p", "quirn://host/p", true, 1},
      {"quirn://host:/p", "quirn://host/p", true},
      {"quirn://u:pw@host/a/b/c?q=1#f", "quirn://host/a/b/c", true},
      {"quirn://host//p", "quirn://host//p", true},
      {"quirn://host/a%20b", "quirn://host/a b", true},
      {"quirn://[::1]:9/p", "quirn://[::1]/p", true, 9},
      {"quirn://host", "URL must specify a path (e.g., /my-project)", false},
      {"quirn://host:0/p", "port must be between 1 and 65535 (got: 0)", false},
      {"quirn://host:65536/p", "port must be between 1 and 65535 (got: 65536)", false},
      {"quirn://host:99999999999999999999/p", "invalid port in URL: 99999999999999999999", false},
      {"quirn:///p", "URL must specify a host", false},
      {"Quirn://host/p", "invalid URL scheme: must start with 'quirn://' (got: Quirn://host/p)",
       false},
      {"http://host/p", "invalid URL scheme: must start with 'quirn://' (got: http://host/p)",
       false},
      {"quirn://host:x/p",
       "failed to parse URL: parse \"quirn://host:x/p\": invalid port \":x\" after host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseAndSplitAmbrelURL(c.url);
    // A mismatch ends the whole test, not just this row, because reading the value or error of the
    // wrong kind of result below would be invalid. The streamed text shows what came back instead.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->BaseURL : got.error().message());
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), c.base_or_error);
      continue;
    }
    EXPECT_EQ(got->BaseURL, c.base_or_error);
    EXPECT_EQ(got->Port, c.port);
  }
}

// Gives each test its own temporary home with a project in "proj" beneath it. Commands run as
// separate processes with that home, so the user's real settings stay out of play. No daemon runs
// until a test calls StartDaemon.
class RemoteCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved up front, and the other paths are built from the
    // result.
    home_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-remote-")).string();
    root_ = base::path::Join(home_, "proj");
    // A fatal failure here makes the framework skip the test body; TearDown still runs.
    ASSERT_TRUE(testsupport::MakeDaemonProject(root_));
  }
  void TearDown() override {
    // The daemon is stopped first, since its project directory lies inside the tree removed next.
    if (daemon_) (void)daemon_->Stop();
    (void)base::RemoveAll(home_);
  }

  testsupport::DaemonChildOptions DaemonOptions() const {
    testsupport::DaemonChildOptions options;
    // Must be the same home that Remote passes, so daemon and commands see the same user-level
    // files.
    options.Home = home_;
    return options;
  }

  // ASSERT_TRUE returns only from this helper, so a failed start is recorded but the calling test
  // goes on. On success the child is moved into daemon_, which lets TearDown stop it.
  void StartDaemon() {
    auto child = testsupport::DaemonChild::Start(root_, DaemonOptions());
    ASSERT_TRUE(child) << child.error().message();
    daemon_.emplace(std::move(*child));
  }

  // Runs "quirn remote" with the given arguments. An empty dir means the project root; the home
  // stays the same wherever the command runs.
  base::ProcessResult Remote(const std::vector<std::string>& args, const std::string& dir = "") {
    std::vector<std::string> argv = {"remote"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunQuirn(argv, dir.empty() ? root_ : dir, home_);
  }

  Json ConfigFile(const std::string& root) const {
    auto text = base::ReadFile(base::path::Join(root, ".quirn/config.json"));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // An unreadable file gives a null Json, so the caller's own checks fail too.
    EXPECT_TRUE(text);
    return text ? Json::parse(*text) : Json();
  }

  // Adds a member to the file behind the daemon's back.
  void EditConfigByHand(const char* key, const Json& value) {
    // Reads the whole file and writes it back with one member changed, so existing settings are
    // kept.
    Json config = ConfigFile(root_);
    config[key] = value;
    ASSERT_TRUE(
        base::WriteFileAtomic(base::path::Join(root_, ".quirn/config.json"), config.dump(), 0600));
  }

  std::string home_;
  std::string root_;
  // Empty in tests without a daemon, where TearDown has nothing to stop.
  std::optional<testsupport::DaemonChild> daemon_;
};

// Follows one daemon through set, a second set, unset and the status in between. The steps depend
// on their order, as each checks what the one before left in the file.
TEST_F(RemoteCommandsTest, SetStatusUnsetWithRunningDaemon) {
  StartDaemon();
  // Written after the daemon has started, so a later save based on settings read at startup would
  // lose it. The checks on "debug" after set and unset show that it survives both.
  EditConfigByHand("debug", true);

  auto set = Remote({"set", "quirn://localhost:8080/my-project"});
  ASSERT_EQ(set.exit_code, 0) << set.stderr_text;
  EXPECT_THAT(set.stderr_text,
              HasSubstr("Remote sync enabled: quirn://localhost/my-project (port: 8080)\n"));
  EXPECT_THAT(set.stderr_text, HasSubstr("Connection starting...\n"));
  // There was no earlier URL to leave, so the line must be missing on the first set.
  EXPECT_THAT(set.stderr_text, Not(HasSubstr("Disconnecting")));
  Json config = ConfigFile(root_);
  EXPECT_EQ(config["remote"]["enabled"], true);
  EXPECT_EQ(config["remote"]["url"], "quirn://localhost/my-project");
  EXPECT_EQ(config["remote"]["port"], 8080);
  EXPECT_EQ(config["debug"], true);

  auto status = Remote({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.stderr_text;
  // The sync client runs now: nothing listens at the address and no one is
  // signed in, so it reports whichever of its states it is in.
  EXPECT_THAT(status.stdout_text,
              ContainsRegex("Remote sync: (Not initialized|Attempting connection\\.\\.\\.|"
                            "Disconnected|Reconnecting\\.\\.\\.|blocked)\n"));
  EXPECT_THAT(status.stdout_text, HasSubstr("Server URL: quirn://localhost/my-project\n"));
  EXPECT_THAT(status.stdout_text, Not(HasSubstr("Remote sync: Disabled")));
  // The report belongs on standard output alone, unlike the messages of set and unset, which are
  // read from standard error.
  EXPECT_EQ(status.stderr_text, "");

  // Another URL: the old one is named as it is left.
  auto replace = Remote({"set", "ambrel://sync.example/other"});
  ASSERT_EQ(replace.exit_code, 0) << replace.stderr_text;
  EXPECT_THAT(replace.stderr_text,
              HasSubstr("Disconnecting from quirn://localhost/my-project...\n"));
  EXPECT_THAT(replace.stderr_text, HasSubstr("Remote sync enabled: ambrel://sync.example/other\n"));
  config = ConfigFile(root_);
  EXPECT_EQ(config["remote"]["url"], "ambrel://sync.example/other");
  // The first URL had port 8080 and this one has none: the old port must go, or the new host would
  // be paired with it.
  EXPECT_FALSE(config["remote"].contains("port")) << config.dump();

  auto unset = Remote({"unset"});
  ASSERT_EQ(unset.exit_code, 0) << unset.stderr_text;
  EXPECT_THAT(unset.stderr_text, HasSubstr("Disconnected from ambrel://sync.example/other\n"));
  EXPECT_THAT(unset.stderr_text, HasSubstr("Remote sync disabled\n"));
  config = ConfigFile(root_);
  // The section stays in the file with enabled false instead of being removed.
  EXPECT_EQ(config["remote"]["enabled"], false);
  EXPECT_EQ(config["debug"], true);

  // The same daemon is still running, so "Disabled" is its answer after unset and counts as
  // success.
  auto off = Remote({"status"});
  ASSERT_EQ(off.exit_code, 0) << off.stderr_text;
  EXPECT_THAT(off.stdout_text, HasSubstr("Remote sync: Disabled\n"));
  EXPECT_THAT(off.stdout_text, HasSubstr("Remote sync is not configured for this daemon\n"));

  // Only the working directory's own socket is tried.
  const std::string sub = base::path::Join(root_, "sub");
  ASSERT_TRUE(base::MakeDirs(sub, 0755));
  // The daemon still runs one level up, so a search through parent directories would succeed here.
  // The expected failure pins status to the working directory.
  auto below = Remote({"status"}, sub);
  EXPECT_EQ(below.exit_code, 1);
  EXPECT_THAT(below.stderr_text, HasSubstr("failed to connect to daemon"));
}

// StartDaemon is never called, so set and unset must succeed on the settings file alone while
// status fails.
TEST_F(RemoteCommandsTest, WithoutDaemonTheFileStillChanges) {
  // Two levels below the project, so the search has to climb more than one step.
  const std::string sub = base::path::Join(root_, "deep/er");
  ASSERT_TRUE(base::MakeDirs(sub, 0755));
  // From a subdirectory: set and unset find the project above.
  auto set = Remote({"set", "quirn://localhost/my-project"}, sub);
  ASSERT_EQ(set.exit_code, 0) << set.stderr_text;
  EXPECT_THAT(set.stderr_text, HasSubstr("Remote sync enabled: quirn://localhost/my-project\n"));
  EXPECT_THAT(set.stderr_text,
              HasSubstr("Daemon not running. Remote sync will connect when daemon starts.\n"));
  Json config = ConfigFile(root_);
  EXPECT_EQ(config["remote"]["enabled"], true);
  EXPECT_EQ(config["remote"]["url"], "quirn://localhost/my-project");

  // Run in the project root, with remote sync enabled in the file: the failure shows that status
  // does not fall back to the settings.
  auto status = Remote({"status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_THAT(status.stderr_text, HasSubstr("failed to connect to daemon"));

  auto unset = Remote({"unset"}, sub);
  ASSERT_EQ(unset.exit_code, 0) << unset.stderr_text;
  // Matching the end of the output fixes the order of the two lines and shows that no remark about
  // a missing daemon follows.
  EXPECT_THAT(unset.stderr_text,
              testing::EndsWith("Disconnected from quirn://localhost/my-project\n"
                                "✓ Remote sync disabled\n"));
  EXPECT_EQ(ConfigFile(root_)["remote"]["enabled"], false);

  // Repeating unset is harmless: the URL is already empty, so it succeeds without naming one.
  auto again = Remote({"unset"});
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_THAT(again.stderr_text, Not(HasSubstr("Disconnected from")));
}

// Covers commands that must exit with 1 and change nothing, in two groups: no project can be
// found, or the URL argument is absent or invalid.
TEST_F(RemoteCommandsTest, Refusals) {
  // Outside any project, the user-level ~/.quirn is no project and stays as it was.
  const std::string user_file = base::path::Join(home_, ".quirn/config.json");
  // This .quirn has no "episodes" directory, which is what makes the search pass over it as
  // user-level.
  ASSERT_TRUE(base::MakeDirs(base::path::Join(home_, ".quirn"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(user_file, R"({"actor":{"username":"a"}})", 0600));
  // A sibling of the project, so climbing from here reaches the home directory but never "proj".
  const std::string outside = base::path::Join(home_, "elsewhere");
  ASSERT_TRUE(base::MakeDirs(outside, 0755));
  const struct {
    std::vector<std::string> args;
    std::string dir;
    std::string error;
  } cases[] = {
      {{"set", "quirn://localhost/p"},
       outside,
       "failed to find project root: not in a Quirn project (no .quirn directory found). Run "
       "'quirn init' first"},
      {{"unset"},
       outside,
       "failed to find project root: not in a Quirn project (no .quirn directory found). Run "
       "'quirn init' first"},
      {{"set"}, root_, "URL is required. Example: quirn remote set quirn://localhost/my-project"},
      {{"set", "quirn://host"}, root_, "invalid URL: URL must specify a path (e.g., /my-project)"},
      {{"set", "quirn://host:0/p"},
       root_,
       "invalid URL: port must be between 1 and 65535 (got: 0)"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the URL if the row has one, otherwise with the subcommand name.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    auto r = Remote(c.args, c.dir);
    EXPECT_EQ(r.exit_code, 1);
    // Only the end is compared, so whatever is printed ahead of the message does not matter, but
    // nothing may follow it.
    EXPECT_THAT(r.stderr_text, testing::EndsWith(c.error + "\n"));
  }
  // Compared as raw text, so even a rewrite with equal content but other formatting would fail. An
  // unreadable file becomes an empty string and fails as well.
  EXPECT_EQ(base::ReadFile(user_file).value_or(""), R"({"actor":{"username":"a"}})");
  // The refused set commands ran in this project, so a missing "remote" member shows that they
  // stopped before saving.
  EXPECT_FALSE(ConfigFile(root_).contains("remote"));
}

}  // namespace
}  // namespace quirn::cmd
