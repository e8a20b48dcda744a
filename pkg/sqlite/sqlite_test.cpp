#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pkg/sqlite/database.h"
#include "pkg/sqlite/pool.h"
#include "pkg/sqlite/test_util.h"
#include "pkg/sqlite/test_vfs.h"

namespace quirn::sqlite {
namespace {

namespace fs = std::filesystem;
using base::Context;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quirn-sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "test.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Pool> MakePool(PoolOptions options = {}) {
    return Pool::Create(path_, std::move(options));
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(SqliteTest, BindsAndReadsEveryKindOfValue) {
  auto conn = Connection::Open(path_);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
  auto changed =
      (*conn)->Execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", int64_t{-7}, 2.5,
                       std::string("héllo"), Blob{std::string("a\0b", 3)}, std::monostate{});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 1);
  ASSERT_TRUE((*conn)->Execute("INSERT INTO t (b) VALUES (?)", Blob{}));

  auto stmt = (*conn)->Prepare("SELECT i, r, s, b, n, typeof(b) FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->Step().value(), true);
  EXPECT_EQ(stmt->ColumnInt64(0), -7);
  EXPECT_EQ(stmt->ColumnDouble(1), 2.5);
  EXPECT_EQ(stmt->ColumnText(2), "héllo");
  EXPECT_EQ(stmt->ColumnBlob(3), std::string("a\0b", 3));
  EXPECT_TRUE(stmt->IsNull(4));
  EXPECT_EQ(stmt->ColumnText(4), "");
  ASSERT_EQ(stmt->Step().value(), true);
  // An empty blob is stored as a blob, not as NULL.
  EXPECT_EQ(stmt->ColumnText(5), "blob");
  EXPECT_EQ(stmt->Step().value(), false);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessageAndKind) {
  auto conn = Connection::Open(path_);
  ASSERT_TRUE(conn);
  auto bad = (*conn)->Prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);

  ASSERT_TRUE((*conn)->Exec("CREATE TABLE k (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE((*conn)->Execute("INSERT INTO k VALUES (?)", "a"));
  auto dup = (*conn)->Execute("INSERT INTO k VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrConstraint));
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed: k.id"), std::string::npos);
}

TEST_F(SqliteTest, CachedStatementIsReusedAndNestedUseGetsItsOwn) {
  auto conn = Connection::Open(path_);
  ASSERT_TRUE(conn);
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = (*conn)->PrepareCached("SELECT ?");
    ASSERT_TRUE(stmt);
    first = stmt->handle();
    ASSERT_TRUE(stmt->Bind(1, int64_t{1}));
    ASSERT_TRUE(stmt->Step().value());
    // Nested use of the same text while the cached one is busy.
    auto nested = (*conn)->PrepareCached("SELECT ?");
    ASSERT_TRUE(nested);
    EXPECT_NE(nested->handle(), first);
  }
  auto again = (*conn)->PrepareCached("SELECT ?");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle(), first);
  // Bindings were cleared when the statement went back to the cache.
  ASSERT_TRUE(again->Step().value());
  EXPECT_TRUE(again->IsNull(0));
}

TEST_F(SqliteTest, PoolRunsSetupOnEveryConnectionAndLimitsOpenOnes) {
  PoolOptions options;
  options.max_open = 2;
  options.max_idle = 2;
  options.busy_timeout_ms = 1234;
  options.setup = {"PRAGMA cache_size=-777"};
  auto pool = MakePool(options);

  auto a = pool->Acquire(Context::Background());
  auto b = pool->Acquire(Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->open_count(), 2);
  for (Conn* c : {&*a, &*b}) {
    auto stmt = (*c)->Prepare("PRAGMA cache_size");
    ASSERT_TRUE(stmt && stmt->Step().value());
    EXPECT_EQ(stmt->ColumnInt64(0), -777);
    auto busy = (*c)->Prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(busy && busy->Step().value());
    EXPECT_EQ(busy->ColumnInt64(0), 1234);
  }

  // A third caller waits; its deadline ends the wait.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto c = pool->Acquire(ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrDeadlineExceeded));
  cancel();

  // A waiting caller gets the connection another one gives back.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a->Release();
  });
  auto d = pool->Acquire(Context::Background());
  releaser.join();
  ASSERT_TRUE(d);
  EXPECT_EQ(pool->open_count(), 2);
}

