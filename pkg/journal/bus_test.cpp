// The journal's outbox side: append with outbox, marks, cursors, feeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/journal/bus_internal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/registry.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::journal {
namespace {

using base::Context;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Polls about once a millisecond for at least 20 seconds, then checks a last time after the final
// sleep. `done` runs many times, so it must be cheap and free of lasting effects.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

base::Time Micros(int64_t us) { return base::FromUnixMicros(us); }

// Gives each test a journal in its own temporary directory. There is no outbox store until a test
// calls MakeStore, and no delivery until it also starts that store.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "quirn-bus-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto j = NewSQLiteJournal(dir_ + "/db/journal.db");
    ASSERT_TRUE(j) << j.error().message();
    journal_ = *j;
  }
  void TearDown() override {
    // The store stops first, since its workers run handlers that use the journal and its database.
    // The files go last, once both are released.
    if (store_) store_->Shutdown(Context::Background());
    store_.reset();
    journal_.reset();
    (void)base::RemoveAll(dir_);
  }

  // The store is built on the journal's own database, which lets a row and its message share one
  // transaction. It is also attached to the journal so that marks publish through it. A null
  // dispatcher serves tests that only read the message rows.
  void MakeStore(std::shared_ptr<outbox::Dispatcher> dispatcher, outbox::Config cfg = {}) {
    auto store = outbox::NewStore(journal_->DB(), std::move(dispatcher), std::move(cfg));
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    journal_->SetOutboxStore(store_);
  }

  // Results come back as text with "|" between columns, a newline between rows and NULL spelled
  // out, which is the form the expectations use. Tests also run deletes and schema changes through
  // it.
  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*journal_->DB(), sql); }

  // The default time is 2023-11-14T22:13:20Z in microseconds. Optional fields stay empty, so a
  // test sets just those it checks.
  Entry Make(std::string id, int64_t micros = 1700000000000000) {
    Entry e;
    e.ID = std::move(id);
    e.Timestamp = Micros(micros);
    e.Source = "filesystem";
    e.Type = "file_change";
    return e;
  }

  std::string dir_;
  std::shared_ptr<SQLiteJournal> journal_;
  std::shared_ptr<outbox::Store> store_;
};

// --- Append with outbox ---

TEST_F(BusTest, AppendedMessageIsDeliveredToADurableHandlerThatSkipsRedelivery) {
  // One message goes to two handlers. The durable one succeeds, the ephemeral one fails, and the
  // message comes again to both, so the durable one has to recognise by its cursor that its part
  // is done.
  auto registry = std::make_shared<outbox::Registry>();
  std::mutex mu;
  std::vector<std::string> payloads;
  std::vector<Entry> read_back;
  std::atomic<int> ephemeral_calls{0};
  registry->RegisterDurable(
      "fts-indexer", [&](const Context& ctx, const outbox::Message& m) -> Status {
        if (m.Topic != "journal.entry" || m.Type != "appended") return Ok();
        // The cursor counts outbox message ids (m.ID), not entry ids. A redelivery has the same
        // message id, which is how it is recognised.
        QUIRN_ASSIGN_OR_RETURN(bool fresh,
                               journal_->ShouldProcessFTSCursor(ctx, "fts.default", m.ID));
        if (!fresh) return Ok();
        // The payload names the entry, and the handler reads the full row by that id. This works
        // because the row was committed together with the message.
        auto id = base::json::Parse(m.Payload)->at("id").get<std::string>();
        QUIRN_ASSIGN_OR_RETURN(Entry e, journal_->GetEntryByID(ctx, id));
        {
          std::lock_guard lock(mu);
          payloads.push_back(m.Payload);
          read_back.push_back(e);
        }
        // Moved only after the work is done: if the handler fails before this point, the message
        // is handled again instead of being lost.
        return journal_->AdvanceFTSCursor(ctx, "fts.default", m.ID);
      });
  // The first delivery fails after the durable handler succeeded.
  registry->RegisterEphemeral("slack", [&](const Context&, const outbox::Message&) -> Status {
    // fetch_add returns the value before the addition, so only the first call sees 0 and fails.
    if (ephemeral_calls.fetch_add(1) == 0) return Fail(Error("slack down"));
    return Ok();
  });
  // A single worker with millisecond delays makes the retry follow quickly.
  MakeStore(registry, {.WorkerCount = 1, .PollInterval = 1ms, .RetryBaseDelay = 1ms});
  auto writer = NewOutboxWriter(journal_, store_);

  Entry e = Make("e1", 1700000000123456);
  e.FilePath = "src/a.go";
  e.ChangeType = "modify";
  e.SessionID = "s1";
  ASSERT_TRUE(AppendWithOutbox(Context::Background(), writer.get(), *journal_, e));
  // Row and message are written together.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM events"), "1");
  EXPECT_EQ(Sql("SELECT topic, type, metadata FROM outbox_messages"),
            "journal.entry|appended|{\"source\":\"filesystem\"}");

  store_->Start(Context::Background());
  // A message leaves the table once its handlers have all succeeded, so an empty table means the
  // retry is over too.
  ASSERT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
  // The failed call and the retry that followed it.
  EXPECT_EQ(ephemeral_calls.load(), 2);
  std::lock_guard lock(mu);
  ASSERT_EQ(payloads.size(), 1u);  // the redelivery was skipped by the cursor
  // Compared as whole text, which fixes the key order as well. exchangeId is missing because the
  // entry has none, and the microseconds 123456 appear as the fraction of the second.
  EXPECT_EQ(payloads[0],
            R"({"changeType":"modify","event":"appended","filePath":"src/a.go","id":"e1",)"
            R"("sessionId":"s1","source":"filesystem","timestamp":"2023-11-14T22:13:20.123456Z",)"
            R"("type":"file_change"})");
  EXPECT_EQ(read_back[0].FilePath, "src/a.go");
}

