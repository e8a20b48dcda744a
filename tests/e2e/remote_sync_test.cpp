// Remote sync as a new user meets it: the built program, a HOME of the
// test's own with QUIRN_AGENT_TOKEN set, projects started with `quirn init`
// or `quirn clone`, and a fake sync server on loopback that keeps real CRDT
// documents and blob routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/client/rpc_client.h"
#include "tests/support/child_env.h"
#include "tests/support/fake_sync_server.h"

namespace quirn::e2e {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using ::testing::HasSubstr;
using testsupport::FakeFileDocument;
using testsupport::FakeSyncServer;

// Signal 0 delivers nothing and just tests whether the pid exists. Only ESRCH counts as gone, so a
// process that exists but may not be signalled (EPERM) is still reported as running. A zombie
// passes the signal test until its parent reaps it, so the state in /proc is read as well.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process can end between the signal test and this read; a missing stat file then means it
  // is gone.
  if (!stat) return true;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In `42 (a) b) Z 1` the last ')' is followed by a space and then the state, which
  // is why the state is at paren + 2.
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// Holds what the remote sync tests share: a temp tree, the HOME that belongs to each project
// folder, and the pid of each daemon that was waited for. InitProject and Clone start a daemon and
// pass it to WaitForDaemon, which registers it; TearDown stops what is still running and then
// removes the tree.
class RemoteSyncE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() resolves symlinks in the temp path, so tmp_ and the project paths built from it
    // are real paths.
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-remote-e2e-")).string();
    home_ = tmp_ + "/home";
    scratch_ = tmp_ + "/tmp";
    for (const std::string& dir : {home_, scratch_}) ASSERT_TRUE(base::MakeDirs(dir, 0755));
  }
  void TearDown() override {
    // A daemon outlives the command that started it, so it has to be stopped here even after a
    // failed test. A folder whose service was restarted is listed twice; the old pid is gone by
    // then and is skipped.
    for (const auto& [dir, pid] : daemons_) {
      // The pid > 0 test matters for kill(): 0 would signal the test's own process group and -1
      // nearly all processes of the user.
      if (pid > 0 && !ProcessGone(pid)) {
        (void)Quirn(dir, {"service", "stop"});
        // Force is the fallback for a daemon that outlasts the stop command; one left running
        // could go on writing into the tree that is about to be removed.
        if (!ProcessGone(pid)) ::kill(pid, SIGKILL);
      }
    }
    (void)base::RemoveAll(tmp_);
  }

  // Each machine has a HOME of its own; the first is the default.
  std::vector<std::string> Env(const std::string& home) const {
    std::vector<std::string> env = testsupport::ChildEnv(
        home, {"TERM=dumb", "SHELL=/bin/bash", "QUIRN_ANALYTICS_DISABLED=1",
                "TMPDIR=" + scratch_, "QUIRN_AGENT_TOKEN=e2e-agent-token"});
    // XDG_ variables taken over from the caller would point config and data folders outside the
    // test's HOME, and a SHELL other than the one set above would make runs differ between hosts.
    std::erase_if(env, [](const std::string& e) {
      return (e.starts_with("SHELL=") && e != "SHELL=/bin/bash") || e.starts_with("XDG_");
    });
    return env;
  }

  // Runs the program as the machine that owns the folder. A folder without an entry in homes_,
  // such as tmp_ itself, gets the default HOME.
  base::ProcessResult Quirn(const std::string& dir, const std::vector<std::string>& args) {
    return QuirnAs(HomeOf(dir), dir, args);
  }
  base::ProcessResult QuirnAs(const std::string& home, const std::string& dir,
                              const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = dir;
    options.env = Env(home);
    // A command that hangs is ended after 90 seconds, so it cannot block the whole test run.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 90s);
    auto r = base::Run(ctx, argv, options);
    cancel();
    if (!r) {
      base::ProcessResult failed;
      // When the process could not be run to an end there is no exit code; -1 makes the callers'
      // checks for 0 fail, and the error text is shown through stderr_text.
      failed.exit_code = -1;
      failed.stderr_text = r.error().message();
      return failed;
    }
    return *r;
  }

  bool Git(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    // Git runs with the default HOME whichever machine owns the folder; the HOME matters to the
    // quirn commands, not to these set-up steps.
    options.env = Env(home_);
    auto r = base::Run(base::Context::Background(), argv, options);
    return r && r->exit_code == 0;
  }

  // A git project with a committed README, started with `quirn init`.
  std::string InitProject(const std::string& name, const std::string& home = "") {
    const std::string dir = tmp_ + "/" + name;
    // Must come before the first Quirn(dir, ...) call below, since that call looks up the HOME by
    // folder. The checks that follow are EXPECT_ because ASSERT_ returns without a value and
    // cannot be used in a function that returns a string.
    if (!home.empty()) homes_[dir] = home;
    EXPECT_TRUE(base::MakeDirs(dir, 0755));
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/README.md", "# " + name + "\n", 0644));
    EXPECT_TRUE(Git(dir, {"init", "-q"}));
    EXPECT_TRUE(Git(dir, {"add", "."}));
    // The HOME is fresh and has no git identity, which a commit needs, so name and e-mail are
    // passed for this one command.
    EXPECT_TRUE(Git(dir, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "start"}));
    auto init = Quirn(dir, {"init"});
    EXPECT_EQ(init.exit_code, 0) << init.stderr_text;
    WaitForDaemon(dir);
    return dir;
  }

  // Waits for the start line in the service log, then notes the pid for TearDown. Call it again
  // after a restart, since the new daemon has another pid. The log can still hold the line of an
  // earlier start, so a restarting test must first see the count of these lines grow.
  void WaitForDaemon(const std::string& dir) {
    const std::string log = dir + "/.quirn/service.log";
    ASSERT_TRUE(Eventually([&] { return Log(dir).find("Background service started") != std::string::npos; }))
        << Log(dir);
    auto pid_text = base::ReadFile(dir + "/.quirn/service.pid");
    ASSERT_TRUE(pid_text);
    daemons_.emplace_back(dir, static_cast<pid_t>(std::stoi(std::string(base::TrimSpace(*pid_text)))));
  }

  // A second machine: a HOME of its own.
  std::string NewHome(const std::string& name) {
    const std::string home = tmp_ + "/home-" + name;
    EXPECT_TRUE(base::MakeDirs(home, 0755));
    return home;
  }
  std::string HomeOf(const std::string& dir) const {
    auto it = homes_.find(dir);
    return it == homes_.end() ? home_ : it->second;
  }
  // `quirn clone` of the server's project into tmp_/name by a machine of
  // the given HOME.
  std::string Clone(const std::string& url, const std::string& name, const std::string& home) {
    const std::string dir = tmp_ + "/" + name;
    // Kept so that later commands in this folder, including the stop in TearDown, run with the
    // same HOME as the clone.
    homes_[dir] = home;
    // The working folder is tmp_, because the target folder does not exist until the clone has
    // made it.
    auto clone = QuirnAs(home, tmp_, {"clone", url, dir});
    EXPECT_EQ(clone.exit_code, 0) << clone.stderr_text;
    WaitForDaemon(dir);
    return dir;
  }

  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa". Tests take a count before an action and compare afterwards, because log
  // lines of earlier events stay in the file.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // A log that does not exist yet reads as empty, so a poll that looks for a line simply goes on.
  static std::string Log(const std::string& dir) {
    return base::ReadFile(dir + "/.quirn/service.log").value_or("");
  }
  // Keeps a missing file apart from an empty one: nullopt equals no string, so comparing the
  // result with an expected text is false while the file is absent.
  static std::optional<std::string> Read(const std::string& path) {
    auto r = base::ReadFile(path);
    if (!r) return std::nullopt;
    return *r;
  }

  // Checks the condition before each sleep and once more after the deadline, so a change that
  // lands during the last sleep still counts. The limit bounds the polling and not `done` itself;
  // a slow condition can run past it.
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  // The journal entries of one source for a path, as the daemon lists them.
  size_t JournalEntries(const std::string& dir, const std::string& source,
                        const std::string& path) {
    auto client = client::NewRPCClient(dir);
    // A failed connection or call gives 9999 and not 0, because the tests expect 0 entries and
    // would otherwise pass when the daemon did not answer at all. A reply without an entries array
    // does count as 0.
    if (!client) return 9999;
    auto reply = (*client)->Call("journal.list", Json{{"source", source}, {"filePath", path}});
    (void)(*client)->Close();
    if (!reply) return 9999;
    auto it = reply->find("entries");
    return it == reply->end() || !it->is_array() ? 0 : it->size();
  }

  std::string tmp_, home_, scratch_;
  // Project folder to HOME, for folders that do not use home_.
  std::map<std::string, std::string> homes_;
  std::vector<std::pair<std::string, pid_t>> daemons_;
};

