#include "tarnwick-cli/pkg/log/log.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick::log
