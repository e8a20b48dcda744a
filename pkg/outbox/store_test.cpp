/*
 * Runs the outbox store against a real SQLite file in a fresh temporary directory for each test. A
 * test builds a store through the fixture, writes messages, starts the workers and then polls what
 * its dispatcher recorded and what the tables hold. Workers run on their own threads, and a
 * delivery is recorded before the store has settled it. Tests therefore also wait for the row to
 * change, or for the fake clock to have sleepers, before they read rows or move time. In the rows,
 * published is 0 for a pending message and 2 for a claimed one.
 */
#include "pkg/outbox/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/latch.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::outbox {
namespace {

using base::Context;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Waits (in real time, generously) until `done` holds; false if it never does.
bool Eventually(const std::function<bool()>& done) {
  // Sleeps 1 ms between checks, so a condition that never holds costs at least 20 s before the
  // test fails, while a quick one returns at once.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return done();
}

// Gives each test its own database and keeps hold of the stores it built, so that teardown can
// stop their workers before the pool they use is closed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "quirn-outbox-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    sqlite::PoolOptions options;
    // The busy timeout makes a connection wait up to 15 s for a lock instead of failing at once.
    // WAL mode lets the tests' queries read while a worker is writing.
    options.setup = {"PRAGMA busy_timeout = 15000", "PRAGMA journal_mode = WAL"};
    db_ = sqlite::Pool::Create(dir_ + "/journal.db", options);
  }
  void TearDown() override {
    // The background context never ends, so this waits until the workers are gone. Only then may
    // the pool be closed and the directory removed; a worker still settling a message would
    // otherwise lose its database.
    for (auto& s : stores_) s->Shutdown(Context::Background());
    stores_.clear();
    (void)db_->Close();
    (void)base::RemoveAll(dir_);
  }

  // The second reference in stores_ keeps the store alive past the test body until TearDown has
  // stopped it. A test may build several stores, and they all share db_.
  std::shared_ptr<Store> Make(std::shared_ptr<Dispatcher> dispatcher, Config cfg = {}) {
    auto store = NewStore(db_, std::move(dispatcher), std::move(cfg));
    EXPECT_TRUE(store) << store.error().message();
    stores_.push_back(*store);
    return *store;
  }

  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*db_, sql); }

  // A failed write is recorded as a non-fatal test failure and gives 0, so the helper can be used
  // inside expressions and initializer lists.
  int64_t Enqueue(Store& store, std::string topic = "t", std::string type = "x",
                  std::string payload = "{}") {
    auto id = store.Enqueue(Context::Background(), {topic, type, payload, {}});
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  std::string dir_;
  std::shared_ptr<sqlite::Pool> db_;
  std::vector<std::shared_ptr<Store>> stores_;
};

// Records every delivery; answers with the result `decide` gives. The state
// is shared with the dispatcher, because workers may still be finishing a
// delivery after the test body (and its recorder) is gone.
struct Recorder {
  struct State {
    std::mutex mu;
    std::vector<Message> seen;
    std::function<Status(const Message&, size_t)> decide;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // An alias into the shared state: assigning rec.decide changes what the dispatcher runs. It is
  // written without the lock, so set it before the store starts. It must stay declared after
  // state, because members are initialized in that order.
  std::function<Status(const Message&, size_t)>& decide = state->decide;

  std::shared_ptr<Dispatcher> AsDispatcher() {
    return std::make_shared<DispatcherFunc>(
        [state = state](const Context&, const Message& m) -> Status {
          size_t n;
          std::function<Status(const Message&, size_t)> decide;
          {
            // Recording the message, numbering it and copying the callback happen under one lock,
            // so n is this delivery's 1-based position in seen. The callback runs after the lock
            // is released and may therefore call Count or At, or enqueue, without deadlock.
            std::lock_guard lock(state->mu);
            state->seen.push_back(m);
            n = state->seen.size();
            decide = state->decide;
          }
          return decide ? decide(m, n) : Ok();
        });
  }
  size_t Count() {
    std::lock_guard lock(state->mu);
    return state->seen.size();
  }
  // Returns a copy, since seen may grow and move its elements while a worker records. The index is
  // 0-based, so the delivery that decide saw as n = 1 is At(0); an index past the end throws.
  Message At(size_t i) {
    std::lock_guard lock(state->mu);
    return state->seen.at(i);
  }
};

TEST_F(StoreTest, ConfigurationFallbacks) {
  // Each value is out of range and falls back: -3 workers become 1, a 0 ms poll becomes 200 ms and
  // -1 retries become 0.
  auto store = Make(nullptr, Config{.WorkerCount = -3, .PollInterval = 0ms, .MaxRetries = -1});
  EXPECT_EQ(store->config().WorkerCount, 1);
  EXPECT_EQ(store->config().PollInterval, 200ms);
  EXPECT_EQ(store->config().MaxRetries, 0);
  store->Start(Context::Background());
  ASSERT_TRUE(
      Eventually([&] { return store->GetStatus(Context::Background())->ActiveWorkers == 1; }));
  auto status = store->GetStatus(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Enabled);
  EXPECT_EQ(status->WorkerCount, 1);
  // With no dispatcher every message is accepted and deleted.
  Enqueue(*store);
  EXPECT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
}

TEST_F(StoreTest, NewStoreRefusesMissingDatabase) {
  auto store = NewStore(nullptr, nullptr, {});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "outbox: db is nil");
}

