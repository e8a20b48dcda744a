// The UI across a lost daemon connection, over an in-memory daemon whose
// calls fail as the client's do once the socket closed.
#include "pkg/tui/reconnect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/client/rpc_client.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using client::GlobalHistoryEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::Step;

std::unexpected<Error> Lost() {
  return std::unexpected(Wrap(Error(client::ErrConnectionClosed), "failed to send request"));
}

client::GlobalHistoryResponse Files(std::vector<std::string> paths) {
  client::GlobalHistoryResponse r;
  for (const std::string& p : paths) {
    GlobalHistoryEntry e;
    e.FilePath = p;
    e.Version = 1;
    e.ChangeType = "create";
    r.Entries.push_back(e);
  }
  return r;
}

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }

  Model Screen() {
    fake_->globalHistories[50] = Files({"a.txt"});
    Model m = NewModel(fake_, base::Context::Background(), {.View = kGlobalHistoryView});
    m.clock = &clock_;
    m = Step(m, term::WindowSizeMsg{120, 40}).first;
    return testing::Settle(m, m.Init());
  }

  base::FakeClock clock_;
  std::shared_ptr<testing::FakeDaemonClient> fake_ = std::make_shared<testing::FakeDaemonClient>();
};

TEST_F(ReconnectTest, TheScreenWaitsForTheDaemonAndRefreshesOnceItIsBack) {
  Model m = Screen();
  // The daemon stops: the refresh fails with the closed connection.
  fake_->globalHistories[50] = Lost();
  fake_->status = Lost();
  auto [refreshing, ran] = Step(m, Key("R"));
  auto [lost, lost_ran] = Step(refreshing, ran.msgs.at(0));
  EXPECT_FALSE(lost.err);
  EXPECT_TRUE(lost.reconnecting);
  EXPECT_EQ(lost.status, kReconnectingStatus);
  EXPECT_THAT(term::StripAnsi(lost.View()), HasSubstr("Reconnecting…"));
  EXPECT_THAT(term::StripAnsi(lost.View()), Not(HasSubstr("Error:")));
  EXPECT_EQ(lost_ran.TickMillis(), std::vector<long>{1000});
  // More failures while it waits arm no second probe.
  EXPECT_TRUE(Step(lost, errMsg{Lost().error()}).second.ticks.empty());
  // A probe while the daemon is still away arms the next.
  auto [probing, probe_ran] = Step(lost, reconnectTick{});
  auto [still, still_ran] = Step(probing, probe_ran.msgs.at(0));
  EXPECT_TRUE(still.reconnecting);
  EXPECT_EQ(still_ran.TickMillis(), std::vector<long>{1000});
  // The daemon is back: the status goes and the list is fetched again.
  fake_->status = Json{{"running", true}};
  fake_->globalHistories[50] = Files({"a.txt", "b.txt"});
  fake_->ClearCalls();
  const Model back = testing::Settle(still, still.Update(reconnectTick{}).second);
  EXPECT_FALSE(back.reconnecting);
  EXPECT_EQ(back.status, "");
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetStatus", "GetGlobalHistory 50"));
  EXPECT_EQ(back.browseModel->latestEntries.size(), 2u);
  EXPECT_THAT(term::StripAnsi(back.View()), Not(HasSubstr("[!]")));
}

TEST_F(ReconnectTest, OtherErrorsStayErrors) {
  Model m = Screen();
  const Model failed = Step(m, errMsg{Error("RPC error: boom")}).first;
  EXPECT_FALSE(failed.reconnecting);
  EXPECT_THAT(term::StripAnsi(failed.View()), HasSubstr("Error: RPC error: boom"));
  // A daemon that answers the probe with an error is there again.
  Model waiting = Step(m, errMsg{Lost().error()}).first;
  const Model answered =
      testing::Settle(waiting, term::Emit(reconnectFailedMsg{Error("RPC error: busy")}));
  EXPECT_FALSE(answered.reconnecting);
  EXPECT_EQ(answered.status, "");
}

}  // namespace
}  // namespace quirn::tui