// Processes that each open a new file and switch it to WAL at the same
// moment: SQLite refuses some of them at once, without waiting out the busy
// timeout, and every one must still open.
TEST_F(SqliteTest, PoolsOpeningANewFileInWALTogetherAllOpen) {
  for (int round = 0; round < 100; ++round) {
    const std::string path = (dir_ / fmt::format("new-{}.db", round)).string();
    // Made empty beforehand, as a file made private before its first open is.
    { std::ofstream(path).flush(); }
    std::vector<std::thread> threads;
    std::vector<std::string> failures(8);
    std::atomic<bool> go{false};
    for (size_t i = 0; i < failures.size(); ++i) {
      threads.emplace_back([&, i] {
        PoolOptions options;
        options.busy_timeout_ms = 5000;
        options.setup = {"PRAGMA journal_mode = WAL"};
        auto pool = Pool::Create(path, options);
        while (!go.load()) std::this_thread::yield();
        auto conn = pool->Acquire(Context::Background());
        if (!conn) {
          failures[i] = conn.error().message();
          return;
        }
        if (Status st = (*conn)->Exec("CREATE TABLE IF NOT EXISTS t (x)"); !st) {
          failures[i] = st.error().message();
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
  }
}

TEST_F(SqliteTest, ClosedPoolRefusesAndClosesConnectionsOnReturn) {
  auto pool = MakePool();
  auto held = pool->Acquire(Context::Background());
  ASSERT_TRUE(held);
  {
    auto idle = pool->Acquire(Context::Background());
    ASSERT_TRUE(idle);
  }
  EXPECT_EQ(pool->idle_count(), 1);
  ASSERT_TRUE(pool->Close());
  ASSERT_TRUE(pool->Close());
  EXPECT_EQ(pool->idle_count(), 0);
  auto later = pool->Acquire(Context::Background());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrClosed));
  held->Release();
  EXPECT_EQ(pool->open_count(), 0);
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  auto pool = MakePool();
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  {
    auto tx = pool->Begin(Context::Background());
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_TRUE(tx->conn().InTransaction());
    ASSERT_TRUE(tx->conn().Execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->active());
  }
  {
    auto tx = pool->Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().Execute("INSERT INTO t VALUES (2)"));
    // Dropped without commit: rolled back.
  }
  {
    // A connection given back with a transaction open comes back clean.
    auto conn = pool->Acquire(Context::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Exec("BEGIN; INSERT INTO t VALUES (3)"));
  }
  auto conn = pool->Acquire(Context::Background());
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->InTransaction());
  auto stmt = (*conn)->Prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(stmt && stmt->Step().value());
  EXPECT_EQ(stmt->ColumnText(0), "1");
}

TEST_F(SqliteTest, SecondWriterGetsBusyKindAfterTimeout) {
  PoolOptions options;
  options.busy_timeout_ms = 20;
  options.setup = {"PRAGMA journal_mode=WAL"};
  auto pool = MakePool(options);
  auto first = pool->Begin(Context::Background());
  ASSERT_TRUE(first);
  auto second = pool->Begin(Context::Background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrBusy)) << second.error().message();
}