// The store is never started here, so nothing claims the rows and they can be compared exactly as
// they were written.
TEST_F(StoreTest, EnqueueValidatesTrimsAndStores) {
  auto store = Make(nullptr);
  auto ctx = Context::Background();
  struct Case {
    EnqueueParams params;
    std::string error;
  };
  // A topic or type made only of spaces or tabs counts as missing, because the check looks at the
  // trimmed text.
  for (const Case& c : std::vector<Case>{
           {{"   ", "x", "{}", {}}, "outbox: topic is required"},
           {{"t", " \t", "{}", {}}, "outbox: type is required"},
       }) {
    auto id = store->Enqueue(ctx, c.params);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
  }
  ASSERT_TRUE(store->Enqueue(ctx, {" journal.entry ", " appended ", "", {}}));
  ASSERT_TRUE(store->Enqueue(ctx, {"a", "b", R"({"k":1})", {{"z", "1"}, {"a", "<&>"}}}));
  EXPECT_EQ(Sql("SELECT topic, type, payload, metadata, published, attempts FROM outbox_messages "
                "ORDER BY id"),
            "journal.entry|appended||NULL|0|0\n"
            "a|b|{\"k\":1}|{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":\"1\"}|0|0");
  EXPECT_EQ(store->GetStatus(ctx)->Pending, 2);
  // A null transaction is answered with an error, not dereferenced.
  EXPECT_EQ(store->EnqueueTx(ctx, nullptr, {"a", "b", "", {}}).error().message(),
            "outbox: transaction required");
}

TEST_F(StoreTest, EnqueueBatchStoresAllInOrderOrNone) {
  auto store = Make(nullptr);
  // In the refused batch the first message is valid and only the second has a blank type. The row
  // count of 0 shows that the first was not stored either.
  auto ctx = Context::Background();
  // One invalid message keeps the whole batch out.
  const std::vector<EnqueueParams> refused = {{"a", "one", "1", {}}, {"a", " ", "2", {}}};
  auto none = store->EnqueueBatch(ctx, refused);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "outbox: type is required");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), "0");

  const std::vector<EnqueueParams> batch = {{" a ", "one", "1", {}},
                                            {"b", "two", "2", {{"k", "v"}}}};
  auto ids = store->EnqueueBatch(ctx, batch);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_LT((*ids)[0], (*ids)[1]);
  // The ids must come back in the order of the batch: the first belongs to topic a, trimmed from "
  // a ", and the second to b.
  EXPECT_EQ(Sql("SELECT id, topic, type, payload, metadata FROM outbox_messages ORDER BY id"),
            fmt::format("{}|a|one|1|NULL\n{}|b|two|2|{{\"k\":\"v\"}}", (*ids)[0], (*ids)[1]));
  // An empty batch succeeds and gives an empty list of ids.
  EXPECT_TRUE(store->EnqueueBatch(ctx, {})->empty());
}

