// The digest screen's video flow in the shell, against the in-memory
// daemon, a fake web application on loopback (QUIRN_WEB_URL) and fake
// xdg-open and mpv on PATH: recording in the browser until the event
// stream ends it, a cancel that ends the recording, and looking up and
// playing a digest's video.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/digest/video.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/digest.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using testing::Press;
using ::testing::StartsWith;
using testing::Step;
using testsupport::LoopbackHTTPChunk;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;
using testsupport::ScopedEnv;

// Only the id varies, and Summary, CreatedBy and the file lists stay unset. The status starts as
// "draft" so that a test can tell a finalized digest from an untouched one.
client::DigestDetail Digest(const std::string& id) {
  client::DigestDetail d;
  d.DigestID = id;
  d.Title = "Week one";
  d.Status = "draft";
  d.CreatedAt = "2026-02-03T10:00:00Z";
  return d;
}

// Turns each JSON string into one server-sent event and gives it a chunk of its own. The body ends
// after the last chunk, so the list must hold every event that the recording is to see.
LoopbackHTTPResponse Events(const std::vector<std::string>& events) {
  LoopbackHTTPResponse r;
  r.Headers = {{"Content-Type", "text/event-stream"}};
  for (const std::string& e : events) {
    // The blank line matters: in an event stream it is what completes an event.
    r.Chunks.push_back(LoopbackHTTPChunk{.Data = "event: status\ndata: " + e + "\n\n"});
  }
  return r;
}

LoopbackHTTPResponse JSON(int status, const std::string& body) {
  return LoopbackHTTPResponse{
      .Status = status, .Headers = {{"Content-Type", "application/json"}}, .Body = body};
}

// The server's address without its final "/".
std::string Base(const LoopbackHTTPServer& server) {
  // Callers append paths that begin with "/", and the expected browser address is compared
  // exactly, so a slash left here would show up as "//digest/record".
  std::string url = server.URL();
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Models share fake_ and borrow a pointer to clock_, so a model must not outlive the fixture. The
// fake programs keep the arguments they were run with, which is how tests see what was opened or
// played.
class DigestVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the colour profile so that rendering does not depend on the terminal the tests run in.
    term::SetColorProfile(term::ColorProfile::kANSI256);
    fake_ = std::make_shared<testing::FakeDaemonClient>();
    for (const char* id : {"dg-1", "dg-2"}) {
      // Both digests are known to the daemon and accept an update, so a test may switch from one
      // to the other.
      fake_->digests[id] = client::DigestGetResponse{true, Digest(id)};
      fake_->digestUpdates[id] = Ok();
    }
    ASSERT_TRUE(programs_.Program("xdg-open"));
    ASSERT_TRUE(programs_.Program("mpv"));
  }

  // The detail of `id` on screen.
  Model Detail(const std::string& id = "dg-1") {
    // The detail is handed over as a loaded message instead of being fetched, so a test starts on
    // the detail screen with no key pressed. Only the model is kept; what Step ran is dropped.
    Model m = NewModel(fake_, base::Context::Background(), {});
    m.clock = &clock_;
    m.view = kDigestView;
    return Step(m, digestDetailLoadedMsg{Digest(id)}).first;
  }

  // Filters the daemon's call log by prefix and keeps its order. An entry holds the call's name,
  // the digest id and the JSON sent, so a comparison checks the whole request and not just that
  // one was made.
  std::vector<std::string> Updates() {
    std::vector<std::string> out;
    for (const auto& c : fake_->Calls()) {
      if (c.starts_with("UpdateDigest")) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<testing::FakeDaemonClient> fake_;
  base::FakeClock clock_;
  testsupport::FakePrograms programs_;
};

// Press carries "F" and "r" through to the end of the recording, because this server's stream is
// finite. Both outcomes must return to the detail screen, and only "saved" may update the digest.
TEST_F(DigestVideoTest, RecordingEndsAsTheEventStreamSays) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> updates;
    std::string status;
    std::string badge;
  } cases[] = {
      {"saved",
       {R"({"status":"recording"})", R"({"status":"saved","videoId":"v1"})"},
       {R"(UpdateDigest dg-1 {"status":"finalized","videoId":"v1"})"},
       "Digest finalized!",
       "FINALIZED"},
      {"failed",
       {R"({"status":"recording"})", R"({"status":"failed","error":"no camera"})"},
       {},
       "Recording failed: video recording failed: no camera",
       "DRAFT"},
  };
  for (const Case& c : cases) {
    // The daemon fake is shared by the cases. Without this the "failed" case, which expects no
    // update, would still see the one made by "saved".
    fake_->ClearCalls();
    LoopbackHTTPServer web([&](const LoopbackHTTPRequest&) { return Events(c.events); });
    ScopedEnv url("QUIRN_WEB_URL", Base(web));
    // Drops the arguments of the previous case, so the exact comparison below sees this case's
    // browser call alone.
    programs_.Forget("xdg-open");
    Model m = Press(Detail(), {"F", "r"});
    EXPECT_EQ(programs_.Args("xdg-open", true), Base(web) + "/digest/record?digestId=dg-1\n")
        << c.name;
    // Has to be an ASSERT, since the next line indexes the first request.
    ASSERT_EQ(web.Received().size(), 1u) << c.name;
    EXPECT_EQ(web.Received()[0].Target, "/api/v1/digest/record/events?digestId=dg-1");
    EXPECT_EQ(Updates(), c.updates) << c.name;
    const DigestModel& d = *m.digestModel;
    EXPECT_EQ(d.mode, kDigestDetail) << c.name;
    EXPECT_EQ(d.status, c.status) << c.name;
    // The recording's fields are cleared on success and on failure alike, so nothing of it is left
    // for the next one.
    EXPECT_EQ(d.recordingDigestID, "");
    EXPECT_EQ(d.recordingStatus, "");
    // The escape codes are stripped first, so the check is on the badge's word and not on its
    // colours.
    EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr(c.badge)) << c.name;
    EXPECT_THAT(d.recordings->running, IsEmpty());
  }
}