TEST_F(BusTest, WriterPayloadHasOnlyTheKeysThatAreSet) {
  // Without a dispatcher, and never started, the store leaves its messages in the table for the
  // test to read.
  MakeStore(nullptr);
  auto writer = NewOutboxWriter(journal_, store_);
  Entry e = Make("bare");
  e.Timestamp = base::kZeroTime;  // becomes the time of the append
  // Taken before the append, so the time the journal fills in can't lie earlier.
  base::Time before = base::Now();
  ASSERT_TRUE(writer->Append(Context::Background(), e));
  auto payload = base::json::Parse(Sql("SELECT payload FROM outbox_messages"));
  ASSERT_TRUE(payload);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "id", "source", "timestamp", "type"}));
  auto ts = base::ParseRFC3339(payload->at("timestamp").get<std::string>());
  ASSERT_TRUE(ts);
  EXPECT_GE(*ts, before);
  // Row and message must name the same moment: the payload's time, turned back into microseconds,
  // equals the stored column.
  EXPECT_EQ(Sql("SELECT timestamp FROM events"), std::to_string(base::UnixMicros(*ts)));
}

TEST_F(BusTest, RepeatedIdEnqueuesNothingAndFailedEnqueueStoresNothing) {
  MakeStore(nullptr);
  auto writer = NewOutboxWriter(journal_, store_);
  auto ctx = Context::Background();
  ASSERT_TRUE(writer->Append(ctx, Make("dup")));
  Entry again = Make("dup");
  again.FilePath = "other";
  // Succeeds although it stores nothing: a repeated id is not an error, and the first row stays as
  // it was.
  ASSERT_TRUE(writer->Append(ctx, again));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), "1");
  // The first entry had no path, which is stored as NULL, and the second entry's "other" did not
  // replace it.
  EXPECT_EQ(Sql("SELECT file_path FROM events"), "NULL");

  EXPECT_EQ(writer->Append(ctx, Entry{}).error().message(), "journal entry missing ID");
  // Makes the message insert fail after the entry row is already written, which is the case where
  // only a rollback keeps the two tables in step.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON outbox_messages BEGIN "
      "SELECT RAISE(ABORT, 'outbox refused'); END");
  auto st = writer->Append(ctx, Make("lost"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("outbox: enqueue message: outbox refused"));
  // The row written before the refused message went away with the transaction.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM events WHERE id = 'lost'"), "0");

  // Without a store the writer is a plain append; without a journal it refuses.
  OutboxWriter plain(journal_, nullptr);
  ASSERT_TRUE(plain.Append(ctx, Make("plain")));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM events WHERE id = 'plain'"), "1");
  EXPECT_EQ(OutboxWriter(nullptr, store_).Append(ctx, Make("x")).error().message(),
            "outbox writer not initialised");
  // A null writer takes the direct path through the journal.
  ASSERT_TRUE(AppendWithOutbox(ctx, nullptr, *journal_, Make("direct")));
  // Still just the message for "dup": neither the writer without a store nor the direct append
  // enqueues one.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), "1");
}

// --- Marks ---