TEST_F(RemoteSyncE2ETest, DocumentsTravelBothWaysThroughTheSyncServer) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  const std::string from_server = automerge::GenerateDocumentID();
  // Put on the server before the project exists, so this document has to arrive through the first
  // sync and not as a live change.
  server.PutFileDocument(
      {.ID = from_server, .Path = "from-server.txt", .Content = "hello from the server\n",
       .ChangeType = "create"});
  const std::string project = InitProject("alpha");
  // Written before a remote is set: the file has to reach the server although no connection
  // existed when it was made.
  ASSERT_TRUE(base::WriteFileAtomic(project + "/notes.txt", "first note\n", 0644));

  auto set = Quirn(project, {"remote", "set", server.RemoteURL("p1")});
  ASSERT_EQ(set.exit_code, 0) << set.stderr_text;

  // The daemon's documents reach the server and follow later edits.
  ASSERT_TRUE(Eventually([&] {
    // The id is looked up anew on each poll, since it stays empty until the daemon has pushed a
    // document for this path.
    const std::string id = server.DocumentForPath("main", "notes.txt");
    return !id.empty() && server.DocumentText("main", id, "content") == "first note\n";
  })) << Log(project);
  ASSERT_TRUE(base::WriteFileAtomic(project + "/notes.txt", "first note\nsecond note\n", 0644));
  ASSERT_TRUE(Eventually([&] {
    const std::string id = server.DocumentForPath("main", "notes.txt");
    return server.DocumentText("main", id, "content") == "first note\nsecond note\n";
  })) << Log(project);

  // The server's document reaches the daemon and the working tree, without
  // being recorded again as a local change.
  ASSERT_TRUE(Eventually([&] {
    return Read(project + "/from-server.txt") == "hello from the server\n";
  })) << Log(project);
  // A stored document lies in a folder named after the first two characters of its id, so an id
  // that starts with "4f" is looked for under crdt-storage/4f.
  EXPECT_TRUE(std::filesystem::exists(project + "/.quirn/episodes/main/crdt-storage/" +
                                      from_server.substr(0, 2)));
  // The daemon wrote this file itself. An entry with source "filesystem" would mean its watcher
  // took that write for a local edit.
  EXPECT_EQ(JournalEntries(project, "filesystem", "from-server.txt"), 0u);

  auto status = Quirn(project, {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.stderr_text;
  EXPECT_THAT(status.stderr_text + status.stdout_text, HasSubstr("State: connected"));
  EXPECT_THAT(Log(project), HasSubstr("Initial sync complete, reconciler unblocked"));
  // The token goes out in the upgrade request's Authorization header, checked below, and must not
  // show up in the log.
  EXPECT_THAT(Log(project), ::testing::Not(HasSubstr("e2e-agent-token")));
  EXPECT_EQ(server.Upgrades().at(0).Header("Authorization"), "Bearer e2e-agent-token");

  // Taken while the daemon is still connected, so the close can be looked up for this very
  // connection after the stop.
  const int conn = server.LastConnection();
  auto stop = Quirn(project, {"service", "stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.stderr_text;
  // The stop command and the server's handling of the close run independently, so the test waits
  // for the close before reading it. Code 1000 is WebSocket's normal closure; a link that just
  // broke would not carry it.
  ASSERT_TRUE(server.WaitFor([&] { return server.CloseOf(conn).has_value(); }));
  EXPECT_EQ(server.CloseOf(conn)->Code, 1000);
  EXPECT_EQ(server.CloseOf(conn)->Reason, "client shutting down");
}

TEST_F(RemoteSyncE2ETest, ACloneGetsTheFilesAndFollowsTheServer) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  const std::string a = automerge::GenerateDocumentID();
  const std::string b = automerge::GenerateDocumentID();
  const std::string c = automerge::GenerateDocumentID();
  server.PutFileDocument({.ID = a, .Path = "a.txt", .Content = "alpha\n", .ChangeType = "create"});
  server.PutFileDocument(
      {.ID = b, .Path = "dir/b.txt", .Content = "beta\n", .ChangeType = "create"});
  server.PutFileDocument({.ID = c, .Path = "c.txt", .Content = "gamma\n", .ChangeType = "create"});
  // A document that is no file: it should show up in the session mappings checked further down,
  // not in the working tree.
  server.PutSessionDocument("main", automerge::GenerateDocumentID(), "sess-e2e-1",
                            "agent_session");

  const std::string dir = tmp_ + "/clone";
  // Runs in tmp_, which has no entry in homes_, so this clone uses the default HOME and later
  // Quirn(dir, ...) calls agree with it.
  auto clone = Quirn(tmp_, {"clone", server.RemoteURL("p1"), dir});
  ASSERT_EQ(clone.exit_code, 0) << clone.stderr_text;
  WaitForDaemon(dir);
  ASSERT_TRUE(Eventually([&] {
    return Read(dir + "/a.txt") == "alpha\n" && Read(dir + "/dir/b.txt") == "beta\n" &&
           Read(dir + "/c.txt") == "gamma\n";
  })) << Log(dir);

  // A rename and a delete on the server.
  server.PutFileDocument({.ID = c,
                          .Path = "renamed.txt",
                          .Content = "gamma\n",
                          .ChangeType = "rename",
                          .OldPath = "c.txt"});
  // Same id as the document that created a.txt, so this is a new state of that document and not a
  // second one for the path.
  server.PutFileDocument({.ID = a, .Path = "a.txt", .Content = "", .ChangeType = "delete"});
  // Both halves of the rename are checked: the new name holds the text and the old name is gone.
  ASSERT_TRUE(Eventually([&] {
    return Read(dir + "/renamed.txt") == "gamma\n" && !std::filesystem::exists(dir + "/c.txt") &&
           !std::filesystem::exists(dir + "/a.txt");
  })) << Log(dir);

  const std::string mappings = dir + "/.quirn/episodes/main/crdt-storage/agent-session-mappings.json";
  ASSERT_TRUE(Eventually([&] { return Read(mappings).value_or("").find("sess-e2e-1") != std::string::npos; }))
      << Log(dir);

  // Documents that would write into git's hooks or out of the project.
  server.PutFileDocument({.ID = automerge::GenerateDocumentID(),
                          .Path = ".git/hooks/pre-commit",
                          .Content = "#!/bin/sh\necho owned\n",
                          .ChangeType = "create"});
  // Seen from the clone's folder, ../x is tmp_/x, which is where the check below looks for it.
  server.PutFileDocument({.ID = automerge::GenerateDocumentID(),
                          .Path = "../x",
                          .Content = "escaped\n",
                          .ChangeType = "create"});
  // Waiting for both refusals comes first, because the files are also absent before the documents
  // arrive and the two checks below would then prove nothing. The count is "at least 2" since one
  // document may be reported more than once.
  ASSERT_TRUE(Eventually([&] { return Count(Log(dir), "Blocked unsafe path in PostSync") >= 2; }))
      << Log(dir);
  EXPECT_FALSE(std::filesystem::exists(dir + "/.git/hooks/pre-commit"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ + "/x"));

  // The received writes were announced: nothing of them is journalled as a
  // local change.
  for (const std::string path : {"dir/b.txt", "renamed.txt", "a.txt", "c.txt"}) {
    EXPECT_EQ(JournalEntries(dir, "filesystem", path), 0u) << path;
  }
}

TEST_F(RemoteSyncE2ETest, BinaryFilesTravelAsBlobsAndWaitInTheQueueWhileOffline) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  const std::string a = InitProject("a");
  const std::string b = InitProject("b");
  ASSERT_EQ(Quirn(a, {"remote", "set", server.RemoteURL("p1")}).exit_code, 0);
  ASSERT_EQ(Quirn(b, {"remote", "set", server.RemoteURL("p1")}).exit_code, 0);
  // Both daemons must be connected before the picture is written, so that it travels from A to B
  // over live connections.
  ASSERT_TRUE(Eventually([&] { return server.OpenConnections().size() == 2; }));

  // The length is given because the bytes are binary. The loop then adds 4000 more; a step of 7
  // runs through all 256 byte values, zero included, so a transfer that treats the content as text
  // would be caught.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 4000; ++i) png.push_back(static_cast<char>((i * 7) & 0xff));
  ASSERT_TRUE(base::WriteFileAtomic(a + "/pic.png", png, 0644));
  ASSERT_TRUE(Eventually([&] { return Read(b + "/pic.png") == png; }))
      << Log(a) << "\n------\n" << Log(b);
  // The server keeps a blob under the SHA-256 of its content, so the hash of the local bytes is
  // enough to find it.
  EXPECT_TRUE(server.Blob(base::Sha256Hex(png)).has_value());

  // Offline: the upload waits in A's queue file and goes out on reconnect.
  server.Stop();
  // The next file must be written after A has noticed the loss; otherwise the upload might be
  // tried on a link still believed open.
  ASSERT_TRUE(Eventually([&] {
    return Log(a).find("Disconnected, scheduling reconnect") != std::string::npos;
  })) << Log(a);
  // The explicit length of 10 is needed: built from the bare literal, the string would end at the
  // leading zero byte and be empty.
  std::string bin("\x00\x01\x02offline", 10);
  const std::string bin_ref = base::Sha256Hex(bin);
  ASSERT_TRUE(base::WriteFileAtomic(a + "/offline.bin", bin, 0644));
  // The server comes back only after the hash is in the queue file, which shows that the upload
  // really waited there.
  ASSERT_TRUE(Eventually([&] {
    return Read(a + "/.quirn/blob-upload-queue.json").value_or("").find(bin_ref) !=
           std::string::npos;
  })) << Log(a);
  server.Start();
  // The longer limit covers two reconnects, A's queued upload and B's download.
  ASSERT_TRUE(Eventually([&] { return Read(b + "/offline.bin") == bin; }, 180s))
      << Log(a) << "\n------\n" << Log(b);

  // A stop while a download hangs ends on SIGTERM, not by force.
  std::string slow("\x00slow", 5);
  const std::string slow_ref = base::Sha256Hex(slow);
  server.SetHTTPOverride(
      [&](const testsupport::FakeHTTPRequest& r) -> std::optional<testsupport::FakeHTTPReply> {
        // Only the GET for this blob is held back, for 600 seconds, far longer than the test waits
        // anywhere. Other requests get nullopt, which leaves the answer to the server's normal
        // routes.
        if (r.Method == "GET" && r.Target.find(slow_ref) != std::string::npos) {
          return testsupport::FakeHTTPReply{.Body = slow, .Delay = 600s};
        }
        return std::nullopt;
      });
  ASSERT_TRUE(base::WriteFileAtomic(a + "/slow.bin", slow, 0644));
  // Stops B only once the GET has reached the server, so that the shutdown falls in the middle of
  // the transfer.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : server.HTTPRequests()) {
      if (r.Method == "GET" && r.Target.find(slow_ref) != std::string::npos) return true;
    }
    return false;
  })) << Log(b);
  auto stop = Quirn(b, {"service", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_text;
  EXPECT_THAT(Log(b), HasSubstr("Shutting down background service"));
  EXPECT_THAT(Log(b), ::testing::Not(HasSubstr("forcing SIGKILL")));
  // The interrupted download must leave no file under the final name.
  EXPECT_FALSE(std::filesystem::exists(b + "/slow.bin"));
}

// Two machines of their own HOMEs on one project: A bound with `quirn remote
// set`, B made by `quirn clone`, both connected to one server.
class TwoMachinesE2ETest : public RemoteSyncE2ETest {
 protected:
  // The files A starts with, on A's disk and in the server's documents.
  void StartBoth(FakeSyncServer& server, const std::map<std::string, std::string>& files) {
    // The steps are ordered. A's files must be on the server before B clones, and A's connection
    // must be noted while it is the sole open one, because afterwards nothing here tells the two
    // apart. The results go into a_, b_ and conn_a_, since ASSERT_ needs a void function.
    a_ = InitProject("a", NewHome("a"));
    for (const auto& [path, text] : files) {
      ASSERT_TRUE(base::MakeDirs(std::filesystem::path(a_ + "/" + path).parent_path().string(), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(a_ + "/" + path, text, 0644));
    }
    auto set = Quirn(a_, {"remote", "set", server.RemoteURL("p1")});
    ASSERT_EQ(set.exit_code, 0) << set.stderr_text;
    ASSERT_TRUE(Eventually([&] { return ServerHas(server, files); })) << Log(a_);
    ASSERT_TRUE(Eventually([&] { return server.OpenConnections().size() == 1; }));
    conn_a_ = *server.OpenConnections().begin();
    b_ = Clone(server.RemoteURL("p1"), "b", NewHome("b"));
    ASSERT_TRUE(Eventually([&] { return DiskHas(b_, files); })) << Log(b_);
  }

  // Checks that the listed files are there with their exact text. Others, such as the README of
  // InitProject, are ignored, and an empty list holds at once.
  static bool ServerHas(FakeSyncServer& server, const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) {
      const std::string id = server.DocumentForPath("main", path);
      if (id.empty() || server.DocumentText("main", id, "content") != text) return false;
    }
    return true;
  }
  static bool DiskHas(const std::string& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) {
      if (Read(dir + "/" + path) != text) return false;
    }
    return true;
  }
  std::string Both() const { return "A:\n" + Log(a_) + "\n------\nB:\n" + Log(b_); }

  std::string a_, b_;
  // The server's number for A's first connection, used to drop A's link alone. It is not updated
  // when A reconnects.
  int conn_a_ = 0;
};