// With a dedicated writer every write transaction runs on one connection
// that readers never get; a second writer waits for it in turn (bounded by
// the busy timeout and its context), and a pool closed while it is out
// closes it when it comes back.
TEST_F(SqliteTest, DedicatedWriterCarriesEveryWriteTransaction) {
  PoolOptions options;
  options.busy_timeout_ms = 200;
  options.setup = {"PRAGMA journal_mode=WAL"};
  options.dedicated_writer = true;
  options.max_open = 1;
  auto pool = MakePool(options);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));

  const Connection* writer = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto tx = pool->Begin(Context::Background());
    ASSERT_TRUE(tx) << tx.error().message();
    if (writer == nullptr) writer = &tx->conn();
    EXPECT_EQ(&tx->conn(), writer);
    // The readers' connection stays free meanwhile (max_open is 1).
    auto reader = pool->Acquire(Context::Background());
    ASSERT_TRUE(reader);
    EXPECT_NE(&reader->get(), writer);
    ASSERT_TRUE(tx->conn().Execute("INSERT INTO t VALUES (?)", int64_t{i}));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(pool->open_count(), 1);  // the writer is not counted

  auto first = pool->Begin(Context::Background());
  ASSERT_TRUE(first);
  {
    // Waits in turn until the busy timeout.
    auto second = pool->Begin(Context::Background());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrBusy)) << second.error().message();
  }
  {
    // Or until its context ends.
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      while (pool->waiting_writers() == 0) std::this_thread::yield();
      cancel();
    });
    auto second = pool->Begin(ctx);
    canceller.join();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(base::ErrCanceled)) << second.error().message();
  }
  {
    // A waiting writer gets the connection once the first one is done.
    std::thread committer([&] {
      while (pool->waiting_writers() == 0) std::this_thread::yield();
      ASSERT_TRUE(first->Commit());
    });
    auto second = pool->Begin(Context::Background());
    committer.join();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(&second->conn(), writer);
    // A writer waiting in turn when the pool closes is told so at once,
    // not after its busy timeout.
    Result<Transaction> waiting = Fail(Error("not run"));
    std::thread waiter([&] { waiting = pool->Begin(Context::Background()); });
    while (pool->waiting_writers() == 0) std::this_thread::yield();
    ASSERT_TRUE(pool->Close());
    waiter.join();
    ASSERT_FALSE(waiting);
    EXPECT_TRUE(waiting.error().Is(ErrClosed)) << waiting.error().message();
    ASSERT_TRUE(second->Rollback());
  }
  auto after = pool->Begin(Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrClosed));
}

// Commits of `rows` rows, one transaction each, with a kilobyte of data per
// row so that every commit adds pages to the log.
void CommitRows(Pool& pool, int first, int rows) {
  for (int i = first; i < first + rows; ++i) {
    auto tx = pool.Begin(Context::Background());
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->conn().Execute("INSERT INTO t (k, v) VALUES (?, ?)", int64_t{i},
                                   std::string(1000, static_cast<char>('a' + i % 26))));
    ASSERT_TRUE(tx->Commit());
  }
}

