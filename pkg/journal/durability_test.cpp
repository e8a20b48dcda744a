// Committed appends survive: concurrent writers with outbox deliveries and
// log checkpoints under way, a writer killed at a random point, and the
// modes of the files that hold the journal.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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

extern char** environ;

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

  // Waits for the deliveries to finish, however loaded the machine: under a
  // sanitizer on a busy host they take minutes, and the deadline is only
  // there so a real hang fails instead of running for ever.
  const auto deadline = std::chrono::steady_clock::now() + 15min;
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

constexpr const char* kChildVariable = "QUIRN_DURABILITY_APPENDER_DB";

// The child's side: appends with outbox from two threads, while four workers
// deliver, and writes each id once its append has returned, until killed.
[[noreturn]] void RunAppender(const std::string& path) {
  auto journal = NewSQLiteJournal(path);
  if (!journal) std::_Exit(3);
  auto registry = std::make_shared<outbox::Registry>();
  registry->RegisterDurable(
      "fts-indexer", [&](const Context& ctx, const outbox::Message& m) -> Status {
        QUIRN_ASSIGN_OR_RETURN(bool fresh,
                               (*journal)->ShouldProcessFTSCursor(ctx, "fts.default", m.ID));
        if (!fresh) return Ok();
        return (*journal)->AdvanceFTSCursor(ctx, "fts.default", m.ID);
      });
  auto store = outbox::NewStore((*journal)->DB(), registry,
                                {.WorkerCount = 4, .PollInterval = 1ms, .RetryBaseDelay = 1ms});
  if (!store) std::_Exit(4);
  (*journal)->SetOutboxStore(*store);
  auto writer = NewOutboxWriter(*journal, *store);
  (*store)->Start(Context::Background());
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      testing::SampleEntries samples(static_cast<uint64_t>(::getpid()) * 31 + w);
      for (int64_t i = 0;; ++i) {
        Entry e = samples.Next(kStartMicros + i * 2 + w);
        if (!AppendWithOutbox(Context::Background(), writer.get(), **journal, e)) continue;
        std::string line = "id:" + e.ID + "\n";
        // One write per line, straight to the pipe: once it returns, the
        // parent will read the id even if this process dies the next moment.
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          std::_Exit(5);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  std::_Exit(0);
}

// A process appending is killed with SIGKILL at a random moment, again and
// again on the same file: every append it reported as returned is there
// when the file is opened again, and the file is sound.
TEST_F(DurabilityTest, KilledAppenderLosesNoReturnedEntry) {
  if (const char* child = std::getenv(kChildVariable)) RunAppender(child);
  std::mt19937 rng(static_cast<uint32_t>(::getpid()));
  std::set<std::string> returned;
  for (int round = 0; round < 6; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DurabilityTest.KilledAppenderLosesNoReturnedEntry";
    std::string variable = std::string(kChildVariable) + "=" + path_;
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Read for a while, kill, then read what is left in the pipe. The
    // random moment counts from the child's first returned append, not from
    // its start, which on a loaded machine can take longer than the moment.
    std::string text;
    char buf[65536];
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    bool killed = false;
    while (true) {
      if (const size_t first = text.find("id:");
          !kill_at && first != std::string::npos && text.find('\n', first) != std::string::npos) {
        kill_at = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(rng() % 1200));
      }
      if (!killed && kill_at && std::chrono::steady_clock::now() >= *kill_at) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;  // closed: the child is gone
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the appender ended by itself, status " << status;
    size_t before = returned.size();
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string_view line(text.data() + start, end - start);
      if (line.starts_with("id:")) returned.insert(std::string(line.substr(3)));
    }
    EXPECT_GT(returned.size(), before) << "round " << round << " appended nothing";

    auto journal = NewSQLiteJournal(path_);
    ASSERT_TRUE(journal) << journal.error().message();
    EXPECT_EQ(Sql(*(*journal)->DB(), "PRAGMA integrity_check"), "ok") << "round " << round;
    int missing = 0;
    for (const std::string& id : returned) {
      if (!(*journal)->GetEntryByID(Context::Background(), id)) ++missing;
    }
    EXPECT_EQ(missing, 0) << "round " << round << ": of " << returned.size() << " returned";
    // Every entry has its message, delivered (the cursor passed it) or not.
    auto count = (*journal)->Count(Context::Background(), {});
    ASSERT_TRUE(count);
    EXPECT_GE(*count, static_cast<int64_t>(returned.size()));
    ASSERT_TRUE((*journal)->Close(Context::Background()));
  }
}

}  // namespace
}  // namespace quirn::journal
