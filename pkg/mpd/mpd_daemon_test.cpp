// `quirn mpd run-daemon` as a real child process with HOME in a temporary
// folder, driven over its real control socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/mpd/controller_test_fixture.h"

// Read by Env to build the child's environment.
extern char** environ;

namespace quirn::mpd {
namespace {

using testing::Eventually;
using ::testing::StartsWith;

// A small control client: one connection, requests written as given.
class Client {
 public:
  // A failed connect leaves fd_ empty and ok() false rather than failing the test, so callers can
  // poll with new clients until the daemon listens.
  explicit Client(const std::string& path) {
    fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above, so copying at most one byte less than its size keeps the path
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd_.Reset();
  }
  bool ok() const { return fd_.get() >= 0; }
  void Send(std::string_view bytes) {
    // With MSG_NOSIGNAL a connection closed by the daemon shows up as a failed send; without it,
    // SIGPIPE would kill the whole test program.
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next reply line; nullopt when the daemon closed the connection.
  std::optional<std::string> Line() {
    char chunk[4096];
    for (;;) {
      // Looks in the buffer before reading, because one read may bring several replies. With two
      // lines buffered, the first is returned and the second waits for the next call; reading
      // first could block for data that has already come.
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Gives a null value when there is no connection, no reply or no valid JSON, so polling code can
  // go on until a proper answer comes.
  base::json::Json Call(std::string_view request) {
    if (!ok()) return nullptr;
    Send(request);
    auto line = Line();
    if (!line) return nullptr;
    auto parsed = base::json::Parse(*line);
    return parsed ? *parsed : base::json::Json();
  }

 private:
  base::UniqueFd fd_;
  std::string buffer_;
};

// Gives each test a home folder of its own with two enabled projects, and keeps the daemons it
// starts so that they can be ended afterwards.
class MPDDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = *base::MakeTempDir("", "mpd-home-");
    root_ = home_ + "/Quirn";
    ASSERT_TRUE(base::MakeDirs(root_, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.config.toml", R"(
[[teams]]
name = "acme"
enabled = true
[[teams.projects]]
name = "web"
enabled = true
[[teams.projects]]
name = "api"
enabled = true
)",
                                      0644));
    sock_ = root_ + "/.mpd.sock";
  }
  void TearDown() override {
    // Daemons are killed before the folder is removed, so that none is still writing into it. For
    // one that has already exited the result does not matter.
    for (auto& child : children_) (void)child.Kill();
    children_.clear();
    (void)base::RemoveAll(home_);
  }

  base::ProcessOptions Env() {
    base::ProcessOptions options;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // The inherited HOME is dropped, since with two entries it would be unclear which one the
      // child uses. The comparison includes the equals sign, so a variable such as HOMEDIR is
      // kept.
      if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home_);
    options.env = env;
    return options;
  }
  // The reference points into children_, so another Launch may invalidate it when the vector
  // grows.
  base::Process& Launch() {
    auto child = base::Process::Start({QUIRN_BINARY, "mpd", "run-daemon", "--debug"}, Env());
    EXPECT_TRUE(child) << child.error().message();
    children_.push_back(std::move(*child));
    return children_.back();
  }
  std::string StateOf(const base::json::Json& status, const std::string& key) {
    // Also covers the null value that Call gives while the daemon is not answering yet.
    if (!status.is_object() || !status.contains("result")) return "<none>";
    for (const auto& p : status["result"]["projects"]) {
      if (p["key"] == key) return p["state"].get<std::string>();
    }
    return "<none>";
  }
  // Opens a new connection for each query, so it works while another client is still connected.
  base::json::Json Status() { return Client(sock_).Call(R"({"method":"mpd.status","id":1})"); }

