/*
 * Exercises the migration runner against real SQLite files, and its two helpers for loading files
 * and cutting out versions without a database. The database tests share a fixture that gives each
 * its own temporary directory and an empty journal.db. They run Apply, change schema_migrations by
 * hand where needed, run Apply again, and judge the outcome from the recorded rows or from
 * sqlite_master. The table kAll is the expected list for both the loader and the recorded rows, so
 * a new migration file needs a row there.
 */
#include "pkg/journal/migrations/migrations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quirn::journal::migrations {
namespace {

namespace fs = std::filesystem;
using base::Context;

// GoogleTest builds a new fixture object for each test, so rows marked or deleted in one test are
// not seen by the next.
class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quirn-migrations-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer itself, so tmpl holds the real directory
    // name only after this call and dir_ must be set from it afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = sqlite::Pool::Create((dir_ / "journal.db").string(), {});
  }
  void TearDown() override {
    // The pool is released before its directory is removed, so the database files are not deleted
    // while the fixture still holds them open.
    db_.reset();
    fs::remove_all(dir_);
  }

  // (version, name, applied_at) rows in version order.
  std::vector<std::tuple<std::string, std::string, int64_t>> Recorded() {
    std::vector<std::tuple<std::string, std::string, int64_t>> rows;
    auto conn = db_->Acquire(Context::Background());
    EXPECT_TRUE(conn);
    auto stmt = (*conn)->Prepare(
        "SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
    EXPECT_TRUE(stmt);
    // A failed step ends the loop just as the last row does, so a read error shows up as too few
    // rows in the caller's comparison.
    while (stmt->Step().value_or(false)) {
      rows.emplace_back(stmt->ColumnText(0), stmt->ColumnText(1), stmt->ColumnInt64(2));
    }
    return rows;
  }

  // ASSERT_TRUE returns from this helper only; the calling test goes on after a failed statement,
  // though it is marked as failed.
  void Run(std::string_view sql) { ASSERT_TRUE(db_->Exec(Context::Background(), sql)); }

  fs::path dir_;
  std::shared_ptr<sqlite::Pool> db_;
};

// Compared by position, so the order must be ascending by version. The numbers need not be
// consecutive: 005 is followed by 007.
const std::vector<std::pair<std::string, std::string>> kAll = {
    {"005", "005_outbox_tables.sql"},
    {"007", "007_fts_progress.sql"},
    {"008", "008_session_enrichment_progress.sql"},
    {"009", "009_slack_integration.sql"},
    {"010", "010_baseline_population_progress.sql"},
    {"011", "011_slack_doc_threads.sql"},
    {"012", "012_file_correlation_update_progress.sql"},
    {"013", "013_drop_unused_indexes.sql"},
};

TEST_F(MigrationsTest, NewDatabaseRecordsEveryVersionAndSecondRunChangesNothing) {
  ASSERT_TRUE(Apply(Context::Background(), db_.get()));
  auto first = Recorded();
  ASSERT_EQ(first.size(), kAll.size());
  for (size_t i = 0; i < kAll.size(); ++i) {
    EXPECT_EQ(std::get<0>(first[i]), kAll[i].first);
    EXPECT_EQ(std::get<1>(first[i]), kAll[i].second);
  }
  // Mark the rows so a rewrite would show.
  Run("UPDATE schema_migrations SET applied_at = 42");
  ASSERT_TRUE(Apply(Context::Background(), db_.get()));
  // A second run that rewrote a row would replace the 42 with another time.
  for (const auto& row : Recorded()) EXPECT_EQ(std::get<2>(row), 42);
}

// The daemon and a command opening a new journal at the same moment, each
// through a pool of its own as separate processes do: every one succeeds and
// each migration is recorded once.
TEST_F(MigrationsTest, SeveralOpenersOfANewFileAtOnceAllSucceed) {
  // Each round uses a file name of its own, so the threads race to create the schema ten times
  // rather than once.
  for (int round = 0; round < 10; ++round) {
    const std::string path = (dir_ / ("race-" + std::to_string(round) + ".db")).string();
    // One slot per thread, sized before the threads start, so that each writes its own element and
    // no lock is needed.
    std::vector<std::string> failures(6);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (size_t i = 0; i < failures.size(); ++i) {
      // The index is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, i] {
        sqlite::PoolOptions options;
        options.setup = {"PRAGMA journal_mode = WAL"};
        // The pool is made before the wait on the flag, so that the calls to Apply start as close
        // together as possible.
        auto pool = sqlite::Pool::Create(path, options);
        while (!go.load()) std::this_thread::yield();
        if (Status st = Apply(Context::Background(), pool.get()); !st) {
          failures[i] = st.error().message();
        }
      });
    }
    go = true;
    // Joining comes before the failures are read; it makes the threads' writes visible here.
    for (auto& t : threads) t.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
    auto pool = sqlite::Pool::Create(path, {});
    auto conn = pool->Acquire(Context::Background());
    ASSERT_TRUE(conn);
    auto stmt = (*conn)->Prepare("SELECT COUNT(*) FROM schema_migrations");
    ASSERT_TRUE(stmt && stmt->Step().value());
    // Six openers with eight files each must still leave 8 rows, not 48.
    EXPECT_EQ(stmt->ColumnInt64(0), static_cast<int64_t>(kAll.size()));
  }
}