TEST_F(StoreTest, DeliversMessagesInOrderAndDeletesThem) {
  Recorder rec;
  auto store = Make(rec.AsDispatcher(), {.WorkerCount = 1, .PollInterval = 1ms});
  auto ctx = Context::Background();
  ASSERT_TRUE(store->Enqueue(ctx, {" journal.entry ", "appended", "", {}}));
  ASSERT_TRUE(store->Enqueue(ctx, {"a", "b", R"({"x":true})", {{"source", "filesystem"}}}));
  // Undecodable metadata arrives as no metadata at all.
  ASSERT_TRUE(store->Enqueue(ctx, {"c", "d", "{}", {}}));
  // Spoils the stored metadata before the workers start, so the claim is certain to read the
  // damaged text.
  Sql("UPDATE outbox_messages SET metadata = 'not json' WHERE topic = 'c'");
  store->Start(ctx);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 3; }));
  Message first = rec.At(0), second = rec.At(1), third = rec.At(2);
  EXPECT_EQ(first.Topic, "journal.entry");
  EXPECT_EQ(first.Payload, "");
  EXPECT_FALSE(first.Metadata.has_value());
  // The claim itself counts the attempt: the row was stored with 0 attempts, and the first
  // delivery already sees 1.
  EXPECT_EQ(first.Attempts, 1);
  EXPECT_LT(first.ID, second.ID);
  EXPECT_EQ(second.Payload, R"({"x":true})");
  ASSERT_TRUE(second.Metadata.has_value());
  EXPECT_EQ(second.Metadata->at("source"), "filesystem");
  EXPECT_FALSE(third.Metadata.has_value());
  // A creation time left at the Unix epoch would be 0 and fail this bound.
  EXPECT_GT(base::UnixSeconds(first.CreatedAt), 1600000000);
  // The delete follows the dispatch, so the rows may still be there when the third delivery has
  // been recorded.
  EXPECT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
}

// Claims and deletes go through the write runner the store is given (the
// journal's group commit in the daemon); when it fails, the store's own
// transactions still deliver and delete every message.
TEST_F(StoreTest, ClaimsAndDeletesGoThroughTheGivenWriterOrTheStoresOwn) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing writer" : "writer");
    std::atomic<int> runs{0};
    Recorder rec;
    auto writer = [&](const Context& ctx,
                      const std::function<Status(sqlite::Transaction&)>& work) -> Status {
      runs.fetch_add(1);
      // Fails before `work` has run, so nothing was written and the store can do the same work in
      // a transaction of its own.
      if (failing) return Fail(Error("writer unavailable"));
      auto tx = db_->Begin(ctx);
      if (!tx) return Fail(tx.error());
      // An error from the work leaves before the commit.
      QUIRN_RETURN_IF_ERROR(work(*tx));
      return tx->Commit();
    };
    auto store =
        Make(rec.AsDispatcher(), {.WorkerCount = 2, .PollInterval = 1ms, .WriteTx = writer});
    for (int i = 0; i < 5; ++i) Enqueue(*store, "t" + std::to_string(i));
    store->Start(Context::Background());
    ASSERT_TRUE(Eventually([&] { return rec.Count() == 5; }));
    EXPECT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
    // Holds in the failing round too: the runner is tried even though the store's own transactions
    // end up doing the writes.
    EXPECT_GT(runs.load(), 0);
    // Ends this round's workers before the locals that the writer refers to go out of scope. It
    // also keeps them from claiming the next round's messages, as both stores work on the same
    // database.
    store->Shutdown(Context::Background());
  }
}

// A stop that lands while a delivered batch's delete goes through the write
// runner: the delete still happens (on the store's own), so the message is
// neither left claimed nor delivered again by the next store.
TEST_F(StoreTest, AStopDuringTheRunnersDeleteStillDeletesWhatWasDelivered) {
  Recorder rec;
  // Declared ahead of the callback that refers to it and assigned by Make below. That is early
  // enough, because no delivery runs before Start.
  std::shared_ptr<Store> store;
  std::atomic<bool> second_enqueued{false};
  rec.decide = [&](const Message&, size_t n) -> Status {
    // During the first delivery: the worker's next write deletes it and
    // claims this one.
    if (n == 1) {
      (void)store->Enqueue(Context::Background(), {"t", "x", "{}", {}});
      // Set only after the enqueue has returned, so the writer cannot act on the flag before the
      // second message is in the table.
      second_enqueued = true;
    }
    return Ok();
  };
  auto [workers_ctx, stop] = base::WithCancel(Context::Background());
  auto writer = [&, stop = stop](
                    const Context& ctx,
                    const std::function<Status(sqlite::Transaction&)>& work) -> Status {
    // On the first claim the flag is still false and nothing has been delivered, so that write
    // passes untouched. The next write, which deletes the first message and claims the second,
    // finds both conditions true and cancels the workers just before its transaction begins.
    if (second_enqueued.load() && rec.Count() >= 1) stop();  // the stop arrives now
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(tx.error());
    QUIRN_RETURN_IF_ERROR(work(*tx));
    return tx->Commit();
  };
  store = Make(rec.AsDispatcher(), {.WorkerCount = 1, .PollInterval = 1ms, .WriteTx = writer});
  const int64_t first = Enqueue(*store, "t1");
  store->Start(workers_ctx);
  ASSERT_TRUE(Eventually([&] { return rec.Count() >= 1 && workers_ctx.Done(); }));
  store->Shutdown(Context::Background());
  // A count of 1 covers both messages: the first was not delivered twice, and the second was not
  // handed out after the stop. The query then looks at the first id alone, since the second
  // message may still be in the table.
  EXPECT_EQ(rec.Count(), 1u);
  EXPECT_EQ(Sql(fmt::format("SELECT COUNT(*) FROM outbox_messages WHERE id = {}", first)), "0");
}