TEST_F(TwoMachinesE2ETest, AServerRestartedEmptyGetsEveryDocumentBack) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  std::map<std::string, std::string> files;
  for (int i = 0; i < 12; ++i) {
    files["src/f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i) + "\n";
  }
  StartBoth(server, files);
  ASSERT_TRUE(base::WriteFileAtomic(b_ + "/from-b.txt", "written on b\n", 0644));
  files["from-b.txt"] = "written on b\n";
  ASSERT_TRUE(Eventually([&] { return ServerHas(server, files) && DiskHas(a_, files); })) << Both();
  // All document keys, including those of documents that `files` does not list, so that the check
  // after the restart covers more than the file texts.
  const auto held = server.DocumentKeys();

  server.RestartEmpty();
  ASSERT_TRUE(server.DocumentKeys().empty());
  const auto restarted = std::chrono::steady_clock::now();
  // The same keys must return as well as the texts: files pushed again under new ids would satisfy
  // ServerHas but not this search. Additional keys are allowed.
  ASSERT_TRUE(Eventually([&] {
    const auto now = server.DocumentKeys();
    return std::ranges::all_of(held, [&](const auto& key) {
      return std::ranges::find(now, key) != now.end();
    }) && ServerHas(server, files);
  })) << Both();
  // Printed for information; no limit is set on this time beyond that of the poll.
  std::printf("every document back on the emptied server after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - restarted)
                                         .count()));

  // A machine that joins afterwards gets every file from the server alone.
  const std::string c = Clone(server.RemoteURL("p1"), "c", NewHome("c"));
  ASSERT_TRUE(Eventually([&] { return DiskHas(c, files); })) << Log(c);
}