PoolOptions WalOptions(int checkpoint_pages) {
  PoolOptions options;
  options.setup = {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"};
  options.wal_checkpoint_pages = checkpoint_pages;
  return options;
}

TEST_F(SqliteTest, CommitsKeepTheLogBounded) {
  // Commits past the checkpoint size copy the log back, and the log then
  // starts over instead of growing.
  constexpr int kPages = 64;
  auto pool = MakePool(WalOptions(kPages));
  ASSERT_TRUE(
      pool->Exec(Context::Background(),
                 "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v)"));
  constexpr int kRows = 2000;
  CommitRows(*pool, 0, kRows);
  // One commit here adds a few pages of 4 KiB (and a header of 24 bytes each).
  EXPECT_LT(fs::file_size(path_ + "-wal"), uintmax_t{kPages + 16} * (4096 + 24));
  EXPECT_GT(fs::file_size(path_), uintmax_t{kRows} * 1000);
  EXPECT_EQ(testing::QueryText(*pool, "SELECT count(*), sum(length(v)) FROM t"),
            fmt::format("{}|{}", kRows, kRows * 1000));
}

TEST_F(SqliteTest, WritersTakeTurnsAtTheGateAndReadersDoNot) {
  PoolOptions options = WalOptions(0);
  options.busy_timeout_ms = 1000;
  auto pool = MakePool(options);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (k INTEGER PRIMARY KEY)"));
  auto tx = pool->Begin(Context::Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->conn().Execute("INSERT INTO t VALUES (1)"));
  // A reader passes; a single-statement writer waits for the gate, then
  // gives up with the busy kind; so does a transaction.
  EXPECT_EQ(testing::QueryText(*pool, "SELECT count(*) FROM t"), "0");
  {
    auto conn = pool->Acquire(Context::Background());
    ASSERT_TRUE(conn);
    auto insert = (*conn)->Execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(insert);
    EXPECT_TRUE(insert.error().Is(ErrBusy)) << insert.error().message();
  }
  auto second = pool->Begin(Context::Background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrBusy)) << second.error().message();
  // A wait whose context ends stops with the context's error before the
  // gate's own time runs out.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto cancelled = pool->Begin(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled)) << cancelled.error().message();
  // So does a single statement on a connection set to be interrupted by a
  // context that ends while it waits: it stops as an interrupted statement.
  {
    auto conn = pool->Acquire(Context::Background());
    ASSERT_TRUE(conn);
    auto [statement_ctx, statement_cancel] = base::WithCancel(Context::Background());
    auto interrupt = (*conn)->InterruptOnCancel(statement_ctx);
    std::thread canceller([&, cancel = statement_cancel] {
      while (pool->waiting_writers() == 0) std::this_thread::yield();
      cancel();
    });
    auto insert = (*conn)->Execute("INSERT INTO t VALUES (2)");
    canceller.join();
    ASSERT_FALSE(insert);
    EXPECT_TRUE(insert.error().Is(ErrInterrupted)) << insert.error().message();
    EXPECT_FALSE((*conn)->holds_write_gate());
  }
  EXPECT_EQ(pool->waiting_writers(), 0);
  // Once the first commits, the next writer gets in.
  ASSERT_TRUE(tx->Commit());
  auto conn = pool->Acquire(Context::Background());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Execute("INSERT INTO t VALUES (2)"));
  EXPECT_FALSE((*conn)->holds_write_gate());
  // A write statement stopped early, and a connection given back in a
  // transaction, let the gate go.
  {
    auto stmt = (*conn)->Prepare("INSERT INTO t VALUES (3), (4) RETURNING k");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->Step());
    EXPECT_TRUE((*conn)->holds_write_gate());
  }
  EXPECT_FALSE((*conn)->holds_write_gate());
  ASSERT_TRUE((*conn)->Exec("BEGIN; INSERT INTO t VALUES (5)"));
  EXPECT_TRUE((*conn)->holds_write_gate());
  conn->Release();
  ASSERT_TRUE(pool->Exec(Context::Background(), "INSERT INTO t VALUES (6)"));
  EXPECT_EQ(testing::QueryText(*pool, "SELECT group_concat(k) FROM t"), "1,2,3,4,6");
}

TEST_F(SqliteTest, ReadersThatStartToWriteAndSavepointsPassTheGateInTurn) {
  PoolOptions options = WalOptions(0);
  options.busy_timeout_ms = 5000;
  auto pool = MakePool(options);
  ASSERT_TRUE(pool->Exec(Context::Background(),
                         "CREATE TABLE t (k INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)"));
  // A read transaction that starts to write while another connection writes
  // waits for that writer, never the other way round. If the writer commits,
  // the reader's snapshot is out of date and SQLite refuses it the write;
  // either way the reader keeps the gate only while it has a write open.
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "the writer commits" : "the writer rolls back");
    auto reader = pool->Acquire(Context::Background());
    ASSERT_TRUE(reader);
    ASSERT_TRUE((*reader)->Exec("BEGIN; SELECT count(*) FROM t"));
    auto writer = pool->Begin(Context::Background());
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->conn().Execute("INSERT INTO t VALUES (?)", int64_t{commit ? 10 : 11}));
    std::thread finisher([&] {
      while (pool->waiting_writers() == 0) std::this_thread::yield();
      EXPECT_TRUE(commit ? writer->Commit() : writer->Rollback());
    });
    auto upgrade = (*reader)->Execute("INSERT INTO t VALUES (?)", int64_t{commit ? 20 : 21});
    finisher.join();
    if (commit) {
      ASSERT_FALSE(upgrade);
      EXPECT_TRUE(upgrade.error().Is(ErrBusy)) << upgrade.error().message();
      EXPECT_EQ(upgrade.error().message().find("waiting for the writer"), std::string::npos)
          << upgrade.error().message();
      EXPECT_FALSE((*reader)->holds_write_gate());
      ASSERT_TRUE((*reader)->Exec("ROLLBACK"));
    } else {
      ASSERT_TRUE(upgrade) << upgrade.error().message();
      EXPECT_TRUE((*reader)->holds_write_gate());
      ASSERT_TRUE((*reader)->Exec("COMMIT"));
      EXPECT_FALSE((*reader)->holds_write_gate());
    }
  }
  // Savepoints nested in a write keep the gate until the outermost ends,
  // whether that is a transaction or a savepoint of its own.
  {
    auto tx = pool->Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().Exec(
        "SAVEPOINT a; INSERT INTO t VALUES (30); SAVEPOINT b; INSERT INTO t VALUES (31); "
        "ROLLBACK TO b; RELEASE b; RELEASE a"));
    EXPECT_TRUE(tx->conn().holds_write_gate());
    ASSERT_TRUE(tx->Commit());
  }
  auto conn = pool->Acquire(Context::Background());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Exec("SAVEPOINT a; INSERT INTO t VALUES (40); SAVEPOINT b"));
  EXPECT_TRUE((*conn)->holds_write_gate());
  ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES (41); RELEASE b"));
  EXPECT_TRUE((*conn)->holds_write_gate());
  ASSERT_TRUE((*conn)->Exec("RELEASE a"));
  EXPECT_FALSE((*conn)->holds_write_gate());
  conn->Release();
  EXPECT_EQ(pool->waiting_writers(), 0);
  EXPECT_EQ(testing::QueryText(*pool, "SELECT group_concat(k) FROM t"), "1,10,21,30,40,41");
}

