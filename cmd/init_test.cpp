// quirn init and quirn init track-existing as a new user meets them: the
// built program in a temporary git repository with a temporary HOME, real
// daemons, and the zsh prompt helper in a real zsh under tmux.
#include "cmd/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/client/rpc_client.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "tests/support/child_env.h"

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the condition roughly every 100 ms and once more after the limit, so a condition that
// turns true during the last sleep still counts. The limit is only looked at between checks: a
// condition that runs the program itself can hold the wait for longer. The steady clock keeps
// changes of the wall clock out of it.
bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The shell's `command -v` exits with 0 when it finds the name. The name goes into the command
// line as it is, so it must be a plain word.
bool Have(const std::string& program) {
  return ::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so the result
// compares directly with a value such as 0600. A path that cannot be read gives 0, which fails
// such a comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A failed read becomes the text "<missing>", so an expectation fails with a readable value. Two
// failed reads are equal to each other, so a before and after comparison proves something only
// where the content was checked too.
std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// Runs the built program as a child process, with a home directory and a repository that belong to
// one test alone. Directories where a daemon may have been started are collected in started_, and
// TearDown stops those daemons before it deletes the tree they work in.
class InitTest : public testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, because the tests compare paths printed or
    // stored by the program with strings built from repo_ and home_. The directory must exist for
    // this, and it has just been made.
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-init-")).string();
    home_ = base::path::Join(tmp_, "home");
    repo_ = base::path::Join(tmp_, "repo");
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    ASSERT_TRUE(base::MakeDirs(base::path::Join(repo_, "src"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(repo_, "README.md"), "# demo\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(repo_, "src/main.c"), "int main;\n", 0644));
    ASSERT_TRUE(
        base::WriteFileAtomic(base::path::Join(repo_, "src/util.h"), "#pragma once\n", 0644));
    ASSERT_EQ(Git({"init", "-q"}).exit_code, 0);
    ASSERT_EQ(Git({"add", "."}).exit_code, 0);
    // The identity is given for this one command, so the commit does not depend on a configured
    // git user.
    ASSERT_EQ(
        Git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "start"}).exit_code, 0);
  }

  void TearDown() override {
    // Stopping comes before the removal, since a daemon still running would have its project
    // deleted under it. The outcome is ignored: the list also holds directories initialised with
    // --start=false, where there is nothing to stop.
    for (const std::string& dir : started_) (void)Quirn({"service", "stop"}, dir);
    (void)base::RemoveAll(tmp_);
  }

  // Runs git inside repo_ with both output streams in one text. If git cannot be run, the caller
  // gets a default result instead of an error.
  base::ProcessResult Git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = repo_;
    options.combined_output = true;
    auto r = base::Run(base::Context::Background(), argv, options);
    return r ? *r : base::ProcessResult{};
  }

  // The environment of a user whose login shell is bash, unless `shell`
  // says otherwise (empty: no SHELL at all).
  std::vector<std::string> Env(const std::string& shell) {
    std::vector<std::string> env = testsupport::ChildEnv(home_, {"TERM=dumb"});
    // Any SHELL entry is removed before the chosen one is added, so that an empty `shell` really
    // means an environment without the variable and not the one of whoever runs the tests.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("SHELL="); });
    if (!shell.empty()) env.push_back("SHELL=" + shell);
    return env;
  }

  // Runs the program in `dir` and waits for it to end. If the run itself fails, for example at the
  // time limit, the error message is placed in stderr_text, where the tests' failure output prints
  // it.
  base::ProcessResult Quirn(const std::vector<std::string>& args, const std::string& dir,
                            const std::string& input = "", const std::string& shell = "/bin/bash") {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = dir;
    options.env = Env(shell);
    if (!input.empty()) options.input = input;
    // Three minutes bound a hung command; cancel() is called after the run on both the good and
    // the failed path.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(180));
    auto r = base::Run(ctx, argv, options);
    cancel();
    if (!r) {
      base::ProcessResult failed;
      failed.stderr_text = r.error().message();
      return failed;
    }
    return *r;
  }

  // `quirn init <args>` in `dir`; a daemon it starts is stopped at the end.
  base::ProcessResult Init(const std::vector<std::string>& args, const std::string& dir,
                           const std::string& input = "", const std::string& shell = "/bin/bash") {
    std::vector<std::string> full = {"init"};
    full.insert(full.end(), args.begin(), args.end());
    // Noted before the run, so a daemon left behind by an init that fails or times out is stopped
    // too. Tests that expect a refusal mostly call Quirn directly and add nothing to the list.
    started_.push_back(dir);
    return Quirn(full, dir, input, shell);
  }

  std::string Q(const std::string& rel) { return base::path::Join(repo_, rel); }
  std::string H(const std::string& rel) { return base::path::Join(home_, rel); }

  std::string tmp_, home_, repo_;
  std::vector<std::string> started_;
};