TEST_F(BusTest, MarksChangeTheEntryAndPublishInOneTransaction) {
  // A fixed clock makes processed_at predictable: 1700000000500000 is half a second after the time
  // Make gives the entry.
  auto clock = std::make_shared<base::FakeClock>(Micros(1700000000500000));
  journal_->SetClock(clock);
  MakeStore(nullptr);
  auto ctx = Context::Background();
  // The journal's own Append enqueues nothing even with a store attached, so the messages read
  // below come from the marks alone.
  ASSERT_TRUE(journal_->Append(ctx, Make("a")));

  // Matching leaves processed_at alone and publishes no message.
  ASSERT_TRUE(journal_->MarkMatched(ctx, "a", "ex1"));
  EXPECT_EQ(Sql("SELECT matched, exchange_id, processed_at FROM events"), "1|ex1|NULL");
  // An empty exchange id clears the column to NULL instead of storing "".
  ASSERT_TRUE(journal_->MarkMatched(ctx, "a", ""));
  EXPECT_EQ(Sql("SELECT exchange_id FROM events"), "NULL");

  ASSERT_TRUE(journal_->MarkProcessed(ctx, "a"));
  // Marking the same entry again is allowed: it stores the payload and publishes a second message.
  ASSERT_TRUE(journal_->MarkProcessedWithPayload(ctx, "a", "{\"saved\":1}"));
  EXPECT_EQ(Sql("SELECT processed_at, payload FROM events"), "1700000000500000|{\"saved\":1}");
  // Two messages, one for each processed mark. The second carries the payload in encoded form,
  // while the row above keeps it as given. The metadata names the event, so it can be read without
  // the payload.
  EXPECT_EQ(Sql("SELECT topic, type, metadata, payload FROM outbox_messages ORDER BY id"),
            "journal.entry|processed|{\"event\":\"processed\"}|"
            "{\"event\":\"processed\",\"id\":\"a\",\"processedAt\":\"2023-11-14T22:13:20.5Z\"}\n"
            "journal.entry|processed|{\"event\":\"processed\"}|"
            "{\"event\":\"processed\",\"id\":\"a\",\"payload\":\"eyJzYXZlZCI6MX0=\","
            "\"processedAt\":\"2023-11-14T22:13:20.5Z\"}");

  // Missing entries are reported and publish nothing, with or without a store.
  for (bool with_store : {true, false}) {
    // Marks must give the same error whether or not they have a message to publish, so both
    // set-ups are tried.
    journal_->SetOutboxStore(with_store ? store_ : nullptr);
    EXPECT_TRUE(journal_->MarkMatched(ctx, "missing", "x").error().Is(ErrEntryNotFound));
    EXPECT_TRUE(journal_->MarkProcessed(ctx, "missing").error().Is(ErrEntryNotFound));
    EXPECT_TRUE(
        journal_->MarkProcessedWithPayload(ctx, "missing", "{}").error().Is(ErrEntryNotFound));
    EXPECT_TRUE(journal_->MarkSuppressed(ctx, "missing", "b", "r").error().Is(ErrEntryNotFound));
  }
  // Still the two from the successful marks.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), "2");
}

TEST_F(BusTest, MarkProcessedAnnouncingWritesTheCallersMessagesWithTheMarkOrLeavesThemToIt) {
  MakeStore(nullptr);
  // Uses the same database as the attached store but is a different object, which is enough for
  // the journal not to write the caller's messages through it.
  auto other = outbox::NewStore(journal_->DB(), nullptr, {}).value();
  auto ctx = Context::Background();
  const std::vector<outbox::EnqueueParams> good = {{"news", "first", "1", {}},
                                                   {"news", "second", "2", {}}};
  // The second message has a blank topic and is refused. The first one is valid, so this shows
  // that the caller's messages are written all together or not at all.
  const std::vector<outbox::EnqueueParams> refused = {{"news", "first", "1", {}},
                                                      {" ", "bad", "2", {}}};
  // `announced` is the expected result: true when the caller's messages went in with the mark,
  // false when the caller still has to send them.
  struct Case {
    std::string name;
    const outbox::Store* store;
    const std::vector<outbox::EnqueueParams>* announce;
    bool announced;
    std::string messages;  // after the entry's own "processed"
  };
  const std::vector<Case> cases = {
      {"attached store", store_.get(), &good, true, "news|first\nnews|second"},
      {"another store", other.get(), &good, false, ""},
      {"no store", nullptr, &good, false, ""},
      {"a message refused", store_.get(), &refused, false, ""},
  };
  for (const Case& c : cases) {
    (void)Sql("DELETE FROM outbox_messages");
    (void)Sql("DELETE FROM events");
    // Each case needs its own unprocessed entry, and the table is emptied again afterwards so that
    // only the mark's messages are counted.
    ASSERT_TRUE(journal_->Append(ctx, Make("a")));
    (void)Sql("DELETE FROM outbox_messages");
    // The result has three outcomes: an error when the mark itself failed, false when the mark
    // holds but the messages were not written, and true when both were.
    auto announced = journal_->MarkProcessedAnnouncing(ctx, "a", "saved", c.store, *c.announce);
    ASSERT_TRUE(announced) << c.name << ": " << announced.error().message();
    EXPECT_EQ(*announced, c.announced) << c.name;
    // The mark holds either way, announced on the outbox as ever.
    EXPECT_EQ(Sql("SELECT processed_at IS NOT NULL, payload FROM events"), "1|saved") << c.name;
    // The entry's own message has the lower id, and the caller's follow in the order given.
    std::string want = "journal.entry|processed";
    if (!c.messages.empty()) want += "\n" + c.messages;
    EXPECT_EQ(Sql("SELECT topic, type FROM outbox_messages ORDER BY id"), want) << c.name;
  }
  // A missing entry is reported and publishes nothing.
  const std::string before = Sql("SELECT COUNT(*) FROM outbox_messages");
  // The messages are valid and the store is the attached one, so the missing entry alone must keep
  // them out.
  EXPECT_TRUE(journal_->MarkProcessedAnnouncing(ctx, "missing", "x", store_.get(), good)
                  .error()
                  .Is(ErrEntryNotFound));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), before);
}

