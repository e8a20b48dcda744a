// The decision timeline of a real daemon: the built program started with
// `quirn service start` in a temporary project, files changed there by hand,
// and timeline.get asked over the daemon's socket for the manual groups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/child_env.h"

namespace quirn::service {
namespace {

using base::json::Json;
using testing::RawPeer;

// Polls every 100 ms on the steady clock, so wall clock changes don't affect the limit. The last
// check after the deadline catches a condition that came true during the final sleep.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// Runs the built program against a temporary project and talks to the daemon through the socket
// and log under its .quirn directory.
class TimelineDaemonChildTest : public testing::ProjectTest {
 protected:
  // Stops the daemon when a failed assertion left the test early, and does so before the base
  // fixture takes the project away.
  void TearDown() override {
    if (started_) (void)Quirn({"service", "stop"});
    ProjectTest::TearDown();
  }

  // Runs the program with the project root as its working directory and waits at most 90 seconds.
  // Only a failure to run counts as a test failure here; callers check the exit code themselves.
  base::ProcessResult Quirn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = root_;
    options.env = testsupport::ChildEnv(home_, {"TERM=dumb"});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
    auto result = base::Run(ctx, argv, options);
    cancel();
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : base::ProcessResult{};
  }

  // One call on a fresh connection; null while the socket does not answer.
  Json Call(std::string_view method, std::string_view params = {}) {
    RawPeer peer(root_ + "/.quirn/daemon.sock");
    if (!peer.ok()) return nullptr;
    // The request is built without its closing brace so that params, already JSON text, can be
    // added. The brace and newline go on at the send, since messages are exchanged as single
    // lines.
    auto line = [&]() -> std::optional<std::string> {
      std::string request = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + '"';
      if (!params.empty()) request += R"(,"params":)" + std::string(params);
      peer.Send(request + "}\n");
      return peer.ReadLine();
    }();
    if (!line) return nullptr;
    // A reply that doesn't parse also becomes null, so callers test for an object before reading
    // it.
    auto parsed = base::json::Parse(*line);
    return parsed ? *parsed : Json(nullptr);
  }

  std::string Log() const {
    return base::ReadFile(root_ + "/.quirn/service.log").value_or("<no log>");
  }

  // True only between a successful start and a successful run to the end, so TearDown doesn't stop
  // the daemon twice.
  bool started_ = false;
};

// The paths of the manual groups' file changes, each path once.
std::set<std::string> ManualPaths(const Json& result) {
  std::set<std::string> paths;
  if (!result.contains("Entries") || !result["Entries"].is_array()) return paths;
  for (const Json& e : result["Entries"]) {
    // Null FileChanges are skipped, as the encoder writes null for an unset list.
    if (e.value("Type", "") != "manual" || !e["FileChanges"].is_array()) continue;
    for (const Json& f : e["FileChanges"]) paths.insert(f.value("FilePath", ""));
  }
  return paths;
}

TEST_F(TimelineDaemonChildTest, ManualChangesComeBackAsManualGroups) {
  auto start = Quirn({"service", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.stderr_text;
  started_ = true;
  // Files are written only after the daemon has answered once, so the changes happen while it is
  // running.
  ASSERT_TRUE(Eventually([&] {
    Json status = Call("getStatus");
    return status.is_object() && status.contains("result");
  })) << Log();

  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/notes.md", "# Notes\n", 0644));
  ASSERT_TRUE(base::MakeDirs(root_ + "/src", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/src/main.c", "int main(void) { return 0; }\n", 0644));
  const std::set<std::string> want = {"notes.md", "src/main.c"};

  Json reply;
  // Both files may take several polls to show up. The test asks for a subset because other paths
  // may be present too; std::includes needs sorted ranges, which std::set provides. The last reply
  // stays in the outer variable for the checks and the failure message.
  ASSERT_TRUE(Eventually([&] {
    reply = Call("timeline.get", R"({"includeManual":true})");
    if (!reply.is_object() || !reply.contains("result")) return false;
    std::set<std::string> got = ManualPaths(reply["result"]);
    return std::includes(got.begin(), got.end(), want.begin(), want.end());
  })) << reply.dump()
      << "\n"
      << Log();

  const Json& result = reply["result"];
  ASSERT_TRUE(result.is_object());
  EXPECT_TRUE(result.contains("TotalCount"));
  EXPECT_TRUE(result.contains("HasMore"));
  EXPECT_EQ(result["HasMore"], false);
  // The request set no limit, so nothing is cut and the total equals the number of entries.
  EXPECT_EQ(result["TotalCount"], result["Entries"].size());
  for (const Json& e : result["Entries"]) {
    if (e["Type"] != "manual") continue;
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["AgentType"], "manual");
    EXPECT_EQ(e["AgentModel"], "manual");
    EXPECT_THAT(e["InferredIntent"].get<std::string>(), ::testing::Not(::testing::IsEmpty()));
    EXPECT_TRUE(e["Impact"].contains("Summary"));
    // Only the presence of the keys matters; a null value passes.
    for (const char* key : {"Timestamp", "SessionID", "ExchangeID", "FileChanges", "Enrichment"}) {
      EXPECT_TRUE(e.contains(key)) << key;
    }
    for (const Json& f : e["FileChanges"]) {
      EXPECT_TRUE(f.contains("ChangeType"));
      // Result keys are capitalised, unlike the includeManual parameter sent above.
      EXPECT_FALSE(f.contains("filePath"));
    }
  }

  // Without includeManual the same timeline holds no manual group.
  Json plain = Call("timeline.get");
  ASSERT_TRUE(plain.contains("result")) << plain.dump();
  EXPECT_TRUE(ManualPaths(plain["result"]).empty()) << plain.dump();

  auto stop = Quirn({"service", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
  started_ = false;
}

}  // namespace
}  // namespace quirn::service
