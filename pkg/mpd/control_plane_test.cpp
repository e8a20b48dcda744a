/*
 * Runs a controller from the shared fixture and talks to its control socket as a client would,
 * with raw bytes and whole reply lines. Most tests send one request on a fresh connection and
 * compare the reply, then check the saved file or the project states for the effect. Others cover
 * a stream of requests, the shutdown order and the refusal of other users. The last test calls
 * removeSocket directly, without a controller.
 */
#include "pkg/mpd/control_plane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "pkg/base/json.h"
#include "pkg/mpd/controller_test_fixture.h"

namespace quirn::mpd {
namespace {

using testing::ControllerFixture;
using testing::Eventually;
using testing::kOneProject;
using ::testing::StartsWith;

// Gives an empty descriptor when the connection fails, so callers test for a negative number.
base::UniqueFd Connect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed structure supplies the final
  // NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
  return fd;
}

// Reads until `lines` newline-ended replies arrived or the peer closed.
std::vector<std::string> ReadLines(int fd, size_t lines) {
  std::string buffer;
  std::vector<std::string> out;
  char chunk[4096];
  while (out.size() < lines) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several replies or part of one. Complete lines are moved out and a
    // partial one stays for the next read, so the result can hold more than `lines` entries.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      out.push_back(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
  }
  return out;
}