// Hands each claimed batch to `deliver` and records the ids of every batch.
class BatchRecorder final : public Dispatcher {
 public:
  using Deliver = std::function<std::vector<Status>(const Context&, std::span<const Message>)>;
  explicit BatchRecorder(Deliver deliver) : deliver_(std::move(deliver)) {}
  // Makes a single-message dispatch show up as a failed delivery, so tests with this dispatcher
  // only pass when the store hands over whole batches.
  Status Dispatch(const Context&, const Message&) override {
    return Fail(Error("a batch dispatcher got a single message"));
  }
  // The results match the messages by position, and the list may be shorter than the batch. The
  // ids are stored before deliver_ runs, and the lock is released by then, so Batches() can be
  // read while a delivery is blocked.
  std::vector<Status> DispatchBatch(const Context& ctx,
                                    std::span<const Message> messages) override {
    {
      std::lock_guard lock(mu_);
      std::vector<int64_t> ids;
      for (const Message& m : messages) ids.push_back(m.ID);
      batches_.push_back(std::move(ids));
    }
    return deliver_(ctx, messages);
  }
  std::vector<std::vector<int64_t>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  Deliver deliver_;
  std::mutex mu_;
  std::vector<std::vector<int64_t>> batches_;
};

TEST_F(StoreTest, ABacklogGoesOutInBatchesInOrderAndAFailureInOneStaysAlone) {
  constexpr int kMessages = 40;
  auto dispatcher =
      std::make_shared<BatchRecorder>([](const Context&, std::span<const Message> messages) {
        std::vector<Status> results;
        for (const Message& m : messages) {
          results.push_back(m.Topic == "bad" ? Status(Fail(Error("refused"))) : Ok());
        }
        return results;
      });
  // The one-hour base delay keeps the refused message from coming due again during the test.
  // Without it a second offer would add an extra id to the recorded batches.
  auto store = Make(dispatcher, {.WorkerCount = 1, .PollInterval = 1ms, .RetryBaseDelay = 1h});
  std::vector<int64_t> ids;
  // The backlog is written before Start, so the first claim already finds many messages due. The
  // refused one sits at index 5, with others both before and after it.
  for (int i = 0; i < kMessages; ++i) ids.push_back(Enqueue(*store, i == 5 ? "bad" : "t"));
  store->Start(Context::Background());
  // One row left means that 39 of the 40 were deleted, including those that came after the refused
  // message.
  ASSERT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "1"; }));
  // Every message was handed over once, in id order, more than one at a time.
  std::vector<int64_t> seen;
  auto batches = dispatcher->Batches();
  for (const auto& batch : batches) seen.insert(seen.end(), batch.begin(), batch.end());
  // Joining the batches must give the enqueued ids exactly, which rules out a lost, repeated or
  // reordered message. Having fewer than 40 batches then proves that at least one held several
  // messages.
  EXPECT_EQ(seen, ids);
  EXPECT_LT(batches.size(), ids.size());
  // Only the refused one is left, pending for its retry with its attempt.
  EXPECT_EQ(Sql("SELECT id, published, attempts FROM outbox_messages"),
            fmt::format("{}|0|1", ids[5]));
  EXPECT_EQ(store->GetStatus(Context::Background())->LastError, "refused");
}