// Follows one project from its first init, through the files written and the daemon coming up, to
// a repeated init and inits in a subfolder, which must be refused without changing or creating
// anything. The order matters: the refusals need the project made by the first call.
TEST_F(InitTest, FirstInitCreatesTheProjectStartsTheDaemonAndInstallsShellHelpers) {
  auto r = Init({}, repo_);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  // The whole text is compared, so key order, indentation and the absence of a final newline are
  // all part of the check. repo_ is inserted without JSON escaping, which works as long as the
  // path has no quotes or backslashes.
  EXPECT_EQ(
      Read(Q(".quirn/config.json")),
      "{\n  \"version\": \"1.0\",\n  \"projectRoot\": \"" + repo_ +
          "\",\n  \"respectGitIgnore\": true,\n  \"actor\": {},\n  \"remote\": {\n"
          "    \"enabled\": false\n  },\n  \"rename\": {\n"
          "    \"pendingCreateTTLMillis\": 500,\n    \"pendingDeleteTTLMillis\": 500\n  }\n}");
  EXPECT_EQ(ModeOf(Q(".quirn/config.json")), 0600);
  EXPECT_EQ(Read(Q(".quirn/.gitignore")),
            "# Ignore everything in .quirn - this is local/ephemeral data\n*\n");
  EXPECT_THAT(Read(Q(".quirnignore")), HasSubstr("# Generated by: quirn init\n"));
  for (const char* dir : {".quirn/episodes/main/db", ".quirn/episodes/main/crdt-storage"}) {
    EXPECT_TRUE(std::filesystem::is_directory(Q(dir))) << dir;
  }
  EXPECT_TRUE(base::FileExists(Q(".quirn/episodes.db")));
  EXPECT_TRUE(base::FileExists(Q(".quirn/active-episode")));

  // The daemon starts in the background: init does not wait for its socket,
  // and on a busy machine the services take a while to come up.
  base::ProcessResult status;
  EXPECT_TRUE(WaitFor(
      [&] {
        // The result is kept outside the lambda, so the last answer can be printed if the wait
        // runs out.
        status = Quirn({"service", "status", "--json"}, repo_);
        // With exceptions turned off, text that is not JSON gives a discarded value. That must be
        // tested before value() is called, because value() throws on anything that is not an
        // object. Early calls, made while the daemon is still coming up, then simply count as not
        // ready.
        auto json = base::json::Json::parse(status.stdout_text, nullptr, false);
        return !json.is_discarded() && json.value("rpcReady", false);
      },
      std::chrono::seconds(60)))
      << status.stdout_text << status.stderr_text;

  EXPECT_THAT(r.stderr_text, HasSubstr("Installed bash completion to "));
  EXPECT_TRUE(base::FileExists(H(".bash_completion.d/quirn")));
  EXPECT_EQ(Read(H(".quirn/quirn-prompt.zsh")), kZshPromptHelper);
  // There was no .zshrc in the new home, so the file is the appended block alone and starts with
  // its blank line.
  EXPECT_EQ(Read(H(".zshrc")),
            "\n# Added by Quirn to show the active episode\nsource ~/.quirn/quirn-prompt.zsh\n");
  EXPECT_THAT(r.stderr_text,
              HasSubstr("Installed zsh prompt helper: " + H(".quirn/quirn-prompt.zsh")));
  EXPECT_THAT(r.stderr_text, HasSubstr("Daemon launched"));
  // The child's own pid, not a pointer to the file that holds it.
  EXPECT_THAT(r.stderr_text, testing::ContainsRegex("\n  PID: [0-9]+\n"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("PID: check")));
  EXPECT_THAT(r.stderr_text, HasSubstr("Next steps:\n  → Create or modify files to start tracking\n"
                                       "  → Run 'quirn status' to see tracked files\n"));

  // A second init here changes nothing.
  const std::string config = Read(Q(".quirn/config.json"));
  // Both files were compared with expected text above, so these copies hold real content and the
  // comparison after the second init is meaningful.
  const std::string ignore = Read(Q(".quirnignore"));
  auto again = Quirn({"init"}, repo_);
  EXPECT_EQ(again.exit_code, 1);
  // Said once: the two lines, with no error line after them.
  EXPECT_EQ(again.stderr_text, "Error: ✗ Already initialized in " + repo_ +
                                   "\nℹ️ Run 'quirn status' to see the current state\n");
  EXPECT_EQ(Read(Q(".quirn/config.json")), config);
  EXPECT_EQ(Read(Q(".quirnignore")), ignore);

  // A folder inside the project is refused, naming the project: a second
  // project there would run a second daemon over the same files.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "--start=false"}, {"init", "track-existing"}}) {
    auto nested = Quirn(args, Q("src"));
    EXPECT_EQ(nested.exit_code, 1) << args.back();
    // Both argument lists have two entries, so the second entry picks the ending: "--start=false"
    // expects the hint about 'quirn status', "track-existing" the one about populating again.
    EXPECT_EQ(nested.stderr_text,
              "Error: ✗ Already initialized in " + repo_ +
                  "\nℹ️ This directory is inside that project\nℹ️ " +
                  (args.size() == 2 && args[1] == "track-existing"
                       ? std::string("To re-populate, use: quirn service stop && rm -rf .quirn && "
                                     "quirn init track-existing")
                       : std::string("Run 'quirn status' to see the current state")) +
                  "\n")
        << args.back();
    EXPECT_FALSE(base::FileExists(Q("src/.quirn"))) << args.back();
  }
}

