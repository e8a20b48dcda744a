// Running commands in tests: the built program as a child with a HOME of the
// test's own, or the command tree in this process with standard error
// captured.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "pkg/base/files.h"
#include "pkg/base/process.h"
#include "tests/support/child_env.h"

namespace quirn::cmd {

// `quirn <args>` in `dir` with HOME=`home`, colours off.
inline base::ProcessResult RunQuirn(const std::vector<std::string>& args, const std::string& dir,
                                    const std::string& home,
                                    const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv = {QUIRN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"TERM=dumb"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  base::ProcessOptions options;
  options.dir = dir;
  options.env = testsupport::ChildEnv(home, env);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
  auto result = base::Run(ctx, argv, options);
  cancel();
  if (!result) {
    base::ProcessResult failed;
    failed.stderr_text = result.error().message();
    return failed;
  }
  return *result;
}

// What `fn` wrote to one descriptor, 1 or 2.
inline std::string CaptureFd(int target, const std::function<void()>& fn) {
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  char name[] = "/tmp/quirn-capture-XXXXXX";
  const int fd = ::mkstemp(name);
  const int saved = ::dup(target);
  ::dup2(fd, target);
  fn();
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  ::dup2(saved, target);
  ::close(saved);
  ::close(fd);
  std::string text = base::ReadFile(name).value_or("");
  ::unlink(name);
  return text;
}

// What `fn` wrote to standard error (descriptor 2).
inline std::string CaptureStderr(const std::function<void()>& fn) {
  return CaptureFd(STDERR_FILENO, fn);
}

// The command tree run in this process; the outcome, standard output (the
// command's result) and standard error (its messages).
struct InProcessRun {
  Status outcome;
  std::string stderr_text;
  std::string stdout_text;
};
inline InProcessRun RunInProcess(const std::vector<std::string>& args) {
  InProcessRun run{Ok(), "", ""};
  run.stdout_text = CaptureFd(STDOUT_FILENO, [&] {
    run.stderr_text = CaptureStderr([&] {
      std::unique_ptr<cli::Command> root = NewRootCommand();
      run.outcome = root->Execute(args, {std::cin, std::cout, std::cerr});
    });
  });
  return run;
}

}  // namespace quirn::cmd
