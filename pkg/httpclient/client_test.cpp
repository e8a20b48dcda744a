/*
 * Exercises the header container and the HTTP client end to end, with real sockets on loopback
 * instead of a mocked transport. A typical client test gives a server a handler that turns a
 * request into a reply, sends requests through Client::Do or StreamLines, then checks both sides:
 * the result the caller got and the requests the server recorded. Failures come back as values, so
 * tests look at the error's kind with Is() and at its text.
 */
#include "pkg/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http.h"

namespace quirn::httpclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::LoopbackHTTPChunk;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;
using namespace std::chrono_literals;

// Leaves the other fields of the reply at their defaults, the reason phrase included; tests that
// need headers or a reason of their own build the struct directly.
LoopbackHTTPResponse Reply(int status, std::string body) {
  return LoopbackHTTPResponse{.Status = status, .Body = std::move(body)};
}

TEST(HeaderTest, NamesMatchWithoutRegardToCaseAndSetReplacesEveryValue) {
  Header h{{"Accept", "a"}, {"x-api-key", "k"}};
  // Add never merges, so both spellings are now separate entries, and Values must find them in the
  // order added.
  h.Add("ACCEPT", "b");
  EXPECT_THAT(h.Values("accept"), ElementsAre("a", "b"));
  // Set reuses the first matching entry and erases the later ones, which is why this field is
  // still at the front below.
  h.Set("accept", "c");
  EXPECT_THAT(h.Values("Accept"), ElementsAre("c"));
  EXPECT_EQ(h.Entries().front().first, "accept");  // written as last set
  EXPECT_EQ(h.Get("X-API-KEY"), "k");
  EXPECT_EQ(h.Get("missing"), "");
  h.Del("X-Api-Key");
  EXPECT_FALSE(h.Has("x-api-key"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(HeaderTest, CanonicalKeys) {
  // In "x-1a" the digit uses up the position after the dash, so the "a" behind it stays lower
  // case. The blank makes a name invalid as a whole, so not even its first letter changes.
  const std::pair<const char*, const char*> cases[] = {
      {"helicone-property-AmbrelFlow", "Helicone-Property-Ambrelflow"},
      {"Helicone-Property-SourceEpisode", "Helicone-Property-Sourceepisode"},
      {"content-TYPE", "Content-Type"},
      {"x-1a", "X-1a"},
      {"has blank", "has blank"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

TEST(ClientTest, SendsMethodHeadersAndBodyAndReadsTheReply) {
  LoopbackHTTPServer server([](const LoopbackHTTPRequest&) {
    return LoopbackHTTPResponse{.Status = 201,
                                .Headers = {{"X-Request-Id", "r-1"}, {"Set-Thing", "a"}},
                                .Body = "{\"ok\":true}"};
  });
  Client client;
  Request req{.Method = "PUT", .URL = server.URL("/v1/things?x=1"), .Body = "payload"};
  req.Headers.Set("Authorization", "Bearer t");
  // libcurl takes "Name:" with nothing after it as an order to leave the header out, so an empty
  // value needs special handling to reach the server.
  req.Headers.Set("X-Empty", "");
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Status, "201 Created");
  EXPECT_EQ(resp->Headers.Get("x-request-id"), "r-1");
  EXPECT_EQ(resp->Body, "{\"ok\":true}");
  EXPECT_EQ(resp->URL, server.URL("/v1/things?x=1"));

  // From here on the server's record is checked, which shows what really went over the wire and
  // not what the client meant to send.
  const auto got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "PUT");
  EXPECT_EQ(got[0].Target, "/v1/things?x=1");
  EXPECT_EQ(got[0].Body, "payload");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer t");
  EXPECT_TRUE(got[0].HasHeader("X-Empty"));
  EXPECT_EQ(got[0].Header("Content-Length"), "7");
  // Nothing the caller did not ask for: no form type, no 100-continue.
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST(ClientTest, AnyStatusIsAReplyWithItsReasonPhrase) {
  // The first case sets no reason and still expects the standard phrase, the second must keep the
  // server's own wording, and 299 has no standard phrase, so the status is the bare number without
  // a trailing blank.
  const std::pair<LoopbackHTTPResponse, const char*> cases[] = {
      {Reply(502, "<html>bad</html>"), "502 Bad Gateway"},
      {LoopbackHTTPResponse{.Status = 404, .Reason = "Nope"}, "404 Nope"},
      {Reply(299, ""), "299"},
  };
  for (const auto& [reply, status] : cases) {
    LoopbackHTTPServer server([reply](const LoopbackHTTPRequest&) { return reply; });
    auto resp = Client().Do(base::Context::Background(),
                            {.Method = "POST", .URL = server.URL("/x")});
    // Even 502 and 404 are successful results here: an error means that no reply was obtained, and
    // judging the status is left to the caller.
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Status, status);
    EXPECT_EQ(resp->Body, reply.Body);
    // A POST without a body still says how long it is.
    EXPECT_EQ(server.Received().at(0).Header("Content-Length"), "0");
  }
}

TEST(ClientTest, OnlyHttpAndHttpsAreSpokenForRequestsAndRedirects) {
  Client client;
  // These requests set no method, so the error prefix shows the default one, written "Get".
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://h/"}) {
    auto resp = client.Do(base::Context::Background(), {.URL = url});
    ASSERT_FALSE(resp) << url;
    EXPECT_TRUE(resp.error().Is(ErrUnsupportedScheme));
    // The std::string turns the first + into concatenation; a literal and a char pointer cannot be
    // added.
    EXPECT_THAT(resp.error().message(), StartsWith(std::string("Get \"") + url + "\": "));
  }
  // The first URL is acceptable here and the forbidden scheme appears only in the redirect, so
  // checking the caller's URL alone would not pass this part.
  LoopbackHTTPServer server([](const LoopbackHTTPRequest&) {
    return LoopbackHTTPResponse{.Status = 302, .Headers = {{"Location", "file:///etc/passwd"}}};
  });
  auto resp = client.Do(base::Context::Background(), {.URL = server.URL("/go")});
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("file"));
  EXPECT_EQ(server.Received().size(), 1u);
}

TEST(ClientTest, RedirectsAreFollowedWithoutCredentialsForAnotherPort) {
  LoopbackHTTPServer other([](const LoopbackHTTPRequest&) { return Reply(200, "elsewhere"); });
  // Taken before the origin server is built, because its handler captures the address by value.
  const std::string target = other.URL("/landed");
  // Three routes: "/same" redirects within this server through a relative Location, "/final" ends
  // that chain, and other paths are sent to the second server with a 302.
  LoopbackHTTPServer origin([target](const LoopbackHTTPRequest& r) {
    if (r.Path() == "/same") {
      return LoopbackHTTPResponse{.Status = 307, .Headers = {{"Location", "/final"}}};
    }
    if (r.Path() == "/final") return Reply(200, "here");
    return LoopbackHTTPResponse{.Status = 302, .Headers = {{"Location", target}}};
  });
  Client client;
  Request req{.Method = "POST", .URL = origin.URL("/same"), .Body = "b"};
  req.Headers.Set("Authorization", "Bearer secret");
  req.Headers.Set("Cookie", "session=secret");
  auto same = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->Body, "here");
  // The reply reports the URL that finally answered, not the one requested.
  EXPECT_EQ(same->URL, origin.URL("/final"));
  // The same host and port keep the credentials and, after a 307, the body.
  const auto at_origin = origin.Received();
  ASSERT_EQ(at_origin.size(), 2u);
  EXPECT_EQ(at_origin[1].Method, "POST");
  EXPECT_EQ(at_origin[1].Body, "b");
  EXPECT_EQ(at_origin[1].Header("Authorization"), "Bearer secret");

  // The same request is reused with its body and both credentials, so only the destination differs
  // from the first half.
  req.URL = origin.URL("/away");
  auto away = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->Body, "elsewhere");
  const auto at_other = other.Received();
  // The first half never touched this server, so its single request is the redirected one.
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_FALSE(at_other[0].HasHeader("Authorization"));
  EXPECT_FALSE(at_other[0].HasHeader("Cookie"));
  // A 302 turns the POST into a GET, as browsers and other clients do.
  EXPECT_EQ(at_other[0].Method, "GET");
}

