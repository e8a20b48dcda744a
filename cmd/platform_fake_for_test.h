// For the tests of the account, web and sharing commands: a fake of the
// hosted platform on 127.0.0.1 (routes by method and path, every request
// recorded), stored credentials written as the device login leaves them, a
// fake xdg-open that records its argument, and the built program run as a
// child whose standard input the test holds open, writes to or closes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/auth/auth.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "tests/support/child_env.h"
#include "tests/support/fake_platform.h"

extern char** environ;

namespace quirn::cmd::webtest {

using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;

using testsupport::FakePlatform;
using testsupport::Json;

// An RFC 3339 time `d` from now.
inline std::string In(std::chrono::seconds d) { return base::FormatRFC3339(base::Now() + d); }

// Credentials as login leaves them: a refresh record for `email` valid for
// 30 days and an access record expiring `access_in` from now.
inline auth::AuthData SignedIn(const std::string& api_base_url,
                               std::chrono::seconds access_in = std::chrono::hours(1),
                               const std::string& email = "dev@example.com") {
  return auth::AuthData{
      .CloudRefresh = auth::CloudRefreshData{.Token = "refresh-1",
                                             .As = email,
                                             .CreatedAt = In(-std::chrono::hours(1)),
                                             .ExpiresAt = In(std::chrono::hours(24 * 30)),
                                             .LastValidAt = In(-std::chrono::hours(1))},
      .CloudAccess = auth::CloudAccessData{.Token = "access-1",
                                           .UpdatedAt = In(-std::chrono::hours(1)),
                                           .ExpiresAt = In(access_in)},
      .APIBaseURL = api_base_url};
}

inline std::string AuthFileIn(const std::string& home) {
  return base::path::Join(home, ".quirn/.auth.json");
}

inline void WriteCredentials(const std::string& home, const auth::AuthData& credentials) {
  (void)base::MakeDirs(base::path::Join(home, ".quirn"), 0755);
  (void)base::WriteFileAtomic(AuthFileIn(home), auth::EncodeAuth(credentials), 0600);
}

// A folder holding an xdg-open that appends its one argument to
// <folder>/opened, to be put first on PATH.
class FakeBrowser {
 public:
  FakeBrowser() : dir_(base::MakeTempDir("", "quirn-browser-").value()) {
    const std::string script = base::path::Join(dir_, "xdg-open");
    (void)base::WriteFileAtomic(
        script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + Opened() + "\"\n", 0755);
  }
  ~FakeBrowser() { (void)base::RemoveAll(dir_); }
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Opened() const { return base::path::Join(dir_, "opened"); }
  // What the browser was asked to open, one line each; empty when never run.
  std::string OpenedText() const {
    // xdg-open is started detached: give it time to write.
    for (int i = 0; i < 500 && !base::FileExists(Opened()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::ReadFile(Opened()).value_or("");
  }
  std::string PathValue() const {
    const char* path = ::getenv("PATH");
    return "PATH=" + dir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

 private:
  std::string dir_;
};

struct ChildOutcome {
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// The built program started with standard input on a pipe the test holds:
// it can write lines, close it, and wait for the program's end.
class QuirnChild {
 public:
  QuirnChild(const std::vector<std::string>& args, const std::string& home,
             const std::vector<std::string>& extra_env, const std::string& dir = "") {
    out_path_ = base::path::Join(home, ".child-stdout");
    err_path_ = base::path::Join(home, ".child-stderr");
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    (void)::pipe2(in, O_CLOEXEC);
    write_fd_ = in[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> argv_text = {QUIRN_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> extra = {"TERM=dumb", "NO_COLOR=1"};
    extra.insert(extra.end(), extra_env.begin(), extra_env.end());
    // A setting given here replaces the inherited one (PATH).
    std::vector<std::string> env_text;
    for (std::string& entry : testsupport::ChildEnv(home)) {
      const std::string key = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& e : extra) replaced |= e.starts_with(key);
      if (!replaced) env_text.push_back(std::move(entry));
    }
    env_text.insert(env_text.end(), extra.begin(), extra.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::posix_spawn(&pid_, QUIRN_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
  }
  ~QuirnChild() {
    CloseInput();
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  QuirnChild(const QuirnChild&) = delete;
  QuirnChild& operator=(const QuirnChild&) = delete;

  pid_t pid() const { return pid_; }
  void Write(const std::string& text) {
    if (write_fd_ >= 0) (void)!::write(write_fd_, text.data(), text.size());
  }
  void CloseInput() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  std::string StderrSoFar() const { return base::ReadFile(err_path_).value_or(""); }
  // Waits until standard error holds `text`; false after a generous limit.
  bool WaitForStderr(const std::string& text) const {
    for (int i = 0; i < 6000; ++i) {
      if (StderrSoFar().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The program's end (killed after 90 s) and what it wrote.
  ChildOutcome Wait() {
    ChildOutcome outcome;
    int status = 0;
    for (int i = 0; i < 9000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      waited_ = true;
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.stdout_text = base::ReadFile(out_path_).value_or("");
    outcome.stderr_text = base::ReadFile(err_path_).value_or("");
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  int write_fd_ = -1;
  bool waited_ = false;
  std::string out_path_;
  std::string err_path_;
};

// The program run to its end with `input` as the whole of standard input.
inline ChildOutcome RunWithInput(const std::vector<std::string>& args, const std::string& home,
                                 const std::vector<std::string>& extra_env,
                                 const std::string& input, const std::string& dir = "") {
  QuirnChild child(args, home, extra_env, dir);
  child.Write(input);
  child.CloseInput();
  return child.Wait();
}

}  // namespace quirn::cmd::webtest
