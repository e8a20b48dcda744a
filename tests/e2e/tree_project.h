// A new user's project for the tests of what the daemon writes into the
// working tree: a temporary git project with a HOME of its own, the daemon
// started by `quirn init` as a real child, and what the tests read back: the
// tree file by file (content, inode, mode, links) and the record through the
// daemon's socket.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/child_env.h"

namespace quirn::e2e {

using namespace std::chrono_literals;
using base::json::Json;

// One file of the tree as the tests compare it.
struct TreeFile {
  std::string content;  // a link's target text for a link
  ino_t inode = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  bool link = false;
  int64_t mtime_ns = 0;
  bool operator==(const TreeFile&) const = default;
};

inline void PrintTo(const TreeFile& f, std::ostream* os) {
  *os << (f.link ? "link->" : "") << base::json::Json(f.content).dump() << " inode " << f.inode
      << " mode " << std::oct << f.mode << std::dec << " links " << f.links << " mtime "
      << f.mtime_ns;
}

// The helpers are public: table rows drive the test through them.
class TreeProjectTest : public ::testing::Test {
 public:
  void SetUp() override {
    tmp_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-tree-e2e-")).string();
    home_ = tmp_ + "/home";
    project_ = tmp_ + "/project";
    scratch_ = tmp_ + "/tmp";
    for (const std::string& dir : {home_, project_, scratch_}) {
      ASSERT_TRUE(base::MakeDirs(dir, 0755)) << dir;
    }
  }

  void TearDown() override {
    if (const pid_t pid = DaemonPid(); pid > 0 && !Gone(pid)) {
      (void)Quirn({"service", "stop"});
      if (!Gone(pid)) ::kill(pid, SIGKILL);
    }
    (void)base::RemoveAll(tmp_);
  }