TEST_F(StoreTest, AStopInsideABatchKeepsWhatWasDeliveredAndOffersTheRestAgain) {
  base::Latch entered;
  auto dispatcher =
      std::make_shared<BatchRecorder>([&](const Context& ctx, std::span<const Message> messages) {
        // The first is delivered, the stop cuts off the second, the third is
        // never begun.
        std::vector<Status> results{Ok()};
        // Answers for two messages at most: the first gets Ok and the second the context's error.
        // The third gets no result at all, which the store must treat as not delivered.
        if (messages.size() < 2) return results;
        entered.Set();
        ctx.Wait();
        results.push_back(Fail(ctx.Err().error()));
        return results;
      });
  // With MaxRetries 1, a single counted failure would move a message to the dead letters. The
  // empty dead-letter table below therefore shows that the stop did not count as one.
  auto store = Make(dispatcher, {.WorkerCount = 1, .PollInterval = 1ms, .MaxRetries = 1});
  // The elements of a braced list are evaluated from left to right, so the ids are in ascending
  // order. All three exist before Start, so one claim can take them together.
  std::vector<int64_t> ids{Enqueue(*store), Enqueue(*store), Enqueue(*store)};
  store->Start(Context::Background());
  ASSERT_TRUE(entered.WaitFor(20s));
  store->Shutdown(Context::Background());
  ASSERT_EQ(dispatcher->Batches().size(), 1u);
  EXPECT_EQ(dispatcher->Batches()[0], ids);
  // Back to pending with their attempts given back, due at once.
  EXPECT_EQ(Sql("SELECT id, published, attempts, next_attempt_at FROM outbox_messages ORDER BY id"),
            fmt::format("{}|0|0|0\n{}|0|0|0", ids[1], ids[2]));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_dead_letter"), "0");
}

// Both transactions end before the workers start. If the rolled-back message had survived, it
// would have the lower id and be delivered first, so At(0) would not be "kept".
TEST_F(StoreTest, EnqueueTxExistsOnlyWhenTheTransactionCommits) {
  Recorder rec;
  auto store = Make(rec.AsDispatcher(), {.WorkerCount = 1, .PollInterval = 1ms});
  auto ctx = Context::Background();
  {
    auto tx = db_->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store->EnqueueTx(ctx, &*tx, {"rolled", "back", "{}", {}}));
    ASSERT_TRUE(tx->Rollback());
  }
  {
    auto tx = db_->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store->EnqueueTx(ctx, &*tx, {"kept", "x", "{}", {}}));
    ASSERT_TRUE(tx->Commit());
  }
  store->Start(ctx);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  EXPECT_EQ(rec.At(0).Topic, "kept");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'rolled'"), "0");
}

// Traces one message through two failures on a fake clock: attempt 1 fails and is due in 1 s,
// attempt 2 fails and is due in 2 s, and attempt 3 succeeds. With the single delivery of the other
// message that makes four in all.
TEST_F(StoreTest, FailedDeliveriesWaitLongerEachTimeAndOthersFlow) {
  auto clock = std::make_shared<base::FakeClock>();
  Recorder rec;
  rec.decide = [](const Message& m, size_t) -> Status {
    if (m.Topic != "flaky") return Ok();
    if (m.Attempts <= 2) return Fail(Error("server down"));
    return Ok();
  };
  auto store = Make(rec.AsDispatcher(), {.WorkerCount = 1,
                                         .PollInterval = 10ms,
                                         .MaxRetries = 8,
                                         .RetryBaseDelay = 1000ms,
                                         .Clock = clock});
  int64_t flaky = Enqueue(*store, "flaky");
  Enqueue(*store, "other");
  store->Start(Context::Background());
  // The fake clock stands still between the failure and this query, so the difference is the exact
  // delay. Call it only once the row is pending again: for a claimed row the query finds nothing
  // to convert to a number.
  auto due_in = [&] {
    int64_t due = std::stoll(Sql(fmt::format(
        "SELECT next_attempt_at FROM outbox_messages WHERE id = {} AND published = 0", flaky)));
    return std::chrono::microseconds(due - base::UnixMicros(clock->Now()));
  };
  // First failure: due in 1 s; the other message is delivered meanwhile.
  ASSERT_TRUE(Eventually([&] {
    // A sleeper on the clock means that the worker has stored the failure and gone idle. Advancing
    // before that would have the delay counted from the later time.
    return rec.Count() == 2 && Sql("SELECT COUNT(*) FROM outbox_messages") == "1" &&
           clock->Waiters() == 1;
  }));
  EXPECT_EQ(rec.At(1).Topic, "other");
  EXPECT_EQ(due_in(), 1s);
  clock->Advance(1s);
  // Second failure: due in 2 s.
  ASSERT_TRUE(Eventually([&] {
    return rec.Count() == 3 &&
           Sql(fmt::format("SELECT published FROM outbox_messages WHERE id = {}", flaky)) == "0" &&
           clock->Waiters() == 1;
  }));
  EXPECT_EQ(rec.At(2).Attempts, 2);
  EXPECT_EQ(due_in(), 2s);
  clock->Advance(2s);
  ASSERT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
  EXPECT_EQ(rec.Count(), 4u);
  EXPECT_EQ(rec.At(3).Attempts, 3);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_dead_letter"), "0");
  auto status = store->GetStatus(Context::Background());
  EXPECT_EQ(status->LastError, "server down");
  // The clock has moved 1 s and then 2 s, and the second failure fell between the two steps. The
  // deliveries that succeeded afterwards did not clear the recorded error.
  EXPECT_EQ(status->LastErrorAt, clock->Now() - 2s);  // the second failure
}

