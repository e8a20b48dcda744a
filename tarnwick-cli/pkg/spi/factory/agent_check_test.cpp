// The installation checks of the five providers against fake agent programs
// on a temporary PATH, with the analytics events they send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/analytics/recording_client_for_test.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/providers/codexcli/provider.h"
#include "tarnwick-cli/pkg/providers/cursorcli/provider.h"
#include "tarnwick-cli/pkg/providers/droidcli/check.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/providers/geminicli/provider.h"
#include "tarnwick-cli/pkg/spi/fake_agents_for_test.h"
#include "tarnwick-cli/pkg/spi/temp_home_for_test.h"

namespace tarnwick {
namespace {

using analytics::Properties;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The members are set up before a test body starts, so a fake program added there is what the
// provider finds. A test that runs a further check declares a new recorder just before it and
// reads that recorder's first capture, because Event() expects events_ to hold a single event.
class AgentCheckTest : public ::testing::Test {
 protected:
  // The one event the check sent, without the common properties.
  std::pair<std::string, Properties> Event() const {
    const auto captures = events_.Captures();
    // An ASSERT macro needs a function returning void, so the count is checked with EXPECT and the
    // empty case returns by hand before captures[0] is touched.
    EXPECT_EQ(captures.size(), 1u);
    if (captures.empty()) return {};
    Properties own;
    // Keys outside this list are dropped and cannot make a comparison fail. A new event property
    // has to be added here before the tests can notice it, while a listed key that a provider
    // sends unexpectedly does show up.
    for (const char* key :
         {"provider", "custom_command", "command_path", "resolved_path", "version", "version_flag",
          "error_type", "error_message", "stderr", "output"}) {
      if (auto it = captures[0].Properties.find(key); it != captures[0].Properties.end())
        own[key] = it->second;
    }
    return {captures[0].Event, own};
  }
  std::string Read(const std::string& rel) const {
    // The placeholder makes an unreadable file fail the comparison with a clear text and keeps it
    // apart from a file that exists but is empty.
    return quirn::base::ReadFile(agents_.dir() + "/" + rel).value_or("<missing>");
  }

  testing::TempHome home_;
  testing::FakeAgents agents_;
  testing::RecordingAnalytics events_;
};

TEST_F(AgentCheckTest, ClaudeNeedsItsMarkInTheOutput) {
  // The fake ends its line with a newline that the expected Version lacks, so the output has to be
  // trimmed.
  const std::string claude = agents_.Add("claude", "printf '1.0.0 (Claude Code)\\n'");
  const spi::CheckResult ok = claudecode::Provider().Check("");
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Version, "1.0.0 (Claude Code)");
  EXPECT_EQ(ok.Location, claude);
  EXPECT_EQ(ok.ErrorMessage, "");
  EXPECT_EQ(Event(), (std::pair<std::string, Properties>{"ext_check_install_success",
                                                         {{"provider", "claude"},
                                                          {"custom_command", false},
                                                          {"command_path", claude},
                                                          {"version", "1.0.0 (Claude Code)"}}}));
}

TEST_F(AgentCheckTest, ClaudeWithoutTheMarkIsUnexpectedOutput) {
  // The program exits with 0, so the missing "(Claude Code)" alone makes the check fail. The
  // blanks around 1.0.0 must be gone in both the message and the event.
  const std::string claude = agents_.Add("claude", "echo ' 1.0.0 '");
  const spi::CheckResult result = claudecode::Provider().Check("");
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Version, "");
  EXPECT_EQ(result.Location, claude);
  EXPECT_THAT(result.ErrorMessage,
              StartsWith("  ⚠️  Unexpected output from 'claude -v': 1.0.0\n"));
  // Location holds the full path, but command_path is the bare name here, unlike in the success
  // event.
  EXPECT_EQ(Event(), (std::pair<std::string, Properties>{"ext_check_install_failed",
                                                         {{"provider", "claude"},
                                                          {"custom_command", false},
                                                          {"command_path", "claude"},
                                                          {"error_type", "unexpected_output"},
                                                          {"output", "1.0.0"}}}));
}