TEST_F(InitTest, InitsInOtherProjectsLeaveTheShellFilesAlone) {
  auto first = Init({"--start=false"}, repo_);
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  const std::string zshrc = Read(H(".zshrc"));
  // This folder lies under the shared home but outside repo_, so it is not refused as part of the
  // first project. By now the home has a .quirn folder of its own, holding the prompt helper; the
  // second init must succeed although that folder is above it.
  const std::string other = H("other");
  ASSERT_TRUE(base::MakeDirs(other, 0755));
  auto second = Init({"--start=false"}, other);
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  EXPECT_TRUE(std::filesystem::is_directory(base::path::Join(other, ".quirn")));
  EXPECT_THAT(second.stderr_text,
              HasSubstr("Zsh prompt helper already present at " + H(".quirn/quirn-prompt.zsh")));
  EXPECT_THAT(second.stderr_text, Not(HasSubstr("Updated ~/.zshrc")));
  // An unchanged file shows that the source line was not appended a second time.
  EXPECT_EQ(Read(H(".zshrc")), zshrc);
}

TEST_F(InitTest, RefusalsCreateNothing) {
  // Below a multi-project tree.
  const std::string tree = H("Quirn");
  ASSERT_TRUE(base::MakeDirs(base::path::Join(tree, "proj"), 0755));
  // An empty .config.toml at the top of ~/Quirn is all this setup provides besides the folders,
  // and the refusal below has to come from that.
  ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(tree, ".config.toml"), "", 0644));
  auto inside = Quirn({"init"}, base::path::Join(tree, "proj"));
  EXPECT_EQ(inside.exit_code, 1);
  EXPECT_THAT(inside.stderr_text,
              HasSubstr("this directory is inside ~/Quirn/ and is managed by the Multi-Project "
                        "Daemon. Projects are initialised automatically by 'quirn mpd start'"));
  EXPECT_FALSE(base::FileExists(base::path::Join(tree, "proj/.quirn")));

  auto extra = Quirn({"init", "extra"}, repo_);
  EXPECT_EQ(extra.exit_code, 1);
  EXPECT_THAT(extra.stderr_text, HasSubstr("unknown command \"extra\" for \"quirn init\""));
  // The unknown argument must be rejected before the project folder is created.
  EXPECT_FALSE(base::FileExists(Q(".quirn")));
}