TEST_F(BusTest, MarkSuppressedMergesIntoThePayload) {
  auto ctx = Context::Background();
  // `payload` is what the entry holds before the mark, `stored` what the row holds after it.
  struct Case {
    std::string payload;
    std::string stored;
  };
  // What is stored when the old payload is not a JSON object and so can't be merged into. Its keys
  // stand in this fixed order, whereas a merged object comes out with its keys sorted.
  const std::string record =
      R"({"suppressed":true,"suppressedBy":"b","reason":"superseded-by-stream"})";
  std::vector<Case> cases = {
      {R"({"b":1.5,"a":"x"})",
       R"({"a":"x","b":1.5,"reason":"superseded-by-stream","suppressed":true,"suppressedBy":"b"})"},
      {R"({"suppressed":false})",
       R"({"reason":"superseded-by-stream","suppressed":true,"suppressedBy":"b"})"},
      {"[1,2]", record},
      {"", record},
      {"null", record},
      {"not json", record},
  };
  // An object keeps its other keys, and an existing "suppressed" is overwritten: false becomes
  // true. An array, an empty text, null and text that is not JSON are all replaced by the record.
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own id, because a repeated id would insert nothing and the row of the
    // case before would be tested again.
    Entry e = Make("s" + std::to_string(i));
    e.Payload = cases[i].payload;
    ASSERT_TRUE(journal_->Append(ctx, e));
    ASSERT_TRUE(journal_->MarkSuppressed(ctx, e.ID, "b", "superseded-by-stream"));
    EXPECT_EQ(Sql("SELECT payload FROM events WHERE id = '" + e.ID + "'"), cases[i].stored)
        << cases[i].payload;
    // Suppressing an entry also counts as processing it.
    EXPECT_NE(Sql("SELECT processed_at FROM events WHERE id = '" + e.ID + "'"), "NULL");
  }
}

// The read of the payload and the write of the merged one are one
// transaction: a payload change committed while the mark waits for the
// writer before it is kept, not overwritten with a merge of the old payload.
TEST_F(BusTest, MarkSuppressedKeepsAPayloadChangeCommittedWhileItWaits) {
  auto ctx = Context::Background();
  Entry e = Make("s");
  e.Payload = R"({"v":1})";
  ASSERT_TRUE(journal_->Append(ctx, e));
  // An open write transaction keeps the mark waiting, which gives the test a fixed point at which
  // to change the payload.
  auto tx = journal_->DB()->Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  std::thread mark([&] { EXPECT_TRUE(journal_->MarkSuppressed(ctx, "s", "b", "r")); });
  // The mark now waits for this writer to finish.
  ASSERT_TRUE(Eventually([&] { return journal_->DB()->waiting_writers() == 1; }));
  // Had the mark read the payload before it began to wait, its merge would still hold "v":1 and
  // overwrite this change.
  ASSERT_TRUE(tx->conn().Execute("UPDATE events SET payload = ? WHERE id = 's'",
                                 sqlite::Blob{R"({"v":2})"}));
  ASSERT_TRUE(tx->Commit());
  // The commit lets the mark go ahead, and the join makes sure that it has finished before the row
  // is read.
  mark.join();
  EXPECT_EQ(Sql("SELECT payload FROM events WHERE id = 's'"),
            R"({"reason":"r","suppressed":true,"suppressedBy":"b","v":2})");
}

TEST_F(BusTest, CompactDeletesOnlyOlderEntries) {
  auto ctx = Context::Background();
  // Each id is the entry's own time, which makes the surviving rows easy to read.
  for (int64_t t : {100, 200, 300}) ASSERT_TRUE(journal_->Append(ctx, Make(std::to_string(t), t)));
  ASSERT_TRUE(journal_->Compact(ctx, Micros(50)));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM events"), "3");
  // The bound is exclusive: the entry at exactly 200 stays and only the one at 100 goes.
  ASSERT_TRUE(journal_->Compact(ctx, Micros(200)));
  EXPECT_EQ(Sql("SELECT id FROM events ORDER BY id"), "200\n300");
}

// --- Cursors ---

TEST_F(BusTest, CursorChecksAndAdvances) {
  auto clock = std::make_shared<base::FakeClock>(Micros(5000));
  journal_->SetClock(clock);
  auto ctx = Context::Background();
  // Id 0 stands for no message, so there is nothing that could have been handled already.
  EXPECT_TRUE(*journal_->ShouldProcessCorrelationCursor(ctx, "c", 0));
  // An id below 1 must not create a progress row.
  ASSERT_TRUE(journal_->AdvanceCorrelationCursor(ctx, "c", -1));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM correlation_progress"), "0");
  EXPECT_TRUE(*journal_->ShouldProcessCorrelationCursor(ctx, "c", 10));
  // No message is waiting in the outbox, so the mark can go straight to 10.
  ASSERT_TRUE(journal_->AdvanceCorrelationCursor(ctx, "c", 10));
  EXPECT_EQ(Sql("SELECT subscriber, cursor, updated_at FROM correlation_progress"), "c|10|5000");
  EXPECT_FALSE(*journal_->ShouldProcessCorrelationCursor(ctx, "c", 10));
  EXPECT_TRUE(*journal_->ShouldProcessCorrelationCursor(ctx, "c", 11));
  clock->Advance(1s);
  // A lower id neither moves the mark back nor touches the time, although the clock has moved on.
  ASSERT_TRUE(journal_->AdvanceCorrelationCursor(ctx, "c", 7));
  EXPECT_EQ(Sql("SELECT cursor, updated_at FROM correlation_progress"), "10|5000");
  ASSERT_TRUE(journal_->AdvanceCorrelationCursor(ctx, "c", 12));
  // The time is 5000 plus the one second, or 1000000 microseconds, that the clock was advanced.
  EXPECT_EQ(Sql("SELECT cursor, updated_at FROM correlation_progress"), "12|1005000");
  // The same key in another table is another cursor.
  EXPECT_TRUE(*journal_->ShouldProcessFTSCursor(ctx, "c", 11));
  // A subscriber without a row reads as 0 and not as an error.
  EXPECT_EQ(*journal_->GetRemoteCursor(ctx, "nobody"), 0);
  ASSERT_TRUE(journal_->AdvanceRemoteCursor(ctx, "r", 3));
  EXPECT_EQ(*journal_->GetRemoteCursor(ctx, "r"), 3);
  // A progress table whose time column is processed_at.
  Sql("DROP TABLE slack_progress");
  Sql("CREATE TABLE slack_progress (subscriber TEXT PRIMARY KEY, cursor INTEGER NOT NULL, "
      "processed_at INTEGER NOT NULL)");
  // The move must write to whichever time column the table has.
  ASSERT_TRUE(journal_->AdvanceSlackCursor(ctx, "s", 4));
  EXPECT_EQ(Sql("SELECT cursor, processed_at FROM slack_progress"), "4|1005000");
}