TEST_F(AgentCheckTest, ClaudeCustomCommandRunsOnlyTheExpandedProgramWithItsFlag) {
  ASSERT_TRUE(quirn::base::MakeDirs(home_.path() + "/bin", 0755));
  // The script writes each argument followed by a bar, so arguments stay countable: "-v|" means
  // exactly one was passed. Had --debug been kept, it would appear as a second entry.
  const std::string claude = testing::FakeAgents::WriteScript(
      home_.path() + "/bin/claude",
      "printf '%s|' \"$@\" > " + agents_.dir() + "/argv; echo '2.0 (Claude Code)'");
  const spi::CheckResult result = claudecode::Provider().Check("~/bin/claude --debug");
  EXPECT_TRUE(result.Success);
  EXPECT_EQ(result.Location, claude);
  EXPECT_EQ(Read("argv"), "-v|");
  // A command given by the caller counts as custom even though it is also named claude.
  EXPECT_EQ(Event().second.at("custom_command"), true);
}

TEST_F(AgentCheckTest, ClaudeFailuresAreClassified) {
  agents_.Add("claude", "echo 'broken install' >&2; exit 4");
  spi::CheckResult failed = claudecode::Provider().Check("");
  // Only the part before the first blank line is compared; the rest of the message is left open.
  EXPECT_EQ(failed.ErrorMessage.substr(0, failed.ErrorMessage.find("\n\n")),
            "  ⚠️  Error running 'claude -v'\n  📋 Error details: broken install");
  EXPECT_EQ(Event().second.at("error_type"), "unknown");
  // The event carries the exit status, while the program's stderr text goes into the message for
  // the user.
  EXPECT_EQ(Event().second.at("error_message"), "exit status 4");

  // With no execute bit for anyone, even root cannot run the file, so the result does not depend
  // on who runs the test.
  const std::string plain = agents_.Add("plain-claude", "echo x", 0644);
  testing::RecordingAnalytics again;
  failed = claudecode::Provider().Check(plain);
  EXPECT_FALSE(failed.Success);
  EXPECT_THAT(failed.ErrorMessage,
              StartsWith("  🔒 Permission denied when trying to run: " + plain));
  EXPECT_EQ(again.Captures().at(0).Properties.at("error_type"), "permission_denied");

  // The same file under its bare name on PATH: the advice names the file.
  const std::string bare = agents_.Add("claude", "echo x", 0644);
  testing::RecordingAnalytics third;
  // With no custom command the check starts from the bare name, yet Location and the chmod advice
  // must both hold the full path, because the bare name would be no use to chmod outside that
  // folder.
  failed = claudecode::Provider().Check("");
  EXPECT_EQ(failed.Location, bare);
  EXPECT_THAT(failed.ErrorMessage,
              StartsWith("  🔒 Permission denied when trying to run: " + bare + "\n"));
  EXPECT_THAT(failed.ErrorMessage, HasSubstr("chmod +x " + bare + "\n"));
}

TEST_F(AgentCheckTest, ClaudeThatNeverEndsIsKilledAfterTheTimeLimit) {
  // exec replaces the shell with sleep, so the process that gets killed is the sleeping one and no
  // child stays behind holding the output open. The full path to sleep makes the fake independent
  // of what PATH holds. The test lasts as long as the time limit, 10 seconds by the message
  // checked below.
  agents_.Add("claude", "exec /bin/sleep 1000");
  const spi::CheckResult result = claudecode::Provider().Check("");
  EXPECT_FALSE(result.Success);
  // Nothing was written to stderr, so the blank line follows directly and the error details line
  // is left out.
  EXPECT_THAT(result.ErrorMessage, StartsWith("  ⚠️  Error running 'claude -v'\n\n"));
  EXPECT_EQ(Event().second.at("error_type"), "unknown");
  EXPECT_EQ(Event().second.at("error_message"), "timed out after 10s");
}

TEST_F(AgentCheckTest, CodexRetriesWithDashVOnlyAfterAnUnknownFailure) {
  // The fake logs its first argument to "runs" and then fails with status 2 for anything but -V.
  // The first try with --version therefore ends as an unknown failure, and the second one
  // succeeds.
  const std::string codex = agents_.Add(
      "codex", "echo \"$1\" >> " + agents_.dir() +
                   "/runs; [ \"$1\" = -V ] || { echo 'bad flag' >&2; exit 2; }; echo 'codex 0.5'");
  const spi::CheckResult result = codexcli::Provider().Check("");
  EXPECT_TRUE(result.Success);
  EXPECT_EQ(result.Version, "codex 0.5");
  EXPECT_EQ(result.Location, codex);
  // Shows both the number of runs and their order.
  EXPECT_EQ(Read("runs"), "--version\n-V\n");
  // version_flag names the flag that worked, not the one tried first.
  EXPECT_EQ(Event(), (std::pair<std::string, Properties>{"ext_check_install_success",
                                                         {{"provider", "codex"},
                                                          {"custom_command", false},
                                                          {"command_path", codex},
                                                          {"version", "codex 0.5"},
                                                          {"version_flag", "-V"}}}));
}

