// A real git repository in a temporary folder, with its identity set
// locally, for the tests of the git layer and of its callers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"

namespace quirn::git::testing {

class TestRepo {
 public:
  explicit TestRepo(std::string_view prefix = "quirn-git-test-") {
    dir_ = base::MakeTempDir("", prefix).value();
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.email", "dev@example.com"});
    Git({"config", "user.name", "Dev Example"});
    Git({"config", "commit.gpgsign", "false"});
  }
  ~TestRepo() { (void)base::RemoveAll(dir_); }
  TestRepo(const TestRepo&) = delete;
  TestRepo& operator=(const TestRepo&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Path(std::string_view rel) const { return base::path::Join(dir_, rel); }

  // Runs git in the repository; a failure fails the test. Returns stdout.
  std::string Git(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = dir_;
    options.input = input;
    auto run = base::Run(base::Context::Background(), argv, options);
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
    if (!run) return "";
    EXPECT_EQ(run->exit_code, 0) << "git " << args[0] << ": " << run->stderr_text;
    return run->stdout_text;
  }

  void Write(std::string_view rel, std::string_view content) const {
    std::string path = Path(rel);
    ASSERT_TRUE(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, content, 0644));
  }

  // Writes, stages and commits one file; returns the new HEAD.
  std::string Commit(std::string_view rel, std::string_view content,
                     const std::string& message = "change") {
    Write(rel, content);
    Git({"add", "--", std::string(rel)});
    Git({"commit", "-q", "-m", message});
    return Head();
  }

  std::string Head() const {
    std::string out = Git({"rev-parse", "HEAD"});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  std::string dir_;
};

}  // namespace quirn::git::testing
