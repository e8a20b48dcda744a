// Shared by the controller and control socket tests: a tree in a temporary
// folder, stand-in service managers that count what happens to them, and a
// controller run on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/mpd/controller.h"

namespace quirn::mpd::testing {

// Polls until `done` holds; false after `timeout` of real time (a safety net
// for a broken build, not a timing claim).
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

struct FakeWorld {
  std::mutex mu;
  int created = 0;
  int live = 0;
  int max_live = 0;
  int starts = 0;
  int stops = 0;
  // The result of the n-th StartServices (0-based) across all managers.
  std::function<Status(int)> start_result = [](int) { return Ok(); };
  // Runs inside the factory before the manager exists; may block.
  std::function<void()> on_create;

  int Get(int FakeWorld::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
};

class FakeServices final : public ProjectServices {
 public:
  explicit FakeServices(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {
    std::lock_guard lock(world_->mu);
    ++world_->created;
    ++world_->live;
    world_->max_live = std::max(world_->max_live, world_->live);
  }
  ~FakeServices() override {
    std::lock_guard lock(world_->mu);
    --world_->live;
  }
  Status StartServices(const base::Context&) override {
    int n;
    {
      std::lock_guard lock(world_->mu);
      n = world_->starts++;
    }
    return world_->start_result(n);
  }
  void StopServices() override {
    std::lock_guard lock(world_->mu);
    if (!stopped_) ++world_->stops;
    stopped_ = true;
  }

 private:
  std::shared_ptr<FakeWorld> world_;
  bool stopped_ = false;
};

class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override { root_ = *base::MakeTempDir("", "mpd-ctl-"); }
  void TearDown() override {
    StopController();
    (void)base::RemoveAll(root_);
  }

  void WriteConfig(std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.config.toml", text, 0644));
  }

  ControllerOptions Options() {
    ControllerOptions options;
    options.NewManager =
        [world = world_](const std::string&) -> Result<std::shared_ptr<ProjectServices>> {
      if (world->on_create) world->on_create();
      return std::shared_ptr<ProjectServices>(std::make_shared<FakeServices>(world));
    };
    options.Clock = clock_;
    return options;
  }

  // Builds the controller and runs Start on a thread of its own; returns
  // once the set-up is over (Start's result is in start_result_).
  void StartController(ControllerOptions options) {
    auto made = NewController(root_, std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    controller_ = *made;
    runner_ = std::thread([this] {
      start_result_ = controller_->Start();
      start_returned_ = true;
    });
    ASSERT_TRUE(
        Eventually([&] { return logs_.Count("MPD started") == 1 || start_returned_.load(); }));
  }
  void StartController() { StartController(Options()); }

  void StopController() {
    if (controller_) controller_->Stop();
    if (runner_.joinable()) runner_.join();
    controller_.reset();
  }

  std::optional<ProjectStatus> Project(const std::string& key) {
    for (const ProjectStatus& p : controller_->Status().Projects) {
      if (p.Key == key) return p;
    }
    return std::nullopt;
  }
  std::string StateOf(const std::string& key) {
    auto p = Project(key);
    return p ? p->State : "<none>";
  }

  log::testing::LogCapture logs_;
  std::string root_;
  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<Controller> controller_;
  std::thread runner_;
  Status start_result_;
  std::atomic<bool> start_returned_{false};
};

inline constexpr std::string_view kOneProject = R"(
[[teams]]
name = "acme"
enabled = true
[[teams.projects]]
name = "web"
server = "quirn://sync.example/web"
enabled = true
)";

}  // namespace quirn::mpd::testing