TEST_F(AgentCheckTest, CodexMissingOrSilentStopsAfterTheFirstRun) {
  // No codex has been added yet, so the lookup fails before a process starts. Location and
  // resolved_path then fall back to the bare name, and stderr is sent as an empty string.
  spi::CheckResult result = codexcli::Provider().Check("");
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Location, "codex");
  EXPECT_THAT(result.ErrorMessage, StartsWith("  🔍 Could not find Codex CLI at: codex\n"));
  auto [name, props] = Event();
  EXPECT_EQ(props,
            (Properties{{"provider", "codex"},
                        {"custom_command", false},
                        {"command_path", "codex"},
                        {"resolved_path", "codex"},
                        {"error_type", "not_found"},
                        {"version_flag", "--version"},
                        {"stderr", ""},
                        {"error_message", "exec: \"codex\": executable file not found in $PATH"}}));

  // The run succeeds but prints just blanks, which count as no output after trimming.
  agents_.Add("codex", "echo \"$1\" >> " + agents_.dir() + "/runs; echo '   '");
  testing::RecordingAnalytics again;
  result = codexcli::Provider().Check("");
  EXPECT_THAT(result.ErrorMessage, StartsWith("  ⚠️  No version information from codex\n"));
  // One line means that -V was not tried: silence is a final answer, unlike the unknown failure
  // that leads to a second run.
  EXPECT_EQ(Read("runs"), "--version\n");
  const Properties sent = again.Captures().at(0).Properties;
  EXPECT_EQ(sent.at("error_type"), "no_output");
  EXPECT_EQ(sent.at("version_flag"), "--version");
  EXPECT_EQ(sent.at("error_message"), "codex CLI version command produced no output");
}

TEST_F(AgentCheckTest, ABlankCustomCommandCountsAsCustomExceptForDroid) {
  // Codex falls back to its default program for a blank command but still reports it as custom, so
  // the advice speaks of the path the user provided. Droid treats the same blanks as no command
  // and gives installation advice.
  const spi::CheckResult codex = codexcli::Provider().Check("   ");
  EXPECT_THAT(codex.ErrorMessage, HasSubstr("Double-check the custom command/path you provided"));
  EXPECT_EQ(Event().second.at("custom_command"), true);

  testing::RecordingAnalytics again;
  const spi::CheckResult droid = droidcli::Provider().Check("   ");
  EXPECT_THAT(droid.ErrorMessage, HasSubstr("Install the Factory CLI"));
  EXPECT_EQ(again.Captures().at(0).Properties.at("custom_command"), false);
}

TEST_F(AgentCheckTest, CursorWithoutOutputIsNoOutput) {
  // The program exits with 0, so the missing text is the sole reason for the failure. The output
  // property is still sent, as an empty string.
  agents_.Add("cursor-agent", "exit 0");
  const spi::CheckResult result = cursorcli::Provider().Check("");
  EXPECT_FALSE(result.Success);
  EXPECT_THAT(result.ErrorMessage,
              StartsWith("  ⚠️  No version information from cursor-agent\n"));
  EXPECT_EQ(Event(), (std::pair<std::string, Properties>{"ext_check_install_failed",
                                                         {{"provider", "cursor"},
                                                          {"custom_command", false},
                                                          {"command_path", "cursor-agent"},
                                                          {"error_type", "no_output"},
                                                          {"output", ""}}}));
}

TEST_F(AgentCheckTest, DroidVersionIsTheLastCleanLine) {
  // The shell's printf turns \033 into the escape character, so the first line is "droid" in green
  // and the second is 0.9.1, both ending in a carriage return and newline. The colour codes and
  // carriage returns must go before the last line can be taken.
  const std::string droid =
      agents_.Add("droid", "printf '\\033[32mdroid\\033[0m\\r\\n0.9.1\\r\\n'");
  const spi::CheckResult result = droidcli::Provider().Check("");
  EXPECT_TRUE(result.Success);
  EXPECT_EQ(result.Version, "0.9.1");
  EXPECT_EQ(result.Location, droid);
  // Droid keeps the name it was asked for in command_path and the file it found in resolved_path,
  // where Claude and Gemini put the found file in command_path.
  EXPECT_EQ(Event(), (std::pair<std::string, Properties>{"ext_check_install_success",
                                                         {{"provider", "droid"},
                                                          {"custom_command", false},
                                                          {"command_path", "droid"},
                                                          {"resolved_path", droid},
                                                          {"version", "0.9.1"},
                                                          {"version_flag", "--version"}}}));
}