TEST_F(StoreTest, ExhaustedMessageMovesToDeadLetterWithItsError) {
  auto clock = std::make_shared<base::FakeClock>();
  Recorder rec;
  rec.decide = [](const Message&, size_t) -> Status {
    return Fail(Wrap(Error("boom"), "durable handler remote"));
  };
  auto store = Make(rec.AsDispatcher(), {.WorkerCount = 2,
                                         .PollInterval = 10ms,
                                         .MaxRetries = 3,
                                         .RetryBaseDelay = 10ms,
                                         .Clock = clock});
  auto ctx = Context::Background();
  ASSERT_TRUE(store->Enqueue(ctx, {"a", "b", "{\"p\":1}", {{"source", "x"}}}));
  store->Start(ctx);
  // Failures 1 and 2 each put the message back, and the clock is moved only when both workers are
  // asleep. The third failure reaches MaxRetries, so the message is moved and no further advance
  // is needed.
  for (size_t n = 1; n < 3; ++n) {
    ASSERT_TRUE(Eventually([&] { return rec.Count() == n && clock->Waiters() == 2; }));
    clock->Advance(1min);  // beyond any retry delay
  }
  ASSERT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_dead_letter") == "1"; }));
  EXPECT_EQ(rec.Count(), 3u);
  // The error column holds the whole wrapped text, prefix and cause. The original id is 1 because
  // this is the first message in a new database.
  EXPECT_EQ(Sql("SELECT original_id, topic, type, payload, metadata, error, attempts FROM "
                "outbox_dead_letter"),
            "1|a|b|{\"p\":1}|{\"source\":\"x\"}|durable handler remote: boom|3");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), "0");
}

TEST_F(StoreTest, ZeroMaxRetriesNeverDeadLettersAndDoesNotSpin) {
  auto clock = std::make_shared<base::FakeClock>();
  Recorder rec;
  rec.decide = [](const Message&, size_t) -> Status { return Fail(Error("always")); };
  auto store = Make(rec.AsDispatcher(), {.WorkerCount = 1,
                                         .PollInterval = 10ms,
                                         .MaxRetries = 0,
                                         .RetryBaseDelay = 100ms,
                                         .RetryMaxDelay = 400ms,
                                         .Clock = clock});
  Enqueue(*store);
  store->Start(Context::Background());
  // The delay doubles from 100 ms to 200 ms and then stays at the 400 ms cap, so one step of 400
  // ms is enough after any failure. Ten failures are followed by an eleventh delivery, and the
  // dead-letter table stays empty.
  for (size_t n = 1; n <= 10; ++n) {
    ASSERT_TRUE(Eventually([&] { return rec.Count() == n && clock->Waiters() == 1; }));
    // Without time passing the message is not offered again.
    EXPECT_EQ(rec.Count(), n);
    clock->Advance(400ms);
  }
  ASSERT_TRUE(Eventually([&] { return rec.Count() >= 11; }));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_dead_letter"), "0");
  EXPECT_EQ(rec.At(9).Attempts, 10);
}