TEST(ClientTest, RedirectLoopsEndAtTheLimit) {
  LoopbackHTTPServer server([](const LoopbackHTTPRequest&) {
    return LoopbackHTTPResponse{.Status = 302, .Headers = {{"Location", "/again"}}};
  });
  // The handler redirects whatever the path, so the chain has no end. The first request plus three
  // followed redirects make the four requests counted below; the next redirect is the error.
  auto resp = Client({.MaxRedirects = 3}).Do(base::Context::Background(), {.URL = server.URL()});
  ASSERT_FALSE(resp);
  EXPECT_EQ(server.Received().size(), 4u);
}

TEST(ClientTest, TheRequestLimitCoversASilentServerAndTheRequestsOwnLimitWins) {
  LoopbackHTTPServer server(
      [](const LoopbackHTTPRequest&) { return LoopbackHTTPResponse{.Answer = false}; });
  // The two limits are far apart on purpose: if the client's hour won over the request's 200ms,
  // the test would visibly hang.
  Client client({.Timeout = 1h});
  auto resp = client.Do(base::Context::Background(), {.URL = server.URL(), .Timeout = 200ms});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrTimeout));
  EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + server.URL() + "\": timeout after"));

  // This request carries no limit of its own, so the client's applies.
  auto by_client = Client({.Timeout = 200ms}).Do(base::Context::Background(), {.URL = server.URL()});
  ASSERT_FALSE(by_client);
  EXPECT_TRUE(by_client.error().Is(ErrTimeout));
}