TEST_F(MigrationsTest, CreatesEveryTable) {
  ASSERT_TRUE(Apply(Context::Background(), db_.get()));
  auto conn = db_->Acquire(Context::Background());
  ASSERT_TRUE(conn);
  for (const char* table :
       {"outbox_messages", "outbox_dead_letter", "materializer_progress", "correlation_progress",
        "enrichment_progress", "analytics_progress", "remote_sync_progress", "fts_progress",
        "session_enrichment_progress", "slack_threads", "slack_progress",
        "baseline_population_progress", "slack_doc_threads", "file_correlation_update_progress",
        "idx_outbox_pending", "idx_slack_threads_ts", "idx_slack_threads_updated",
        "idx_slack_doc_threads_timestamp", "idx_slack_doc_threads_thread"}) {
    // sqlite_master lists tables and indexes alike by name, so one query serves for both kinds in
    // the list.
    auto stmt = (*conn)->Prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
    ASSERT_TRUE(stmt && stmt->Bind(1, table));
    EXPECT_TRUE(stmt->Step().value_or(false)) << table;
  }
  // Made by the first file, dropped by a later one.
  auto stmt = (*conn)->Prepare("SELECT 1 FROM sqlite_master WHERE name = 'idx_outbox_topic_type'");
  ASSERT_TRUE(stmt);
  // Here an error counts as a row found and fails the test, the reverse of the default used for
  // the names that must exist.
  EXPECT_FALSE(stmt->Step().value_or(true));
}

TEST_F(MigrationsTest, ExistingTablesWithoutRecordsAndDeletedRecordsRunAgain) {
  ASSERT_TRUE(Apply(Context::Background(), db_.get()));
  // As if the tables had been made by hand: every file runs over them.
  Run("DELETE FROM schema_migrations");
  ASSERT_TRUE(Apply(Context::Background(), db_.get()));
  EXPECT_EQ(Recorded().size(), kAll.size());

  // Removing a version from the middle while 010 to 013 stay recorded shows that each version is
  // looked up by itself, not compared with the highest one recorded.
  Run("UPDATE schema_migrations SET applied_at = 42; DELETE FROM schema_migrations WHERE version = "
      "'009'");
  ASSERT_TRUE(Apply(Context::Background(), db_.get()));
  for (const auto& [version, name, applied_at] : Recorded()) {
    if (version == "009") {
      EXPECT_NE(applied_at, 42);
    } else {
      EXPECT_EQ(applied_at, 42) << version;
    }
  }
}

TEST_F(MigrationsTest, FailingFileStopsTheRunWithItsName) {
  // A table of the wrong shape under an index name makes 005 fail.
  Run("CREATE TABLE idx_outbox_pending (x)");
  auto st = Apply(Context::Background(), db_.get());
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves SQLite's own wording open.
  EXPECT_EQ(st.error().message().rfind("apply migration 005_outbox_tables.sql: ", 0), 0u)
      << st.error().message();
  // 005 is the first file, so an empty table shows both that the failed file was not recorded and
  // that no later one was.
  EXPECT_TRUE(Recorded().empty());
}

TEST(MigrationsNoDbTest, AbsentDatabaseFails) {
  auto st = Apply(Context::Background(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "apply migrations: db is nil");
}

TEST(ExtractVersionTest, Table) {
  // A separator at position 0 does not count, as it would give an empty version: "_x-y.sql" falls
  // through to the dash and gives "_x". An underscore wins over an earlier dash, so "a-b_c.sql"
  // gives "a-b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"005_outbox_tables.sql", "005"},
      {"010-baseline.sql", "010"},
      {"_x-y.sql", "_x"},
      {"007.sql", "007"},
      {".hidden", ".hidden"},
      {"plain", "plain"},
      {"a-b_c.sql", "a-b"},
  };
  for (const auto& [name, version] : cases) {
    EXPECT_EQ(internal::ExtractVersion(name), version) << name;
  }
}

TEST(LoadMigrationsTest, SortedByVersionWithWholeFileText) {
  auto loaded = internal::LoadMigrations();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), kAll.size());
  for (size_t i = 0; i < kAll.size(); ++i) {
    EXPECT_EQ((*loaded)[i].Version, kAll[i].first);
    EXPECT_EQ((*loaded)[i].Name, kAll[i].second);
  }
  EXPECT_NE((*loaded)[0].SQL.find("CREATE TABLE IF NOT EXISTS outbox_messages"), std::string::npos);
}

}  // namespace
}  // namespace quirn::journal::migrations