TEST_F(StoreTest, SoftErrorGivesTheAttemptBack) {
  auto clock = std::make_shared<base::FakeClock>();
  Recorder rec;
  rec.decide = [](const Message&, size_t n) -> Status {
    // The soft error is wrapped once more, so the store has to find the mark beneath the outer
    // text.
    if (n <= 3) return Fail(Wrap(SoftError(Error("busy file")), "durable handler correlation"));
    return Ok();
  };
  auto store = Make(rec.AsDispatcher(),
                    {.WorkerCount = 1, .PollInterval = 10ms, .MaxRetries = 1, .Clock = clock});
  Enqueue(*store);
  store->Start(Context::Background());
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(Eventually([&] { return rec.Count() == n && clock->Waiters() == 1; }));
    // The claim raised attempts to 1 and the soft failure took it back to 0. Each of the four
    // deliveries therefore sees attempt 1, and even MaxRetries 1 is never used up.
    EXPECT_EQ(Sql("SELECT attempts, published FROM outbox_messages"), "0|0");
    // A soft failure waits for PollInterval, 10 ms here, and not for the growing retry delay.
    clock->Advance(10ms);
  }
  ASSERT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rec.At(i).Attempts, 1);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_dead_letter"), "0");
}

TEST_F(StoreTest, StopDuringDeliveryRedeliversAfterRestart) {
  base::Latch entered;
  std::atomic<int> calls{0};
  auto dispatcher = std::make_shared<DispatcherFunc>([&](const Context& ctx, const Message&) {
    // Only the first call blocks until the stop; the delivery after the restart returns Ok at
    // once.
    if (calls.fetch_add(1) == 0) {
      entered.Set();
      ctx.Wait();  // cut off by the stop
      return Status(Fail(ctx.Err().error()));
    }
    return Ok();
  });
  auto store = Make(dispatcher, {.WorkerCount = 1, .PollInterval = 1ms, .MaxRetries = 1});
  Enqueue(*store);
  store->Start(Context::Background());
  ASSERT_TRUE(entered.WaitFor(20s));
  store->Shutdown(Context::Background());
  // Back to pending with the attempt given back, so even MaxRetries 1 does
  // not dead-letter it.
  EXPECT_EQ(Sql("SELECT published, attempts FROM outbox_messages"), "0|0");
  // A store that was shut down can be started again. The second call to the dispatcher comes from
  // these new workers.
  store->Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_dead_letter"), "0");
}

TEST_F(StoreTest, MessageLeftClaimedByACrashIsDeliveredByTheNextStore) {
  // Left by a process that stopped mid-delivery: 3 claimed, 5 and 9 pending.
  Make(nullptr);  // creates the tables
  // The rows are inserted behind the store's back, with message 3 in the claimed state (published
  // 2) and one attempt used. The doubled braces are fmt's escape for a plain {} payload.
  for (int id : {3, 5, 9}) {
    Sql(
        fmt::format("INSERT INTO outbox_messages (id, topic, type, payload, published, attempts) "
                    "VALUES ({}, 't', 'x', '{{}}', {}, {})",
                    id, id == 3 ? 2 : 0, id == 3 ? 1 : 0));
  }
  Recorder rec;
  auto store = Make(rec.AsDispatcher(), {.WorkerCount = 1, .PollInterval = 1ms});
  store->Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 3; }));
  EXPECT_EQ(rec.At(0).ID, 3);
  // Unlike a clean stop, a crash does not give the attempt back: the row kept its 1, and the new
  // claim makes it 2.
  EXPECT_EQ(rec.At(0).Attempts, 2);
  EXPECT_EQ(rec.At(1).ID, 5);
  EXPECT_EQ(rec.At(1).Attempts, 1);
  EXPECT_EQ(rec.At(2).ID, 9);
}

TEST_F(StoreTest, StartAndShutdownAreIdempotent) {
  auto store = Make(nullptr, {.WorkerCount = 3, .PollInterval = 1ms});
  store->Shutdown(Context::Background());  // stopped: returns at once
  store->Start(Context::Background());
  // The second Start must add nothing, so the count stays at 3 and does not reach 6. The short
  // sleep below gives extra workers time to appear.
  store->Start(Context::Background());
  ASSERT_TRUE(
      Eventually([&] { return store->GetStatus(Context::Background())->ActiveWorkers == 3; }));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(store->GetStatus(Context::Background())->ActiveWorkers, 3);
  auto [expired, cancel] = base::WithCancel(Context::Background());
  cancel();
  // The context has already ended, so Shutdown cancels the workers without waiting for them.
  // Enabled is false at once, while the number of active workers falls to 0 a little later and has
  // to be polled.
  store->Shutdown(expired);  // returns at once after cancelling
  EXPECT_FALSE(store->GetStatus(Context::Background())->Enabled);
  ASSERT_TRUE(
      Eventually([&] { return store->GetStatus(Context::Background())->ActiveWorkers == 0; }));
}