  // The project's first files, committed.
  void Commit(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, content] : files) {
      Put(rel, content);
      committed_.push_back(rel);
    }
    ASSERT_TRUE(Git({"init", "-q", "-b", "main"}));
    ASSERT_TRUE(Git({"add", "."}));
    ASSERT_TRUE(Git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "start"}));
  }

  bool Git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", project_};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.env = Env();
    auto r = base::Run(base::Context::Background(), argv, options);
    return r && r->exit_code == 0;
  }
  // Commits the tree; its files are in the first versions `quirn init` makes.
  bool GitCommit(const std::string& message) {
    for (const auto& [rel, file] : Tree()) {
      // A link to a folder is never recorded.
      if (file.link && std::filesystem::is_directory(Abs(rel))) continue;
      if (std::find(committed_.begin(), committed_.end(), rel) == committed_.end()) {
        committed_.push_back(rel);
      }
    }
    return Git({"add", "-A"}) &&
           Git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", message});
  }

  // A new user's environment: analytics off, temporary files kept inside the
  // test's folder, and the test's own settings.
  std::vector<std::string> Env() const {
    std::vector<std::string> extra = {"TERM=dumb", "SHELL=/bin/bash", "QUIRN_ANALYTICS_DISABLED=1",
                                      "TMPDIR=" + scratch_};
    extra.insert(extra.end(), env_.begin(), env_.end());
    std::vector<std::string> env = testsupport::ChildEnv(home_, extra);
    std::erase_if(env, [](const std::string& e) {
      return (e.starts_with("SHELL=") && e != "SHELL=/bin/bash") || e.starts_with("XDG_");
    });
    return env;
  }

  base::ProcessResult Quirn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = project_;
    options.env = Env();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto r = base::Run(ctx, argv, options);
    cancel();
    if (!r) {
      base::ProcessResult failed;
      failed.exit_code = -1;
      failed.stderr_text = r.error().message();
      return failed;
    }
    return *r;
  }

  std::string Log() const {
    return base::ReadFile(project_ + "/.quirn/service.log").value_or("<no log>");
  }
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // `quirn init track-existing` (the committed files get their first
  // versions); returns once the daemon's watcher records files.
  void Init() {
    auto init = Quirn({"init", "track-existing"});
    ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
    ASSERT_NO_FATAL_FAILURE(AwaitStart(1));
  }
  // `quirn service start` after a stop or a crash.
  void StartAgain() {
    const size_t started = Count("Background service started");
    auto start = Quirn({"service", "start"});
    ASSERT_EQ(start.exit_code, 0) << start.stderr_text << start.stdout_text;
    ASSERT_NO_FATAL_FAILURE(AwaitStart(started + 1));
  }
  void Stop() {
    const pid_t pid = DaemonPid();
    auto stop = Quirn({"service", "stop"});
    ASSERT_EQ(stop.exit_code, 0) << stop.stderr_text;
    ASSERT_TRUE(Eventually([&] { return Gone(pid); }));
  }
  void Kill() {
    const pid_t pid = DaemonPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return Gone(pid); }));
  }
  pid_t DaemonPid() const {
    auto text = base::ReadFile(project_ + "/.quirn/service.pid");
    if (!text) return 0;
    return static_cast<pid_t>(std::atoi(std::string(base::TrimSpace(*text)).c_str()));
  }

  // The daemon's answer to one call, over a connection of its own (a switch
  // replaces the server and holds requests while it runs); null when no
  // answer came in time.
  Json Rpc(const std::string& method, const std::string& params = "null") {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      service::testing::RawPeer peer(project_ + "/.quirn/daemon.sock");
      if (peer.ok()) {
        peer.Send(R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params +
                  "}\n");
        if (auto line = peer.ReadLine(60s)) {
          auto reply = base::json::Parse(*line);
          if (reply && reply->is_object()) return *reply;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "no answer to " << method;
    return nullptr;
  }
  Json Result(const std::string& method, const std::string& params = "null") {
    Json reply = Rpc(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply.contains("result") ? reply["result"] : Json();
  }

  std::string Running() {
    Json r = Rpc("episode.current");
    return r.contains("result") ? r["result"].value("episode", "") : "";
  }
  void CreateEpisode(const std::string& name, const std::string& from = "main") {
    Json r = Rpc("episode.create", R"({"name":")" + name + R"(","from":")" + from + "\"}");
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  // Switches and waits until the daemon runs the episode.
  void Switch(const std::string& name) {
    Json r = Rpc("episode.switch", R"({"episode":")" + name + "\"}");
    ASSERT_TRUE(r.contains("result")) << r.dump();
    ASSERT_TRUE(Eventually([&] { return Running() == name; })) << Log();
  }

  // The file's versions as getHistory gives them, newest first.
  Json History(const std::string& path) {
    return Result("getHistory", R"({"filePath":")" + path + "\"}").value("history", Json::array());
  }
  // Each version's content, oldest first ("<deleted>" for a deletion).
  std::vector<std::string> Versions(const std::string& path) {
    std::vector<std::string> out;
    const size_t n = History(path).size();
    for (size_t i = 0; i < n; ++i) {
      Json v = Result("getDocumentAtVersion",
                      R"({"filePath":")" + path + R"(","versionIndex":)" + std::to_string(i) + "}");
      const std::string change = v.value("changeType", "");
      out.push_back(change == "delete" ? "<deleted>" : v.value("content", ""));
    }
    return out;
  }
  // Waits until the newest version of the file holds `content`.
  bool NewestIs(const std::string& path, const std::string& content,
                std::chrono::seconds limit = 150s) {
    return Eventually(
        [&] {
          std::vector<std::string> v = Versions(path);
          return !v.empty() && v.back() == content;
        },
        limit);
  }

  void Put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    ASSERT_TRUE(base::MakeDirs(base::path::Join(project_, rel + "/.."), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(Abs(rel), content, mode)) << rel;
  }
  // Written in place, as an editor saving over the file does.
  void WriteInPlace(const std::string& rel, const std::string& content) {
    base::UniqueFd fd(::open(Abs(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0) << rel;
    ASSERT_TRUE(base::WriteFull(fd.get(), content));
  }
  std::string Abs(const std::string& rel) const { return base::path::Join(project_, rel); }
  std::string Read(const std::string& rel) const {
    return base::ReadFile(Abs(rel)).value_or("<none>");
  }

  // Every file and link of the tree but .git and .quirn.
  std::map<std::string, TreeFile> Tree() const {
    std::map<std::string, TreeFile> out;
    for (auto it = std::filesystem::recursive_directory_iterator(project_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      // Lexically: a link is named as itself, never as what it leads to.
      const std::string rel = it->path().lexically_relative(project_).string();
      if (rel == ".git" || rel == ".quirn") {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      TreeFile f;
      f.inode = st.st_ino;
      f.mode = st.st_mode & 07777;
      f.links = st.st_nlink;
      f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      f.link = S_ISLNK(st.st_mode);
      f.content = f.link ? std::filesystem::read_symlink(it->path()).string()
                         : base::ReadFile(it->path().string()).value_or("?");
      out[rel] = f;
    }
    return out;
  }
  // Temporary names of the daemon's anywhere in the tree.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(project_)) {
      const std::string name = e.path().filename().string();
      if (name.find(".quirn-tmp") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  static bool Gone(pid_t pid) {
    if (pid <= 0) return true;
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const size_t paren = stat->rfind(')');
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
  }
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  }

  std::string tmp_, home_, project_, scratch_;
  std::vector<std::string> env_;  // extra settings of every child

 private:
  void AwaitStart(size_t starts) {
    ASSERT_TRUE(Eventually([&] { return Count("Background service started") >= starts; })) << Log();
    // A file of no agent's, recorded once the watcher runs: the daemon is up.
    const std::string warm = "warmup-" + std::to_string(starts) + ".txt";
    ASSERT_NO_FATAL_FAILURE(Put(warm, "warm\n"));
    ASSERT_TRUE(NewestIs(warm, "warm\n")) << Log();
    // And the project's files have their first versions.
    for (const std::string& rel : committed_) {
      ASSERT_TRUE(Eventually([&] { return !History(rel).empty(); })) << rel << "\n" << Log();
    }
  }
  std::vector<std::string> committed_;
};

}  // namespace quirn::e2e
