/*
 * Exercises a SQLite-backed event journal through its own calls and, where a call would hide what
 * is on disk, through raw SQL on the journal's pool. A fixture gives each test a temporary folder
 * and a database path in it; a test opens the journal there, appends entries and compares what
 * comes back. The helpers for SQL, appending and querying dereference the fixture's journal
 * pointer, so a journal must be opened first. Tests that reopen a file close the old journal
 * before opening the next. A derived fixture preloads four entries for the filter, ordering and
 * paging tests.
 */
#include "pkg/journal/sqlite_journal.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/journal/internal.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::journal {
namespace {

namespace fs = std::filesystem;
using base::Context;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::Time Micros(int64_t us) { return base::FromUnixMicros(us); }

// Owns the temporary folder, the database path and the current journal. Opening is left to each
// test, because some of them first prepare an older database at path_ or open with other settings.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "quirn-journal-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The two folders above the file do not exist yet. Opening has to create them, and a test that
    // builds the database by hand must call MakeDirs first, since SQLite does not create missing
    // folders.
    path_ = dir_ + "/episode/db/journal.db";
  }
  void TearDown() override {
    // The fixture's hold on the journal is dropped before its files are deleted, so the folder is
    // not removed from under a journal that is still held here.
    journal_.reset();
    (void)base::RemoveAll(dir_);
  }

  // May be called again after a Close, or after path_ has changed. The assignment drops the
  // fixture's reference to the previous journal, so a reference returned earlier must not be used
  // after the next Open or a reset.
  SQLiteJournal& Open() {
    auto j = NewSQLiteJournal(path_);
    EXPECT_TRUE(j) << j.error().message();
    journal_ = *j;
    return *journal_;
  }

  // Runs `sql` on a connection of the journal's pool; returns the rows'
  // columns joined with "|" and rows with "\n".
  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*journal_->DB(), sql); }

  // A failed ASSERT returns from this helper only. The test is marked as failed but its body
  // carries on with the entry absent.
  void Add(const Entry& e) { ASSERT_TRUE(journal_->Append(Context::Background(), e)); }

  // A failed query yields an empty list, which some cases expect as the right answer. The EXPECT
  // records the failure separately, so an error cannot pass for "no matches".
  std::vector<std::string> Ids(const Filter& f) {
    auto entries = journal_->Query(Context::Background(), f);
    EXPECT_TRUE(entries) << entries.error().message();
    std::vector<std::string> ids;
    for (const Entry& e : entries.value_or(std::vector<Entry>{})) ids.push_back(e.ID);
    return ids;
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<SQLiteJournal> journal_;
};

// The text fields all hold different values, so two columns swapped on the way in or out make a
// whole-entry comparison fail. Tests that need several rows copy this entry and change the ID.
Entry FullEntry() {
  Entry e;
  e.ID = "full";
  // Ends in 456 microseconds, so storage in whole milliseconds would be noticed. ProcessedAt below
  // is a single microsecond past a full second for the same reason.
  e.Timestamp = Micros(1700000000123456);
  e.Source = "filesystem";
  e.Type = "file_change";
  e.FilePath = "src/a.c";
  e.ContentHash = "hash";
  e.ChangeType = "modify";
  e.ExchangeID = "ex";
  e.SessionID = "sess";
  e.AgentType = "claude";
  e.AgentModel = "model";
  e.ActorHost = "host";
  e.ActorUsername = "user";
  e.Operation = "op";
  e.ParentID = "parent";
  e.RestoreID = "restore";
  e.RestoreVersion = 3;
  // The keys are not in alphabetical order, so parsing the payload and writing it out again with
  // sorted keys would not give back the same text.
  e.Payload = R"({"b":1,"a":"x"})";
  e.CorrelationID = "corr";
  e.Matched = true;
  e.ProcessedAt = Micros(1700000001000001);
  e.SourceEpisode = "other";
  e.SourceExchange = "other-ex";
  e.MessageID = "msg";
  return e;
}

// --- Opening, schema and upkeep ---