TEST_F(StoreTest, ShutdownWaitIsBoundedByItsContext) {
  // The release latch must be set before the test ends, because TearDown waits without a limit for
  // the blocked worker.
  base::Latch entered, release;
  auto dispatcher = std::make_shared<DispatcherFunc>([&](const Context&, const Message&) {
    entered.Set();
    (void)release.Wait(Context::Background());  // ignores the stop
    return Ok();
  });
  auto store = Make(dispatcher, {.WorkerCount = 1, .PollInterval = 1ms});
  Enqueue(*store);
  store->Start(Context::Background());
  ASSERT_TRUE(entered.WaitFor(20s));
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20ms);
  store->Shutdown(ctx);
  // Shows that Shutdown came back because its 20 ms ran out: the worker was still blocked in the
  // dispatcher and could not have ended.
  EXPECT_TRUE(ctx.Done());
  // The delivery finishes in the background and still deletes its message.
  release.Set();
  EXPECT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
  cancel();
}

// Marking an error as soft leaves its text unchanged, and the mark survives wrapping. A plain
// error with the same text is not soft, so the text plays no part in the check.
TEST_F(StoreTest, SoftErrorKeepsTheTextAndIsFoundThroughWrapping) {
  EXPECT_EQ(SoftError().message(), "outbox soft error");
  Error soft = SoftError(Error("file busy"));
  EXPECT_EQ(soft.message(), "file busy");
  EXPECT_TRUE(IsSoftError(Wrap(soft, "durable handler correlation")));
  EXPECT_FALSE(IsSoftError(Error("file busy")));
}

}  // namespace
}  // namespace quirn::outbox

namespace quirn::outbox {
namespace {

// An idle worker sleeps for the idle poll, an hour here: only a wake-up
// brings each of these deliveries within the test's patience.
TEST_F(StoreTest, AnEnqueueWakesAnIdleWorkerAtOnce) {
  Recorder rec;
  auto store =
      Make(rec.AsDispatcher(), {.WorkerCount = 2, .PollInterval = 1ms, .IdlePollInterval = 1h});
  auto ctx = Context::Background();
  store->Start(ctx);
  // Gives the workers time to find the table empty and begin their one-hour wait, so that the
  // enqueue has to interrupt it.
  std::this_thread::sleep_for(50ms);  // both workers idle
  Enqueue(*store, "alone");
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  {
    auto tx = db_->Begin(ctx);
    ASSERT_TRUE(tx);
    // The open transaction hides the row from the workers, and the wake-up is held back until the
    // commit.
    ASSERT_TRUE(store->EnqueueTx(ctx, &*tx, {"in", "tx", "{}", {}}));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rec.Count(), 1u);  // not before the commit
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  EXPECT_EQ(rec.At(1).Topic, "in");
  // A burst: every message, each once.
  for (int i = 0; i < 50; ++i) Enqueue(*store, "burst");
  // The two earlier deliveries and the burst of 50 make 52. The wake-ups have to keep the workers
  // claiming until the burst is used up, as the idle poll would come far too late.
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 52; }));
  EXPECT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
}

TEST_F(StoreTest, AnIdleWorkerWakesWhenARetryComesDue) {
  Recorder rec;
  rec.decide = [](const Message& m, size_t) -> Status {
    if (m.Attempts <= 1) return Fail(Error("not yet"));
    return Ok();
  };
  // The idle poll of one hour is far longer than Eventually waits. The second delivery can only
  // arrive if the worker cuts its sleep short to the retry's due time, 100 ms after the failure.
  auto store = Make(rec.AsDispatcher(), {.WorkerCount = 1,
                                         .PollInterval = 1ms,
                                         .IdlePollInterval = 1h,
                                         .MaxRetries = 8,
                                         .RetryBaseDelay = 100ms});
  store->Start(Context::Background());
  Enqueue(*store, "retried");
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  EXPECT_EQ(rec.At(1).Attempts, 2);
  EXPECT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
}

// An idle poll that is not set takes the configured 30 ms of PollInterval, while one that is set,
// here 5 s, is kept even though it is longer.
TEST_F(StoreTest, TheIdlePollDefaultsToThePollInterval) {
  auto store = Make(nullptr, Config{.PollInterval = 30ms});
  EXPECT_EQ(store->config().IdlePollInterval, 30ms);
  auto slow = Make(nullptr, Config{.PollInterval = 30ms, .IdlePollInterval = 5s});
  EXPECT_EQ(slow->config().IdlePollInterval, 5s);
}

}  // namespace
}  // namespace quirn::outbox
