/*
 * Exercises the registry through handlers that append to a shared list, so the order and number of
 * calls can be compared directly. The tests cover the order of the two handler groups, error
 * wrapping, replacing and removing by name, registering during a dispatch, and the two scopes. A
 * payload test checks that encoding and decoding a session update give back an equal value.
 */
#include "pkg/outbox/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/latch.h"
#include "pkg/outbox/payloads.h"

namespace quirn::outbox {
namespace {

using base::Context;
using ::testing::ElementsAre;

// Makes a handler that records its name and returns a fixed result. It holds `calls` by reference,
// so the list must outlive every dispatch that uses the handler.
Handler Log(std::vector<std::string>& calls, std::string name, Status result = Ok()) {
  return [&calls, name, result](const Context&, const Message&) {
    calls.push_back(name);
    return result;
  };
}

TEST(RegistryTest, NoHandlersAcceptEverything) {
  Registry r;
  EXPECT_TRUE(r.Dispatch(Context::Background(), Message{}));
  EXPECT_EQ(r.DurableCount(), 0u);
  EXPECT_EQ(r.EphemeralCount(), 0u);
}

TEST(RegistryTest, DurableHandlersRunBeforeEphemeralOnes) {
  std::vector<std::string> calls;
  Registry r;
  // Registered in alternation, so that running in registration order would fail the checks below.
  r.RegisterEphemeral("slack", Log(calls, "e:slack"));
  r.RegisterDurable("fts-indexer", Log(calls, "d:fts"));
  r.RegisterEphemeral("ambreldb-updater", Log(calls, "e:ambreldb"));
  r.RegisterDurable("correlation", Log(calls, "d:correlation"));
  ASSERT_TRUE(r.Dispatch(Context::Background(), Message{}));
  ASSERT_EQ(calls.size(), 4u);
  // Only the group prefix is compared, which leaves the order inside each group open.
  EXPECT_EQ(calls[0].substr(0, 2), "d:");
  EXPECT_EQ(calls[1].substr(0, 2), "d:");
  EXPECT_EQ(calls[2].substr(0, 2), "e:");
  EXPECT_EQ(calls[3].substr(0, 2), "e:");
}

TEST(RegistryTest, FirstFailureStopsTheDispatchAndNamesTheHandler) {
  struct Case {
    bool durable_fails;
    std::string text;
    std::vector<std::string> calls;
  };
  // When the durable handler fails, the ephemeral one must not appear in the calls; when the
  // ephemeral one fails, both have run.
  for (const Case& c : std::vector<Case>{
           {true, "durable handler remote: offline", {"remote"}},
           {false, "ephemeral handler slack: offline", {"remote", "slack"}},
       }) {
    std::vector<std::string> calls;
    Registry r;
    Status failure = Fail(Error("offline"));
    r.RegisterDurable("remote", Log(calls, "remote", c.durable_fails ? failure : Ok()));
    r.RegisterEphemeral("slack", Log(calls, "slack", c.durable_fails ? Ok() : failure));
    auto st = r.Dispatch(Context::Background(), Message{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(RegistryTest, SoftErrorStaysVisibleThroughTheWrapping) {
  Registry r;
  r.RegisterDurable("correlation",
                    [](const Context&, const Message&) { return Status(Fail(SoftError())); });
  auto st = r.Dispatch(Context::Background(), Message{});
  ASSERT_FALSE(st);
  // The registry adds the handler's name to the error; the soft kind must still be found through
  // that wrapping, or the delivery would count as an attempt.
  EXPECT_TRUE(IsSoftError(st.error()));
}

TEST(RegistryTest, ReplaceAndRemoveByName) {
  std::vector<std::string> calls;
  Registry r;
  r.RegisterDurable("x", Log(calls, "first"));
  r.RegisterDurable("x", Log(calls, "second"));
  r.RegisterEphemeral("x", Log(calls, "ephemeral"));  // a separate name space
  EXPECT_EQ(r.DurableCount(), 1u);
  EXPECT_EQ(r.EphemeralCount(), 1u);
  // Removing a name that was never registered changes nothing.
  r.RegisterDurable("missing", nullptr);
  EXPECT_EQ(r.DurableCount(), 1u);
  ASSERT_TRUE(r.Dispatch(Context::Background(), Message{}));
  EXPECT_THAT(calls, ElementsAre("second", "ephemeral"));
  r.RegisterDurable("x", nullptr);
  EXPECT_EQ(r.DurableCount(), 0u);
}

// Holds one dispatch inside its handler while the main thread registers another, then registers
// from within a handler. Both work because a dispatch keeps its own table and does not hold the
// registry's lock while handlers run.
TEST(RegistryTest, RegistrationNeverWaitsForDispatches) {
  Registry r;
  base::Latch entered, release;
  r.RegisterDurable("slow", [&](const Context&, const Message&) {
    entered.Set();
    (void)release.Wait(Context::Background());
    return Ok();
  });
  std::thread dispatch([&] { EXPECT_TRUE(r.Dispatch(Context::Background(), Message{})); });
  // Waits until the handler is really running, with a time limit so that a dispatch that never
  // starts fails the test instead of hanging it.
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(20)));
  // The dispatch is still running: registering from here would have waited.
  r.RegisterEphemeral("late", [](const Context&, const Message&) { return Ok(); });
  EXPECT_EQ(r.EphemeralCount(), 1u);
  // Must come before the join: the handler waits for this latch, and the thread could not end
  // otherwise.
  release.Set();
  dispatch.join();

  // A handler may change the registry; the change applies from the next dispatch.
  int inner_calls = 0;
  r.RegisterDurable("slow", [&](const Context&, const Message&) {
    r.RegisterDurable("inner", [&](const Context&, const Message&) {
      ++inner_calls;
      return Ok();
    });
    return Ok();
  });
  ASSERT_TRUE(r.Dispatch(Context::Background(), Message{}));
  // The first dispatch runs on the table taken before "inner" was added, so the count stays 0. The
  // second takes the table that contains it and raises the count to 1.
  EXPECT_EQ(inner_calls, 0);
  ASSERT_TRUE(r.Dispatch(Context::Background(), Message{}));
  EXPECT_EQ(inner_calls, 1);
}

TEST(PayloadsTest, SessionUpdatedRoundTripsWithKeysInOrder) {
  SessionUpdatedPayload p;
  p.SessionID = "s1";
  p.AgentType = "claude-code";
  // The fraction of 123456 microseconds must survive the trip through the text for the equality
  // below to hold.
  p.StartedAt = base::FromUnixMicros(1700000000123456);
  p.ActorHost = "h";
  p.ActorUsername = "u";
  ExchangePayload e;
  e.ExchangeID = "e1";
  e.Index = 2;
  e.Timestamp = base::FromUnixMicros(1700000001000000);
  e.UserPrompt = "fix <it>";
  p.Exchanges.push_back(e);
  std::string json = EncodeSessionUpdatedPayload(p);
  // The first 69 characters reach just into the hour of the start time, enough to fix the order of
  // the first three keys without depending on the rest of the time's format.
  EXPECT_EQ(json.substr(0, 69),
            R"({"sessionId":"s1","agentType":"claude-code","startedAt":"2023-11-14T2)");
  EXPECT_NE(json.find(R"("userPrompt":"fix \u003cit\u003e")"), std::string::npos);
  auto back = DecodeSessionUpdatedPayload(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  // Keys match whatever their letter case, unknown ones are ignored, and the absent start time and
  // exchanges are no error.
  auto loose = DecodeSessionUpdatedPayload(R"({"SESSIONID":"s2","unknown":1})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->SessionID, "s2");
}

}  // namespace
}  // namespace quirn::outbox

namespace quirn::outbox {
namespace {

TEST(RegistryScopeTest, TheDurableScopeWrapsTheDurableHandlersBeforeTheEphemeralOnes) {
  Registry registry;
  std::vector<std::string> calls;
  registry.RegisterDurable("d1", [&](const base::Context&, const Message&) -> Status {
    calls.push_back("d1");
    return Ok();
  });
  registry.RegisterDurable("d2", [&](const base::Context&, const Message& m) -> Status {
    calls.push_back("d2");
    if (m.Topic == "fail") return Fail(Error("no"));
    return Ok();
  });
  registry.RegisterEphemeral("e", [&](const base::Context&, const Message&) -> Status {
    calls.push_back("e");
    return Ok();
  });
  // Records when the scope opens and closes around the handlers and passes their result on, as a
  // scope must for a durable failure to reach the caller.
  registry.SetDurableScope(
      [&](const base::Context&, const Message&, const std::function<Status()>& run) -> Status {
        calls.push_back("open");
        Status st = run();
        calls.push_back(st ? "close" : "close after failure");
        return st;
      });
  Message ok;
  ok.Topic = "ok";
  ASSERT_TRUE(registry.Dispatch(base::Context::Background(), ok));
  // The scope has closed before "e" runs, so an ephemeral handler sees whatever the scope
  // finished.
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "d1", "d2", "close", "e"}));
  calls.clear();
  Message bad;
  bad.Topic = "fail";
  auto st = registry.Dispatch(base::Context::Background(), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "durable handler d2: no");
  // The failure of d2 passes through the scope with the handler's name already added, and the
  // ephemeral handler is not reached.
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "d1", "d2", "close after failure"}));
  // Without a scope the handlers run bare.
  registry.SetDurableScope(nullptr);
  calls.clear();
  ASSERT_TRUE(registry.Dispatch(base::Context::Background(), ok));
  EXPECT_EQ(calls, (std::vector<std::string>{"d1", "d2", "e"}));
}