TEST_F(InitTest, FlagsShapeTheProject) {
  // --start=false: no daemon, but completion, helper and next steps.
  auto plain = Init({"--start=false"}, repo_);
  ASSERT_EQ(plain.exit_code, 0) << plain.stderr_text;
  // The missing pid file shows that no daemon was started; the message check below covers the
  // announcement.
  EXPECT_FALSE(base::FileExists(Q(".quirn/service.pid")));
  EXPECT_THAT(plain.stderr_text, Not(HasSubstr("Starting background service")));
  EXPECT_THAT(plain.stderr_text, HasSubstr("Installed bash completion to "));
  EXPECT_TRUE(base::FileExists(H(".quirn/quirn-prompt.zsh")));
  EXPECT_THAT(plain.stderr_text, HasSubstr("Next steps:"));

  // --debug is stored; an existing ignore file is kept byte for byte.
  const std::string debug_dir = base::path::Join(tmp_, "debug");
  // The debug and git-mode folders lie beside repo_, not in it, so each can become a project of
  // its own.
  ASSERT_TRUE(base::MakeDirs(debug_dir, 0755));
  const std::string mine = "# mine\nbuild/\n";
  ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(debug_dir, ".quirnignore"), mine, 0644));
  auto debug = Init({"--start=false", "--debug"}, debug_dir);
  ASSERT_EQ(debug.exit_code, 0) << debug.stderr_text;
  EXPECT_THAT(debug.stderr_text, HasSubstr("CRDT debugging enabled"));
  EXPECT_THAT(debug.stderr_text, HasSubstr("Using existing ignore rules"));
  EXPECT_EQ(Read(base::path::Join(debug_dir, ".quirnignore")), mine);
  EXPECT_THAT(Read(base::path::Join(debug_dir, ".quirn/config.json")),
              HasSubstr("\"debug\": true,\n"));

  // --git-mode runs git init only where .git is missing and writes no
  // ignore file.
  const struct {
    std::string dir;
    bool has_git;
  } cases[] = {{base::path::Join(tmp_, "nogit"), false}, {base::path::Join(tmp_, "withgit"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.has_git) {
      // An empty .git folder is enough for this case: its presence alone must keep init from
      // running git init. The call also creates c.dir, so the next one matters only for the other
      // case.
      ASSERT_TRUE(base::MakeDirs(base::path::Join(c.dir, ".git"), 0755));
    }
    ASSERT_TRUE(base::MakeDirs(c.dir, 0755));
    auto r = Init({"--start=false", "--git-mode"}, c.dir);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_THAT(r.stderr_text, HasSubstr("Git mode enabled (materializer disabled)"));
    // Compares two truth values, so the message must appear when .git was missing and must be
    // absent when it was there.
    EXPECT_EQ(r.stderr_text.find("Initializing git repository") != std::string::npos, !c.has_git);
    // The prepared .git is empty and has no HEAD to look for, so this check only has force where
    // init had to create the repository.
    EXPECT_TRUE(base::FileExists(base::path::Join(c.dir, ".git/HEAD")) || c.has_git);
    EXPECT_FALSE(base::FileExists(base::path::Join(c.dir, ".quirnignore")));
    EXPECT_THAT(r.stderr_text, Not(HasSubstr("Using existing ignore rules")));
    EXPECT_THAT(Read(base::path::Join(c.dir, ".quirn/config.json")),
                HasSubstr("\"disableMaterializer\": true,\n"));
  }
}