TEST_F(BusTest, CursorKeepsALowerMessageThatFinishedAfterAHigherOne) {
  MakeStore(nullptr);  // messages stay in the outbox: the store is not started
  auto ctx = Context::Background();
  // Both messages stay in the outbox, so the mark may not pass the lower one while it can still
  // come again.
  int64_t low = *store_->Enqueue(ctx, {"t", "x", "{}", {}});
  int64_t high = *store_->Enqueue(ctx, {"t", "x", "{}", {}});
  // The higher one is handled first; the lower one failed elsewhere and comes again.
  ASSERT_TRUE(journal_->AdvanceFTSCursor(ctx, "f", high));
  // A single highest-id mark would answer false here and the lower message would be lost. Ids
  // handled above the mark are kept one by one instead.
  EXPECT_TRUE(*journal_->ShouldProcessFTSCursor(ctx, "f", low));
  EXPECT_FALSE(*journal_->ShouldProcessFTSCursor(ctx, "f", high));
  ASSERT_TRUE(journal_->AdvanceFTSCursor(ctx, "f", low));
  EXPECT_FALSE(*journal_->ShouldProcessFTSCursor(ctx, "f", low));
  // Once delivered and deleted, the handled ids fold into the mark.
  Sql("DELETE FROM outbox_messages");
  int64_t next = *store_->Enqueue(ctx, {"t", "x", "{}", {}});
  // If the ids were 1, 2 and 3, the lowest message left would be 3, so the mark moves to 2 and
  // takes in both handled ids. Only 3 still needs a row of its own.
  ASSERT_TRUE(journal_->AdvanceFTSCursor(ctx, "f", next));
  EXPECT_EQ(Sql("SELECT cursor FROM fts_progress"), std::to_string(next - 1));
  EXPECT_EQ(Sql("SELECT message_id FROM durable_cursor_handled"), std::to_string(next));
}

TEST_F(BusTest, FourWorkersWithRandomFailuresHandleEveryMessageOnce) {
  constexpr int kMessages = 200;
  auto registry = std::make_shared<outbox::Registry>();
  std::mutex mu;
  // A multiset keeps repeats, so an id handled twice shows up; a plain set would hide it.
  std::map<std::string, std::multiset<int64_t>> effects;
  // The seed is fixed, but the workers draw from the generator in whatever order they run, so runs
  // may still differ.
  std::mt19937 rng(42);
  auto flip = [&](int percent) {
    // The generator is not thread-safe and shares this mutex with `effects`. The mutex is not
    // recursive, so flip must not be called with it held.
    std::lock_guard lock(mu);
    return static_cast<int>(rng() % 100) < percent;
  };
  auto durable = [&](std::string table_key) {
    // The key is captured by value because the parameter is gone by the time the handler runs. The
    // rest is captured by reference and lives until the test ends.
    return [&, table_key](const Context& ctx, const outbox::Message& m) -> Status {
      auto check = table_key == "fts" ? journal_->ShouldProcessFTSCursor(ctx, "k", m.ID)
                                      : journal_->ShouldProcessCorrelationCursor(ctx, "k", m.ID);
      if (!check) return Fail(check.error());
      if (!*check) return Ok();
      // Fails before the effect is recorded, so the retry finds nothing done and records it once.
      if (flip(15)) return Fail(Error("transient"));
      {
        std::lock_guard lock(mu);
        effects[table_key].insert(m.ID);
      }
      // The cursor moves after the effect. If a message that was recorded here came through the
      // check again, its id would appear twice.
      return table_key == "fts" ? journal_->AdvanceFTSCursor(ctx, "k", m.ID)
                                : journal_->AdvanceCorrelationCursor(ctx, "k", m.ID);
    };
  };
  registry->RegisterDurable("correlation", durable("correlation"));
  registry->RegisterDurable("fts-indexer", durable("fts"));
  // Its failures bring back messages that the durable handlers have finished, so the cursors are
  // tested and not just the retries.
  registry->RegisterEphemeral("flaky", [&](const Context&, const outbox::Message&) -> Status {
    if (flip(20)) return Fail(Error("ephemeral down"));
    return Ok();
  });
  MakeStore(registry,
            {.WorkerCount = 4, .PollInterval = 1ms, .RetryBaseDelay = 1ms, .RetryMaxDelay = 4ms});
  std::set<int64_t> ids;
  for (int i = 0; i < kMessages; ++i)
    ids.insert(*store_->Enqueue(Context::Background(), {"t", "x", "{}", {}}));
  store_->Start(Context::Background());
  // Messages are retried out of order while four workers run, so ids are often finished above ones
  // that are still open.
  ASSERT_TRUE(Eventually([&] { return Sql("SELECT COUNT(*) FROM outbox_messages") == "0"; }));
  std::lock_guard lock(mu);
  for (const std::string key : {"correlation", "fts"}) {
    // Each id exactly once for each durable handler: a lost message and a repeated one both break
    // the equality.
    std::multiset<int64_t> expected(ids.begin(), ids.end());
    EXPECT_EQ(effects[key], expected) << key;
  }
  // Rules out that the outbox became empty because messages were given up.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_dead_letter"), "0");
}