// Runs the same three messages through a scope that succeeds and one that fails. Message "a" is
// accepted by both handlers, "bad" fails in the durable one and "c" only in the ephemeral one, so
// each kind of result shows up once.
TEST(RegistryScopeTest, TheBatchScopeWrapsEveryMessageOfABatchAndItsFailureFailsThem) {
  Registry registry;
  std::vector<std::string> calls;
  registry.RegisterDurable("d", [&](const base::Context&, const Message& m) -> Status {
    calls.push_back("d " + m.Topic);
    if (m.Topic == "bad") return Fail(Error("no"));
    return Ok();
  });
  // Ephemeral handlers run once the batch's cursor moves are written, and
  // only for the messages every durable handler accepted.
  registry.RegisterEphemeral("e", [&](const base::Context&, const Message& m) -> Status {
    calls.push_back("e " + m.Topic);
    if (m.Topic == "c") return Fail(Error("late"));
    return Ok();
  });
  // Captured by reference, so the later assignment changes what the same scope returns for the
  // second batch.
  Status scope_result = Ok();
  registry.SetBatchScope([&](const base::Context&, const std::function<void()>& run) -> Status {
    calls.push_back("open");
    run();
    calls.push_back("close");
    return scope_result;
  });
  std::vector<Message> batch(3);
  batch[0].Topic = "a";
  batch[1].Topic = "bad";
  batch[2].Topic = "c";
  auto results = registry.DispatchBatch(base::Context::Background(), batch);
  // The failure of "bad" does not stop the batch: "c" still gets its durable run. After the close,
  // "e" runs for "a" and "c" but not for "bad".
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "d a", "d bad", "d c", "close", "e a", "e c"}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().message(), "durable handler d: no");
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().message(), "ephemeral handler e: late");
  calls.clear();
  // A scope that fails (its writes did not commit) fails the whole batch;
  // a message that failed keeps its own error.
  scope_result = Fail(Error("commit failed"));
  results = registry.DispatchBatch(base::Context::Background(), batch);
  // No ephemeral call appears, not even for "a" and "c", because the scope's failure ends the
  // batch before that step.
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "d a", "d bad", "d c", "close"}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].error().message(), "commit failed");
  EXPECT_EQ(results[1].error().message(), "durable handler d: no");
  EXPECT_EQ(results[2].error().message(), "commit failed");
  // A batch stops at a context that ended: what follows gets no result.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The scope still runs and still fails, but its run stops before the first message, so there is
  // no result for the failure to overwrite.
  EXPECT_TRUE(registry.DispatchBatch(ctx, batch).empty());
}

}  // namespace
}  // namespace quirn::outbox