// A checkpoint asked for outright (the journal's upkeep) waits for the
// writer like any writer does, so it never runs beside another connection's
// commit; and closing the pool while a writer waits neither strands the
// waiter nor lets it in early.
TEST_F(SqliteTest, ExplicitCheckpointAndPoolCloseWaitForTheWriter) {
  PoolOptions options = WalOptions(0);
  options.busy_timeout_ms = 10000;
  auto pool = MakePool(options);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (k INTEGER PRIMARY KEY)"));
  {
    auto tx = pool->Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().Execute("INSERT INTO t VALUES (1)"));
    std::atomic<bool> checkpointed{false};
    std::thread checkpointer([&] {
      EXPECT_TRUE(pool->Exec(Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)"));
      checkpointed.store(true);
    });
    while (pool->waiting_writers() == 0) std::this_thread::yield();
    EXPECT_FALSE(checkpointed.load());
    ASSERT_TRUE(tx->Commit());
    checkpointer.join();
    // Truncated after the commit: nothing of the commit was left behind in
    // the log, and nothing of it lost.
    EXPECT_EQ(fs::file_size(path_ + "-wal"), 0u);
    EXPECT_EQ(testing::QueryText(*pool, "SELECT group_concat(k) FROM t"), "1");
  }
  auto tx = pool->Begin(Context::Background());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->conn().Execute("INSERT INTO t VALUES (2)"));
  std::atomic<bool> waiter_in{false};
  std::thread waiter([&] {
    auto second = pool->Begin(Context::Background());
    ASSERT_TRUE(second) << second.error().message();
    waiter_in.store(true);
    EXPECT_TRUE(second->conn().Execute("INSERT INTO t VALUES (3)"));
    EXPECT_TRUE(second->Commit());
  });
  while (pool->waiting_writers() == 0) std::this_thread::yield();
  ASSERT_TRUE(pool->Close());
  EXPECT_FALSE(waiter_in.load());
  EXPECT_FALSE(pool->Acquire(Context::Background()));
  ASSERT_TRUE(tx->Commit());
  waiter.join();
  EXPECT_EQ(pool->open_count(), 0);
  auto reopened = MakePool(options);
  EXPECT_EQ(testing::QueryText(*reopened, "SELECT group_concat(k) FROM t"), "1,2,3");
  EXPECT_EQ(testing::QueryText(*reopened, "PRAGMA integrity_check"), "ok");
}

