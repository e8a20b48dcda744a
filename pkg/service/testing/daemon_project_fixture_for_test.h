// A real daemon for tests over its socket: the built program started with
// `quirn service start` in a temporary git project (two committed files) and
// a temporary HOME, stopped at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/git/test_repo_for_test.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

namespace quirn::service::testing {

inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class DaemonProjectTest : public ::testing::Test {
 protected:
  // `prefix` names the temporary folders.
  explicit DaemonProjectTest(const std::string& prefix)
      : repo_(prefix + "proj-"), home_prefix_(prefix + "home-") {}

  void SetUp() override {
    home_ = base::MakeTempDir("", home_prefix_).value();
    ASSERT_TRUE(testsupport::MakeDaemonProject(repo_.dir()));
    repo_.Commit("a.txt", "one\n");
    repo_.Commit("b.txt", "keep\n");
    auto start = Quirn({"service", "start"});
    ASSERT_EQ(start.exit_code, 0) << start.stderr_text << start.stdout_text;
    started_ = true;
    ASSERT_TRUE(
        Eventually([&] { return peer_ = std::make_unique<RawPeer>(Socket()), peer_->ok(); }));
  }
  void TearDown() override {
    peer_.reset();
    if (started_) (void)Quirn({"service", "stop"});
    (void)base::RemoveAll(home_);
  }

  // Written in place: an atomic save's temporary name would be recorded too.
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream out(repo_.Path(rel), std::ios::binary | std::ios::trunc);
    out << content;
  }

  std::string Socket() const { return repo_.dir() + "/.quirn/daemon.sock"; }

  base::ProcessResult Quirn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = repo_.dir();
    options.env = testsupport::ChildEnv(home_, {"TERM=dumb"});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
    auto result = base::Run(ctx, argv, options);
    cancel();
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : base::ProcessResult{};
  }

  // One call on the test's connection; `params` as sent, none when empty.
  base::json::Json CallText(std::string_view method, std::string_view params) {
    return peer_->Call(method, params, ++id_);
  }

  // Waits until the daemon's document of `path` has `versions` versions.
  bool Recorded(const std::string& path, size_t versions) {
    return Eventually([&] {
      base::json::Json r = CallText("getHistory", base::json::Json{{"filePath", path}}.dump());
      return r["result"]["history"].is_array() && r["result"]["history"].size() >= versions;
    });
  }

  static std::set<std::string> Paths(const base::json::Json& files) {
    std::set<std::string> out;
    for (const base::json::Json& f : files) out.insert(f["filePath"].get<std::string>());
    return out;
  }

  git::testing::TestRepo repo_;
  std::string home_prefix_;
  std::string home_;
  bool started_ = false;
  std::unique_ptr<RawPeer> peer_;
  int id_ = 0;
};

}  // namespace quirn::service::testing
