// For tests: the shared log capture under this package's test namespace.
#pragma once

#include "pkg/log/log_capture_for_test.h"

namespace quirn::service::testing {

using log::testing::Captured;
using log::testing::LogCapture;

}  // namespace quirn::service::testing