// --- Watch and Stream ---

class FeedTest : public BusTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, since it creates the journal that receives the clock.
    BusTest::SetUp();
    clock_ = std::make_shared<base::FakeClock>(Micros(1700000000000000));
    journal_->SetClock(clock_);
  }
  // Receives until `n` entries came or the feed closed.
  std::vector<std::string> Take(const EntryFeed& feed, size_t n) {
    std::vector<std::string> ids;
    // A real-time limit, apart from the fake clock: a feed that stalls gives a short list and a
    // failed comparison instead of a hanging test.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
    while (ids.size() < n) {
      auto e = feed->Receive(ctx);
      if (!e) break;
      ids.push_back(e->ID);
    }
    cancel();
    return ids;
  }
  // True only if the next receive reports a closed channel. An entry still waiting or a timeout
  // gives false, so this also catches surplus entries.
  bool Closed(const EntryFeed& feed) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
    auto e = feed->Receive(ctx);
    cancel();
    return !e && e.error().Is(base::ErrChannelClosed);
  }
  int64_t Now() { return base::UnixMicros(clock_->Now()); }
  std::shared_ptr<base::FakeClock> clock_;
};

TEST_F(FeedTest, WatchDeliversNewEntriesOnceAndStopsOnCancel) {
  auto ctx0 = Context::Background();
  // One entry lies 200 ms and the other 50 ms before the clock. Only the second is expected, so a
  // watch begins slightly in the past but not that far back.
  ASSERT_TRUE(journal_->Append(ctx0, Make("old", Now() - 200000)));
  ASSERT_TRUE(journal_->Append(ctx0, Make("recent", Now() - 50000)));
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  Filter filter;
  filter.Limit = 2;  // smaller than the run below: pages must move on
  auto feed = journal_->Watch(ctx, filter);
  ASSERT_TRUE(feed);
  // The five entries below share one microsecond, so with pages of two the feed can't move on by
  // time alone and has to tell them apart by id.
  int64_t t = Now() + 10;
  for (const char* id : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(journal_->Append(ctx0, Make(id, t)));
  // The feed must already be waiting on the clock, or the advance could come before its wait and
  // not wake it.
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(500ms);
  EXPECT_EQ(Take(*feed, 6), (std::vector<std::string>{"recent", "a", "b", "c", "d", "e"}));
  // Same microsecond, new id (sorting before the ones sent): delivered once.
  ASSERT_TRUE(journal_->Append(ctx0, Make("0-late", t)));
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(500ms);
  // Comes alone although its time equals that of entries already sent: those are not repeated, and
  // this one is not passed over for sorting before them.
  EXPECT_EQ(Take(*feed, 1), (std::vector<std::string>{"0-late"}));
  cancel();
  // Would be false if a duplicate were still queued.
  EXPECT_TRUE(Closed(*feed));
}

TEST_F(FeedTest, StreamResumesAfterTheCursorAndEndsWithTheRange) {
  auto ctx0 = Context::Background();
  int64_t t = 1000000;
  // More entries in one microsecond than a page holds.
  std::vector<std::string> run;
  for (int i = 0; i < 300; ++i) {
    // Padded to three digits, so that the order of the ids as text is their order as numbers.
    std::string id = fmt::format("r{:03}", i);
    run.push_back(id);
    ASSERT_TRUE(journal_->Append(ctx0, Make(id, t)));
  }
  ASSERT_TRUE(journal_->Append(ctx0, Make("later", t + 5)));
  ASSERT_TRUE(journal_->Append(ctx0, Make("beyond", t + 10)));

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The cursor names the last entry already seen. Resuming after r001 makes r002 the first, hence
  // the begin() + 2 below.
  auto feed = journal_->Stream(ctx, fmt::format("{}|r001", t), {});
  ASSERT_TRUE(feed) << feed.error().message();
  std::vector<std::string> expected(run.begin() + 2, run.end());
  expected.push_back("later");
  expected.push_back("beyond");
  EXPECT_EQ(Take(*feed, expected.size()), expected);
  cancel();
  EXPECT_TRUE(Closed(*feed));

  // An empty id part: everything from the time on; a range end closes the feed.
  Filter range;
  range.TimeRange = TimeRange{base::kZeroTime, Micros(t + 5)};
  // With no id in the cursor, an entry at exactly that time is included, as is one at exactly the
  // range end. "later" is both, and "beyond" lies outside.
  auto bounded = journal_->Stream(Context::Background(), fmt::format("{}|", t + 5), range);
  ASSERT_TRUE(bounded);
  // Asks for three so that Take goes on until the feed closes by itself; here nobody cancels it.
  EXPECT_EQ(Take(*bounded, 3), (std::vector<std::string>{"later"}));
}

TEST(JournalCursorTest, Parse) {
  // An empty `error` marks a text that must parse. `micros` and `id` are checked only for those.
  struct Case {
    std::string text;
    int64_t micros;
    std::string id;
    std::string error;
  };
  // Only the first bar separates, so "-5|a|b" gives -5 and the id "a|b". The number is read
  // strictly: "1 " with its space is refused, whereas a text of nothing but blanks is valid.
  for (const Case& c : std::vector<Case>{
           {"  ", 0, "", ""},
           {"123|abc", 123, "abc", ""},
           {"-5|a|b", -5, "a|b", ""},
           {"7|", 7, "", ""},
           {"123", 0, "", "journal: invalid cursor format"},
           {"abc|x", 0, "", "journal: invalid cursor timestamp: parsing \"abc\": invalid syntax"},
           {"1 |x", 0, "", "journal: invalid cursor timestamp: parsing \"1 \": invalid syntax"},
       }) {
    auto parsed = internal::ParseJournalCursor(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    // A blank text gives the zero time, which is checked as such and not as a count of
    // microseconds.
    if (c.text == "  ") {
      EXPECT_TRUE(base::IsZero(parsed->Time));
    } else {
      EXPECT_EQ(base::UnixMicros(parsed->Time), c.micros);
    }
    EXPECT_EQ(parsed->ID, c.id);
  }
}

}  // namespace
}  // namespace quirn::journal