TEST_F(TwoMachinesE2ETest, EditsMadeDuringAnOutageAreFetchedAfterTheReconnect) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  std::map<std::string, std::string> files = {{"x.txt", "one\ntwo\nthree\n"}};
  StartBoth(server, files);

  // A's link dies and the server refuses it for a while; B stays connected.
  std::atomic<bool> refusing = true;
  // Installed before the drop, so that A's first attempt to reconnect already meets the 503. The
  // flag is atomic because the reply function runs on the server's side while the test changes it.
  server.SetUpgradeReplies([&](const testsupport::FakeUpgrade&, int) {
    return refusing ? testsupport::FakeUpgradeReply{.Status = 503, .Headers = {}}
                    : testsupport::FakeUpgradeReply{};
  });
  // Counted before the drop; one more upgrade than this is then an attempt made during the outage.
  const size_t upgrades = server.Upgrades().size();
  server.Drop(conn_a_);
  ASSERT_TRUE(Eventually([&] {
    return Log(a_).find("Disconnected, scheduling reconnect") != std::string::npos;
  })) << Log(a_);

  files["x.txt"] = "one\ntwo, edited on b\nthree\n";
  files["new-on-b.txt"] = "new\n";
  for (const auto& [path, text] : files) ASSERT_TRUE(base::WriteFileAtomic(b_ + "/" + path, text, 0644));
  ASSERT_TRUE(Eventually([&] { return ServerHas(server, files); })) << Log(b_);
  // At least one of A's attempts was refused before the outage ends.
  ASSERT_TRUE(server.WaitForUpgrades(upgrades + 1)) << Log(a_);
  // A still has the old text although the server has the new one, so the update seen later must
  // have been fetched after the reconnect.
  EXPECT_EQ(Read(a_ + "/x.txt"), "one\ntwo\nthree\n");
  refusing = false;

  ASSERT_TRUE(Eventually([&] { return DiskHas(a_, files); })) << Both();
  // And A's own later edit still travels the other way.
  files["x.txt"] = "one, edited on a\ntwo, edited on b\nthree\n";
  // A's new text contains B's edited line, so this edit builds on what was just fetched.
  ASSERT_TRUE(base::WriteFileAtomic(a_ + "/x.txt", files["x.txt"], 0644));
  ASSERT_TRUE(Eventually([&] { return DiskHas(b_, files) && ServerHas(server, files); })) << Both();
}