// One event-stream connection: sends the head and a progress event, then
// notes when the other end closes it.
class HeldEventStream {
 public:
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname then reads
  // back. The socket already listens when the constructor returns, so a client may connect before
  // the thread reaches accept4.
  HeldEventStream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: Serve uses fd_ and the atomic flags, and by the constructor's body all of them
    // are initialized.
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeldEventStream() {
    // The thread notices the flag within one 20 ms poll. It must be joined before fd_ is closed,
    // because it may still be polling or accepting on it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True once the head and the first event have been written, not merely when the connection was
  // accepted.
  bool Connected() const { return connected_; }
  bool Closed() const { return closed_; }

 private:
  // Waits for `fd` to be readable, a minute at most or until stopped.
  bool Readable(int fd) {
    // The minute is counted anew on each call, so waiting for the client, its request and its
    // close each get their own.
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The short timeout bounds how long the destructor waits. A hang-up also makes poll return
      // above 0, so the caller's read is what tells data from the end.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!Readable(fd_)) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buf[4096];
    // The request's head may arrive in pieces, so reading goes on until the blank line that ends
    // it, or until the client leaves.
    while (request.find("\r\n\r\n") == std::string::npos && Readable(c)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string event = "event: status\ndata: {\"status\":\"recording\"}\n\n";
    // A chunk is preceded by its length in hexadecimal: the event's 44 bytes are announced as
    // "2c". No zero-length chunk follows, so for the client the stream stays open.
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        std::string(size) + event + "\r\n";
    (void)!::write(c, out.data(), out.size());
    // Set after the write, so a test that sees it knows the event is already on its way.
    connected_ = true;
    // The client's end: a read of nothing.
    while (Readable(c)) {
      // An orderly close reads 0 and a reset reads -1; both count as closed. Any further data is
      // read and ignored.
      if (::read(c, buf, sizeof buf) <= 0) {
        closed_ = true;
        break;
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the test's thread and the serving thread both use them without a lock.
  std::atomic<bool> stop_{false}, connected_{false}, closed_{false};
};

// The recording is held open by the server, so only the cancel can end it. The test then feeds the
// late answers back in and checks that they change nothing.
TEST_F(DigestVideoTest, ACancelEndsTheRecordingAndDropsItsAnswer) {
  HeldEventStream web;
  ScopedEnv url("QUIRN_WEB_URL", web.URL());
  Model m = Press(Detail(), {"F"});
  // "r", then the start message; the recording itself runs beside the test.
  auto [afterKey, ran] = Step(m, Key("r"));
  const auto* start = ran.Find<digestStartRecordingMsg>();
  ASSERT_NE(start, nullptr);
  // Update is called directly: it returns the recording command without running it, so the test
  // can run it on another thread.
  auto [recording, cmd] = afterKey.Update(*start);
  ASSERT_TRUE(cmd);
  // The command gets a background context that nobody cancels. If it ends, the cancel must have
  // reached it through the model's own state.
  std::future<term::Msg> answer =
      std::async(std::launch::async, [cmd = cmd] { return cmd(base::Context::Background()); });
  // One deadline covers both polling loops below, so a hang fails the test instead of blocking it.
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  while (!web.Connected()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recording.digestModel->mode, kDigestRecordingWait);
  // The number ties an answer to the recording that asked for it. It is read before the cancel so
  // that the later messages can be compared with it.
  const uint64_t number = recording.digestModel->recordings->shown;
  ASSERT_NE(number, 0u);

  Model cancelled = Press(recording, {"c"});
  ASSERT_EQ(answer.wait_for(1min), std::future_status::ready);
  // Ending the command is not enough: the connection to the web application must be closed as
  // well.
  while (!web.Closed()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  const term::Msg result = answer.get();
  const auto* failed = result.As<digestRecordingErrorMsg>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Recording, number);

  // Neither its own answer nor a later "saved" under its number counts.
  Model after = Step(cancelled, result).first;
  // A forged success with the right digest and the right number. It must start no command and no
  // update, or a cancelled recording could still finalize the digest.
  auto [saved, more] = Step(after, digestRecordingCompleteMsg{"dg-1", "v1", number});
  EXPECT_TRUE(more.msgs.empty());
  EXPECT_THAT(Updates(), IsEmpty());
  const DigestModel& d = *saved.digestModel;
  EXPECT_EQ(d.status, "Recording cancelled");
  EXPECT_EQ(d.mode, kDigestDetail);
  EXPECT_EQ(d.currentDigest->Status, "draft");
  // The daemon's stored digest is checked too, not just the model's copy.
  EXPECT_EQ(fake_->digests["dg-1"]->Digest->Status, "draft");
}

// The lookup is counted by the requests the server received, while playing is checked by the
// arguments mpv was given.
TEST_F(DigestVideoTest, PlayingLooksUpEachDigestsAddressOnce) {
  const std::string video = "https://videos.example.com/v/1.mp4";
  LoopbackHTTPServer web([&](const LoopbackHTTPRequest&) {
    return JSON(200, R"({"videoUrl":")" + video + R"(","status":"ready"})");
  });
  ScopedEnv url("QUIRN_WEB_URL", Base(web));
  Model m = Press(Detail(), {"p"});
  EXPECT_EQ(m.digestModel->status, "Video playback complete");
  // Arguments are recorded one per line. The address comes last, after the three options.
  EXPECT_EQ(programs_.Args("mpv", false),
            "--no-terminal\n--force-window=yes\n--keep-open=no\n" + video + "\n");
  ASSERT_EQ(web.Received().size(), 1u);
  EXPECT_EQ(web.Received()[0].Method, "GET");
  EXPECT_EQ(web.Received()[0].Target, "/api/v1/digest/record/status?digestId=dg-1");
  EXPECT_FALSE(web.Received()[0].HasHeader("Authorization"));

  // Again: the address is known, the player runs again.
  programs_.Forget("mpv");
  // The request count stays at 1 while mpv, forgotten just before, has its arguments again.
  m = Press(m, {"p"});
  EXPECT_EQ(web.Received().size(), 1u);
  EXPECT_EQ(m.digestModel->status, "Video playback complete");
  EXPECT_THAT(programs_.Args("mpv", false), HasSubstr(video));

  // Another digest has an address of its own.
  m = Step(m, digestDetailLoadedMsg{Digest("dg-2")}).first;
  m = Press(m, {"p"});
  ASSERT_EQ(web.Received().size(), 2u);
  EXPECT_EQ(web.Received()[1].Target, "/api/v1/digest/record/status?digestId=dg-2");
}

// The id holds characters with a meaning in a URL: a bare "&" would end the parameter and "#"
// would start a fragment. Escaped, they become %26 and %23, "/" becomes %2F and the space "+".
TEST_F(DigestVideoTest, TheDigestIdReachesTheWebApplicationWhole) {
  const std::string id = "a&b#c/d e";
  fake_->digests[id] = client::DigestGetResponse{true, Digest(id)};
  LoopbackHTTPServer web(
      [](const LoopbackHTTPRequest&) { return JSON(200, R"({"status":"not_found"})"); });
  ScopedEnv url("QUIRN_WEB_URL", Base(web));
  Press(Detail(id), {"p"});
  ASSERT_EQ(web.Received().size(), 1u);
  EXPECT_EQ(web.Received()[0].Path(), "/api/v1/digest/record/status");
  EXPECT_EQ(web.Received()[0].Query(), "digestId=a%26b%23c%2Fd+e");
}

// Failures of the lookup begin with "Failed to get video", refused addresses with "Video playback
// error". The loop relies on that difference to decide which cases to ask twice.
TEST_F(DigestVideoTest, LookupAnswersAndRefusedAddresses) {
  struct Case {
    const char* name;
    LoopbackHTTPResponse reply;
    std::string status;  // a prefix of the status line
  } cases[] = {
      {"nothing recorded", JSON(200, R"({"status":"not_found"})"),
       "Failed to get video: no video recorded for this digest"},
      {"still processing", JSON(200, R"({"status":"processing","videoUrl":""})"),
       "Failed to get video: video not ready (status: processing)"},
      {"no status at all", JSON(200, R"({"videoUrl":7})"),
       "Failed to get video: video not ready (status: )"},
      {"a server error", JSON(500, "database down"),
       "Failed to get video: failed to get video status: database down"},
      {"not JSON", JSON(200, "<html>hi</html>"), "Failed to get video: failed to parse response: "},
      {"JSON but no object", JSON(200, "[1]"), "Failed to get video: failed to parse response: "},
      {"a file address", JSON(200, R"({"videoUrl":"file:///etc/passwd"})"),
       "Video playback error: video address is not http(s): \"file:///etc/passwd\""},
      {"an option", JSON(200, R"({"videoUrl":"--script=x"})"),
       "Video playback error: video address is not http(s): \"--script=x\""},
  };
  for (const Case& c : cases) {
    LoopbackHTTPServer web([&](const LoopbackHTTPRequest&) { return c.reply; });
    ScopedEnv url("QUIRN_WEB_URL", Base(web));
    // A fresh model for each case, so no address or status carries over from the one before.
    Model m = Press(Detail(), {"p"});
    // Only the start is compared, because a parse error goes on with the parser's own words.
    EXPECT_THAT(m.digestModel->status, StartsWith(c.status)) << c.name;
    EXPECT_EQ(web.Received().size(), 1u) << c.name;
    // Neither program may run, not even for an answer that did contain an address but was refused.
    EXPECT_EQ(programs_.Args("mpv", false), "") << c.name;
    EXPECT_EQ(programs_.Args("xdg-open", false), "") << c.name;
    // A failed lookup is not kept: the next "p" asks again.
    if (m.digestModel->status.starts_with("Failed")) {
      Press(m, {"p"});
      EXPECT_EQ(web.Received().size(), 2u) << c.name;
    }
  }
}

TEST_F(DigestVideoTest, WithoutAWebAddressNothingIsAsked) {
  // A null value leaves the variable unset, so only an address built into the program could
  // remain. The next line skips the test in that case.
  ScopedEnv url("QUIRN_WEB_URL", nullptr);
  if (!digest::DefaultVideoConfig().WebURL.empty()) GTEST_SKIP() << "the build has an address";
  Model m = Press(Detail(), {"p"});
  EXPECT_EQ(m.digestModel->status,
            "Failed to get video: web app not configured: set QUIRN_WEB_URL");
  // The same model goes on, so the earlier lookup error must be replaced by the recording's own
  // message.
  m = Press(Detail(), {"F", "r"});
  EXPECT_EQ(m.digestModel->status, "Recording failed: web app not configured: set QUIRN_WEB_URL");
  EXPECT_EQ(programs_.Args("xdg-open", false), "");
  EXPECT_THAT(Updates(), IsEmpty());
}

}  // namespace
}  // namespace quirn::tui
