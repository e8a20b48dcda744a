// Recording and playing digest videos: the web app's event stream from a
// loopback server of the test's own, sent in chunks, and the players and
// the browser as scripts on a search path of the test's own.
#include "pkg/digest/video.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loopback_http.h"
#include "tests/support/scoped_env.h"

namespace quirn::digest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::LoopbackHTTPChunk;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;
using testsupport::ScopedEnv;

// Sends each string as its own chunk after a short pause, so that the client has to join lines and
// events across pieces.
LoopbackHTTPResponse Events(std::vector<std::string> chunks) {
  LoopbackHTTPResponse r;
  r.Headers = {{"Content-Type", "text/event-stream"}};
  for (std::string& c : chunks)
    r.Chunks.push_back(LoopbackHTTPChunk{.PauseBefore = 5ms, .Data = c});
  return r;
}

// The server's address without its final "/".
std::string Base(const LoopbackHTTPServer& server) {
  // The code under test appends a path that begins with "/", so a slash left here would be doubled
  // in the request's target.
  std::string url = server.URL();
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// A complete event: the empty line at its end is what dispatches it.
const std::string kSaved = "event: status\ndata: {\"status\":\"saved\",\"videoId\":\"vid-1\"}\n\n";

// Each row is one server reply and the result it must lead to. Rows that end in "saved" after
// something else also show that what came before did not end the wait.
TEST(VideoEvents, TheStreamDecidesTheOutcome) {
  // 6 + 70 * 1024 = 71686 bytes before the line feed, above the limit of 65536. The saved event
  // sent after it must not be reached.
  const std::string long_line = "data: " + std::string(70 * 1024, 'x') + "\n";
  struct Case {
    const char* name;
    LoopbackHTTPResponse reply;
    std::string want;  // the video id, or the error text
  } cases[] = {
      {"progress passed over, then saved",
       Events({"event: status\n", "data: {\"status\":\"recording\",\"durationSeconds\":3}\n\n",
               ": comment\nid: 7\nretry: 10\n", kSaved}),
       "vid-1"},
      {"failed with its error",
       Events({"event: status\ndata: {\"status\":\"failed\",\"error\":\"no camera\"}\n\n"}),
       "error: video recording failed: no camera"},
      {"failed without one", Events({"event: status\ndata: {\"status\":\"failed\"}\n\n"}),
       "error: video recording failed"},
      {"cancelled", Events({"event: status\ndata: {\"status\":\"cancelled\"}\n\n"}),
       "error: video recording was cancelled"},
      {"of two data lines the second counts",
       Events({"event: status\ndata: {\"status\":\"failed\"}\n",
               "data: {\"status\":\"saved\",\"videoId\":\"second\"}\n\n"}),
       "second"},
      {"a data field without its blank is ignored; the name stays pending",
       Events({"event: status\ndata:{\"status\":\"failed\"}\n\n",
               "data: {\"status\":\"saved\",\"videoId\":\"later\"}\n\n"}),
       "later"},
      {"carriage returns before line feeds",
       Events({"event: status\r\ndata: {\"status\":\"saved\",\"videoId\":\"crlf\"}\r\n\r\n"}),
       "crlf"},
      {"other events and undecodable data are dropped",
       Events({"event: ping\ndata: {\"status\":\"saved\"}\n\n",
               "event: status\ndata: {\"status\": 3}\n\n", "event: status\ndata: [\n\n"}),
       "error: SSE connection closed unexpectedly"},
      {"a line over 64 KiB", Events({"event: status\n", long_line, kSaved}),
       "error: SSE stream error: line longer than 65536 bytes"},
      {"a refused connection",
       LoopbackHTTPResponse{.Status = 401, .Body = "token expired\nsign in again"},
       "error: SSE connection failed: token expired\nsign in again"},
  };
  for (Case& c : cases) {
    // A new server for each row; it refers to the row's reply, which outlives it.
    LoopbackHTTPServer server([&](const LoopbackHTTPRequest&) { return c.reply; });
    auto got = waitForVideoCompletion(base::Context::Background(), Base(server), "dg 1", "tok");
    // Errors get a prefix so that one string can hold either result and an error text cannot pass
    // for a video id.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.name;
  }
}

TEST(VideoEvents, TheRequestTheContextAndTheAddress) {
  LoopbackHTTPServer server([](const LoopbackHTTPRequest&) { return Events({kSaved}); });
  // The id holds a blank and an "&" to show the escaping: "dg 1&2" becomes "dg+1%262", that is
  // "%26" followed by the 2.
  ASSERT_TRUE(
      waitForVideoCompletion(base::Context::Background(), Base(server) + "/app", "dg 1&2", "tok"));
  // The base is not normalised: its final slash stays and the target begins with "//". The empty
  // token must leave the Authorization header out altogether.
  ASSERT_TRUE(waitForVideoCompletion(base::Context::Background(), Base(server) + "/", "d", ""));
  auto received = server.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Method, "GET");
  EXPECT_EQ(received[0].Target, "/app/api/v1/digest/record/events?digestId=dg+1%262");
  EXPECT_EQ(received[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(received[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(received[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(received[1].Target, "//api/v1/digest/record/events?digestId=d");
  EXPECT_FALSE(received[1].HasHeader("Authorization"));

  // A stream that stays silent until the caller gives up.
  LoopbackHTTPServer silent([](const LoopbackHTTPRequest&) {
    // An event name alone is no complete event, so only the cancellation can end this wait.
    LoopbackHTTPResponse r = Events({"event: status\n"});
    r.Stall = true;
    return r;
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only after the server has seen the request, so that an open stream is interrupted and
  // not a connection attempt. The loop gives up after 6000 * 10 ms, one minute, so a request that
  // never comes cannot hang the test.
  std::thread giver_up([&, cancel = cancel] {
    for (int i = 0; i < 6000 && silent.Received().empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto got = waitForVideoCompletion(ctx, Base(silent), "d", "");
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  giver_up.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cancelled waiting for video recording");

  // Nobody listening.
  auto refused = waitForVideoCompletion(base::Context::Background(), "http://127.0.0.1:1", "d", "");
  ASSERT_FALSE(refused);
  // Only the prefix is compared, since the rest is the client's own wording.
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("failed to connect to SSE endpoint: "));
}

TEST(VideoPages, TheRecordingPage) {
  // The base's path is dropped, its query is decoded and encoded again ("%20" turns into "+"), and
  // digestId is sorted in between a and z.
  EXPECT_EQ(*buildRecordingURL("https://app.example.com/some/path?z=1&a=b%20c", "dg 1"),
            "https://app.example.com/digest/record?a=b+c&digestId=dg+1&z=1");
  EXPECT_EQ(*buildRecordingURL("http://127.0.0.1:8080", "d"),
            "http://127.0.0.1:8080/digest/record?digestId=d");
  // The bracket of the IPv6 host is never closed, so the address does not parse.
  auto bad = buildRecordingURL("http://[::1", "d");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed to build recording URL: "));
}

// A search path with scripts that note their arguments in files named after
// them.
class FakePrograms : public ::testing::Test {
 protected:
  // A failing ASSERT here ends only this helper; the calling test is marked as failed but runs on.
  void Program(const std::string& name, int exit_code = 0) {
    ASSERT_TRUE(programs_.Program(name, exit_code));
  }
  void Remove(const std::string& name) { ASSERT_TRUE(programs_.Remove(name)); }
  // The arguments the program got, once it has run; empty while it has not.
  std::string Args(const std::string& name, bool wait) { return programs_.Args(name, wait); }

  testsupport::FakePrograms programs_;
};

// Starts with all three programs and removes one at a time, so each call to PlayVideo must fall to
// the next choice.
TEST_F(FakePrograms, PlayersThenTheBrowser) {
  const std::string url = "https://videos.example.com/v/1.mp4";
  Program("mpv");
  Program("ffplay");
  Program("xdg-open");
  ASSERT_TRUE(PlayVideo(url));
  // The script notes one argument per line, which also fixes their order, with the address last.
  EXPECT_EQ(Args("mpv", false), "--no-terminal\n--force-window=yes\n--keep-open=no\n" + url + "\n");
  EXPECT_EQ(Args("ffplay", false), "");

  Remove("mpv");
  ASSERT_TRUE(PlayVideo(url));
  EXPECT_EQ(Args("ffplay", false), "-autoexit\n-loglevel\nquiet\n" + url + "\n");

  Remove("ffplay");
  ASSERT_TRUE(PlayVideo(url));  // returns without waiting for the browser
  // The browser is started detached, so its script may not have run yet when PlayVideo returns;
  // the players have exited by then and need no wait.
  EXPECT_EQ(Args("xdg-open", true), url + "\n");

  // The browser is still there, yet the player's exit status must come back as the error instead
  // of a second attempt.
  Program("mpv", 3);
  Status failed = PlayVideo(url);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mpv: exit status 3");
}

TEST_F(FakePrograms, OnlyWebAddressesArePlayed) {
  Program("mpv");
  Program("xdg-open");
  // In turn: a scheme other than http, a text that a player would read as an option, a scheme the
  // browser might run, and an http address without a host.
  for (const char* url : {"file:///etc/passwd", "--x", "javascript:alert(1)", "http://"}) {
    Status refused = PlayVideo(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().message(),
              std::string("video address is not http(s): \"") + url + "\"");
  }
  EXPECT_EQ(Args("mpv", false), "");
  EXPECT_EQ(Args("xdg-open", false), "");
  // Schemes have no letter case, so this one must get through to mpv.
  EXPECT_TRUE(PlayVideo("HTTP://example.com/v.mp4"));
}

TEST_F(FakePrograms, RecordingOpensThePageAndFollowsTheStream) {
  Program("xdg-open");
  LoopbackHTTPServer server([](const LoopbackHTTPRequest&) { return Events({kSaved}); });
  // The base has a path to show the difference: the page is opened at "/digest/record" without it,
  // while the event stream is requested below "/base".
  auto video = RecordDigestVideo(base::Context::Background(), "dg-7",
                                 VideoConfig{.WebURL = Base(server) + "/base", .AuthToken = "t"});
  ASSERT_TRUE(video) << video.error().message();
  EXPECT_EQ(*video, "vid-1");
  EXPECT_EQ(Args("xdg-open", true), Base(server) + "/digest/record?digestId=dg-7\n");
  ASSERT_EQ(server.Received().size(), 1u);
  EXPECT_EQ(server.Received()[0].Target, "/base/api/v1/digest/record/events?digestId=dg-7");
  EXPECT_EQ(server.Received()[0].Header("Authorization"), "Bearer t");

  // QUIRN_WEB_URL stands in for a configuration without an address.
  Remove("xdg-open.args");
  {
    // The earlier note of xdg-open's arguments was removed just before, so the wait below can only
    // find the one for dg-8.
    ScopedEnv web("QUIRN_WEB_URL", Base(server));
    EXPECT_EQ(DefaultVideoConfig().WebURL, Base(server));
    EXPECT_TRUE(RecordDigestVideo(base::Context::Background(), "dg-8", VideoConfig{}));
    EXPECT_EQ(Args("xdg-open", true), Base(server) + "/digest/record?digestId=dg-8\n");
  }
}

TEST_F(FakePrograms, WithoutAnAddressNothingIsOpened) {
  Program("xdg-open");
  ScopedEnv web("QUIRN_WEB_URL", nullptr);
  // A build may carry its own address, and then the error tested here cannot arise.
  if (!DefaultVideoConfig().WebURL.empty()) GTEST_SKIP() << "this build names a web app";
  auto video = RecordDigestVideo(base::Context::Background(), "dg-9", DefaultVideoConfig());
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().message(), "web app not configured: set QUIRN_WEB_URL");
  // The missing address must be found before the browser is started, not after.
  EXPECT_EQ(Args("xdg-open", false), "");

  // Without a browser the recording cannot start.
  Remove("xdg-open");
  // This address has a form that passes every check, so the missing browser is the first thing to
  // fail. A connection attempt would have given a different message.
  auto no_browser = RecordDigestVideo(base::Context::Background(), "d",
                                      VideoConfig{.WebURL = "http://127.0.0.1:1"});
  ASSERT_FALSE(no_browser);
  EXPECT_THAT(no_browser.error().message(), ::testing::StartsWith("failed to open browser: "));
}

}  // namespace
}  // namespace quirn::digest
