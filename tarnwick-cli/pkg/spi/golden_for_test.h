// For tests: the comparison of a converted session with its golden file.
// With QUIRN_UPDATE_GOLDEN set in the environment the golden file is written
// from the result first, so a deliberate change of the output is one run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pkg/base/files.h"

namespace tarnwick::testing {

inline void ExpectMatchesGolden(const std::string& got, const std::string& golden_path) {
  if (std::getenv("QUIRN_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(quirn::base::WriteFileAtomic(golden_path, got, 0644));
  }
  auto golden = quirn::base::ReadFile(golden_path);
  ASSERT_TRUE(golden) << golden_path << ": " << golden.error().message();
  EXPECT_EQ(got, *golden);
}

}  // namespace tarnwick::testing
