/*
 * Checks how a `Manager` drives its engine over the network calls: polling for outgoing messages,
 * stopping that poller, wrapping errors and passing parameters. Most tests put a scripted bridge
 * under a real manager, let the manager's polling thread drain the script, and compare what the
 * handler received with the calls the bridge recorded. Since that thread runs beside the test, the
 * helpers guard their state with a mutex and bound their waits. Objects the handler points to are
 * declared before the manager, so they outlive it. The last test uses two real engines instead and
 * passes sync messages between them by hand.
 */
#include "pkg/crdt/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>

#include "pkg/automerge/log_capture_for_test.h"
#include "pkg/base/files.h"
#include "pkg/crdt/document.h"

namespace quirn::crdt {
namespace {

using automerge::Bytes;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// A bridge that records every call and answers from a script.
class FakeBridge final : public BridgeClient {
 public:
  struct Call {
    std::string method;
    ValueMap params;
  };

  Result<ValueMap> Call(std::string_view method, const ValueMap& params) override {
    // `Answered` takes and releases the lock itself, so the hook on the next line runs unlocked. A
    // hook may therefore call back into the manager, and through it into this bridge, without
    // deadlocking on `mu_`.
    auto answer = Answered(method, params);
    if (after_call) after_call(method);
    return answer;
  }
  Result<ValueMap> CallContext(const base::Context&, std::string_view method,
                               const ValueMap& params) override {
    // The context is ignored, so a cancelled context does not show up as a failure here.
    return Call(method, params);
  }
  Status FlushEpisodeDocuments(const std::string&) override { return Ok(); }
  Status Shutdown() override {
    {
      std::lock_guard lock(mu_);
      // Shutdown goes into the same list as the engine calls, so a test can check its place among
      // them. The inner block ends the lock before the hook runs.
      calls_.push_back({"shutdown", {}});
    }
    if (after_call) after_call("shutdown");
    return Ok();
  }

  // Runs after each call was answered, outside the bridge's lock; set it
  // before the manager starts polling.
  std::function<void(std::string_view)> after_call;

  void FailWith(const std::string& method, const std::string& text) {
    std::lock_guard lock(mu_);
    failures_[method] = text;
  }
  void Answer(const std::string& method, ValueMap answer) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(answer);
  }
  void QueuePoll(ValueMap answer) {
    std::lock_guard lock(mu_);
    polls_.push_back(std::move(answer));
  }
  // `struct` is needed because the method `Call` hides the type of the same name inside this
  // class. The result is a copy, so a test can walk through it while the poller keeps adding
  // calls.
  std::vector<struct Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.method);
    return out;
  }

 private:
  Result<ValueMap> Answered(std::string_view method, const ValueMap& params) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(method), params});
    // The call is already recorded at this point, so failed calls also appear in `calls()`. A
    // scripted failure wins over queued polls and fixed answers for the same method.
    if (auto it = failures_.find(method); it != failures_.end()) return Fail(it->second);
    if (method == "poll_outgoing_messages") {
      // An exhausted script answers with an empty message list instead of an error, so a poller
      // can keep running harmlessly between or after the scripted polls.
      if (polls_.empty()) return ValueMap{{"messages", ValueList{}}};
      ValueMap next = std::move(polls_.front());
      polls_.pop_front();
      return next;
    }
    // A fixed answer is not used up: each call of the method gets it again, unlike a queued poll,
    // which is served once. A method without a script succeeds with an empty map.
    if (auto it = answers_.find(method); it != answers_.end()) return it->second;
    return ValueMap{};
  }

  mutable std::mutex mu_;
  std::vector<struct Call> calls_;
  // `std::less<>` lets `find` take the `string_view` method name without building a string first.
  std::map<std::string, std::string, std::less<>> failures_;
  std::map<std::string, ValueMap, std::less<>> answers_;
  std::deque<ValueMap> polls_;
};