// Read, change one line, write back: what an editor does with the disk's
// text at the moment of the save.
void EditLine(const std::string& path, size_t line, const std::string& text) {
  auto old = base::ReadFile(path);
  ASSERT_TRUE(old);
  std::vector<std::string> lines;
  for (size_t at = 0; at < old->size();) {
    const size_t end = old->find('\n', at);
    // Without a final newline `end` is npos, the length is cut to the rest of the text, and the
    // next step ends the loop. The file is written back with a newline after each line, the last
    // included.
    lines.push_back(old->substr(at, end - at));
    at = end == std::string::npos ? old->size() : end + 1;
  }
  ASSERT_LT(line, lines.size());
  lines[line] = text;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, out, 0644));
}

TEST_F(TwoMachinesE2ETest, EditsASecondApartOnDifferentLinesEndOnBothDisks) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  const std::string start = "line 1\nline 2\nline 3\nline 4\nline 5\n";
  StartBoth(server, {{"f.txt", start}});

  EditLine(a_ + "/f.txt", 0, "line 1 from a");
  std::this_thread::sleep_for(1s);
  EditLine(b_ + "/f.txt", 2, "line 3 from b");

  const std::string both = "line 1 from a\nline 2\nline 3 from b\nline 4\nline 5\n";
  ASSERT_TRUE(Eventually([&] {
    return Read(a_ + "/f.txt") == both && Read(b_ + "/f.txt") == both;
  })) << "A: " << Read(a_ + "/f.txt").value_or("?") << "B: " << Read(b_ + "/f.txt").value_or("?")
      << "\n" << Both();
  // Settled: neither side's watcher takes it back afterwards.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Read(a_ + "/f.txt"), both);
  EXPECT_EQ(Read(b_ + "/f.txt"), both);
  EXPECT_EQ(server.DocumentText("main", server.DocumentForPath("main", "f.txt"), "content"), both);
}