// A reader that keeps an old snapshot holds checkpoints back, so the log
// grows past its size meanwhile, and the reader's pages must stay as they
// were. Once the reader ends, the commits' checkpoints catch up and the log
// starts over from its beginning: the file grows no further.
TEST_F(SqliteTest, LogStartsOverOnceALongReaderEnds) {
  constexpr int kPages = 64;
  auto pool = MakePool(WalOptions(kPages));
  ASSERT_TRUE(
      pool->Exec(Context::Background(),
                 "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v)"));
  CommitRows(*pool, 0, 10);
  auto reader = pool->Acquire(Context::Background());
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Exec("BEGIN; SELECT count(*) FROM t"));
  auto read_count = [&] {
    auto stmt = (*reader)->Prepare("SELECT count(*), sum(length(v)) FROM t");
    EXPECT_TRUE(stmt && stmt->Step().value_or(false));
    return stmt ? stmt->ColumnText(0) + "|" + stmt->ColumnText(1) : std::string();
  };
  const auto wal_size = [&] { return fs::file_size(path_ + "-wal"); };
  CommitRows(*pool, 10, 500);
  EXPECT_GT(wal_size(), uintmax_t{4 * kPages} * 4096);
  EXPECT_EQ(read_count(), "10|10000");
  ASSERT_TRUE((*reader)->Exec("COMMIT"));
  reader->Release();
  CommitRows(*pool, 510, 100);
  const uintmax_t after_reader = wal_size();
  CommitRows(*pool, 610, 2000);
  EXPECT_EQ(wal_size(), after_reader);
  EXPECT_EQ(testing::QueryText(*pool, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testing::QueryText(*pool, "SELECT count(*) FROM t"), "2610");
}

// Writers on several connections, transactions and single statements alike,
// while the log fills and is checkpointed again and again. A checkpoint that
// overlaps a commit which starts the log over copies stale pages back over
// committed ones: rows that were committed go missing and the index no
// longer matches the table.
TEST_F(SqliteTest, CheckpointsNeverLoseCommitsOfOtherConnections) {
  constexpr int kThreads = 8;
  constexpr int kRows = 750;
  testing::SlowCheckpointVfs slow_checkpoints;
  // A small log, so that it starts over often.
  PoolOptions options = WalOptions(64);
  options.max_open = kThreads + 2;
  options.max_idle = kThreads + 2;
  auto pool = MakePool(options);
  ASSERT_TRUE(pool->Exec(Context::Background(),
                         "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT, n INTEGER DEFAULT 0);"
                         "CREATE INDEX t_v ON t(v); CREATE INDEX t_n ON t(n)"));
  std::atomic<int> committed{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRows; ++i) {
        const int64_t key = int64_t{w} * kRows + i;
        std::string value = fmt::format("{:08x}{}", static_cast<uint32_t>(key * 2654435761u),
                                        std::string(3000, static_cast<char>('a' + i % 26)));
        if (i % 2 == 0) {
          auto tx = pool->Begin(Context::Background());
          if (!tx || !tx->conn().Execute("INSERT INTO t (k, v) VALUES (?, ?)", key, value) ||
              !tx->Commit()) {
            failures.fetch_add(1);
            continue;
          }
        } else {
          auto conn = pool->Acquire(Context::Background());
          if (!conn || !(*conn)->Execute("INSERT INTO t (k, v) VALUES (?, ?)", key, value)) {
            failures.fetch_add(1);
            continue;
          }
        }
        committed.fetch_add(1);
      }
    });
  }
  // A reader and a single-statement updater beside them, as the outbox
  // workers are beside the appenders.
  threads.emplace_back([&] {
    while (!done.load()) {
      auto conn = pool->Acquire(Context::Background());
      if (!conn) continue;
      (void)(*conn)->Execute("UPDATE t SET n = n + 1 WHERE k = (SELECT max(k) FROM t)");
      auto stmt = (*conn)->Prepare("SELECT count(*) FROM t");
      if (stmt) (void)stmt->Step();
    }
  });
  for (int w = 0; w < kThreads; ++w) threads[w].join();
  done.store(true);
  threads.back().join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(testing::QueryText(*pool, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testing::QueryText(*pool, "SELECT count(*) FROM t"), std::to_string(committed.load()));
  ASSERT_TRUE(pool->Close());
}

TEST_F(SqliteTest, CancelledContextInterruptsRunningStatement) {
  auto pool = MakePool();
  auto conn = pool->Acquire(Context::Background());
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  auto stmt = (*conn)->Prepare(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c");
  ASSERT_TRUE(stmt);
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto step = stmt->Step();
  canceller.join();
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().Is(ErrInterrupted));
}

}  // namespace
}  // namespace quirn::sqlite