// What the outgoing-message handler was given, with a wait for the count.
class Outbox {
 public:
  OutgoingMessageHandler Handler(std::string failing_peer = "") {
    // The handler captures `this`, so the outbox must outlive any manager that may still call it.
    return [this, failing_peer](const std::string& peer, const Bytes& message) -> Status {
      std::lock_guard lock(mu_);
      // The message is recorded before the failure is chosen, so a failing peer still shows up
      // among the sent entries.
      sent_.emplace_back(peer, std::string(message.begin(), message.end()));
      cv_.notify_all();
      if (peer == failing_peer) return Fail("transport down");
      return Ok();
    };
  }
  // Waits (bounded, so a broken poller fails instead of hanging) for n.
  std::vector<std::pair<std::string, std::string>> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // On timeout the entries received so far are returned, so the caller's matcher fails and shows
    // what is missing. More than `n` entries can come back too, which lets an exact matcher catch
    // surplus deliveries that have already arrived.
    cv_.wait_for(lock, 30s, [&] { return sent_.size() >= n; });
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

struct FakeManager {
  FakeManager() {
    // The raw pointer is taken before ownership moves into the manager. It stays usable only while
    // the manager holds the bridge, so a test must not touch `bridge` after resetting `manager`.
    auto owned = std::make_unique<FakeBridge>();
    bridge = owned.get();
    manager = std::make_unique<Manager>(std::move(owned), nullptr, "/nonexistent-project");
  }
  FakeBridge* bridge;
  std::unique_ptr<Manager> manager;
};

ValueMap Outgoing(ValueList messages) { return {{"messages", std::move(messages)}}; }

TEST(ManagerNetworkTest, PollingHandsEachUsableMessageToTheHandlerAsJson) {
  Outbox out;
  FakeManager f;
  automerge::testing::LogCapture logs;
  f.manager->SetOutgoingMessageHandler(out.Handler("p1"));
  // Of these five entries two are usable, p1 and p2. The others lack a text target, lack a message
  // or are not maps, and must be skipped without ending the poll. The script is queued before
  // polling starts, so the first three polls get exactly these answers.
  f.bridge->QueuePoll(Outgoing({
      ValueMap{{"targetId", "p1"}, {"message", Bytes{1, 2, 3}}},
      ValueMap{{"targetId", int64_t{5}}, {"message", "skipped: target not text"}},
      ValueMap{{"targetId", "p3"}},
      "skipped: not a map",
      ValueMap{{"targetId", "p2"}, {"message", "a<b"}},
  }));
  // A malformed poll must not stop the poller: the p4 message queued after it still has to arrive.
  f.bridge->QueuePoll({{"messages", "not a list"}});
  f.bridge->QueuePoll(Outgoing({ValueMap{{"targetId", "p4"}, {"message", int64_t{42}}}}));

  ASSERT_TRUE(f.manager->EnableNetwork("wss://server"));
  // The handler failed for p1; later entries and polls still went out.
  EXPECT_THAT(out.WaitFor(3),
              ElementsAre(Pair("p1", "\"AQID\""), Pair("p2", "\"a\\u003cb\""), Pair("p4", "42")));
  ASSERT_TRUE(f.manager->DisableNetwork());

  // Stopped before the engine hears of it: no poll follows.
  auto methods = f.bridge->methods();
  // At least five calls: the enable, the three scripted polls and the disable. Further empty polls
  // may lie in between, so the count has no upper bound.
  ASSERT_GE(methods.size(), 5u);
  EXPECT_EQ(methods.front(), "enable_network");
  EXPECT_EQ(methods.back(), "disable_network");
  EXPECT_EQ(f.bridge->calls().front().params, (ValueMap{{"serverURL", "wss://server"}}));
  EXPECT_TRUE(logs.Has(log::Level::kError, "Failed to send CRDT message"));
  EXPECT_TRUE(logs.Has(log::Level::kInfo, "Sent CRDT message"));
}

TEST(ManagerNetworkTest, EnableTwiceKeepsOnePollerAndShutdownStopsIt) {
  Outbox out;
  FakeManager f;
  f.manager->SetOutgoingMessageHandler(out.Handler());
  ASSERT_TRUE(f.manager->EnableNetwork("a"));
  ASSERT_TRUE(f.manager->EnableNetwork("b"));
  // Queued after both enables, when polling may already be running; polls that came earlier just
  // found an empty script. With two pollers, each could take one message and deliver them in
  // either order.
  f.bridge->QueuePoll(Outgoing({ValueMap{{"targetId", "p"}, {"message", "once"}}}));
  f.bridge->QueuePoll(Outgoing({ValueMap{{"targetId", "p"}, {"message", "twice"}}}));
  // One poller drains the script in order.
  EXPECT_THAT(out.WaitFor(2), ElementsAre(Pair("p", "\"once\""), Pair("p", "\"twice\"")));
  ASSERT_TRUE(f.manager->Shutdown());
  // A second shutdown must also succeed, so callers need not track whether the manager is already
  // closed.
  ASSERT_TRUE(f.manager->Shutdown());
  f.manager.reset();  // joins the stopped poller
}

// A gate that a poll waits at, so the test can act while a poll runs.
class PollGate {
 public:
  // Called by the poll: tells it arrived, waits for Open (bounded).
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    // Both flags stay set once raised, and the waits test the flags, not the notification. So it
    // does not matter which side comes first: a poll arriving after `Open` passes straight
    // through.
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Both directions share one condition variable, so all waiters are woken and each checks its
    // own flag.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

// What happened, in order, across threads.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Waits a little for `event`; a run without it just goes on.
  bool WaitBriefly(const std::string& event) {
    std::unique_lock lock(mu_);
    // Running into this limit is the expected course when shutdown waits properly, so it is kept
    // short: it adds its full length to each passing run.
    return cv_.wait_for(lock, 300ms, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST(ManagerNetworkTest, ShutdownWaitsForARunningPollBeforeTheEngineShutsDown) {
  FakeManager f;
  PollGate gate;
  EventLog log;
  std::atomic<bool> first_poll{true};
  f.bridge->after_call = [&](std::string_view method) {
    if (method == "poll_outgoing_messages") {
      // Only the first poll stops at the gate. The hook runs before the bridge call returns, so
      // the manager still sees that poll as running. Its event is added after the gate opens, so a
      // shutdown that overtakes the poll is logged ahead of it.
      if (first_poll.exchange(false)) gate.Arrive();
      log.Add("poll returned");
    } else if (method == "shutdown") {
      log.Add("shutdown");
    }
  };
  ASSERT_TRUE(f.manager->EnableNetwork("u"));
  ASSERT_TRUE(gate.WaitArrived());
  // Shutdown is expected to block until the gate opens, so it needs its own thread; called here,
  // it would keep the test from reaching `Open`.
  std::thread closer([&] { EXPECT_TRUE(f.manager->Shutdown()); });
  (void)log.WaitBriefly("shutdown");  // a shutdown that does not wait shows here
  gate.Open();
  closer.join();
  auto events = log.events();
  ASSERT_GE(events.size(), 2u);
  // The expected end is "poll returned", then "shutdown". If shutdown did not wait, "shutdown"
  // would come first and a poll event would be last.
  EXPECT_EQ(events.back(), "shutdown");
  EXPECT_EQ(events[events.size() - 2], "poll returned");
}

TEST(ManagerNetworkTest, DisableDuringEnableLeavesNoPoller) {
  FakeManager f;
  // The disable runs once the engine took the enable, before the manager
  // stores its poller.
  std::atomic<bool> disabled{false};
  f.bridge->after_call = [&](std::string_view method) {
    // The exchange makes the disable run once. It runs on the enabling thread, inside the
    // manager's own bridge call, so a non-recursive lock that `EnableNetwork` held across that
    // call and `DisableNetwork` also took would deadlock.
    if (method == "enable_network" && !disabled.exchange(true)) {
      EXPECT_TRUE(f.manager->DisableNetwork());
    }
  };
  ASSERT_TRUE(f.manager->EnableNetwork("u"));
  // A poller left running would poll within a few intervals.
  std::this_thread::sleep_for(5 * kMessagePollInterval);
  auto methods = f.bridge->methods();
  // The match is exact, so a single poll in the list fails the test.
  EXPECT_THAT(methods, ElementsAre("enable_network", "disable_network"));
}

// The handler holds the last reference to its manager once it replaced
// itself: the manager then goes on the polling thread, after the poll.
TEST(ManagerNetworkTest, HandlerOwningItsManagerMayDropItDuringAPoll) {
  Outbox out;
  auto owned = std::make_unique<FakeBridge>();
  FakeBridge* bridge = owned.get();
  auto manager = std::make_shared<Manager>(std::move(owned), nullptr, "/nonexistent-project");
  // A weak pointer observes when the manager is destroyed without keeping it alive.
  std::weak_ptr<Manager> watch = manager;
  auto record = out.Handler();
  // The handler holds a shared pointer to the manager that stores it, a cycle that would keep both
  // alive. Replacing the handler from within its first call breaks the cycle; the second message
  // repeats the replacement without further effect.
  manager->SetOutgoingMessageHandler(
      [record, manager](const std::string& peer, const Bytes& message) -> Status {
        manager->SetOutgoingMessageHandler(nullptr);
        return record(peer, message);
      });
  bridge->QueuePoll(Outgoing({ValueMap{{"targetId", "p1"}, {"message", "one"}},
                              ValueMap{{"targetId", "p2"}, {"message", "two"}}}));
  ASSERT_TRUE(manager->EnableNetwork("u"));
  manager.reset();
  // Both messages of the poll reach the handler the poll started with.
  EXPECT_THAT(out.WaitFor(2), ElementsAre(Pair("p1", "\"one\""), Pair("p2", "\"two\"")));
  // Destruction happens on another thread at a time the test cannot know, so it is polled for:
  // 3000 rounds of 10 ms, about 30 seconds at most.
  for (int i = 0; i < 3000 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

TEST(ManagerNetworkTest, WithoutHandlerMessagesAreDroppedWithAWarning) {
  Outbox out;
  FakeManager f;
  automerge::testing::LogCapture logs;
  f.bridge->QueuePoll(Outgoing({ValueMap{{"targetId", "p"}, {"message", "lost"}}}));
  ASSERT_TRUE(f.manager->EnableNetwork(""));
  // The handler is set once the first message was dropped; the next one is
  // delivered.
  for (int i = 0; i < 3000 && !logs.Has(log::Level::kWarn, "No outgoing message handler set");
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(logs.Has(log::Level::kWarn, "No outgoing message handler set"));
  f.manager->SetOutgoingMessageHandler(out.Handler());
  f.bridge->QueuePoll(Outgoing({ValueMap{{"targetId", "p"}, {"message", "kept"}}}));
  // The exact match also shows that "lost" was dropped for good and not kept for a later handler.
  EXPECT_THAT(out.WaitFor(1), ElementsAre(Pair("p", "\"kept\"")));
  ASSERT_TRUE(f.manager->DisableNetwork());
}

TEST(ManagerNetworkTest, EngineErrorsAreWrappedPerMethod) {
  struct Case {
    std::string method;
    std::function<Status(Manager&)> run;
    std::string error;
  };
  const Bytes msg{'h', 'i'};
  // The two peer calls pass the engine's error on unchanged; the others put their own prefix
  // before it, such as "failed to enable relay: boom". The lambdas taking `msg` by reference rely
  // on it being declared before this list.
  const std::vector<Case> cases = {
      {"peer_connected", [](Manager& m) { return m.PeerConnected("p"); }, "boom"},
      {"peer_disconnected", [](Manager& m) { return m.PeerDisconnected("p"); }, "boom"},
      {"handle_network_message", [&](Manager& m) { return m.HandleNetworkMessage("p", msg); },
       "failed to handle network message: boom"},
      {"send_network_message", [&](Manager& m) { return m.SendNetworkMessage("p", msg); },
       "failed to send network message: boom"},
      {"enable_network", [](Manager& m) { return m.EnableNetwork("u"); },
       "failed to enable network: boom"},
      {"disable_network", [](Manager& m) { return m.DisableNetwork(); },
       "failed to disable network: boom"},
      {"enable_relay", [](Manager& m) { return m.EnableRelay("u", "k"); },
       "failed to enable relay: boom"},
      {"disable_relay", [](Manager& m) { return m.DisableRelay(); },
       "failed to disable relay: boom"},
      {"network_debug_status",
       [](Manager& m) -> Status {
         QUIRN_RETURN_IF_ERROR(m.GetNetworkDebugStatus());
         return Ok();
       },
       "failed to fetch network debug status: boom"},
      {"poll_document_changes",
       [](Manager& m) -> Status {
         QUIRN_RETURN_IF_ERROR(m.PollDocumentChanges());
         return Ok();
       },
       "failed to poll document changes: boom"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh manager, so the disable cases run without an earlier enable and must
    // still reach the engine.
    FakeManager f;
    f.bridge->FailWith(c.method, "boom");
    auto st = c.run(*f.manager);
    ASSERT_FALSE(st) << c.method;
    EXPECT_EQ(st.error().message(), c.error) << c.method;
    // Wrapped errors keep the engine's error as their cause.
    if (c.error != "boom") {
      EXPECT_NE(st.error().cause(), nullptr) << c.method;
    }
  }
}

TEST(ManagerNetworkTest, ParametersReachTheEngineAsDocumented) {
  FakeManager f;
  // The zero byte in the middle shows that messages are passed by length. The expected string
  // needs its explicit length 3 as well, since a plain literal would end after "h".
  const Bytes msg{'h', 0, 'i'};
  ASSERT_TRUE(f.manager->HandleNetworkMessage("p1", msg));
  ASSERT_TRUE(f.manager->SendNetworkMessage("p2", msg));
  ASSERT_TRUE(f.manager->EnableRelay("wss://relay", "secret"));
  ASSERT_TRUE(f.manager->PeerConnected("p3"));
  auto calls = f.bridge->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].params, (ValueMap{{"peerID", "p1"}, {"message", std::string("h\0i", 3)}}));
  EXPECT_EQ(calls[1].method, "send_network_message");
  EXPECT_EQ(calls[1].params, (ValueMap{{"peerID", "p2"}, {"message", std::string("h\0i", 3)}}));
  EXPECT_EQ(calls[2].params, (ValueMap{{"serverURL", "wss://relay"}, {"apiKey", "secret"}}));
  EXPECT_EQ(calls[3].params, (ValueMap{{"peerID", "p3"}}));
}

TEST(ManagerNetworkTest, RelayAnswersDecideSuccess) {
  struct Case {
    ValueMap answer;
    std::string enable_error;  // empty: success
  };
  // Only a boolean false counts as a refusal. A missing `success` and the text "false" both pass,
  // and an empty error text adds no colon to the message.
  const std::vector<Case> cases = {
      {{{"success", true}}, ""},
      {{}, ""},
      {{{"success", "false"}}, ""},
      {{{"success", false}, {"error", "denied"}}, "failed to enable relay: denied"},
      {{{"success", false}, {"error", ""}}, "failed to enable relay"},
      {{{"success", false}}, "failed to enable relay"},
  };
  for (const auto& c : cases) {
    FakeManager f;
    f.bridge->Answer("enable_relay", c.answer);
    f.bridge->Answer("disable_relay", c.answer);
    auto enabled = f.manager->EnableRelay("u", "k");
    auto disabled = f.manager->DisableRelay();
    if (c.enable_error.empty()) {
      EXPECT_TRUE(enabled) << enabled.error().message();
      EXPECT_TRUE(disabled) << disabled.error().message();
    } else {
      ASSERT_FALSE(enabled);
      EXPECT_EQ(enabled.error().message(), c.enable_error);
      ASSERT_FALSE(disabled);
      std::string disable_error = c.enable_error;
      // Derives the disable text from the enable text by swapping the six letters of "enable":
      // "failed to enable relay: denied" becomes "failed to disable relay: denied".
      disable_error.replace(disable_error.find("enable"), 6, "disable");
      EXPECT_EQ(disabled.error().message(), disable_error);
    }
  }
}

// Two projects, each with its own manager; the engines exchange messages
// for the peer "server" as the remote sync would.
TEST(ManagerNetworkTest, TwoProjectsSyncAndReportTheirChangedDocuments) {
  std::string root_a = base::MakeTempDir("", "net-a-").value();
  std::string root_b = base::MakeTempDir("", "net-b-").value();
  {
    // The managers live in this inner block so that they are gone before their directories are
    // removed.
    auto a = NewManagerWithProjectRoot(root_a, root_a + "/.quirn").value();
    auto b = NewManagerWithProjectRoot(root_b, root_b + "/.quirn").value();
    ASSERT_TRUE(a->SetActiveEpisode("main"));
    ASSERT_TRUE(b->SetActiveEpisode("main"));
    FileChange change;
    change.FilePath = "notes.txt";
    change.Content = "hello\n";
    change.ChangeType = "create";
    change.Timestamp = base::FromUnixSeconds(1700000000);
    auto id = a->SaveFileChangeToEpisode(base::Context::Background(), "main", change);
    ASSERT_TRUE(id) << id.error().message();
    // Uses up the report of a's own save, so the later poll on a can show that syncing added no
    // change there.
    ASSERT_TRUE(a->PollDocumentChanges());

    auto ea = a->GetBridge();
    auto eb = b->GetBridge();
    // The side without the document speaks first. Each reply is then fed to the other engine,
    // first to a, then to b, until one has nothing more to say; the limit of 20 rounds ends an
    // exchange that does not settle.
    Bytes msg = eb->GenerateSyncMessage("main", *id).value().Message;
    bool from_b = true;
    for (int i = 0; i < 20 && !msg.empty(); ++i, from_b = !from_b) {
      auto& to = from_b ? *ea : *eb;
      msg = to.ReceiveSyncMessage("main", *id, msg).value().Message;
    }
    ASSERT_TRUE(msg.empty());
    // An empty reply ended the loop on one side only, so both engines are asked again to confirm
    // that neither has anything left to send.
    EXPECT_TRUE(ea->GenerateSyncMessage("main", *id).value().Message.empty());
    EXPECT_TRUE(eb->GenerateSyncMessage("main", *id).value().Message.empty());

    auto changed = b->PollDocumentChanges().value();
    EXPECT_EQ(changed.at("changedDocuments"),
              Value(ValueList{ValueMap{{"episodeName", "main"}, {"documentId", *id}}}));
    EXPECT_EQ(a->PollDocumentChanges().value().at("changedDocuments"), Value(ValueList{}));
    auto doc =
        b->GetBridge()->Call("get_document_by_id", {{"episodeName", "main"}, {"documentId", *id}});
    ASSERT_TRUE(doc) << doc.error().message();
    const auto& fields = *doc->at("document").get_if<ValueMap>();
    EXPECT_EQ(fields.at("content"), Value("hello\n"));

    ASSERT_TRUE(b->PeerConnected("server"));
    ASSERT_TRUE(b->PeerConnected("laptop"));
    ASSERT_TRUE(b->EnableRelay("wss://relay", "k"));
    auto status = b->GetNetworkDebugStatus().value();
    EXPECT_THAT(*status.at("peers").get_if<ValueList>(),
                UnorderedElementsAre(Value("server"), Value("laptop")));
    EXPECT_EQ(status.at("relayURL"), Value("wss://relay"));
    ASSERT_TRUE(a->Shutdown());
    ASSERT_TRUE(b->Shutdown());
  }
  (void)base::RemoveAll(root_a);
  (void)base::RemoveAll(root_b);
}

}  // namespace
}  // namespace quirn::crdt