namespace quirn::journal {
namespace {

TEST_F(BusTest, AGroupOfAppendsCommitsTogetherInOrderAndStopsAtTheFirstFailure) {
  MakeStore(nullptr);
  auto writer = NewOutboxWriter(journal_, store_);
  Entry a = Make("a", 1700000000000001), b = Make("b", 1700000000000002);
  Entry dup = Make("a", 1700000000000003);  // an id already in the group: nothing new
  // The entry without an id stands fourth, so c behind it shows that the batch stops there and
  // does not skip over it.
  Entry bad = Make("", 1700000000000004), c = Make("c", 1700000000000005);
  auto result = writer->AppendBatch(Context::Background(), {&a, &b, &dup, &bad, &c});
  // The repeated id counts as done although it wrote no row, so the number is an index into the
  // input and not a row count.
  EXPECT_EQ(result.appended, 3u);
  ASSERT_FALSE(result.failure);
  EXPECT_THAT(result.failure.error().message(), HasSubstr("missing ID"));
  // The time of the repeated "a" was not stored either: its row keeps the first time and still
  // sorts before b.
  EXPECT_EQ(Sql("SELECT group_concat(id, ',') FROM (SELECT id FROM events ORDER BY timestamp)"),
            "a,b");
  // One message per row written, in the order given.
  EXPECT_EQ(Sql("SELECT group_concat(json_extract(payload, '$.id'), ',') FROM "
                "(SELECT payload FROM outbox_messages ORDER BY id)"),
            "a,b");
  // What a caller would do next: send what follows the failed entry.
  auto rest = writer->AppendBatch(Context::Background(), {&c});
  EXPECT_EQ(rest.appended, 1u);
  EXPECT_TRUE(rest.failure);
  // One message each for a, b and c.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), "3");
}

TEST_F(BusTest, ConcurrentAppendsShareTransactionsAndEachCommits) {
  MakeStore(nullptr);
  auto writer = NewOutboxWriter(journal_, store_);
  // 400 appends in all, from enough threads at once for the journal to group them.
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and index make the id unique, so no append is dropped as a repeat and the totals
        // below are exact.
        Entry e = Make(fmt::format("t{}-{}", t, i), 1700000000000000 + t * 1000 + i);
        // Threads only count their failures, and the main thread checks the count after joining
        // them.
        if (!writer->Append(Context::Background(), e)) failed.fetch_add(1);
        // Returned: committed, so every reader sees it.
        if (Sql(fmt::format("SELECT COUNT(*) FROM events WHERE id = 't{}-{}'", t, i)) != "1") {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM events"), std::to_string(kThreads * kEach));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), std::to_string(kThreads * kEach));
  // Each writer's own entries keep their order in the outbox.
  for (int t = 0; t < kThreads; ++t) {
    // The dash ends the thread number in the pattern, so the pattern for one thread can't match
    // the ids of another.
    std::string ids = Sql(fmt::format(
        "SELECT group_concat(json_extract(payload, '$.id'), ',') FROM (SELECT payload FROM "
        "outbox_messages WHERE json_extract(payload, '$.id') LIKE 't{}-%' ORDER BY id)",
        t));
    std::string want;
    // Builds "t0-0,t0-1," and so on, with no comma before the first id.
    for (int i = 0; i < kEach; ++i) want += fmt::format("{}t{}-{}", i ? "," : "", t, i);
    EXPECT_EQ(ids, want);
  }
}

TEST_F(BusTest, CursorMovesOfOneMessageGoInOneBatch) {
  MakeStore(nullptr);
  auto id = store_->Enqueue(Context::Background(), {"t", "x", "{}", {}});
  ASSERT_TRUE(id);
  // Three cursors in different tables move in one call.
  ASSERT_TRUE(journal_->AdvanceCursors(
      Context::Background(),
      {{"correlation_progress", "correlation.default", *id},
       {"fts_progress", "fts.default", *id},
       {"remote_sync_progress", "remote-sync.default", 0}}));  // no message: nothing
  auto correlation =
      journal_->ShouldProcessCorrelationCursor(Context::Background(), "correlation.default", *id);
  ASSERT_TRUE(correlation);
  EXPECT_FALSE(*correlation);
  auto fts = journal_->ShouldProcessFTSCursor(Context::Background(), "fts.default", *id);
  ASSERT_TRUE(fts);
  EXPECT_FALSE(*fts);
  auto remote =
      journal_->ShouldProcessRemoteCursor(Context::Background(), "remote-sync.default", *id);
  ASSERT_TRUE(remote);
  // Its move carried id 0, so the real message is still to be handled.
  EXPECT_TRUE(*remote);
  // A name that is not a progress table refuses the whole batch.
  EXPECT_FALSE(journal_->AdvanceCursors(
      Context::Background(),
      {{"remote_sync_progress", "remote-sync.default", *id}, {"bad; DROP", "x", *id}}));
  // The first move of that batch was valid on its own, yet it left no trace.
  remote = journal_->ShouldProcessRemoteCursor(Context::Background(), "remote-sync.default", *id);
  ASSERT_TRUE(remote);
  EXPECT_TRUE(*remote);
}

TEST_F(BusTest, SeveralMovesOfOneCursorInABatchEndAsTheyWouldOneByOne) {
  // Five messages stay in the outbox; the batch handles the lowest one
  // last, then the three above it, out of order, for one subscriber, and
  // one message for another.
  MakeStore(nullptr);
  auto ctx = Context::Background();
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(*store_->Enqueue(ctx, {"t", "x", "{}", {}}));
  // Subscriber f handles the messages at index 3, 1 and 2, and c the one at index 2. Index 0 and 4
  // are left open, so f has a gap below its handled ids and a new message above them.
  ASSERT_TRUE(journal_->AdvanceCursors(ctx, {{"fts_progress", "f", ids[3]},
                                             {"fts_progress", "f", ids[1]},
                                             {"correlation_progress", "c", ids[2]},
                                             {"fts_progress", "f", ids[2]}}));
  // Nothing left the outbox, so the mark stays below its lowest message.
  EXPECT_EQ(Sql("SELECT cursor FROM fts_progress WHERE subscriber = 'f'"),
            std::to_string(ids[0] - 1));
  for (size_t i = 0; i < ids.size(); ++i) {
    auto should = journal_->ShouldProcessFTSCursor(ctx, "f", ids[i]);
    ASSERT_TRUE(should);
    // The first message lies above the mark and was not handled, and neither was the last. The
    // three between them are kept as handled ids.
    EXPECT_EQ(*should, i == 0 || i == 4) << "message " << i;
  }
  // f has handled this message but c has not, so handled ids must be kept apart by cursor.
  auto other = journal_->ShouldProcessCorrelationCursor(ctx, "c", ids[3]);
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  // Once the lower ones left the outbox, the next batch folds them into
  // the mark and keeps only what lies above it.
  Sql(fmt::format("DELETE FROM outbox_messages WHERE id < {}", ids[4]));
  // The last message is now the lowest one left, so the mark stops just below it. The three ids
  // kept before are covered by the mark and their rows go.
  ASSERT_TRUE(journal_->AdvanceCursors(ctx, {{"fts_progress", "f", ids[4]}}));
  EXPECT_EQ(Sql("SELECT cursor FROM fts_progress WHERE subscriber = 'f'"),
            std::to_string(ids[4] - 1));
  EXPECT_EQ(Sql("SELECT message_id FROM durable_cursor_handled WHERE subscriber = 'f'"),
            std::to_string(ids[4]));
  // With the outbox empty the mark follows the highest message moved past.
  Sql("DELETE FROM outbox_messages");
  // Given from high to low, so the second move must not pull the mark back from +2 to +1.
  ASSERT_TRUE(journal_->AdvanceCursors(
      ctx, {{"fts_progress", "f", ids[4] + 2}, {"fts_progress", "f", ids[4] + 1}}));
  EXPECT_EQ(Sql("SELECT cursor FROM fts_progress WHERE subscriber = 'f'"),
            std::to_string(ids[4] + 2));
  // Both ids are covered by the mark, so neither needs a row of its own.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM durable_cursor_handled WHERE subscriber = 'f'"), "0");
}

}  // namespace
}  // namespace quirn::journal