TEST_F(JournalTest, OpeningCreatesFolderAndEverySchemaObject) {
  Open();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/episode/db").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put straight back. The folder's
  // expected mode is 0755 less the masked bits: a mask of 027 gives 0750.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_TRUE(fs::exists(path_));

  std::set<std::string> names;
  // The lambda splits the query text into lines and returns a vector, which the range-for keeps
  // alive for the length of the loop.
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         // In LIKE an underscore matches any one character, so '%fts_%' drops names that go on
         // after "fts", such as the helper tables SQLite makes for a full-text table. The two
         // full-text tables end in "fts" and are listed.
         std::string all =
             Sql("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE "
                 "'%fts_%' OR name IN ('file_content_fts', 'decision_text_fts')");
         size_t start = 0;
         // For "a\nb" the first pass stores "a" and moves start to 2. The second finds no newline,
         // and substr cuts the oversized length down to "b" before the loop breaks.
         while (start <= all.size()) {
           size_t end = all.find('\n', start);
           lines.push_back(all.substr(start, end - start));
           if (end == std::string::npos) break;
           start = end + 1;
         }
         return lines;
       }()) {
    names.insert(line);
  }
  // This checks for missing names only. An object that is in the database but not in this list
  // goes unnoticed, so a new table or index has to be added here to be covered.
  for (const char* want : {"events",
                           "idx_events_timestamp",
                           "idx_events_source",
                           "idx_events_matched",
                           "idx_events_exchange",
                           "idx_events_type",
                           "idx_events_processed",
                           "idx_events_file_time",
                           "idx_events_operation",
                           "idx_events_agent_model",
                           "idx_events_actor_host",
                           "idx_events_actor_username",
                           "idx_events_restore_id",
                           "idx_events_enrichment_covering",
                           "idx_events_file_changes_covering",
                           "catchup_snapshot_meta",
                           "catchup_snapshot_files",
                           "idx_snapshot_files_hash",
                           "idx_snapshot_files_updated",
                           "catchup_sessions",
                           "idx_catchup_sessions_status",
                           "idx_catchup_sessions_started",
                           "git_sync",
                           "idx_git_sync_timestamp",
                           "file_content_fts",
                           "decision_text_fts",
                           "schema_migrations",
                           "outbox_messages",
                           "outbox_dead_letter",
                           "slack_threads",
                           "slack_doc_threads",
                           "file_correlation_update_progress"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  // Indexes that no statement uses are not made.
  for (const char* unused :
       {"idx_events_filepath", "idx_events_correlation", "idx_events_source_episode",
        "idx_events_source_exchange", "idx_outbox_topic_type"}) {
    EXPECT_FALSE(names.count(unused)) << unused;
  }
  // message_id was added after the base table, so it is the last column.
  EXPECT_EQ(Sql("SELECT name FROM pragma_table_info('events') ORDER BY cid DESC LIMIT 1"),
            "message_id");
  // Each recorded migration appears here, so adding one means extending this string. The numbers
  // have a gap at 006 and cannot be taken as a count.
  EXPECT_EQ(Sql("SELECT group_concat(version) FROM schema_migrations"),
            "005,007,008,009,010,011,012,013");
  // The journal mode and page size are properties of the file and outlast a connection. The busy
  // timeout belongs to a single connection, so it is the pool's setup that has to apply it.
  EXPECT_EQ(Sql("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Sql("PRAGMA page_size"), "4096");
  EXPECT_EQ(Sql("PRAGMA busy_timeout"), "15000");
  // The third 1 is the result of IS NULL, not a stored value: a fresh file has one seed row with
  // id 1 and version 1, not yet marked as initialized.
  EXPECT_EQ(Sql("SELECT id, version, initialized_at IS NULL FROM catchup_snapshot_meta"), "1|1|1");
}

TEST_F(JournalTest, ReopeningChangesNothing) {
  Open();
  // The stored SQL text is compared as well as the names, so an object dropped and recreated with
  // different wording on the second open would show up.
  std::string schema = Sql("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  std::string meta = Sql("SELECT * FROM catchup_snapshot_meta");
  std::string migrations = Sql("SELECT * FROM schema_migrations");
  ASSERT_TRUE(journal_->Close(Context::Background()));
  Open();
  EXPECT_EQ(Sql("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(Sql("SELECT * FROM catchup_snapshot_meta"), meta);
  EXPECT_EQ(Sql("SELECT * FROM schema_migrations"), migrations);
}

// A command and the daemon opening a journal that does not exist yet at the
// same moment, as separate processes do (each with a pool of its own): every
// opener succeeds and the file ends as one opener alone would make it.
TEST_F(JournalTest, SeveralOpenersOfANewFileAtOnceAllSucceed) {
  // A single opener makes the reference schema first. The files made by racing openers are
  // compared with it below.
  Open();
  const std::string schema = Sql("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(journal_->Close(Context::Background()));
  journal_.reset();
  // The race exists only while a file is being created, so each round uses a new folder. The
  // rounds raise the chance of meeting an unlucky interleaving.
  for (int round = 0; round < 8; ++round) {
    path_ = dir_ + "/race-" + std::to_string(round) + "/journal.db";
    // Both vectors get their full size before a thread starts and each thread writes only its own
    // index, so the slots need no lock.
    std::vector<std::string> failures(6);
    std::vector<std::shared_ptr<SQLiteJournal>> journals(failures.size());
    std::vector<std::thread> threads;
    // Holds the threads back until all six exist. Without it the first could finish creating the
    // schema before the last was started, and nothing would overlap.
    std::atomic<bool> go{false};
    for (size_t i = 0; i < failures.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. The other locals are
      // captured by reference, which is sound because the threads are joined before the round
      // ends.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto j = NewSQLiteJournal(path_);
        if (j) {
          journals[i] = *j;
        } else {
          failures[i] = j.error().message();
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
    // An opener that failed left its slot null. The rest are closed so that the schema is then
    // read through a fresh journal with no racing opener still active.
    for (auto& j : journals) {
      if (j) (void)j->Close(Context::Background());
    }
    Open();
    EXPECT_EQ(Sql("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
    ASSERT_TRUE(journal_->Close(Context::Background()));
    journal_.reset();
  }
}

TEST_F(JournalTest, OlderDatabaseGainsAddedColumnsAndIndexes) {
  ASSERT_TRUE(base::MakeDirs(dir_ + "/episode/db", 0755));
  {
    // The inner scope ends this connection's life before the journal opens the same file.
    auto conn = sqlite::Connection::Open(path_);
    ASSERT_TRUE(conn);
    // An events table without the six columns checked below, and a meta table without
    // initialized_at. The meta row holds 4 and 99, unlike a fresh seed row, so overwriting it
    // would be noticed.
    ASSERT_TRUE((*conn)->Exec(R"sql(
      CREATE TABLE events (
        id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, source TEXT NOT NULL,
        type TEXT NOT NULL, file_path TEXT, content_hash TEXT, change_type TEXT,
        exchange_id TEXT, session_id TEXT, agent_type TEXT, operation TEXT, parent_id TEXT,
        restore_id TEXT, restore_version INTEGER, payload BLOB, correlation_id TEXT,
        matched INTEGER DEFAULT 0, processed_at INTEGER,
        created_at INTEGER DEFAULT (strftime('%s', 'now')));
      INSERT INTO events (id, timestamp, source, type, file_path)
        VALUES ('old', 5, 'filesystem', 'file_change', 'a.txt');
      CREATE TABLE catchup_snapshot_meta (
        id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL DEFAULT 1,
        manifest_hash TEXT, updated_at INTEGER NOT NULL);
      INSERT INTO catchup_snapshot_meta (id, version, updated_at) VALUES (1, 4, 99);
    )sql"));
  }
  Open();
  // A count of exactly 1 shows that the column was added to the existing table.
  for (const char* column : {"agent_model", "actor_host", "actor_username", "source_episode",
                             "source_exchange_id", "message_id"}) {
    EXPECT_EQ(Sql(std::string("SELECT count(*) FROM pragma_table_info('events') WHERE name = '") +
                  column + "'"),
              "1")
        << column;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_events_agent_model', "
                "'idx_events_actor_host', 'idx_events_actor_username')"),
            "3");
  // The existing seed row is kept; its new column reads NULL.
  EXPECT_EQ(Sql("SELECT version, updated_at, initialized_at FROM catchup_snapshot_meta"),
            "4|99|NULL");
  auto old = journal_->GetEntryByID(Context::Background(), "old");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->FilePath, "a.txt");
  // The row was written before these columns existed, so they hold NULL in it, and the journal
  // reads that as empty text.
  EXPECT_EQ(old->AgentModel, "");
  EXPECT_EQ(old->MessageID, "");
}

TEST_F(JournalTest, FileOfEarlierVersionsKeepsItsPagesAndLosesTheUnusedIndexes) {
  // A file made with 8 KiB pages and the indexes that are no longer made.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/episode/db", 0755));
  {
    auto conn = sqlite::Connection::Open(path_);
    ASSERT_TRUE(conn);
    // The page size has to be chosen before the file has content. Switching to WAL writes the
    // file, and SQLite does not change the page size of a database in WAL mode, so the later open
    // has to live with 8192.
    ASSERT_TRUE((*conn)->Exec("PRAGMA page_size = 8192; PRAGMA journal_mode = WAL"));
  }
  Open();
  Add(FullEntry());
  // Puts the file back in its earlier state. Deleting the row for 013 makes that migration count
  // as not yet applied, so the next open runs it again and drops the five indexes.
  ASSERT_TRUE(journal_->DB()->Exec(Context::Background(), R"sql(
    CREATE INDEX idx_events_filepath ON events(file_path);
    CREATE INDEX idx_events_correlation ON events(correlation_id);
    CREATE INDEX idx_events_source_episode ON events(source_episode);
    CREATE INDEX idx_events_source_exchange ON events(source_exchange_id);
    CREATE INDEX idx_outbox_topic_type ON outbox_messages(topic, type) WHERE published = 0;
    DELETE FROM schema_migrations WHERE version = '013';
  )sql"));
  ASSERT_TRUE(journal_->Close(Context::Background()));
  Open();
  EXPECT_EQ(Sql("PRAGMA page_size"), "8192");
  EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_events_filepath', "
                "'idx_events_correlation', 'idx_events_source_episode', "
                "'idx_events_source_exchange', 'idx_outbox_topic_type')"),
            "0");
  // Checks that dropping the indexes left the file's structure consistent. The lookups after it
  // show that old and new rows can still be read, also by file path.
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
  auto stored = journal_->GetEntryByID(Context::Background(), FullEntry().ID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, FullEntry());
  Entry next = FullEntry();
  next.ID = "next";
  Add(next);
  Filter by_path;
  by_path.FilePath = next.FilePath;
  // Both entries carry the same timestamp, so time alone does not settle their order. Order by ID
  // and order of insertion agree here, "full" before "next".
  EXPECT_EQ(Ids(by_path), (std::vector<std::string>{FullEntry().ID, "next"}));
}

TEST_F(JournalTest, DatabaseFilesAreTheOwnersAlone) {
  // They hold payloads and full-text copies of project files.
  Open();
  // The write is made while the journal stays open, so the -wal and -shm files are there to be
  // checked. SQLite normally deletes them when the last connection closes.
  Add(FullEntry());
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // No umask is taken into account here, unlike for the folder: the files must come out as 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600) << file;
  }
}

TEST_F(JournalTest, JournalModeOtherThanWalIsRefused) {
  // An in-memory database cannot use a write-ahead log.
  auto j = NewSQLiteJournal(":memory:");
  ASSERT_FALSE(j);
  // SQLite reports no error when it cannot switch modes; it answers with the mode still in force.
  // That is why the message has a nil error, and why the opener has to compare the answer with
  // "wal".
  EXPECT_EQ(j.error().message(), "configure sqlite journal: journal_mode=\"memory\", err=<nil>");
}

TEST_F(JournalTest, CloseTwiceThenEveryCallAnswersWithAnError) {
  // The reference stays valid after Close, because journal_ still owns the object. Only its
  // database is closed.
  SQLiteJournal& j = Open();
  Add(FullEntry());
  ASSERT_TRUE(j.Close(Context::Background()));
  ASSERT_TRUE(j.Close(Context::Background()));
  auto ctx = Context::Background();
  auto q = j.Query(ctx, {});
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(sqlite::ErrClosed));
  EXPECT_TRUE(j.Count(ctx, {}).error().Is(sqlite::ErrClosed));
  EXPECT_TRUE(j.GetLatest(ctx).error().Is(sqlite::ErrClosed));
  EXPECT_TRUE(j.GetEntryByID(ctx, "full").error().Is(sqlite::ErrClosed));
  Entry e = FullEntry();
  // A repeated ID is accepted without being stored, so a new one is used to make sure the error
  // comes from the closed database and not from the handling of duplicates.
  e.ID = "after-close";
  EXPECT_TRUE(j.Append(ctx, e).error().Is(sqlite::ErrClosed));
}

TEST_F(JournalTest, UpkeepRunsOnEveryTickWithoutDisturbingUse) {
  // A tick every 5 ms falls among the appends, which are spread over at least 20 ms by the sleeps
  // below.
  auto j = NewSQLiteJournalWithUpkeep(path_, std::chrono::milliseconds(5));
  ASSERT_TRUE(j);
  journal_ = *j;
  for (int i = 0; i < 20; ++i) {
    Entry e = FullEntry();
    e.ID = "e" + std::to_string(i);
    Add(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Falling back to -1 makes a failed count differ from every possible number of rows.
  EXPECT_EQ(journal_->Count(Context::Background(), {}).value_or(-1), 20);
  // ANALYZE leaves its statistics table behind once a tick has run.
  bool analyzed = false;
  // The moment of a tick is not fixed, so this polls for up to 500 times 10 ms, about five
  // seconds, and stops as soon as the table appears.
  for (int i = 0; i < 500 && !analyzed; ++i) {
    analyzed = Sql("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") == "1";
    if (!analyzed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(analyzed);
  EXPECT_TRUE(journal_->Close(Context::Background()));
}

// --- Append and read back ---

TEST_F(JournalTest, EveryFieldRoundTrips) {
  Open();
  Add(FullEntry());
  auto got = journal_->GetEntryByID(Context::Background(), "full");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, FullEntry());
}

TEST_F(JournalTest, GetLatestReadsEveryColumn) {
  Open();
  Entry older = FullEntry();
  older.ID = "older";
  older.Timestamp = Micros(1);
  Add(older);
  Add(FullEntry());
  auto latest = journal_->GetLatest(Context::Background());
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, FullEntry());
}

TEST_F(JournalTest, EmptyTextsStoredAsNullAndReadBackEmpty) {
  Open();
  Entry e;
  e.ID = "bare";
  e.Timestamp = Micros(10);
  e.Source = "service";
  e.Type = "lifecycle";
  Add(e);
  // Read with raw SQL because the journal returns empty text for NULL and could not show the
  // difference. Unset numbers and times are NULL too, while matched is stored as 0.
  EXPECT_EQ(Sql("SELECT file_path, content_hash, change_type, exchange_id, session_id, "
                "agent_type, agent_model, actor_host, actor_username, operation, parent_id, "
                "restore_id, restore_version, correlation_id, processed_at, source_episode, "
                "source_exchange_id, message_id, matched FROM events"),
            "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
            "NULL|NULL|0");
  auto got = journal_->GetLatest(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, e);
}

TEST_F(JournalTest, TimestampsKeepMicrosecondsOnly) {
  Open();
  Entry e = FullEntry();
  e.Timestamp = base::FromUnixNanos(1700000000123456789);
  // The 999 nanoseconds tell cutting off from rounding: rounding would give a value ending in
  // 1000, while the expected one ends in 000.
  e.ProcessedAt = base::FromUnixNanos(1700000000000000999);
  Add(e);
  auto got = journal_->GetEntryByID(Context::Background(), "full");
  ASSERT_TRUE(got);
  EXPECT_EQ(base::UnixNanos(got->Timestamp), 1700000000123456000);
  EXPECT_EQ(base::UnixNanos(*got->ProcessedAt), 1700000000000000000);
  EXPECT_EQ(base::FormatRFC3339Nano(got->Timestamp), "2023-11-14T22:13:20.123456Z");
}

TEST_F(JournalTest, ZeroTimestampBecomesTimeOfAppend) {
  Open();
  Entry e = FullEntry();
  e.Timestamp = base::kZeroTime;
  base::Time before = base::Now();
  Add(e);
  auto got = journal_->GetEntryByID(Context::Background(), "full");
  ASSERT_TRUE(got);
  // Compared in microseconds because the stored time has lost its nanoseconds. Read at 789 ns past
  // a microsecond and stored as 000, it would otherwise seem to lie before the append.
  EXPECT_GE(base::UnixMicros(got->Timestamp), base::UnixMicros(before));
}

TEST_F(JournalTest, RepeatedIdKeepsFirstEntryAndMissingIdFails) {
  Open();
  Add(FullEntry());
  Entry again = FullEntry();
  again.FilePath = "other.c";
  // Add asserts success, so a repeated ID is not an error to the caller. The second entry is
  // dropped and the first stays as it was.
  Add(again);
  EXPECT_EQ(journal_->GetEntryByID(Context::Background(), "full")->FilePath, "src/a.c");
  Entry no_id = FullEntry();
  no_id.ID.clear();
  auto st = journal_->Append(Context::Background(), no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "journal entry missing ID");
}

TEST_F(JournalTest, NotFoundIsTheSentinelItself) {
  Open();
  auto latest = journal_->GetLatest(Context::Background());
  ASSERT_FALSE(latest);
  // Compares the address of the sentinel, not its text, so callers can recognise this case by
  // identity.
  EXPECT_EQ(latest.error().kind(), &ErrEntryNotFound);
  auto byid = journal_->GetEntryByID(Context::Background(), "nope");
  ASSERT_FALSE(byid);
  EXPECT_EQ(byid.error().kind(), &ErrEntryNotFound);
  EXPECT_EQ(byid.error().message(), "journal entry not found");
}

// --- Filters ---

class FilterTest : public JournalTest {
 protected:
  // The base setup must run first, as it sets the path that Open uses. The entries then go in
  // through the journal itself.
  void SetUp() override {
    JournalTest::SetUp();
    Open();
    auto make = [](std::string id, int64_t ts) {
      Entry e;
      e.ID = std::move(id);
      e.Timestamp = Micros(ts);
      e.Source = "filesystem";
      e.Type = "file_change";
      return e;
    };
    // The flags cover each combination: a is matched only, b is processed only, c is both and d is
    // neither. A filter on one flag therefore never gives the same result as a filter on the
    // other.
    Entry a = make("a", 100);
    a.FilePath = "src/a.c";
    a.ExchangeID = "x1";
    a.SessionID = "s1";
    a.AgentType = "claude";
    a.AgentModel = "opus";
    a.ActorHost = "h1";
    a.ActorUsername = "u1";
    a.ChangeType = "create";
    a.SourceEpisode = "ep";
    a.Matched = true;
    Entry b = make("b", 200);
    b.FilePath = "src/b.c";
    b.ExchangeID = "x1";
    b.SessionID = "s2";
    b.AgentType = "codex";
    b.AgentModel = "gpt";
    b.ActorHost = "h2";
    b.ActorUsername = "u2";
    b.ChangeType = "modify";
    b.ProcessedAt = Micros(250);
    Entry c = make("c", 300);
    c.Source = "agent";
    c.Type = "provenance_hint";
    c.FilePath = "src/a.c";
    c.ExchangeID = "x2";
    c.Operation = "write";
    c.ParentID = "p1";
    c.RestoreID = "r1";
    c.Matched = true;
    c.ProcessedAt = Micros(350);
    Entry d = make("d", 301);  // one microsecond after c
    d.Source = "service";
    d.Type = "lifecycle";
    d.Operation = "daemon_started";
    // Stored out of time order: reads come back by timestamp.
    for (const Entry* e : {&d, &b, &c, &a}) Add(*e);
  }
};

TEST_F(FilterTest, EveryFieldAloneAndCombined) {
  // A 0 stands for an open end and becomes the zero time, so this helper cannot express a bound at
  // the Unix epoch itself.
  auto range = [](int64_t start, int64_t end) {
    return TimeRange{start == 0 ? base::kZeroTime : Micros(start),
                     end == 0 ? base::kZeroTime : Micros(end)};
  };
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  // Each case starts from an empty Filter and sets just the fields under test, so nothing carries
  // over from the case before.
  auto add = [&](const char* name, auto set, std::vector<std::string> want) {
    Filter f;
    set(f);
    cases.push_back({name, std::move(f), std::move(want)});
  };
  add("nothing set", [](Filter&) {}, {"a", "b", "c", "d"});
  // The result follows time, not the order of the list, and an ID that is not stored is passed
  // over: d, a, zz gives a, d.
  add("IDs", [](Filter& f) { f.IDs = {"d", "a", "zz"}; }, {"a", "d"});
  add("Source", [](Filter& f) { f.Source = "agent"; }, {"c"});
  add("Type", [](Filter& f) { f.Type = "file_change"; }, {"a", "b"});
  add("FilePath", [](Filter& f) { f.FilePath = "src/a.c"; }, {"a", "c"});
  add("FilePath is case-sensitive", [](Filter& f) { f.FilePath = "SRC/A.C"; }, {});
  add("ExchangeID", [](Filter& f) { f.ExchangeID = "x1"; }, {"a", "b"});
  add("SessionID", [](Filter& f) { f.SessionID = "s2"; }, {"b"});
  add("AgentType", [](Filter& f) { f.AgentType = "claude"; }, {"a"});
  add("AgentModel", [](Filter& f) { f.AgentModel = "gpt"; }, {"b"});
  add("ActorHost", [](Filter& f) { f.ActorHost = "h1"; }, {"a"});
  add("ActorUsername", [](Filter& f) { f.ActorUsername = "u2"; }, {"b"});
  add("ChangeType", [](Filter& f) { f.ChangeType = "create"; }, {"a"});
  // No entry has the value "none", yet all four come back: this field and SourceExchange put no
  // condition on the query.
  add("SourceEpisode adds nothing", [](Filter& f) { f.SourceEpisode = "none"; },
      {"a", "b", "c", "d"});
  add("SourceExchange adds nothing", [](Filter& f) { f.SourceExchange = "none"; },
      {"a", "b", "c", "d"});
  add("Matched true", [](Filter& f) { f.Matched = true; }, {"a", "c"});
  // False is a condition of its own, distinct from leaving the field unset, which returns all four
  // entries.
  add("Matched false", [](Filter& f) { f.Matched = false; }, {"b", "d"});
  add("Processed true", [](Filter& f) { f.Processed = true; }, {"b", "c"});
  add("Processed false", [](Filter& f) { f.Processed = false; }, {"a", "d"});
  add("Operation", [](Filter& f) { f.Operation = "daemon_started"; }, {"d"});
  add("ParentID", [](Filter& f) { f.ParentID = "p1"; }, {"c"});
  add("RestoreID", [](Filter& f) { f.RestoreID = "r1"; }, {"c"});
  add("time range both open", [&](Filter& f) { f.TimeRange = range(0, 0); }, {"a", "b", "c", "d"});
  add("time range start inclusive", [&](Filter& f) { f.TimeRange = range(200, 0); },
      {"b", "c", "d"});
  add("time range end inclusive", [&](Filter& f) { f.TimeRange = range(0, 200); }, {"a", "b"});
  // Entry d lies at 301, one microsecond after c, so this shows both that the two bounds are
  // inclusive and that they keep full precision.
  add("time range one microsecond", [&](Filter& f) { f.TimeRange = range(300, 300); }, {"c"});
  add("time range between entries", [&](Filter& f) { f.TimeRange = range(101, 199); }, {});
  add("combined",
      [&](Filter& f) {
        f.FilePath = "src/a.c";
        f.Matched = true;
        f.Processed = true;
        f.TimeRange = range(150, 0);
      },
      {"c"});
  add("combined excluding all",
      [](Filter& f) {
        f.ExchangeID = "x1";
        f.Source = "agent";
      },
      {});
  for (const Case& c : cases) {
    std::vector<std::string> got = Ids(c.filter);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.name;
    // Count is given the same filter and has to agree with the number of rows that Query returned.
    EXPECT_EQ(journal_->Count(Context::Background(), c.filter).value_or(-1),
              static_cast<int64_t>(c.want.size()))
        << c.name;
  }
}

// Plain types are written into the statement text, others are bound; every
// type still matches only itself, whatever characters it holds.
TEST_F(FilterTest, TypeMatchesExactlyWhateverItsCharacters) {
  // Pasted in unescaped, the third value would match every row. The last two need explicit lengths
  // because a plain literal would end at the NUL. They share the text before it, so a comparison
  // that stopped there would confuse them.
  const std::vector<std::string> types = {"it's",
                                          "''",
                                          "x' OR '1'='1",
                                          "back\\slash",
                                          "per%cent_",
                                          "type",
                                          std::string("nul\0byte", 8),
                                          std::string("nul\0other", 9)};
  for (size_t i = 0; i < types.size(); ++i) {
    Entry e;
    e.ID = fmt::format("typed{}", i);
    e.Timestamp = Micros(1000 + static_cast<int64_t>(i));
    e.Source = "filesystem";
    e.Type = types[i];
    Add(e);
  }
  for (size_t i = 0; i < types.size(); ++i) {
    Filter f;
    f.Type = types[i];
    EXPECT_THAT(Ids(f), testing::ElementsAre(fmt::format("typed{}", i))) << i;
    EXPECT_EQ(journal_->Count(Context::Background(), f).value_or(-1), 1) << i;
  }
}

TEST_F(FilterTest, WhereClauseOrderAndBindings) {
  Filter f;
  f.IDs = {"a", "b", "c"};
  f.RestoreID = "r";
  f.Source = "s";
  f.Processed = false;
  f.Matched = true;
  f.TimeRange = TimeRange{Micros(5), Micros(9)};
  f.ActorUsername = "u";
  // The fields were set in a different order above: the clause follows its own fixed order, and
  // the values must line up with its placeholders. Processed false becomes IS NULL and binds
  // nothing, so nine placeholders meet nine values.
  internal::WhereClause w = internal::BuildWhereClause(f);
  EXPECT_EQ(w.text,
            " WHERE id IN (?,?,?) AND source = ? AND actor_username = ? AND restore_id = ? AND "
            "matched = ? AND processed_at IS NULL AND timestamp >= ? AND timestamp <= ?");
  std::vector<sqlite::Value> want = {std::string("a"), std::string("b"), std::string("c"),
                                     std::string("s"), std::string("u"), std::string("r"),
                                     int64_t{1},       int64_t{5},       int64_t{9}};
  EXPECT_EQ(w.values, want);
  // An empty filter must not leave a bare WHERE behind, which would break the statement it is
  // added to.
  EXPECT_EQ(internal::BuildWhereClause(Filter{}).text, "");
}

TEST_F(FilterTest, LimitOffsetAndCountIgnoresThem) {
  Filter f;
  f.OrderBy = "timestamp ASC, id ASC";
  f.Limit = 2;
  EXPECT_THAT(Ids(f), ElementsAreArray({"a", "b"}));
  f.Offset = 2;
  EXPECT_THAT(Ids(f), ElementsAreArray({"c", "d"}));
  EXPECT_EQ(journal_->Count(Context::Background(), f).value_or(-1), 4);
  // A limit of 0 means no limit. SQLite's grammar accepts OFFSET only after a LIMIT, so an offset
  // alone still needs one in the statement. Skipping three of the four entries leaves d.
  f.Limit = 0;
  f.Offset = 3;
  EXPECT_THAT(Ids(f), ElementsAreArray({"d"}));
}

TEST_F(FilterTest, OrderByWhitelist) {
  struct Case {
    std::string order_by;
    std::vector<std::string> want;  // empty: refused
  };
  // Column names cannot be bound as values, so the ordering is checked before it becomes part of
  // the statement. Case and spacing are free. With "matched DESC, timestamp" a and c come first,
  // then b and d, each pair by time. With "file_path, id" d leads, since it has no path and SQLite
  // sorts NULL first, then a and c share a path and fall back to ID.
  const std::vector<Case> cases = {
      {"", {"a", "b", "c", "d"}},
      {" \t ", {"a", "b", "c", "d"}},
      {"timestamp DESC, id DESC", {"d", "c", "b", "a"}},
      {"timestamp desc,id asc", {"d", "c", "b", "a"}},
      {"matched DESC, timestamp", {"a", "c", "b", "d"}},
      {"  ID   Desc  ", {"d", "c", "b", "a"}},
      {"file_path, id", {"d", "a", "c", "b"}},
      {"timestamp; DROP TABLE events", {}},
      {"timestamp ASC LIMIT 1", {}},
      {"random()", {}},
      {"timestamp ASCENDING", {}},
      {"timestamp,", {}},
      {",timestamp", {}},
      {"1", {}},
      {"events.id", {}},
      {"(SELECT 1)", {}},
      {"timestamp -- comment", {}},
  };
  for (const Case& c : cases) {
    Filter f;
    f.OrderBy = c.order_by;
    auto got = journal_->Query(Context::Background(), f);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.order_by;
      EXPECT_THAT(got.error().message(), StartsWith("invalid journal ordering \"")) << c.order_by;
    } else {
      ASSERT_TRUE(got) << c.order_by << ": " << got.error().message();
      std::vector<std::string> ids;
      for (const Entry& e : *got) ids.push_back(e.ID);
      EXPECT_THAT(ids, ElementsAreArray(c.want)) << c.order_by;
    }
  }
  // All four rows are still there, so none of the refused orderings reached the database as a
  // statement.
  EXPECT_EQ(Sql("SELECT count(*) FROM events"), "4");
}

TEST_F(JournalTest, ConcurrentWritersAndReadersShareThePool) {
  Open();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Entry e = FullEntry();
        // Thread and loop numbers make each ID unique. Since repeated IDs are dropped without an
        // error, a clash would show up only as a total below 400.
        e.ID = std::to_string(t) + "-" + std::to_string(i);
        if (!journal_->Append(Context::Background(), e)) ++failures;
        Filter f;
        f.FilePath = "src/a.c";
        f.Limit = 5;
        if (!journal_->Query(Context::Background(), f)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(journal_->Count(Context::Background(), {}).value_or(-1), kThreads * kPerThread);
  // Eight threads are served by at most four connections, so they have to share them and wait for
  // a free one when needed.
  EXPECT_LE(journal_->DB()->open_count(), 4);
}

}  // namespace
}  // namespace quirn::journal
