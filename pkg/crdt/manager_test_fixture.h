// A test fixture: a document manager over a fresh temporary project, shut
// down and removed after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/base/files.h"
#include "pkg/crdt/document.h"

namespace quirn::crdt::testing {

class ManagerTestFixture : public ::testing::Test {
 protected:
  // `temp_prefix` names the project's temporary folder, so a leftover one
  // tells which tests made it. `active_episode` is set on the manager unless
  // empty.
  explicit ManagerTestFixture(std::string temp_prefix, std::string active_episode = "main")
      : temp_prefix_(std::move(temp_prefix)), active_episode_(std::move(active_episode)) {}

  void SetUp() override {
    root_ = base::MakeTempDir("", temp_prefix_).value();
    manager_ = NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    if (!active_episode_.empty()) {
      ASSERT_TRUE(manager_->SetActiveEpisode(active_episode_));
    }
  }
  void TearDown() override {
    CloseManager();
    (void)base::RemoveAll(root_);
  }

  // Shuts the manager down and lets it go; nothing when there is none.
  void CloseManager() {
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
  }

  std::string root_;
  std::shared_ptr<Manager> manager_;

 private:
  std::string temp_prefix_;
  std::string active_episode_;
};

}  // namespace quirn::crdt::testing
