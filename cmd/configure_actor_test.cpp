// configure actor: the report as printed, and what each flag does to the
// user-wide settings file.
#include "cmd/configure_actor.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/command_runner_for_test.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/service/global_config.h"

namespace quirn::cmd {
namespace {

using base::json::Json;

// The report (standard output) with the configured lines, the detected
// values and the effective line filled in; its hints are messages on
// standard error.
std::string Report(std::string_view configured, std::string_view user, std::string_view host,
                   std::string_view effective, std::string_view home) {
  // The configured part brings its own final newline, so the newline after its placeholder
  // produces the blank line before the next heading.
  return fmt::format(
      "📜 Actor Configuration\n\n"
      "Configured:\n{}\n"
      "Auto-detected:\n  Username: {}\n  Hostname: {}\n\n"
      "Effective (configured + auto-detected):\n  {}\n\n"
      "ℹ Configuration stored in: {}/.quirn/config.json\n",
      configured, user, host, effective, home);
}

constexpr std::string_view kNotConfigured = "  Not configured (using auto-detection)\n";
// Expected on standard error whenever neither part is configured, and therefore after --clear too.
constexpr std::string_view kSetHint =
    "ℹ To set custom values:\n"
    "  quirn configure actor --username myuser --hostname mymachine\n\n";

// Runs the built command against a temporary home and compares its output with what this process
// detects on the same machine. The expected texts thus hold no fixed user or host name.
class ConfigureActorTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-actor-")).string();
    // Just the path is worked out here. The file is not created, as some tests check that it stays
    // absent.
    file_ = base::path::Join(home_, ".quirn/config.json");
    // The child process is expected to detect the same account and host as this one.
    detected_ = actor::DetectActor();
  }
  void TearDown() override { (void)base::RemoveAll(home_); }

  base::ProcessResult Configure(const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {"configure", "actor"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return RunQuirn(argv, home_, home_);
  }
  // A missing file is recorded as a failure and yields a null value, so the caller's comparison
  // fails too instead of stopping the program.
  Json File() const {
    auto text = base::ReadFile(file_);
    EXPECT_TRUE(text) << "no " << file_;
    return text ? Json::parse(*text) : Json();
  }
  std::string Detected() const { return detected_.Username + "@" + detected_.Hostname; }

  std::string home_;
  std::string file_;
  actor::Info detected_;
};

// Three ways to ask for the report alone: no flags, an empty value and --show. None of them may
// create the settings file.
TEST_F(ConfigureActorTest, ReportWithoutUserFileCreatesNothing) {
  // Without a detected name the output would hold the failure text and an extra warning, and the
  // comparisons below would not apply.
  ASSERT_FALSE(detected_.Username.empty());
  // The first list is spelled out because the others take their element type from it.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"--username", ""}, {"--show"}}) {
    SCOPED_TRACE(flags.empty() ? "no flags" : flags[0]);
    auto r = Configure(flags);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text,
              Report(kNotConfigured, detected_.Username, detected_.Hostname, Detected(), home_));
    EXPECT_EQ(r.stderr_text, kSetHint);
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
}

