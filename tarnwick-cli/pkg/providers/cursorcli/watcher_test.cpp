/*
 * Checks the polling watch and the one-shot session reads against SQLite stores laid out under a
 * temporary HOME. A test writes blobs to a store and moves a fake clock by one interval; the poll
 * task then counts and reads, and the callback hands the session to a locked collector on which
 * the test waits. Two kinds of wait are needed: one for the poll task to be back on the clock,
 * another for the delivery, which runs apart from that task. The tests at the end call the
 * provider directly, with no watcher running.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/cursorcli/provider.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store_fixture_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::cursorcli {
namespace {

using testing::StoreFixture;
namespace fs = std::filesystem;

constexpr auto kInterval = std::chrono::seconds(5);
// A safety net for waits on other threads; never a timing assertion.
constexpr auto kSafety = std::chrono::seconds(30);

std::string UserJSON(std::string_view text) {
  return nlohmann::json({{"role", "user"},
                         {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}})
      .dump();
}
std::string AssistantJSON(std::string_view text) {
  return nlohmann::json({{"role", "assistant"},
                         {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}})
      .dump();
}

// Collects deliveries from any thread.
class Deliveries {
 public:
  void Add(const spi::AgentChatSession& session) {
    std::lock_guard lock(mu_);
    sessions_.push_back(session);
    cv_.notify_all();
  }
  // Waits until at least `n` deliveries arrived; false if the safety net ran out.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The size is tested before sleeping, so deliveries that came before the call count as well.
    // WaitFor(2) after WaitFor(1) means two in total, not two more.
    return cv_.wait_for(lock, kSafety, [&] { return sessions_.size() >= n; });
  }
  std::vector<spi::AgentChatSession> All() {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  // The function keeps a bare pointer to this collector, so the collector has to outlive the
  // watcher. The tests declare it first, which has it destroyed last.
  spi::SessionCallback Callback() {
    return [this](const spi::AgentChatSession& s) { Add(s); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<spi::AgentChatSession> sessions_;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = quirn::base::MakeTempDir("", "cursorcli-watch-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    if (const char* home = getenv("HOME")) old_home_ = home;
    // HOME moves before the hash folder is looked up, so that the lookup sees the temporary folder
    // and not the real user's.
    setenv("HOME", dir_.c_str(), 1);
    project_ = quirn::base::path::Join(dir_, "project");
    ASSERT_TRUE(quirn::base::MakeDirs(project_, 0755));
    auto hash = GetProjectHashDir(project_);
    ASSERT_TRUE(hash);
    hash_dir_ = *hash;
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    (void)quirn::base::RemoveAll(dir_);
  }

  // A store for the session, created with its folder.
  std::unique_ptr<StoreFixture> NewStore(const std::string& session_id) {
    // The first store also brings the hash folder into being; SetUp only works out its path.
    const std::string dir = quirn::base::path::Join(hash_dir_, session_id);
    EXPECT_TRUE(quirn::base::MakeDirs(dir, 0755));
    auto store = std::make_unique<StoreFixture>(quirn::base::path::Join(dir, "store.db"));
    store->SetCreatedAt(1714557600000);
    return store;
  }

  std::unique_ptr<CursorWatcher> NewWatcher(spi::SessionCallback callback) {
    auto watcher =
        NewCursorWatcher(project_, false, std::move(callback), WatchOptions{&clock_, kInterval});
    EXPECT_TRUE(watcher);
    return std::move(*watcher);
  }

  // Waits for the poll task to wait on the clock, so that everything it was
  // doing is done.
  void AwaitIdle() { ASSERT_TRUE(clock_.WaitForWaiters(1, kSafety)); }
  // One poll interval: the next check runs and the task waits again.
  void Tick() {
    // Without the first wait the clock could move before the task has begun to wait on it, and the
    // step would trigger no check. The second wait lets the check finish, but not a delivery it
    // queued, hence the WaitFor after a Tick.
    AwaitIdle();
    clock_.Advance(kInterval);
    AwaitIdle();
  }

  quirn::base::FakeClock clock_;
  std::string dir_;
  std::string old_home_;
  std::string project_;
  std::string hash_dir_;
};

size_t Messages(const spi::AgentChatSession& s) { return schema::MessageTotal(*s.SessionData); }

// The first check needs no clock step, so WaitFor(1) comes before any Tick. The idle Ticks would
// expose a repeated delivery: the checks count 2, 2, 2 and then 3 until Stop, and only the first 2
// and the first 3 deliver.
TEST_F(WatchTest, NewSessionIsDeliveredAtItsFirstCheckAndEachGrowthOnce) {
  auto store = NewStore("s1");
  store->AddBlob(1, {}, UserJSON("Hello there"));
  store->AddBlob(2, {1}, AssistantJSON("hi"));
  Deliveries got;
  auto watcher = NewWatcher(got.Callback());
  ASSERT_TRUE(watcher->Start());
  ASSERT_TRUE(got.WaitFor(1));
  Tick();
  Tick();
  store->AddBlob(3, {1, 2}, AssistantJSON("more"));
  Tick();
  ASSERT_TRUE(got.WaitFor(2));
  Tick();
  Tick();
  watcher->Stop();
  const auto all = got.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].SessionID, "s1");
  EXPECT_EQ(all[0].Slug, "hello-there");
  EXPECT_EQ(Messages(all[0]), 2u);
  EXPECT_EQ(Messages(all[1]), 3u);
  EXPECT_EQ(all[1].SessionData->WorkspaceRoot, project_);
  // The watcher's cache gives every message a first-seen time.
  EXPECT_EQ(all[1].SessionData->Exchanges.at(0).StartTime, "2024-01-01T00:00:00Z");
  EXPECT_THAT(all[1].RawData, ::testing::StartsWith("[{\"rowid\":1,"));
}

TEST_F(WatchTest, WatchAgentDeliversGrowthOfSessionsPresentAtStart) {
  auto present = NewStore("present");
  present->AddBlob(1, {}, UserJSON("Old conversation"));
  present->AddBlob(2, {1}, AssistantJSON("old answer"));
  // Present but not readable yet (no message blob): delivered once it is.
  auto unreadable = NewStore("unreadable");
  unreadable->AddBlob(testing::IDHex(9).c_str(), testing::BlobData({}, ""));

  Deliveries got;
  Provider provider(WatchOptions{&clock_, kInterval});
  auto [ctx, cancel] = quirn::base::WithCancel(quirn::base::Context::Background());
  quirn::Status result;
  // ctx is copied into the lambda by name. result is written on this thread and read only after
  // join, so it needs no lock.
  std::thread watch(
      [&, ctx = ctx] { result = provider.WatchAgent(ctx, project_, false, got.Callback()); });
  Tick();
  Tick();
  // The streamed part is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(got.All().empty()) << got.All().front().SessionID;

  present->AddBlob(3, {1, 2}, UserJSON("continued after restart"));
  Tick();
  // Waiting for present before unreadable gets its message fixes the order that all[0] and all[1]
  // rely on.
  ASSERT_TRUE(got.WaitFor(1));
  unreadable->AddBlob(10, {}, UserJSON("now readable"));
  Tick();
  ASSERT_TRUE(got.WaitFor(2));
  Tick();
  cancel();
  watch.join();
  EXPECT_TRUE(result.error().Is(quirn::base::ErrCanceled)) << result.error().message();
  const auto all = got.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].SessionID, "present");
  EXPECT_EQ(Messages(all[0]), 3u);
  EXPECT_EQ(all[1].SessionID, "unreadable");
}

TEST_F(WatchTest, HashFolderMadeAfterStartIsNoticedAtTheNextTick) {
  Deliveries got;
  auto watcher = NewWatcher(got.Callback());
  ASSERT_TRUE(watcher->Start());
  // The task must have looked once and found no folder. Otherwise the store might be there for the
  // first look, and the test would prove nothing about the next one.
  AwaitIdle();
  auto store = NewStore("late");
  store->AddBlob(1, {}, UserJSON("late start"));
  Tick();
  ASSERT_TRUE(got.WaitFor(1));
  watcher->Stop();
  EXPECT_EQ(got.All().size(), 1u);
  EXPECT_EQ(got.All()[0].SessionID, "late");
}

TEST_F(WatchTest, AFallenCountIsWhatLaterGrowthIsMeasuredFrom) {
  auto store = NewStore("s");
  for (int i = 1; i <= 3; ++i) store->AddBlob(i, {}, UserJSON("m" + std::to_string(i)));
  Deliveries got;
  auto watcher = NewWatcher(got.Callback());
  ASSERT_TRUE(watcher->Start());
  ASSERT_TRUE(got.WaitFor(1));
  // The count goes 3, 1, 2. The Tick after the delete lets the watcher record 1, so that 2 is
  // growth; measured from 3 it would not be, and the second WaitFor would run out.
  store->Exec("DELETE FROM blobs WHERE rowid > 1");
  Tick();
  store->AddBlob(4, {1}, UserJSON("m4"));  // 2 blobs: fewer than 3, more than 1
  Tick();
  ASSERT_TRUE(got.WaitFor(2));
  watcher->Stop();
  EXPECT_EQ(got.All().size(), 2u);
}

TEST_F(WatchTest, AFailedReadIsRetriedWithoutFurtherGrowth) {
  // Blobs can be counted but the store is not yet complete: no meta table.
  const std::string dir = quirn::base::path::Join(hash_dir_, "s");
  ASSERT_TRUE(quirn::base::MakeDirs(dir, 0755));
  StoreFixture store(quirn::base::path::Join(dir, "store.db"),
                     "CREATE TABLE blobs (id TEXT, data BLOB);");
  store.AddBlob(1, {}, UserJSON("hi"));
  tarnwick::testing::LogCapture logs;
  Deliveries got;
  auto watcher = NewWatcher(got.Callback());
  ASSERT_TRUE(watcher->Start());
  Tick();
  EXPECT_TRUE(got.All().empty());
  EXPECT_FALSE(logs.WithMessage("Failed to read session data").empty());
  // The blob count stays at 1 throughout. The session arrives only because the failed read left
  // that count unremembered; had it been stored, the next check would see no growth.
  store.Exec("CREATE TABLE meta (key TEXT, value TEXT);");
  Tick();
  ASSERT_TRUE(got.WaitFor(1));
  watcher->Stop();
  EXPECT_EQ(got.All().size(), 1u);
}

TEST_F(WatchTest, AThrowingCallbackIsLoggedAndLaterDeliveriesArrive) {
  auto store = NewStore("s");
  store->AddBlob(1, {}, UserJSON("one"));
  tarnwick::testing::LogCapture logs;
  Deliveries got;
  std::atomic<int> calls = 0;
  // calls is atomic because the callback runs off the test's thread. The call that throws adds
  // nothing to got, so WaitFor(1) waits for a later one.
  auto watcher = NewWatcher([&](const spi::AgentChatSession& s) {
    if (calls++ == 0) throw std::runtime_error("boom");
    got.Add(s);
  });
  ASSERT_TRUE(watcher->Start());
  AwaitIdle();
  store->AddBlob(2, {1}, AssistantJSON("two"));
  Tick();
  ASSERT_TRUE(got.WaitFor(1));
  watcher->Stop();
  const auto panics = logs.WithMessage("Session callback panicked");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].Attr("panic"), "boom");
  EXPECT_EQ(panics[0].Attr("sessionId"), "s");
}

TEST_F(WatchTest, StopDeliversAChangeMadeAfterTheLastTick) {
  auto store = NewStore("s");
  store->AddBlob(1, {}, UserJSON("one"));
  Deliveries got;
  auto watcher = NewWatcher(got.Callback());
  ASSERT_TRUE(watcher->Start());
  ASSERT_TRUE(got.WaitFor(1));
  AwaitIdle();
  // The clock is not moved again, so only Stop's last check can find this blob.
  store->AddBlob(2, {1}, AssistantJSON("two"));
  watcher->Stop();  // joins the delivery tasks
  ASSERT_EQ(got.All().size(), 2u);
  EXPECT_EQ(Messages(got.All()[1]), 2u);
}

TEST_F(WatchTest, KnownSessionsWaitForGrowthExceptTheResumedOne) {
  auto known = NewStore("known");
  known->AddBlob(1, {}, UserJSON("known"));
  auto resumed = NewStore("resumed");
  resumed->AddBlob(1, {}, UserJSON("resumed"));
  // A folder without a store and a store without a blobs table.
  ASSERT_TRUE(quirn::base::MakeDirs(hash_dir_ + "/empty", 0755));
  ASSERT_TRUE(quirn::base::MakeDirs(hash_dir_ + "/broken", 0755));
  { StoreFixture broken(hash_dir_ + "/broken/store.db", "CREATE TABLE other (x);"); }
  tarnwick::testing::LogCapture logs;
  Deliveries got;
  auto watcher = NewWatcher(got.Callback());
  // Both counts equal what the stores hold, so neither session has grown. Only the resumed one is
  // delivered, and only once, as the later Tick and Stop confirm.
  watcher->SetInitialState({{"known", 1}, {"resumed", 1}}, "resumed");
  ASSERT_TRUE(watcher->Start());
  ASSERT_TRUE(got.WaitFor(1));
  Tick();
  watcher->Stop();
  const auto all = got.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].SessionID, "resumed");
  const auto count_errors = logs.WithMessage("Failed to count blobs");
  // Asserted first because the loop below would pass on an empty list.
  ASSERT_FALSE(count_errors.empty());
  for (const auto& record : count_errors) EXPECT_EQ(record.Attr("sessionId"), "broken");
}

// --- one-shot reads -----------------------------------------------------------------

TEST_F(WatchTest, GetAgentChatSessionReadsOneSession) {
  auto store = NewStore("s1");
  store->AddBlob(1, {}, UserJSON("<user_query>\nFix the @ sign\n</user_query>"));
  store->AddBlob(2, {1}, AssistantJSON("done"));
  // No link ties this blob to the other two, so it stays out of the session: 3 blobs, but 2
  // messages.
  store->AddBlob(5, {}, AssistantJSON("orphan"));
  Provider provider;
  auto session = provider.GetAgentChatSession(project_, "s1", false);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(*session);
  EXPECT_EQ((*session)->SessionID, "s1");
  EXPECT_EQ((*session)->Slug, "fix-the-at-sign");
  EXPECT_EQ((*session)->SessionData->Provider.ID, "cursor");
  EXPECT_EQ(Messages(**session), 2u);
  // Without a watcher there is no timestamp cache.
  EXPECT_EQ((*session)->SessionData->Exchanges.at(0).StartTime, "");

  // An unknown id is not an error: the outer result holds and the inner value is empty. The same
  // goes for ids that would lead elsewhere as paths; joined to the hash folder, "s1/.." would name
  // that folder itself.
  for (const char* missing : {"nope", "../s1", "s1/..", ""}) {
    auto none = provider.GetAgentChatSession(project_, missing, false);
    ASSERT_TRUE(none) << missing;
    EXPECT_FALSE(*none) << missing;
  }
}

TEST_F(WatchTest, GetAgentChatSessionWritesTheDebugDump) {
  auto store = NewStore("s1");
  const int64_t user = store->AddBlob(1, {}, UserJSON("hi"));
  const int64_t reply = store->AddBlob(2, {1}, AssistantJSON("done"));
  // AddBlob returns the rowid, which follows insertion and not the number passed in: this blob is
  // 5 but has rowid 3. The expected names are thus 1-1.json, 2-2.json and orphan-3.json.
  const int64_t orphan = store->AddBlob(5, {}, AssistantJSON("orphan"));
  Provider provider;
  ASSERT_TRUE(provider.GetAgentChatSession(project_, "s1", true));
  const std::string debug = project_ + "/.tarnwick/debug/s1/";
  EXPECT_TRUE(fs::exists(debug + "1-" + std::to_string(user) + ".json"));
  EXPECT_TRUE(fs::exists(debug + "2-" + std::to_string(reply) + ".json"));
  auto text = quirn::base::ReadFile(debug + "orphan-" + std::to_string(orphan) + ".json");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::StartsWith("{\n  \"rowid\": 3,\n  \"id\": "));
  EXPECT_THAT(*text, ::testing::HasSubstr("\"text\": \"orphan\""));
}

TEST_F(WatchTest, GetAgentChatSessionsSkipsSessionsThatFail) {
  Provider provider;
  auto none = provider.GetAgentChatSessions(project_, false, nullptr);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  auto good = NewStore("a");
  good->AddBlob(1, {}, UserJSON("hi"));
  auto empty = NewStore("b");                                  // no blob with JSON
  ASSERT_TRUE(quirn::base::MakeDirs(hash_dir_ + "/c", 0755));  // no store: not counted
  std::vector<std::pair<int, int>> progress;
  // Only folders with a store are counted, so the total is 2 and not 3. The session that fails
  // still moves the progress on, which therefore reaches {2, 2} with one session in the result.
  auto sessions = provider.GetAgentChatSessions(
      project_, false, [&](int done, int total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].SessionID, "a");
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));

  auto failed = provider.GetAgentChatSession(project_, "b", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to generate SessionData: no blob records to process");
}

}  // namespace
}  // namespace tarnwick::cursorcli
