// Test fixture: a fresh journal in a temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/base/files.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal::testing {

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "quirn-journal-");
    // A fatal assertion here makes GoogleTest skip the test body, so tests can use journal_
    // without checking it.
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto j = NewSQLiteJournal(dir_ + "/journal.db");
    ASSERT_TRUE(j) << j.error().message();
    journal_ = *j;
  }
  void TearDown() override {
    // The fixture's reference goes first, so that it no longer holds the database when the folder
    // is deleted.
    journal_.reset();
    (void)base::RemoveAll(dir_);
  }

  std::string dir_;
  std::shared_ptr<SQLiteJournal> journal_;
};

}  // namespace quirn::journal::testing