TEST(ClientTest, ACancelledContextEndsAStalledBodyRead) {
  LoopbackHTTPServer server([](const LoopbackHTTPRequest&) {
    return LoopbackHTTPResponse{.Chunks = {{.Data = "first\n"}}, .Stall = true};
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> lines;
  // Declared outside the handler because the handler starts the thread while the test has to join
  // it after StreamLines returns.
  std::thread canceller;
  auto resp = Client().StreamLines(
      ctx, {.URL = server.URL()}, [&](const Response& head, std::string_view line) -> Result<bool> {
        EXPECT_EQ(head.StatusCode, 200);
        lines.emplace_back(line);
        // The body now stalls; only the context can end the read.
        canceller = std::thread([c = cancel] {
          // The pause lets the handler return and the client go back to waiting for the body, so
          // that the cancellation meets a blocked read.
          std::this_thread::sleep_for(50ms);
          c();
        });
        return true;
      });
  // Joined before an ASSERT can leave the test, since destroying a std::thread that is still
  // joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::ErrCanceled));
  EXPECT_THAT(lines, ElementsAre("first"));

  // A context that is already done sends nothing.
  auto late = Client().Do(ctx, {.URL = server.URL()});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrCanceled));
  EXPECT_EQ(server.Received().size(), 1u);
}

TEST(ClientTest, LinesArriveAsTheyComeAndTheHandlerCanStop) {
  // The chunks cut "data: {}" in two, mix CRLF with LF, hold one blank line and end without a
  // newline. The client must join the pieces, strip either ending, pass the blank line on as ""
  // and still deliver "tail" at the end of the body.
  LoopbackHTTPServer server([](const LoopbackHTTPRequest&) {
    return LoopbackHTTPResponse{.Chunks = {{.Data = "event: status\r\nda"},
                                           {.PauseBefore = 20ms, .Data = "ta: {}\n\n"},
                                           {.PauseBefore = 20ms, .Data = "tail"}}};
  });
  std::vector<std::string> lines;
  auto all = Client().StreamLines(base::Context::Background(), {.URL = server.URL()},
                                  [&](const Response&, std::string_view line) -> Result<bool> {
                                    lines.emplace_back(line);
                                    return true;
                                  });
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_THAT(lines, ElementsAre("event: status", "data: {}", "", "tail"));
  // Lines handed to the handler are not collected in the body as well.
  EXPECT_EQ(all->Body, "");

  lines.clear();
  auto stopped = Client().StreamLines(base::Context::Background(), {.URL = server.URL()},
                                      [&](const Response&, std::string_view line) -> Result<bool> {
                                        lines.emplace_back(line);
                                        // True after the first line (1 < 2) and false after the
                                        // second (2 < 2), which ends the stream early; such a stop
                                        // counts as success.
                                        return lines.size() < 2;
                                      });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_THAT(lines, ElementsAre("event: status", "data: {}"));

  // An error from the handler comes back with its text as it was, without the method and URL
  // prefix of transport errors.
  auto refused = Client().StreamLines(
      base::Context::Background(), {.URL = server.URL()},
      [&](const Response&, std::string_view) -> Result<bool> { return Fail("no more"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no more");

  // The final argument limits the line length. "event: status" has 13 bytes, so the first line
  // already breaks a limit of 8.
  auto too_long = Client().StreamLines(
      base::Context::Background(), {.URL = server.URL()},
      [&](const Response&, std::string_view) -> Result<bool> { return true; }, 8);
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().message(), HasSubstr("line longer than 8 bytes"));
}

TEST(ClientTest, OneClientServesManyThreads) {
  std::atomic<int> served{0};
  LoopbackHTTPServer server([&](const LoopbackHTTPRequest& r) {
    ++served;
    return Reply(200, r.Body);
  });
  // Const and shared by all the threads: sending must not need a change to the client that callers
  // can see.
  const Client client({.Timeout = 30s});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Unique per request, from 0 to 704, since j stays below 100. A reply delivered to the
        // wrong thread would therefore fail the comparison.
        const std::string body = std::to_string(i * 100 + j);
        auto resp = client.Do(base::Context::Background(),
                              {.Method = "POST", .URL = server.URL(), .Body = body});
        if (resp && resp->Body == body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(served.load(), 40);
}

TEST(ClientTest, AnUnreachableServerIsATransportError) {
  int port = 0;
  {
    // Lives just long enough to be given a port; once the scope ends nothing should be listening
    // there, so the connection fails at once.
    LoopbackHTTPServer gone([](const LoopbackHTTPRequest&) { return Reply(200, ""); });
    port = gone.Port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto resp = Client().Do(base::Context::Background(), {.URL = url});
  ASSERT_FALSE(resp);
  // A failed connection must stay distinguishable from an expired limit.
  EXPECT_FALSE(resp.error().Is(ErrTimeout));
  EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + url + "\": "));
}

}  // namespace
}  // namespace quirn::httpclient