TEST_F(TwoMachinesE2ETest, SameLineEditsRecordedApartAreListedByStatusOnBothMachines) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  const std::string start = "name = app\nversion = 1\nowner = me\n";
  StartBoth(server, {{"conf.txt", start}});
  // Not listed before anything happened.
  for (const std::string& dir : {a_, b_}) {
    // Taken as the baseline: the key is absent, not an empty list, while there is nothing to
    // report.
    auto json = base::json::Parse(Quirn(dir, {"status", "--json"}).stdout_text);
    ASSERT_TRUE(json);
    EXPECT_FALSE(json->contains("sameLineEdits")) << json->dump();
  }

  // A is cut off while both machines record an edit of the same line.
  std::atomic<bool> refusing = true;
  server.SetUpgradeReplies([&](const testsupport::FakeUpgrade&, int) {
    return refusing ? testsupport::FakeUpgradeReply{.Status = 503, .Headers = {}}
                    : testsupport::FakeUpgradeReply{};
  });
  server.Drop(conn_a_);
  ASSERT_TRUE(Eventually([&] {
    return Log(a_).find("Disconnected, scheduling reconnect") != std::string::npos;
  })) << Log(a_);
  // Counted before the edit so that the wait below sees the save of this edit and not one from the
  // set-up.
  const size_t a_saves = Count(Log(a_), "save_file_change committed");
  EditLine(a_ + "/conf.txt", 1, "version = 2");
  EditLine(b_ + "/conf.txt", 1, "version = 10");
  // Both edits must be recorded before A may reconnect: B's is on the server and A's is saved
  // locally. If A came back earlier it could take in B's line first, and the two edits would no
  // longer be concurrent.
  ASSERT_TRUE(Eventually([&] {
    return server.DocumentText("main", server.DocumentForPath("main", "conf.txt"), "content") ==
           "name = app\nversion = 10\nowner = me\n";
  })) << Log(b_);
  ASSERT_TRUE(Eventually([&] { return Count(Log(a_), "save_file_change committed") > a_saves; }))
      << Log(a_);
  refusing = false;

  // Both disks end with the same merge, and both machines list the file.
  ASSERT_TRUE(Eventually([&] {
    // The merged line itself is left open; what counts is that both disks agree and differ from
    // the start. Testing `a` first matters, because two missing files would also compare equal.
    auto a = Read(a_ + "/conf.txt"), b = Read(b_ + "/conf.txt");
    return a && a == b && *a != start && Count(Log(a_), "same lines merged; check the file") > 0 &&
           Count(Log(b_), "same lines merged; check the file") > 0;
  })) << Both();
  for (const std::string& dir : {a_, b_}) {
    auto run = Quirn(dir, {"status", "--json"});
    auto json = base::json::Parse(run.stdout_text);
    ASSERT_TRUE(json) << run.stdout_text;
    ASSERT_TRUE(json->contains("sameLineEdits")) << json->dump() << "\n" << Both();
    EXPECT_EQ((*json)["sameLineEdits"].size(), 1u) << json->dump();
    EXPECT_EQ((*json)["sameLineEdits"][0].value("filePath", ""), "conf.txt") << json->dump();
    EXPECT_TRUE(json->contains("running")) << "old keys stay";
    EXPECT_THAT(Quirn(dir, {"status"}).stdout_text, ::testing::HasSubstr("conf.txt"));
  }
}