// Starts each test from the same state: "acme/web" running and "off/docs" disabled by both its own
// and its team's flag.
class ControlPlaneTest : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    WriteConfig(std::string(kOneProject) +
                "[[teams]]\nname = \"off\"\nenabled = false\n"
                "[[teams.projects]]\nname = \"docs\"\nenabled = false\n");
    StartController();
    // Projects start in the background, so the tests wait for the running state before they send
    // anything.
    ASSERT_TRUE(Eventually([&] { return StateOf("acme/web") == "running"; }));
    sock_ = root_ + "/.mpd.sock";
  }
  // One request on a fresh connection; its one reply line.
  std::string CallLine(std::string_view request) {
    base::UniqueFd fd = Connect(sock_);
    EXPECT_GE(fd.get(), 0);
    std::string line(request);
    line += '\n';
    EXPECT_EQ(::write(fd.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto replies = ReadLines(fd.get(), 1);
    // A connection closed without an answer gives "", which no expected reply equals.
    return replies.size() == 1 ? replies[0] : "";
  }
  base::json::Json Call(std::string_view request) {
    auto parsed = base::json::Parse(CallLine(request));
    // An unparsable line becomes a null value, so the checks in a test fail on it instead of
    // dereferencing an error.
    return parsed ? *parsed : base::json::Json();
  }
  std::string sock_;
};

TEST_F(ControlPlaneTest, RepliesInOrderToRequestsBackToBackAndEndsOnMalformedInput) {
  base::UniqueFd fd = Connect(sock_);
  ASSERT_GE(fd.get(), 0);
  // Four requests in one write: the second follows without a separator, the third after two
  // blanks, and the fourth is cut off in the middle. The decoder must split them by JSON structure
  // and not by lines.
  std::string requests = R"({"jsonrpc":"2.0","method":"mpd.projects.list","id":"abc"})"
                         R"({"method":"mpd.reload"}  {"method":"nope","id":7} {"method": )";
  ASSERT_EQ(::write(fd.get(), requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  // The half-sent fourth is finished badly: the connection ends unanswered.
  ASSERT_EQ(::write(fd.get(), "]", 1), 1);
  // Asks for more replies than can come, so the read returns only when the server closes the
  // connection. Exactly three lines prove both the answers and the close.
  auto replies = ReadLines(fd.get(), 10);
  ASSERT_EQ(replies.size(), 3u);
  auto list = *base::json::Parse(replies[0]);
  EXPECT_EQ(list["id"], "abc");
  ASSERT_TRUE(list["result"].is_array());
  EXPECT_EQ(list["result"][0]["key"], "acme/web");
  EXPECT_EQ(list["result"][0]["state"], "running");
  // The second request had neither jsonrpc nor id; the reply still has both, with a null id.
  EXPECT_EQ(replies[1], R"({"jsonrpc":"2.0","result":"ok","id":null})");
  EXPECT_EQ(replies[2],
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: nope"},"id":7})");
}

TEST_F(ControlPlaneTest, MethodsAndTheirErrors) {
  struct Case {
    std::string request;
    std::string reply;  // the whole line, or a prefix of the error message when it ends in '*'
  };
  // Method names are matched with their case, so "mpd.Status" is unknown, while the last case
  // shows that member names are not: "Method" and "ID" work. It also shows that "<" in an id is
  // escaped in the reply.
  const Case cases[] = {
      {R"({"method":"mpd.Status","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: mpd.Status"},"id":1})"},
      {R"({"method":"mpd.projects.enable","id":2})", "-32602 invalid params: *"},
      {R"({"method":"mpd.projects.enable","params":[1],"id":3})", "-32602 invalid params: *"},
      {R"({"method":"mpd.projects.enable","params":{"team":5},"id":4})",
       "-32602 invalid params: *"},
      {R"({"method":"mpd.projects.enable","params":{"team":"acme","project":"nope"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"project acme/nope not found"},"id":null})"},
      {R"({"method":"mpd.projects.disable","params":null})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"project / not found"},"id":null})"},
      {R"({"Method":"mpd.reload","ID":"x<y"})",
       R"({"jsonrpc":"2.0","result":"ok","id":"x\u003cy"})"},
  };
  // Kept to show at the end that none of these requests rewrote the config.
  std::string before = *base::ReadFile(root_ + "/.config.toml");
  for (const Case& c : cases) {
    std::string line = CallLine(c.request);
    auto reply = *base::json::Parse(line);
    if (c.reply.back() == '*') {
      // For "-32602 invalid params: *" the first blank is at index 6: the text before it is the
      // code -32602, and the text after it, without the star, is the prefix "invalid params: ".
      int code = std::stoi(c.reply.substr(0, c.reply.find(' ')));
      std::string prefix = c.reply.substr(c.reply.find(' ') + 1);
      prefix.pop_back();
      EXPECT_EQ(reply["error"]["code"], code) << c.request;
      EXPECT_THAT(reply["error"]["message"].get<std::string>(), StartsWith(prefix)) << c.request;
    } else {
      EXPECT_EQ(line, c.reply) << c.request;
    }
  }
  // Unknown projects leave the file as it was.
  EXPECT_EQ(*base::ReadFile(root_ + "/.config.toml"), before);
}

TEST_F(ControlPlaneTest, AFailedReloadIsAnsweredWithItsErrorAndChangesNothing) {
  // Breaks the file under a running controller, so the reload fails while parsing.
  WriteConfig("[[teams");
  auto reply = Call(R"({"method":"mpd.reload","id":1})");
  EXPECT_EQ(reply["error"]["code"], -32000);
  // The prefixes show the path of the error: LoadMPDConfig adds the inner one and the reload the
  // outer one.
  EXPECT_THAT(reply["error"]["message"].get<std::string>(),
              StartsWith("reload MPD config: parse MPD config: "));
  EXPECT_EQ(StateOf("acme/web"), "running");
}

TEST_F(ControlPlaneTest, StatusHasTheUptimeAndEveryProject) {
  auto status = Call(R"({"jsonrpc":"2.0","method":"mpd.status","id":1})");
  ASSERT_TRUE(status["result"]["uptime"].is_number_integer());
  auto projects = status["result"]["projects"];
  // Disabled projects are listed too, in file order.
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[1]["key"], "off/docs");
  EXPECT_EQ(projects[1]["state"], "disabled");
}

TEST_F(ControlPlaneTest, DisableAnswersAfterTheStopAndEnableOfADisabledTeamStartsNothing) {
  auto disabled =
      Call(R"({"method":"mpd.projects.disable","params":{"team":"acme","project":"web"},"id":1})");
  EXPECT_EQ(disabled["result"], "ok");
  // Answered only once the services had stopped.
  EXPECT_EQ(world_->Get(&testing::FakeWorld::stops), 1);
  EXPECT_EQ(StateOf("acme/web"), "disabled");
  auto saved = LoadMPDConfig(root_ + "/.config.toml");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->Teams[0].Projects[0].Enabled);

  // The unknown member "x" is ignored rather than refused.
  auto enabled =
      Call(R"({"method":"mpd.projects.enable","params":{"team":"off","project":"docs","x":1}})");
  EXPECT_EQ(enabled["result"], "ok");
  saved = LoadMPDConfig(root_ + "/.config.toml");
  // Only the project's flag is written. Its team stays off, so the project remains disabled, and
  // the count of 1 below is still the first start of "acme/web".
  EXPECT_TRUE(saved->Teams[1].Projects[0].Enabled);
  EXPECT_FALSE(saved->Teams[1].Enabled);
  EXPECT_EQ(StateOf("off/docs"), "disabled");
  EXPECT_EQ(world_->Get(&testing::FakeWorld::created), 1);
}

TEST_F(ControlPlaneTest, ShutdownIsAnsweredBeforeTheStopClosesTheConnection) {
  base::UniqueFd fd = Connect(sock_);
  std::string request = R"({"method":"mpd.shutdown","id":9})";
  ASSERT_EQ(::write(fd.get(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  // Two lines are asked for and one arrives: the answer was sent first, and the read then ended
  // because the stop closed the connection.
  auto replies = ReadLines(fd.get(), 2);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], R"({"jsonrpc":"2.0","result":"shutting down","id":9})");
  // The files are checked only after the controller's thread has ended, when its cleanup is
  // complete.
  runner_.join();
  EXPECT_FALSE(base::FileExists(sock_));
  EXPECT_FALSE(base::FileExists(root_ + "/.mpd.pid"));
}

TEST_F(ControlPlaneTest, OnlyTheDaemonsUserIsServed) {
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other user may pass through the temporary folder.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // Another user: first against the socket as it is, then with its mode
  // opened up, which leaves the peer check alone in the way.
  for (bool opened : {false, true}) {
    // The first pass meets mode 0600 and cannot connect. The second opens the mode, so the
    // connection is made and only the peer check can refuse it.
    if (opened) {
      ASSERT_EQ(::chmod(sock_.c_str(), 0666), 0);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because a process that has given up root may no longer change it.
      // The child leaves with _exit, which skips the exit handlers and buffers copied from the
      // parent.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      // The exit code tells the parent what went wrong: 10 the user could not be changed, 11 no
      // connection in spite of the open mode, 12 the server sent an answer. 0 is the expected
      // refusal.
      base::UniqueFd fd = Connect(sock_);
      if (fd.get() < 0) ::_exit(opened ? 11 : 0);  // refused at the door
      std::string request = R"({"method":"mpd.status","id":1})";
      // The refusal may close the connection first: no SIGPIPE for that.
      if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
      char c;
      ::_exit(::read(fd.get(), &c, 1) > 0 ? 12 : 0);  // closed unanswered
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "opened " << opened;
  }
  // Exactly one warning, from the second pass; in the first, the connection failed before the
  // server could accept it.
  EXPECT_EQ(logs_.Count("Control plane connection refused: not the daemon's user"), 1u);
  // The daemon's own user is still served.
  EXPECT_EQ(Call(R"({"method":"mpd.reload","id":1})")["result"], "ok");
}

TEST(RemoveSocketTest, KeepsALiveSocketAndRemovesAStaleFile) {
  std::string dir = *base::MakeTempDir("", "mpd-sock-");
  std::string path = dir + "/s.sock";
  // A plain file stands in for a stale socket: nothing listens there, so the connection fails and
  // the file is removed.
  ASSERT_TRUE(base::WriteFileAtomic(path, "", 0600));
  EXPECT_TRUE(removeSocket(path));
  EXPECT_FALSE(base::FileExists(path));
  EXPECT_FALSE(removeSocket(path));  // nothing to remove is the removal's error

  base::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody calls accept here. The kernel completes the connection in the listen queue, which is
  // enough for the probe to find the socket alive.
  ASSERT_EQ(::listen(server.get(), 1), 0);
  auto in_use = removeSocket(path);
  ASSERT_FALSE(in_use);
  // The kind is checked as well as the text, so code can tell a live server from a failed removal.
  EXPECT_TRUE(in_use.error().Is(ErrSocketInUse));
  EXPECT_EQ(in_use.error().message(), "socket " + path + " is already in use");
  EXPECT_TRUE(base::FileExists(path));
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace quirn::mpd
