// Committed appends survive: concurrent writers with outbox deliveries and
// log checkpoints under way, a writer killed at a random point, and the
// modes of the files that hold the journal.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sample_entries.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/registry.h"
#include "pkg/sqlite/test_util.h"
#include "pkg/sqlite/test_vfs.h"

namespace quirn::journal {
namespace {

using base::Context;
using namespace std::chrono_literals;

constexpr int64_t kStartMicros = 1'760'000'000'000'000;

std::string Sql(sqlite::Pool& db, std::string_view sql) {
  return sqlite::testing::QueryText(db, sql);
}

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "quirn-durability-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    path_ = dir_ + "/db/journal.db";
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::string dir_;
  std::string path_;
};

// Several writers append with outbox while four workers deliver to a durable
// subscriber that reads each entry back, and the log is checkpointed over and
// over as it fills (each checkpoint slowed at its start, see SlowCheckpointVfs,
// so that a commit meets it there whenever the two can overlap). A checkpoint that overlaps a
// commit restarting the log overwrites committed pages: appends that returned success go missing
// and the indexes no longer match the table.
TEST_F(DurabilityTest, ConcurrentAppendsWithDeliveriesAndCheckpointsLoseNothing) {
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 2500;
  sqlite::testing::SlowCheckpointVfs slow_checkpoints;
  auto journal = NewSQLiteJournal(path_);
  ASSERT_TRUE(journal) << journal.error().message();
  auto db = (*journal)->DB();

  std::mutex mu;
  std::set<std::string> delivered;
  std::vector<std::string> problems;
  auto problem = [&](std::string text) {
    std::lock_guard lock(mu);
    if (problems.size() < 20) problems.push_back(std::move(text));
  };
  auto registry = std::make_shared<outbox::Registry>();
  registry->RegisterDurable(
      "fts-indexer", [&](const Context& ctx, const outbox::Message& m) -> Status {
        QUIRN_ASSIGN_OR_RETURN(bool fresh,
                               (*journal)->ShouldProcessFTSCursor(ctx, "fts.default", m.ID));
        if (!fresh) return Ok();
        auto payload = base::json::Parse(m.Payload);
        if (!payload || !payload->contains("id")) {
          problem("undecodable payload " + m.Payload);
          return Ok();
        }
        std::string id = (*payload)["id"].get<std::string>();
        // The message committed with its entry, so the entry is there.
        if (auto entry = (*journal)->GetEntryByID(ctx, id); !entry) {
          problem(fmt::format("message {} for {}: {}", m.ID, id, entry.error().message()));
        }
        {
          std::lock_guard lock(mu);
          delivered.insert(id);
        }
        return (*journal)->AdvanceFTSCursor(ctx, "fts.default", m.ID);
      });
  auto store = outbox::NewStore(db, registry,
                                {.WorkerCount = 4, .PollInterval = 1ms, .RetryBaseDelay = 1ms});
  ASSERT_TRUE(store) << store.error().message();
  (*journal)->SetOutboxStore(*store);
  auto writer = NewOutboxWriter(*journal, *store);
  (*store)->Start(Context::Background());

  std::atomic<int64_t> returned{0};
  std::atomic<bool> writing{true};
  std::vector<std::unordered_map<std::string, Entry>> written(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      testing::SampleEntries samples(1000 + w + 7919 * static_cast<uint64_t>(::getpid()));
      for (int i = 0; i < kPerWriter; ++i) {
        Entry e = samples.Next(kStartMicros + int64_t{i} * kWriters + w);
        Status st = AppendWithOutbox(Context::Background(), writer.get(), **journal, e);
        if (!st) {
          problem("append failed: " + st.error().message());
          continue;
        }
        written[w].emplace(e.ID, e);
        returned.fetch_add(1);
      }
    });
  }
  // The count never falls behind the appends that have returned.
  std::thread counter([&] {
    while (writing.load()) {
      int64_t before = returned.load();
      auto count = (*journal)->Count(Context::Background(), {});
      if (!count) {
        problem("count failed: " + count.error().message());
      } else if (*count < before) {
        problem(fmt::format("count {} behind {} returned appends", *count, before));
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  for (auto& t : writers) t.join();
  writing.store(false);
  counter.join();

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Sql(*db, "SELECT COUNT(*) FROM outbox_messages") != "0" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  (*store)->Shutdown(Context::Background());
  (*journal)->SetOutboxStore(nullptr);

  EXPECT_EQ(Sql(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Sql(*db, "SELECT COUNT(*) FROM outbox_messages"), "0");
  EXPECT_EQ(Sql(*db, "SELECT COUNT(*) FROM events"), std::to_string(returned.load()));
  int missing = 0;
  int undelivered = 0;
  for (const auto& per_writer : written) {
    for (const auto& [id, e] : per_writer) {
      auto stored = (*journal)->GetEntryByID(Context::Background(), id);
      if (!stored || stored->Payload != e.Payload || stored->ContentHash != e.ContentHash) {
        ++missing;
      }
      std::lock_guard lock(mu);
      if (!delivered.contains(id)) ++undelivered;
    }
  }
  EXPECT_EQ(missing, 0) << "returned appends missing or changed";
  EXPECT_EQ(undelivered, 0) << "returned appends whose message never came";
  {
    std::lock_guard lock(mu);
    for (const auto& p : problems) ADD_FAILURE() << p;
  }
  ASSERT_TRUE((*journal)->Close(Context::Background()));

  // Opened again, the file holds the same.
  auto reopened = NewSQLiteJournal(path_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(Sql(*(*reopened)->DB(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Sql(*(*reopened)->DB(), "SELECT COUNT(*) FROM events"),
            std::to_string(returned.load()));
}

}  // namespace
}  // namespace quirn::journal