// B receives the blob's document while the server still answers 404 for
// its bytes, as when A's upload is slower than its document.
TEST_F(TwoMachinesE2ETest, ABlobWhoseDocumentArrivesBeforeItsBytesReachesTheClone) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  StartBoth(server, {{"readme.txt", "start\n"}});

  std::string bytes("\177ELF\2\1\1", 7);
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>((i * 13 + 5) & 0xff));
  const std::string ref = base::Sha256Hex(bytes);
  // The first three requests for the download address get a 404 and the fourth goes through to the
  // server, so B has to ask again at least three times.
  constexpr int kRefused = 3;
  // Shared with the server's threads, which may outlive this scope's locals.
  auto asked = std::make_shared<std::atomic<int>>(0);
  server.SetHTTPOverride(
      [asked,
       ref](const testsupport::FakeHTTPRequest& r) -> std::optional<testsupport::FakeHTTPReply> {
        // Matches on the blob's hash in the body, so the count covers this blob alone and uploads
        // are not held up.
        if (r.Method != "POST" || !r.Path().ends_with("/blobs/download-url") ||
            r.Body.find(ref) == std::string::npos) {
          return std::nullopt;
        }
        if (++*asked <= kRefused) return testsupport::FakeHTTPReply{404, {}, "no such blob"};
        return std::nullopt;
      });
  const size_t starts = Count(Log(b_), "Background service started");

  ASSERT_TRUE(base::WriteFileAtomic(a_ + "/tool.bin", bytes, 0644));
  // The bytes are on the server from here on; what still keeps B from them is the refusal above.
  ASSERT_TRUE(Eventually([&] { return server.Blob(ref).has_value(); })) << Log(a_);
  ASSERT_TRUE(Eventually([&] {
    auto got = Read(b_ + "/tool.bin");
    return got && base::Sha256Hex(*got) == ref;
  })) << "download-url asks: "
      << asked->load() << "\n"
      << Both();
  EXPECT_GT(asked->load(), kRefused);
  EXPECT_THAT(Log(b_), HasSubstr("404"));
  EXPECT_THAT(Log(b_), HasSubstr("Blob download will be retried"));
  // An unchanged count shows that the running daemon did the retry itself and not a start-up pass
  // after a restart.
  EXPECT_EQ(Count(Log(b_), "Background service started"), starts) << "no restart was needed";
}

