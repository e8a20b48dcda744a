/*
 * Drives WatchProviders and WatchAgents with scripted providers and checks which sessions reach
 * the callback and what is logged. A FakeProvider hands its WatchAgent call to a function supplied
 * by the test, so that function decides when sessions are delivered and how the watch ends.
 * MakeSession builds sessions whose content can vary apart from the message count, and Forwarded
 * records the ones that pass the de-duplication. Tests with overlapping threads are sequenced by
 * promises and a poll of the captured log; the recorded calls are read only after the watch has
 * returned, when no forwarded callback is running.
 */
#include "tarnwick-cli/pkg/utils/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::utils {
namespace {

using quirn::base::Context;
using WatchFn = std::function<quirn::Status(const Context&, const spi::SessionCallback&)>;

// Only Name and WatchAgent are used by the watch; the rest answer nothing.
class FakeProvider : public spi::Provider {
 public:
  FakeProvider(std::string name, WatchFn watch)
      : name_(std::move(name)), watch_(std::move(watch)) {}
  spi::CheckResult Check(const std::string&) override { return {}; }
  bool DetectAgent(const std::string&, bool) override { return false; }
  quirn::Status ExecAgentAndWatch(const Context&, const std::string&, const std::string&,
                                  const std::string&, bool, spi::SessionCallback) override {
    return quirn::Ok();
  }
  quirn::Result<std::optional<spi::AgentChatSession>> GetAgentChatSession(const std::string&,
                                                                          const std::string&,
                                                                          bool) override {
    return std::nullopt;
  }
  quirn::Result<std::vector<spi::AgentChatSession>> GetAgentChatSessions(
      const std::string&, bool, spi::ProgressCallback) override {
    return std::vector<spi::AgentChatSession>{};
  }
  quirn::Result<std::vector<spi::SessionMetadata>> ListAgentChatSessions(
      const std::string&) override {
    return std::vector<spi::SessionMetadata>{};
  }
  std::string Name() const override { return name_; }
  quirn::Status WatchAgent(const Context& ctx, const std::string&, bool,
                           spi::SessionCallback callback) override {
    // The function gets a reference to this call's own parameter, which dies when WatchAgent
    // returns. One that delivers later or from another thread must copy the callback.
    return watch_(ctx, callback);
  }

 private:
  std::string name_;
  WatchFn watch_;
};

// A session of one exchange: a prompt and an agent message whose tool output
// is `output`, so content can change while the message total stays the same.
spi::AgentChatSession MakeSession(const std::string& id, const std::string& output,
                                  size_t extra_messages = 0) {
  auto data = std::make_shared<schema::SessionData>();
  data->SessionID = id;
  schema::Exchange exchange;
  exchange.ExchangeID = id + ":0";
  schema::Message user;
  user.Role = "user";
  user.Content = {{"text", "go"}};
  schema::Message agent;
  agent.Role = "agent";
  schema::ToolInfo tool;
  tool.Name = "Bash";
  tool.Type = "shell";
  tool.Output = {{"content", output}};
  agent.Tool = tool;
  // The agent message must stay at index 1, where Forwarded looks for the tool output. Extra
  // messages go behind it: the exchange holds 2 messages by default and 3 with extra_messages 1.
  exchange.Messages = {user, agent};
  for (size_t i = 0; i < extra_messages; ++i) exchange.Messages.push_back(user);
  data->Exchanges = {exchange};
  spi::AgentChatSession session;
  session.SessionID = id;
  session.SessionData = std::move(data);
  return session;
}

// Collects the forwarded deliveries.
struct Forwarded {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // registry id, tool output