// Runs the two cleaning steps directly, without a program. In the banner row the trailing empty
// lines are passed over and the blanks trimmed, which leaves 2.0.0. The row holding nothing but
// terminal control sequences ends up empty, the same as no output.
TEST_F(AgentCheckTest, DroidVersionCleaning) {
  struct Case {
    std::string output, version;
  } cases[] = {
      {"\x1b[1;32mv1.2\x1b[0m\n", "v1.2"},
      {"banner\r\n\r\n  2.0.0  \r\n\n", "2.0.0"},
      {"\x1b[2K\x1b[G", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(droidcli::extractDroidVersion(droidcli::sanitizeDroidVersion(c.output)), c.version)
        << c.output;
  }
}

TEST_F(AgentCheckTest, GeminiFailureNamesTheFoundPath) {
  const std::string gemini = agents_.Add("gemini", "echo oops >&2; exit 3");
  const spi::CheckResult result = geminicli::Provider().Check("");
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Location, gemini);
  // Compared in full, so a change to the wording or the line breaks of this message has to be made
  // here too.
  EXPECT_EQ(result.ErrorMessage,
            "`gemini --version` failed.\n\nError output:\noops\n\n"
            "• Try running `gemini --version` directly in your terminal.\n"
            "• If you upgraded recently, reinstall the CLI to refresh dependencies.\n");
  // The event has the exit status but no stderr key, although "oops" appears in the message.
  EXPECT_EQ(Event(), (std::pair<std::string, Properties>{"ext_check_install_failed",
                                                         {{"provider", "gemini"},
                                                          {"custom_command", false},
                                                          {"command_path", gemini},
                                                          {"error_type", "version_failed"},
                                                          {"error_message", "exit status 3"}}}));
}

TEST_F(AgentCheckTest, DroidAndGeminiRunNothingForAPathWithoutExecuteBit) {
  // Either script would create this file if it ran, so its absence at the end shows that both
  // checks stopped at the missing execute bit.
  const std::string marker = agents_.dir() + "/ran";
  const std::string droid = agents_.Add("my-droid", "touch " + marker, 0644);
  const std::string gemini = agents_.Add("my-gemini", "touch " + marker, 0644);
  // Droid runs first, which fixes the order of the captures read below: index 0 is Droid's event
  // and index 1 is Gemini's.
  const spi::CheckResult d = droidcli::Provider().Check(droid);
  const spi::CheckResult g = geminicli::Provider().Check(gemini);
  for (const spi::CheckResult* result : {&d, &g}) {
    EXPECT_FALSE(result->Success);
    // The path exists but is not executable, so it does not count as found and is not reported as
    // a location.
    EXPECT_EQ(result->Location, "");
  }
  EXPECT_EQ(d.ErrorMessage,
            "Factory Droid CLI was not found.\n\n"
            "• Verify the custom path you provided is executable.\n"
            "• Provided command: " +
                droid + "\n");
  EXPECT_THAT(g.ErrorMessage, HasSubstr("• Provided command: " + gemini + "\n"));
  EXPECT_FALSE(quirn::base::FileExists(marker));
  const auto captures = events_.Captures();
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0].Properties.at("error_type"), "not_found");
  EXPECT_EQ(captures[0].Properties.at("resolved_path"), "");
  // The key is absent altogether, where Codex sends an empty stderr for a program it cannot find.
  EXPECT_EQ(captures[0].Properties.count("stderr"), 0u);
  EXPECT_EQ(captures[1].Properties.at("command_path"), gemini);
}

TEST_F(AgentCheckTest, GeminiWithEmptyOutputStillSucceeds) {
  // For Gemini a zero exit status is enough, while Codex and Cursor treat silence as a failure.
  // Callers must therefore expect an empty Version together with Success.
  agents_.Add("gemini", "exit 0");
  const spi::CheckResult result = geminicli::Provider().Check("");
  EXPECT_TRUE(result.Success);
  EXPECT_EQ(result.Version, "");
}

}  // namespace
}  // namespace tarnwick