TEST_F(InitTest, UndetectableShellOnlyWarns) {
  // The third argument is only there to reach the fourth, whose empty string removes SHELL from
  // the child's environment. Init must still succeed and install the zsh helper, which does not
  // depend on the detected shell.
  auto r = Init({"--start=false"}, repo_, "", "");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text,
              HasSubstr("Could not auto-install completion: could not detect shell"));
  EXPECT_THAT(r.stderr_text,
              HasSubstr("  You can install it later with: quirn completion install"));
  EXPECT_TRUE(base::FileExists(H(".quirn/quirn-prompt.zsh")));
}

// Uses Process::Start because this command does not return by itself: the test has to look at the
// running child and then end it.
TEST_F(InitTest, NoDaemonRunsTheDaemonInTheProcessUntilTerminated) {
  base::ProcessOptions options;
  options.dir = repo_;
  options.env = Env("/bin/bash");
  auto child = base::Process::Start({QUIRN_BINARY, "init", "--no-daemon"}, options);
  ASSERT_TRUE(child) << child.error().message();
  const std::string pid = std::to_string(child->pid());
  // The pid file must hold the child's own pid. A daemon started as a separate process would write
  // a different number and the wait would run out.
  EXPECT_TRUE(WaitFor([&] { return base::TrimSpace(Read(Q(".quirn/service.pid"))) == pid; },
                      std::chrono::seconds(60)));
  auto status = Quirn({"service", "status", "--json"}, repo_);
  // Status is asked once, without polling, so the test relies on the RPC side being ready by the
  // time the pid file is there.
  EXPECT_THAT(status.stdout_text, HasSubstr("\"rpcReady\":true")) << status.stdout_text;
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto done = child->Wait(ctx);
  cancel();
  ASSERT_TRUE(done) << done.error().message();
  // SIGTERM has to lead to an orderly exit with code 0, within the 60 seconds given to Wait.
  EXPECT_EQ(done->exit_code, 0) << done->signal << done->stderr_text;
  EXPECT_THAT(done->stderr_text, HasSubstr("Starting service in foreground"));
  // These steps belong to an init that returns to the user's prompt; in foreground mode none of
  // their messages may appear.
  for (const char* absent : {"Installing shell completion", "zsh prompt helper", "Next steps"}) {
    EXPECT_THAT(done->stderr_text, Not(HasSubstr(absent)));
  }
  EXPECT_FALSE(base::FileExists(H(".quirn/quirn-prompt.zsh")));
  // The daemon's log is in the project, as for a daemon in the background.
  EXPECT_THAT(done->stderr_text, HasSubstr("Log: " + Q(".quirn/service.log")));
  EXPECT_THAT(Read(Q(".quirn/service.log")), HasSubstr("Services started"));
}