  // The returned callback points back at this object, which therefore has to outlive the watch.
  WatchCallback Callback() {
    return [this](const std::string& id, const spi::AgentChatSession& session) {
      // Provider tasks may call in at the same time, so the vector needs the lock here. Tests read
      // it without the lock once WatchProviders has returned, since that waits for the forwarded
      // callbacks.
      std::lock_guard lock(mu);
      const auto& messages = session.SessionData->Exchanges[0].Messages;
      calls.emplace_back(id, messages[1].Tool->Output["content"].get<std::string>());
    };
  }
};

// Delivers the sessions in order from the watch call itself, then returns.
std::shared_ptr<spi::Provider> Delivering(std::string name,
                                          std::vector<spi::AgentChatSession> sessions) {
  // Every delivery is made on the provider's task, one after the other, so the forwarded order is
  // the list order. The context is ignored, which lets a test use a background context that is
  // never cancelled.
  return std::make_shared<FakeProvider>(
      std::move(name), [sessions](const Context&, const spi::SessionCallback& callback) {
        for (const auto& session : sessions) callback(session);
        return quirn::Ok();
      });
}

TEST(WatchProvidersTest, ForwardsContentChangesOnceEach) {
  testing::LogCapture logs;
  Forwarded forwarded;
  spi::AgentChatSession no_data = MakeSession("s", "pending");
  no_data.SessionData.reset();
  // Of the six deliveries the first is forwarded, the second skipped as equal, and the third
  // ignored without a log line because it has no data. "done" differs from the last digest, and so
  // does the "pending" after it, as only the latest digest per session is kept. The last has the
  // same tool output but one more message. That makes four forwarded and one skipped.
  const factory::ProviderMap providers = {
      {"claude",
       Delivering("Claude Code", {MakeSession("s", "pending"), MakeSession("s", "pending"), no_data,
                                  // a tool result arrives: same total, new content
                                  MakeSession("s", "done"),
                                  // and back again: forwarded too
                                  MakeSession("s", "pending"), MakeSession("s", "pending", 1)})}};
  ASSERT_TRUE(WatchProviders(Context::Background(), "/p", providers, false, forwarded.Callback()));
  EXPECT_THAT(forwarded.calls,
              ::testing::ElementsAre(std::pair<std::string, std::string>{"claude", "pending"},
                                     std::pair<std::string, std::string>{"claude", "done"},
                                     std::pair<std::string, std::string>{"claude", "pending"},
                                     std::pair<std::string, std::string>{"claude", "pending"}));
  const auto skipped = logs.WithMessage("WatchProviders: Skipping duplicate callback");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Attr("providerID"), "claude");
  EXPECT_EQ(skipped[0].Attr("sessionID"), "s");
  EXPECT_EQ(skipped[0].Attr("totalMsgs"), "2");
  EXPECT_EQ(logs.WithMessage("WatchProviders: Provider callback fired").size(), 4u);
  // A provider that ends without error logs no stop line.
  EXPECT_TRUE(logs.WithMessage("WatchProviders: Provider watcher stopped").empty());
}

// The two tasks race, so either id may be the one that gets through. Only the number of forwarded
// calls is fixed.
TEST(WatchProvidersTest, ProvidersShareOneSeenEntryPerSessionID) {
  Forwarded forwarded;
  const factory::ProviderMap providers = {
      {"codex", Delivering("Codex CLI", {MakeSession("same", "x")})},
      {"cursor", Delivering("Cursor CLI", {MakeSession("same", "x")})},
  };
  ASSERT_TRUE(WatchProviders(Context::Background(), "/p", providers, false, forwarded.Callback()));
  EXPECT_EQ(forwarded.calls.size(), 1u);
}

