/*
 * Pins down the exact bytes of the coloured lines, what reaches standard error with the quiet
 * switch off and on, and when ProblemLog asks for a report. The output tests capture the standard
 * error of the whole process, so the expected text holds everything written between the start and
 * the end of the capture.
 */
#include "tarnwick-cli/pkg/log/log.h"

#include <gtest/gtest.h>

#include "tarnwick-cli/pkg/log/problem_log.h"

namespace tarnwick::log {
namespace {

TEST(UserLinesTest, WarningAndErrorAreSetOffAndColouredWhole) {
  EXPECT_EQ(FormatUserWarning("Watcher error: boom"),
            "\n\033[38;5;208mWarning: Watcher error: boom\n\033[0m");
  EXPECT_EQ(FormatUserError("Watcher error: boom"),
            "\n\033[91mError: Watcher error: boom\n\033[0m");
}

TEST(UserLinesTest, UserWarnFormatsItsArgumentsOntoStandardError) {
  testing::internal::CaptureStderr();
  UserWarn("Watcher error: {}", 42);
  UserError("{} failed", "scan");
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "\n\033[38;5;208mWarning: Watcher error: 42\n\033[0m\n\033[91mError: scan failed\n\033[0m");
}

TEST(UserLinesTest, UserMessageAddsNoLineFeedAndTheQuietSwitchSilencesIt) {
  testing::internal::CaptureStderr();
  // Only "{}" is a placeholder for fmt, so "%s" comes out unchanged, and the 7 of the next call
  // follows it on the same line.
  UserMessage("Looking for {} in %s", "claude");
  UserMessage("{}\n", 7);
  SetQuiet(true);
  UserMessage("hidden\n");
  UserWarn("hidden too");
  // The switch belongs to the process, so it must go back off or later tests would lose their
  // output.
  SetQuiet(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Looking for claude in %s7\n");
}

TEST(ProblemLogTest, ReportsEachProblemOncePerChangeOfState) {
  ProblemLog problems;
  EXPECT_TRUE(problems.Report("/a.jsonl", "permission denied"));
  EXPECT_FALSE(problems.Report("/a.jsonl", "permission denied")) << "the same problem again";
  EXPECT_TRUE(problems.Report("/b.jsonl", "permission denied")) << "another subject";
  EXPECT_TRUE(problems.Report("/a.jsonl", "no such file")) << "the problem changed";
  problems.Clear("/a.jsonl");
  EXPECT_TRUE(problems.Report("/a.jsonl", "no such file")) << "healthy in between";

  problems.Report("/d/x", "p");
  problems.Report("/d/y", "p");
  // "/dz" shares "/d" but not the slash, so ClearPrefix("/d/") must leave it on record and its
  // repeat below is refused.
  problems.Report("/dz", "p");
  problems.ClearPrefix("/d/");
  EXPECT_TRUE(problems.Report("/d/x", "p"));
  EXPECT_TRUE(problems.Report("/d/y", "p"));
  EXPECT_FALSE(problems.Report("/dz", "p"));
}

}  // namespace
}  // namespace tarnwick::log