TEST_F(TwoMachinesE2ETest, ADeletionWhileTheClonesDaemonWasStoppedStaysDeleted) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  StartBoth(server, {{"keep.txt", "kept\n"}, {"gone.txt", "deleted on b\n"}});

  auto stop = Quirn(b_, {"service", "stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.stderr_text;
  // Deleted while no daemon watches, so the new one has to notice the loss by comparing the disk
  // with its record when it starts.
  ASSERT_TRUE(base::RemoveAll(b_ + "/gone.txt"));
  // The log still holds the line of the first start, so the wait below looks for a higher count.
  const size_t starts = Count(Log(b_), "Background service started");
  auto start = Quirn(b_, {"service", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.stderr_text;
  ASSERT_TRUE(Eventually([&] { return Count(Log(b_), "Background service started") > starts; }))
      << Log(b_);
  WaitForDaemon(b_);

  // The deletion has to travel from B to A. The opposite outcome, B getting the file back from the
  // server's copy, would fail here or at the next check, and keep.txt shows that nothing else was
  // removed.
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(a_ + "/gone.txt"); })) << Both();
  EXPECT_FALSE(std::filesystem::exists(b_ + "/gone.txt"));
  EXPECT_EQ(Read(a_ + "/keep.txt"), "kept\n");
  EXPECT_EQ(Read(b_ + "/keep.txt"), "kept\n");
}

}  // namespace
}  // namespace quirn::e2e
