// For the auth tests: a temporary HOME, no platform settings in the
// environment, the package's process-wide state reset, the log captured,
// and a scripted platform on 127.0.0.1.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "pkg/auth/auth.h"
#include "pkg/base/files.h"
#include "pkg/base/time.h"
#include "pkg/log/log_capture_for_test.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_home.h"

namespace quirn::auth {

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUIRN_API_URL");
    internal::ResetForTest();
  }
  void TearDown() override {
    ::unsetenv("QUIRN_API_URL");
    internal::ResetForTest();
  }

  // Points the process-wide base URL at `url`, as QUIRN_API_URL at start.
  static void UsePlatform(const std::string& url) {
    ::setenv("QUIRN_API_URL", url.c_str(), 1);
    internal::ResetForTest();
  }
  std::string AuthFile() const { return home_ + "/.quirn/.auth.json"; }

  // An RFC 3339 time `d` from now.
  static std::string In(std::chrono::seconds d) {
    return base::FormatRFC3339(base::Now() + d);
  }

  testsupport::TempHome temp_home_;
  const std::string home_ = temp_home_.path();
  log::testing::LogCapture logs_;
};

using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;

inline LoopbackHTTPResponse Json(int status, std::string body) {
  return LoopbackHTTPResponse{.Status = status,
                              .Headers = {{"Content-Type", "application/json"}},
                              .Body = std::move(body)};
}

}  // namespace quirn::auth