TEST_F(ConfigureActorTest, UsernameIsSavedBesideAnEarlierHostname) {
  auto first = Configure({"--username", "alice"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  EXPECT_EQ(first.stderr_text, "✓ Actor configuration saved.\n\n");
  EXPECT_EQ(first.stdout_text,
            Report("  Username: alice\n  Hostname: (auto-detect)\n", detected_.Username,
                   detected_.Hostname, "alice@" + detected_.Hostname, home_));
  // A part that was never set is left out of the file, not stored as an empty string.
  EXPECT_EQ(File()["actor"], Json({{"username", "alice"}}));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each run is a separate process, so the host can reach the third run only through the file.
  // That run changes the name from alice to bob and must keep "box".
  ASSERT_EQ(Configure({"--hostname", "box"}).exit_code, 0);
  auto second = Configure({"--username", "bob"});
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  EXPECT_EQ(File()["actor"], Json({{"username", "bob"}, {"hostname", "box"}}));
  EXPECT_THAT(second.stdout_text,
              testing::HasSubstr("Effective (configured + auto-detected):\n  bob@box\n"));
}

TEST_F(ConfigureActorTest, ShowAndClearIgnoreTheValueFlags) {
  ASSERT_EQ(Configure({"--username", "bob", "--hostname", "box"}).exit_code, 0);
  // The raw text is kept so that the comparison after --show would notice even a rewrite with
  // different formatting.
  const std::string before = *base::ReadFile(file_);

  auto show = Configure({"--show", "--username", "alice"});
  ASSERT_EQ(show.exit_code, 0) << show.stderr_text;
  EXPECT_EQ(*base::ReadFile(file_), before);
  EXPECT_EQ(show.stdout_text, Report("  Username: bob\n  Hostname: box\n", detected_.Username,
                                     detected_.Hostname, "bob@box", home_));
  // With both parts configured and detection working, there is neither a hint nor a warning.
  EXPECT_EQ(show.stderr_text, "");

  auto clear = Configure({"--clear", "--username", "alice"});
  ASSERT_EQ(clear.exit_code, 0) << clear.stderr_text;
  // The confirmation is printed before the report starts, so it precedes the hint on standard
  // error.
  EXPECT_EQ(clear.stderr_text,
            "✓ Actor configuration cleared. Using auto-detection.\n" + std::string(kSetHint));
  EXPECT_EQ(clear.stdout_text,
            Report(kNotConfigured, detected_.Username, detected_.Hostname, Detected(), home_));
  // The defaults accept both forms of a cleared identity: the object or its fields being absent,
  // or the fields being empty.
  const Json actor = File().value("actor", Json::object());
  EXPECT_EQ(actor.value("username", ""), "");
  EXPECT_EQ(actor.value("hostname", ""), "");
}

// Loading fails before anything is saved, so a file with a syntax error keeps its text for the
// user to repair, and the new name is not written over it.
TEST_F(ConfigureActorTest, UnreadableUserFileFails) {
  ASSERT_TRUE(base::MakeDirs(base::path::Join(home_, ".quirn"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(file_, "{not json", 0600));
  auto r = Configure({"--username", "alice"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, testing::StartsWith("failed to load config: "));
  EXPECT_EQ(*base::ReadFile(file_), "{not json");
}

// Detection through a machine of the test's making.
actor::System FakeMachine(std::string hostname, std::string account,
                          std::map<std::string, std::string> env = {}) {
  // The functions capture copies of the arguments, because they are called after this function has
  // returned. The host lookup succeeds even with an empty name.
  return actor::System{
      .hostname = [hostname]() -> Result<std::string> { return hostname; },
      .account_username = [account] { return account; },
      .getenv = [env](const char* name) -> std::optional<std::string> {
        // An unset variable gives no value, which is different from one that is set to an empty
        // string.
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
  };
}

// The report and the messages beside it, shown in this process.
struct Shown {
  std::string report;  // standard output
  std::string hints;   // standard error
};
// The captures are nested so that a single call fills both fields, each from its own stream. The
// returned status is dropped, as the tests look at the text alone.
Shown Show(const service::Config& config, const actor::System& system) {
  Shown shown;
  shown.report = CaptureFd(STDOUT_FILENO, [&] {
    shown.hints = CaptureStderr([&] { (void)showActorConfig(config, system); });
  });
  return shown;
}

TEST(ShowActorConfigTest, DetectionThroughTheMachine) {
  // The expected strings are plain text, and colour codes around the values would break the
  // comparisons.
  ui::SetColorsEnabled(false);
  // Detection's own log records stay out of the report.
  log::testing::LogCapture records;
  // The report leaves out its last line when there is no path, so the test needs one before it can
  // expect that line. Nothing is read from or written to the file.
  auto path = service::GlobalConfigPath();
  ASSERT_TRUE(path);
  const std::string stored = fmt::format("ℹ Configuration stored in: {}\n", *path);

  // A host name of laptop.local is shown without its suffix.
  Shown out = Show(service::Config{}, FakeMachine("laptop.local\n", "carol"));
  // The newline at the end of the host name is dropped along with the suffix: "laptop.local\n"
  // becomes "laptop".
  EXPECT_THAT(out.report,
              testing::HasSubstr("Auto-detected:\n  Username: carol\n  Hostname: laptop\n"));
  EXPECT_THAT(out.report, testing::HasSubstr("\n  carol@laptop\n"));

  // No user name anywhere: the effective line shows the host alone and a
  // message says how to set one.
  service::Config none;
  // The account name is empty and HOME is /home itself, so its last component must not be mistaken
  // for a user called "home".
  out = Show(none, FakeMachine("laptop.local", "", {{"HOME", "/home"}}));
  EXPECT_EQ(out.report,
            "📜 Actor Configuration\n\n"
            "Configured:\n  Not configured (using auto-detection)\n\n"
            "Auto-detected:\n  Username: (detection failed)\n  Hostname: laptop\n\n"
            "Effective (configured + auto-detected):\n  laptop\n\n" +
                stored);
  // Both messages apply here, and the warning about detection comes before the general hint.
  EXPECT_EQ(out.hints,
            "⚠ Username auto-detection failed. Set explicitly with:\n"
            "  quirn configure actor --username <your-username>\n\n" +
                std::string(kSetHint));

  // Nothing detectable and nothing configured.
  out = Show(service::Config{}, FakeMachine("", "", {}));
  // An empty host name counts as a failed detection although the lookup itself succeeded.
  EXPECT_THAT(out.report,
              testing::HasSubstr("\n  unknown (both username and hostname detection failed)\n"));

  // A configured user name wins; the warning is about detection only.
  service::Config configured;
  configured.Actor.Username = "dave";
  // The name comes from the configuration and the host from detection, which gives dave@laptop.
  // The empty account still causes the warning.
  out = Show(configured, FakeMachine("laptop", ""));
  EXPECT_THAT(out.report,
              testing::HasSubstr("Effective (configured + auto-detected):\n  dave@laptop\n"));
  EXPECT_THAT(out.hints, testing::HasSubstr("⚠ Username auto-detection failed."));
  EXPECT_THAT(out.hints, testing::Not(testing::HasSubstr("To set custom values")));
}

}  // namespace
}  // namespace quirn::cmd