TEST(WatchProvidersTest, FailingProviderLogsOneLineWhileOthersRun) {
  testing::LogCapture logs;
  Forwarded forwarded;
  auto [ctx, cancel] = quirn::base::WithCancel(Context::Background());
  std::promise<void> delivered;
  std::atomic<bool> good_stopped = false;

  auto bad =
      std::make_shared<FakeProvider>("Bad Agent", [](const Context&, const spi::SessionCallback&) {
        return quirn::Fail("agent store missing");
      });
  auto good = std::make_shared<FakeProvider>(
      "Good Agent", [&](const Context& watch_ctx, const spi::SessionCallback& callback) {
        // Deliver only once the failure is on record, to show this one still runs.
        while (logs.WithMessage("WatchProviders: Provider watcher failed").empty() &&
               !watch_ctx.Done()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        callback(MakeSession("g", "fine"));
        // Signalled after the callback has returned, so the cancel that follows can't overtake the
        // delivery.
        delivered.set_value();
        watch_ctx.Wait();
        // Still busy stopping when the context is done: the fan-out must wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Set as the last step before returning. If WatchProviders came back before this task
        // ended, the check of this flag could fail.
        good_stopped = true;
        // A cancelled context's error is logged as a stop at info level, not as a failure, which
        // leaves the bad provider's line as the only error.
        return watch_ctx.Err();
      });

  // WatchProviders blocks until the good provider ends, and that one waits for the cancel. It runs
  // on another thread so that this one is free to cancel.
  std::future<quirn::Status> result = std::async(std::launch::async, [&, ctx = ctx] {
    return WatchProviders(ctx, "/p", {{"bad", bad}, {"good", good}}, false, forwarded.Callback());
  });
  delivered.get_future().wait();
  cancel();
  const quirn::Status status = result.get();
  // Success even though one provider failed and the other was cancelled: provider results are
  // logged, not returned.
  EXPECT_TRUE(status);
  EXPECT_TRUE(good_stopped);

  EXPECT_EQ(forwarded.calls.size(), 1u);
  const auto errors = logs.AtLevel(quirn::log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "WatchProviders: Provider watcher failed");
  EXPECT_EQ(errors[0].Attr("provider"), "Bad Agent");
  EXPECT_EQ(errors[0].Attr("error"), "agent store missing");
  const auto stopped = logs.WithMessage("WatchProviders: Provider watcher stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].Attr("provider"), "Good Agent");
}

TEST(WatchProvidersTest, CallbacksAreJoinedAndLateDeliveriesDropped) {
  std::promise<void> callback_started;
  std::atomic<bool> callback_finished = false;
  std::atomic<int> calls = 0;
  std::thread stray;
  spi::SessionCallback kept;  // the wrapper, held beyond the watch as a careless provider might

  auto provider = std::make_shared<FakeProvider>(
      "Async Agent", [&](const Context&, const spi::SessionCallback& callback) {
        // The copy holds only a weak reference to the fan-out, so keeping it doesn't keep the
        // fan-out alive.
        kept = callback;
        auto started = callback_started.get_future();
        // Delivers from a task of its own and returns without joining it.
        stray = std::thread([callback] { callback(MakeSession("a", "1")); });
        // The delivery is counted as in flight before the callback starts. Returning earlier could
        // let the fan-out close first and drop it, leaving nothing to wait for.
        started.wait();
        return quirn::Ok();
      });
  const WatchCallback slow = [&](const std::string&, const spi::AgentChatSession&) {
    ++calls;
    // A promise can be set only once, so a second forwarded delivery would throw here.
    callback_started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    callback_finished = true;
  };
  ASSERT_TRUE(WatchProviders(Context::Background(), "/p", {{"x", provider}}, false, slow));
  // Checked before the join below, so that it's the watch that waited for the callback and not the
  // join.
  EXPECT_TRUE(callback_finished);

  // The content is new, so a drop can't be put down to de-duplication.
  kept(MakeSession("a", "2"));  // after the watch: never reaches the callback
  // Needed before the thread object is destroyed, as destroying a joinable thread terminates the
  // program.
  stray.join();
  EXPECT_EQ(calls, 1);
}

TEST(WatchProvidersTest, ACallbackThatThrowsDoesNotHoldTheWatchOpen) {
  auto provider = std::make_shared<FakeProvider>(
      "Throwing Agent", [](const Context&, const spi::SessionCallback& callback) {
        // The exception passes through the wrapper into the provider's own call. Catching it here
        // lets the task end normally, so the test covers just the in-flight count.
        try {
          callback(MakeSession("t", "1"));
        } catch (const std::runtime_error&) {
        }
        return quirn::Ok();
      });
  const WatchCallback throwing = [](const std::string&, const spi::AgentChatSession&) {
    throw std::runtime_error("observer failed");
  };
  // Returns instead of waiting for the failed delivery forever.
  EXPECT_TRUE(WatchProviders(Context::Background(), "/p", {{"x", provider}}, false, throwing));
}

TEST(WatchAgentsTest, WatchesEveryRegisteredProviderUntilTheContextEnds) {
  // The real providers look into the home folder: never the machine's own.
  char home_template[] = "/tmp/utils-home-XXXXXX";
  // Replaces the X's in place, so from here on the array holds the name of the new folder.
  ASSERT_NE(::mkdtemp(home_template), nullptr);
  const char* saved = std::getenv("HOME");
  // Copied before HOME is changed, since setenv may invalidate the pointer getenv returned.
  const std::string saved_home = saved != nullptr ? saved : "";
  ::setenv("HOME", home_template, 1);
  // A destructor does the cleanup because a failed ASSERT returns from the test early.
  struct Restore {
    std::string home;
    // Tells an unset HOME from an empty one, which the saved string alone can't.
    bool had;
    std::string dir;
    ~Restore() {
      if (had) {
        ::setenv("HOME", home.c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
      (void)quirn::base::RemoveAll(dir);
    }
  } restore{saved_home, saved != nullptr, home_template};
  testing::LogCapture logs;
  auto [ctx, cancel] = quirn::base::WithCancel(Context::Background());
  // Cancelled before the start, so a provider that watches until its context ends can return at
  // once and the call below doesn't block.
  cancel();
  ASSERT_TRUE(
      WatchAgents(ctx, "/p", false, [](const std::string&, const spi::AgentChatSession&) {}));
  const auto start = logs.WithMessage("WatchProviders: Starting multi-provider watch");
  ASSERT_EQ(start.size(), 1u);
  // Tied to the number of registered providers: adding or removing one changes this count and the
  // two below.
  EXPECT_EQ(start[0].Attr("providerCount"), "5");
  EXPECT_EQ(start[0].Attr("debugRaw"), "false");
  EXPECT_EQ(logs.WithMessage("WatchProviders: Starting watcher for provider").size(), 5u);
  // Every provider ends, one way or the other: the real providers may refuse
  // a project path that does not exist.
  EXPECT_EQ(logs.WithMessage("WatchProviders: Provider watcher stopped").size() +
                logs.WithMessage("WatchProviders: Provider watcher failed").size(),
            5u);
}

}  // namespace
}  // namespace tarnwick::utils
