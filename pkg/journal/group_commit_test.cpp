#include "pkg/journal/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/sqlite/pool.h"

namespace quirn::journal::internal {
namespace {

using namespace std::chrono_literals;
using base::Context;
namespace fs = std::filesystem;

// A caller whose work the writing caller writes in a later round, alone,
// gets the result of its own work under its own context: the writing
// caller's context ending meanwhile does not fail it.
TEST(GroupCommitTest, ALaterRoundDoesNotRunUnderTheWritingCallersContext) {
  const fs::path dir =
      fs::temp_directory_path() / ("quirn-group-commit-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  sqlite::PoolOptions options;
  options.busy_timeout_ms = 10000;
  options.setup = {"PRAGMA journal_mode=WAL"};
  options.dedicated_writer = true;
  auto pool = sqlite::Pool::Create((dir / "t.db").string(), options);
  ASSERT_TRUE(pool->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  GroupCommit group(pool);

  auto [leader_ctx, cancel_leader] = base::WithCancel(Context::Background());
  std::atomic<bool> leader_inside{false}, other_started{false}, holder_inside{false},
      release_holder{false};
  Status other_result = Ok();
  // Another connection takes the gate right after the leader's first round,
  // so the leader's second round (the other caller's work alone) waits.
  std::thread holder([&] {
    while (!leader_inside) std::this_thread::yield();
    auto conn = pool->Acquire(Context::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->EnterWriteGate(Context::Background()));
    holder_inside = true;
    while (!release_holder) std::this_thread::sleep_for(1ms);
  });
  std::thread other([&] {
    while (!leader_inside) std::this_thread::yield();
    other_started = true;
    other_result = group.Run(Context::Background(), [](sqlite::Transaction& tx) -> Status {
      auto n = tx.conn().Execute("INSERT INTO t VALUES (2)");
      if (!n) return Fail(n.error());
      return Ok();
    });
  });
  std::thread leader([&, ctx = leader_ctx] {
    Status st = group.Run(ctx, [&](sqlite::Transaction& tx) -> Status {
      leader_inside = true;
      while (!other_started) std::this_thread::yield();
      std::this_thread::sleep_for(50ms);  // the other caller queues meanwhile
      while (pool->waiting_writers() < 1) std::this_thread::yield();
      auto n = tx.conn().Execute("INSERT INTO t VALUES (1)");
      if (!n) return Fail(n.error());
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  while (!holder_inside) std::this_thread::yield();
  while (pool->waiting_writers() < 1) std::this_thread::yield();
  cancel_leader();
  std::this_thread::sleep_for(20ms);
  release_holder = true;
  leader.join();
  holder.join();
  other.join();
  EXPECT_TRUE(other_result) << other_result.error().message();
  (void)pool->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quirn::journal::internal