  std::string home_;
  std::string root_;
  std::string sock_;
  std::vector<base::Process> children_;
};

TEST_F(MPDDaemonTest, ServesTheTreeOverItsSocketAndLeavesNothingBehind) {
  base::Process& daemon = Launch();
  ASSERT_TRUE(Eventually(
      [&] {
        // Until the socket accepts a connection there is nothing to ask. On a timeout the daemon's
        // log is printed with the failure.
        if (!Client(sock_).ok()) return false;
        auto status = Status();
        return StateOf(status, "acme/web") == "running" && StateOf(status, "acme/api") == "running";
      },
      std::chrono::seconds(120)))
      << base::ReadFile(root_ + "/.service.log").value_or("");
  std::string pid = *base::ReadFile(root_ + "/.mpd.pid");
  EXPECT_EQ(pid, std::to_string(daemon.pid()));
  for (const char* p : {"web", "api"}) {
    // The projects are served inside the daemon process, so their pid files hold the same pid as
    // its own.
    EXPECT_EQ(base::ReadFile(root_ + "/acme/" + p + "/.quirn/service.pid").value_or(""), pid);
  }

  {
    // Back to back, then ids as sent.
    Client client(sock_);
    // Two requests in one write with nothing between them: the daemon has to find where the first
    // JSON value ends. The replies come in order, with the string id unchanged and null for the
    // request that has none.
    client.Send(R"({"method":"mpd.projects.list","id":"abc"}{"method":"mpd.reload"})");
    auto first = base::json::Parse(client.Line().value_or(""));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["id"], "abc");
    EXPECT_EQ(client.Line().value_or(""), R"({"jsonrpc":"2.0","result":"ok","id":null})");
    // A malformed request ends the connection unanswered.
    client.Send("{\"method\":}");
    EXPECT_EQ(client.Line(), std::nullopt);
  }
  {
    Client client(sock_);
    auto no_params = client.Call(R"({"method":"mpd.projects.enable","id":1})");
    // In JSON-RPC -32602 stands for invalid params and -32601 for an unknown method; -32000 lies
    // in the range left to the server, used here for a project that does not exist.
    EXPECT_EQ(no_params["error"]["code"], -32602);
    EXPECT_THAT(no_params["error"]["message"].get<std::string>(), StartsWith("invalid params: "));
    auto unknown = client.Call(
        R"({"method":"mpd.projects.enable","params":{"team":"acme","project":"nope"},"id":2})");
    EXPECT_EQ(unknown["error"]["code"], -32000);
    EXPECT_EQ(unknown["error"]["message"], "project acme/nope not found");
    auto wrong_case = client.Call(R"({"method":"mpd.Status","id":3})");
    EXPECT_EQ(wrong_case["error"]["code"], -32601);
    EXPECT_EQ(wrong_case["error"]["message"], "unknown method: mpd.Status");

    // Answered once the project has stopped and its files are gone.
    auto disabled = client.Call(
        R"({"method":"mpd.projects.disable","params":{"team":"acme","project":"api"},"id":4})");
    EXPECT_EQ(disabled["result"], "ok");
    EXPECT_FALSE(base::FileExists(root_ + "/acme/api/.quirn/service.pid"));
    EXPECT_FALSE(base::FileExists(root_ + "/acme/api/.quirn/daemon.sock"));
    // Asked over a second connection while the first is still open, so one client must not block
    // another.
    EXPECT_EQ(StateOf(Status(), "acme/api"), "disabled");
  }

  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() == 0) {
    // Opens the home folder to other users, so that a refusal below comes from the socket's own
    // mode and not from a folder on the way.
    ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because after setuid the process may no longer change it. Exit code
      // 10 means the switch failed, 11 that the connection was accepted and 0 that it was refused;
      // _exit keeps the child from running the test program's own cleanup.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      Client other(sock_);
      ::_exit(other.ok() ? 11 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // A second daemon fails and leaves the first one's pid file alone.
  auto second = base::Run(base::Context::Background(), {QUIRN_BINARY, "mpd", "run-daemon"}, Env());
  // Run returns when the second daemon has ended, so the checks on the first one's pid file come
  // after any cleanup it did.
  ASSERT_TRUE(second);
  EXPECT_NE(second->exit_code, 0);
  EXPECT_THAT(second->stderr_text, ::testing::HasSubstr("is already in use"));
  EXPECT_EQ(base::ReadFile(root_ + "/.mpd.pid").value_or("<gone>"), pid);

  // The reply has to arrive before the daemon goes down, so it is read first and the exit awaited
  // after.
  EXPECT_EQ(Client(sock_).Call(R"({"method":"mpd.shutdown","id":5})")["result"], "shutting down");
  auto exited = daemon.Wait(base::Context::Background());
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code, 0) << exited->stderr_text;
  EXPECT_FALSE(base::FileExists(root_ + "/.mpd.pid"));
  EXPECT_FALSE(base::FileExists(sock_));
  for (const char* p : {"web", "api"}) {
    std::string quirn = root_ + "/acme/" + p + "/.quirn";
    EXPECT_FALSE(base::FileExists(quirn + "/service.pid")) << p;
    EXPECT_FALSE(base::FileExists(quirn + "/daemon.sock")) << p;
    auto journal = journal::NewSQLiteJournal(quirn + "/episodes/main/db/journal.db");
    ASSERT_TRUE(journal) << journal.error().message();
    journal::Filter filter;
    filter.Type = "lifecycle";
    filter.Operation = "daemon_stopped";
    auto entries = (*journal)->Query(base::Context::Background(), filter);
    ASSERT_TRUE(entries);
    // Exactly one stop per project: api was stopped when it was disabled, and the shutdown must
    // not record it again.
    EXPECT_EQ(entries->size(), 1u) << p;
    (void)(*journal)->Close(base::Context::Background());
  }
  std::string log = base::ReadFile(root_ + "/.service.log").value_or("");
  EXPECT_THAT(log, ::testing::HasSubstr("=== MPD Exiting ==="));
}

TEST_F(MPDDaemonTest, ASignalStopsTheDaemon) {
  base::Process& daemon = Launch();
  // The signal is sent only once a project runs, so a full shutdown is exercised.
  ASSERT_TRUE(Eventually([&] { return StateOf(Status(), "acme/web") == "running"; },
                         std::chrono::seconds(120)));
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  auto exited = daemon.Wait(base::Context::Background());
  ASSERT_TRUE(exited);
  // Exit code 0 with the log line below shows that the daemon caught SIGTERM and shut down in
  // order, removing its pid file.
  EXPECT_EQ(exited->exit_code, 0);
  EXPECT_FALSE(base::FileExists(root_ + "/.mpd.pid"));
  EXPECT_THAT(base::ReadFile(root_ + "/.service.log").value_or(""),
              ::testing::HasSubstr("msg=\"MPD received signal\" signal=terminated"));
}

}  // namespace
}  // namespace quirn::mpd