TEST(EnsureZshrcSourcingTest, AppendsOnceAndEndsTheLastLine) {
  auto tmp = base::MakeTempDir("", "quirn-zshrc-");
  ASSERT_TRUE(tmp);
  const std::string home = *tmp;
  const std::string block =
      "\n# Added by Quirn to show the active episode\nsource ~/.quirn/quirn-prompt.zsh\n";
  const struct {
    const char* before;  // null: no file
    std::string after;
    bool updated;
  } cases[] = {
      {nullptr, block, true},
      {"", block, true},
      {"alias ll=ls", "alias ll=ls\n" + block, true},
      {"alias ll=ls\n", "alias ll=ls\n" + block, true},
      {"source ~/elsewhere/quirn-prompt.zsh\n", "source ~/elsewhere/quirn-prompt.zsh\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "<none>");
    const std::string zshrc = base::path::Join(home, ".zshrc");
    (void)base::RemoveAll(zshrc);
    // The file was removed just above, so a null `before` leaves the case without one, while ""
    // gives an existing empty file.
    if (c.before) {
      ASSERT_TRUE(base::WriteFileAtomic(zshrc, c.before, 0644));
    }
    auto got = ensureZshrcSourcing(home, base::path::Join(home, ".quirn/quirn-prompt.zsh"));
    // Here the result itself is tested for success; the value inside it, compared on the next
    // line, says whether the file was changed.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.updated);
    EXPECT_EQ(Read(zshrc), c.after);
  }
  // A helper outside the home directory is named in full.
  (void)base::RemoveAll(base::path::Join(home, ".zshrc"));
  // The path is outside `home`, so it cannot be shortened to the ~ form. Only the written line is
  // checked; no helper exists there.
  ASSERT_TRUE(ensureZshrcSourcing(home, "/opt/q/quirn-prompt.zsh"));
  EXPECT_THAT(Read(base::path::Join(home, ".zshrc")),
              HasSubstr("\nsource /opt/q/quirn-prompt.zsh\n"));
  (void)base::RemoveAll(home);
}

TEST_F(InitTest, TrackExistingRecordsEveryFile) {
  auto r = Quirn({"init", "track-existing"}, repo_);
  // Added before the first assertion that can end the test, so the daemon is stopped in that case
  // as well.
  started_.push_back(repo_);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("No .quirnignore found (will create with recommendations)"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Pre-flight checks complete"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("Regenerate .quirnignore?")));
  // This message fits with the earlier "No .quirnignore found": track-existing writes the file
  // itself, as its header shows below, and the init steps that follow then find it.
  EXPECT_THAT(r.stderr_text, HasSubstr("Using existing ignore rules"));
  // README.md, src/main.c, src/util.h and the generated ignore file at most.
  const size_t at = r.stderr_text.find("Populated ");
  ASSERT_NE(at, std::string::npos) << r.stderr_text;
  // "Populated " is 10 characters long, so the number starts at `at` + 10, and atoi stops at the
  // space after it: "Populated 4 files" gives 4. The full sentence is then rebuilt from that
  // number and looked for.
  const int populated = std::atoi(r.stderr_text.c_str() + at + 10);
  EXPECT_GE(populated, 3);
  EXPECT_THAT(r.stderr_text, HasSubstr("Populated " + std::to_string(populated) +
                                       " files from baseline snapshot\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Run 'quirn history' to see the files just recorded"));
  EXPECT_THAT(Read(Q(".quirnignore")), HasSubstr("# Generated by: quirn init track-existing\n"));

  // The daemon turns the recorded files into documents on its own time.
  std::string last;
  const bool counted = WaitFor(
      [&] {
        last = Quirn({"status", "--json"}, repo_).stdout_text;
        auto json = base::json::Json::parse(last, nullptr, false);
        // A missing key reads as 0, so an answer given before any document exists keeps the wait
        // going.
        return !json.is_discarded() && json.value("documentCount", 0) == populated;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(counted) << last;

  // A second population stacks nothing on what is recorded: every file
  // keeps its one first version.
  client::RPCClient rpc(Q(".quirn/daemon.sock"));
  ASSERT_TRUE(rpc.Connect());
  auto second = rpc.PopulateBaseline(base::Context::Background());
  ASSERT_TRUE(second) << second.error().message();
  // Populating again must add nothing: files recorded the first time are counted as skipped, so
  // that number is at least the first count. The history of README.md then confirms it, with one
  // entry and not two.
  EXPECT_EQ(second->FilesPopulated, 0);
  EXPECT_GE(second->Skipped, populated);
  auto history = rpc.GetHistory(base::Context::Background(), "README.md");
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_EQ(history->History.size(), 1u);
  (void)rpc.Close();

  auto again = Quirn({"init", "track-existing"}, repo_);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.stderr_text, HasSubstr("Already initialized in " + repo_ + "\n"));
  EXPECT_THAT(again.stderr_text,
              HasSubstr("To re-populate, use: quirn service stop && rm -rf .quirn && quirn init "
                        "track-existing\n"));
}

// Each answer gets a project of its own, so the replaced file of one case cannot affect the other.
// The answer is piped to the program's standard input, where the prompt reads it.
TEST_F(InitTest, TrackExistingAsksAboutAnExistingIgnoreFile) {
  const std::string mine = "# mine\n";
  const struct {
    const char* answer;
    bool replaced;
  } cases[] = {{"n\n", false}, {"y\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string dir = base::path::Join(tmp_, c.replaced ? "yes" : "no");
    ASSERT_TRUE(base::MakeDirs(dir, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(dir, "a.txt"), "a\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(dir, ".quirnignore"), mine, 0644));
    started_.push_back(dir);
    auto r = Quirn({"init", "track-existing"}, dir, c.answer);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_THAT(r.stderr_text, HasSubstr("✓ Found existing .quirnignore"));
    EXPECT_THAT(r.stderr_text, HasSubstr("Regenerate .quirnignore? [y/N]: "));
    if (c.replaced) {
      // On "y" the user's old text must survive in the backup; on "n" the file stays as it was and
      // no backup is made.
      EXPECT_EQ(Read(base::path::Join(dir, ".quirnignore.backup")), mine);
      EXPECT_NE(Read(base::path::Join(dir, ".quirnignore")), mine);
    } else {
      EXPECT_EQ(Read(base::path::Join(dir, ".quirnignore")), mine);
      EXPECT_FALSE(base::FileExists(base::path::Join(dir, ".quirnignore.backup")));
    }
  }
}

// repo_ has no ignore file, so --force must fail, and it must do so before .quirn is created. A
// user can then add the file and run the same command again without cleaning up.
TEST_F(InitTest, TrackExistingForceNeedsAnIgnoreFile) {
  auto r = Quirn({"init", "track-existing", "--force"}, repo_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("Skipping pre-flight checks (--force specified)"));
  EXPECT_THAT(r.stderr_text, HasSubstr(".quirnignore not found (required when using --force)\n"));
  EXPECT_FALSE(base::FileExists(Q(".quirn")));
}

TEST_F(InitTest, PopulationGivesUpWhenTheDaemonNeverAnswers) {
  auto r = Init({"--start=false"}, repo_);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // Called in the test process, on a project whose daemon was not started. The short deadline and
  // pause keep the test quick, and the deadline reappears in the message as "300ms". Only the
  // start of the message is compared, because the text after it depends on the connection error.
  Status st = populateExistingFiles(repo_, {.ReadinessDeadline = std::chrono::milliseconds(300),
                                            .RetryPause = std::chrono::milliseconds(50)});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), testing::StartsWith("daemon not ready after 300ms: "));
  // Giving up on the population must leave the initialised project in place.
  EXPECT_TRUE(base::FileExists(Q(".quirn/config.json")));
}

// The prompt helper in a real zsh: the segment shows once, whatever
// prompt_subst says, and the episode name cannot inject anything.
class ZshPromptTest : public InitTest, public testing::WithParamInterface<bool> {};

// The parameter turns zsh's prompt_subst on or off. With it on, zsh expands $(...) in the prompt,
// which is the case where an episode name could run a command. The test types into a real shell
// through tmux and reads back what the screen shows.
TEST_P(ZshPromptTest, SegmentShowsOnceAndEpisodeTextStaysLiteral) {
  if (!Have("tmux") || !Have("zsh")) GTEST_SKIP() << "no tmux or zsh";
  auto r = Init({"--start=false"}, repo_);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string socket = "quirn-init-" + std::to_string(::getpid());
  auto tmux = [&](std::vector<std::string> args) {
    // A socket name with the process id gives each test process its own tmux server, apart from
    // the user's and from parallel runs. The empty configuration keeps personal settings out.
    std::vector<std::string> argv = {"tmux", "-L", socket, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = repo_;
    std::vector<std::string> env = Env("/usr/bin/zsh");
    // Variables of an outer tmux session would refer to that session, and ZDOTDIR would move zsh's
    // startup files, so they are dropped. TERM is replaced because Env sets it to "dumb".
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("TMUX") || e.starts_with("TERM=") || e.starts_with("ZDOTDIR=");
    });
    env.push_back("TERM=xterm-256color");
    options.env = env;
    auto got = base::Run(base::Context::Background(), argv, options);
    return got ? *got : base::ProcessResult{};
  };
  auto screen = [&] { return tmux({"capture-pane", "-p", "-t", "t"}).stdout_text; };
  auto type = [&](const std::string& line) {
    // With -l the text is sent as literal characters. Enter needs a call of its own, since in
    // literal mode the word itself would be typed.
    tmux({"send-keys", "-t", "t", "-l", line});
    tmux({"send-keys", "-t", "t", "Enter"});
  };
  // With 120 columns, prompt and command stay on one line, which the searches below depend on.
  // `zsh -f` skips the user's startup files, so the helper is loaded only by the lines typed here.
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "120", "-y", "30", "-c", repo_, "-s", "t", "zsh -f"})
                .exit_code,
            0);
  type(GetParam() ? "setopt prompt_subst; PROMPT='P> '" : "PROMPT='P> '");
  type("source ~/.quirn/quirn-prompt.zsh");
  // Sourced a second time on purpose: the segment must still show only once.
  type("source ~/.quirn/quirn-prompt.zsh");
  type("echo one");
  EXPECT_TRUE(
      WaitFor([&] { return screen().find("[quirn:main] P> echo one") != std::string::npos; },
              std::chrono::seconds(20)))
      << screen();
  EXPECT_THAT(screen(), Not(HasSubstr("[quirn:main] [quirn:main]")));
  EXPECT_THAT(screen(), Not(HasSubstr("_AMBREL_PROMPT_PROMPT")));

  // "%F{red}" is a zsh colour code and "$(touch pwned)" a command substitution; both have to
  // appear on the screen as plain text. The shell was started in repo_, so a substitution that ran
  // would leave its file there.
  ASSERT_TRUE(base::WriteFileAtomic(Q(".quirn/active-episode"), "%F{red}x$(touch pwned)", 0644));
  type("clear");
  type("echo two");
  EXPECT_TRUE(WaitFor(
      [&] {
        return screen().find("[quirn:%F{red}x$(touch pwned)] P> echo two") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << screen();
  // Checked after the prompt has been seen with the new name, so an expansion would already have
  // happened.
  EXPECT_FALSE(base::FileExists(Q("pwned")));

  // Control characters never reach the terminal: a title sequence shows as
  // its printable rest and the pane keeps its title.
  const std::string title_before =
      tmux({"display-message", "-p", "-t", "t", "#{pane_title}"}).stdout_text;
  // The text holds a sequence that sets the terminal title, then a line break and a colour code.
  // Taking out ESC, BEL, CR and LF leaves "]2;PWNEDok[31m", which is what the prompt must show.
  ASSERT_TRUE(
      base::WriteFileAtomic(Q(".quirn/active-episode"), "\x1b]2;PWNED\x07ok\r\n\x1b[31m", 0644));
  type("clear");
  type("echo three");
  EXPECT_TRUE(WaitFor(
      [&] { return screen().find("[quirn:]2;PWNEDok[31m] P> echo three") != std::string::npos; },
      std::chrono::seconds(20)))
      << screen();
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "t", "#{pane_title}"}).stdout_text, title_before);
  // Ends the shell inside the repository before TearDown removes its directory.
  tmux({"kill-server"});
}

// Runs the test once with false, named "Off", and once with true, named "On".
INSTANTIATE_TEST_SUITE_P(PromptSubst, ZshPromptTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace quirn::cmd
