#include "pkg/slack/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http.h"

namespace quirn::slack {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::LoopbackHTTPReply;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;
using namespace std::chrono_literals;
namespace json = base::json;

constexpr char kToken[] = "xoxb-secret-token";

LoopbackHTTPResponse Reply(int status, std::string body) {
  return LoopbackHTTPResponse{.Status = status, .Body = std::move(body)};
}

Client NewClient(const LoopbackHTTPServer& server, std::chrono::nanoseconds timeout = 10s) {
  return Client(ClientOptions{.Token = kToken,
                              .Channel = "#eng",
                              .APIBase = server.URL(""),
                              .Timeout = timeout});
}

json::Json Body(const LoopbackHTTPRequest& r) {
  auto parsed = json::Parse(r.Body);
  EXPECT_TRUE(parsed) << r.Body;
  return parsed ? *parsed : json::Json();
}

// The form fields of an application/x-www-form-urlencoded body, in order.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body) {
  auto unescape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(at, end - at);
    const size_t eq = pair.find('=');
    fields.emplace_back(unescape(pair.substr(0, eq)),
                        eq == std::string::npos ? "" : unescape(pair.substr(eq + 1)));
    at = end + 1;
  }
  return fields;
}

Block Section(const std::string& text) {
  return Block{{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", text}}}};
}

TEST(ClientTest, MessageRequestsAreExact) {
  LoopbackHTTPServer server([](const LoopbackHTTPRequest& r) {
    if (r.Path() == "/api/chat.update") return Reply(200, R"({"ok":true})");
    return Reply(200, R"({"ok":true,"ts":"111.222","channel":"C123"})");
  });
  const Client client = NewClient(server);
  const auto ctx = base::Context::Background();

  auto posted = client.PostMessage(ctx, "fallback", {Section("hi")});
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->ThreadTS, "111.222");
  EXPECT_EQ(posted->MessageTS, "111.222");
  EXPECT_EQ(posted->ChannelID, "C123");
  auto reply = client.PostReply(ctx, "111.222", "", {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "111.222");
  ASSERT_TRUE(client.EditMessage(ctx, "C999", "111.222", "new", {Section("x")}));

  const auto got = server.Received();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(got[0].Path(), "/api/chat.postMessage");
  EXPECT_EQ(Body(got[0]), json::Json::parse(R"({"channel":"#eng","text":"fallback","blocks":
      [{"type":"section","text":{"type":"mrkdwn","text":"hi"}}]})"));
  // No blocks: no member at all, and the empty text is still sent.
  EXPECT_EQ(got[1].Path(), "/api/chat.postMessage");
  EXPECT_EQ(Body(got[1]), json::Json::parse(R"({"channel":"#eng","thread_ts":"111.222","text":""})"));
  // An edit addresses the channel it is given, not the configured one.
  EXPECT_EQ(got[2].Path(), "/api/chat.update");
  EXPECT_EQ(Body(got[2]), json::Json::parse(R"({"channel":"C999","ts":"111.222","text":"new",
      "blocks":[{"type":"section","text":{"type":"mrkdwn","text":"x"}}]})"));
}

TEST(ClientTest, RepliesDecideTheOutcome) {
  struct Case {
    std::string name;
    LoopbackHTTPResponse reply;
    std::string error;  // empty: success; "prefix*": starts with the prefix
    bool dump;          // the invalid_blocks dump on standard error
  };
  const std::vector<Case> cases = {
      {"500 with ok true succeeds", Reply(500, R"({"ok":true,"ts":"9.9","channel":"C1"})"), "",
       false},
      {"an HTML page", Reply(502, "<html><body>Bad Gateway</body></html>"),
       "unmarshal response: *", false},
      {"a JSON list", Reply(200, "[]"), "unmarshal response: *", false},
      {"ok of the wrong kind", Reply(200, R"({"ok":"yes"})"), "unmarshal response: *", false},
      {"invalid_blocks", Reply(200, R"({"ok":false,"error":"invalid_blocks"})"),
       "slack api error: invalid_blocks", true},
      {"another code", Reply(200, R"({"ok":false,"error":"channel_not_found"})"),
       "slack api error: channel_not_found", false},
      {"no code", Reply(200, R"({"ok":false})"), "slack api error: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHTTPServer server([&](const LoopbackHTTPRequest&) { return c.reply; });
    const Client client = NewClient(server);
    ::testing::internal::CaptureStderr();
    auto posted = client.PostMessage(base::Context::Background(), "the text", {Section("b")});
    const std::string err_out = ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      ASSERT_TRUE(posted) << posted.error().message();
      EXPECT_EQ(posted->ThreadTS, "9.9");
      EXPECT_EQ(posted->MessageTS, "9.9");
      EXPECT_EQ(posted->ChannelID, "C1");
    } else {
      ASSERT_FALSE(posted);
      if (c.error.back() == '*') {
        EXPECT_THAT(posted.error().message(), StartsWith(c.error.substr(0, c.error.size() - 1)));
      } else {
        EXPECT_EQ(posted.error().message(), c.error);
      }
    }
    if (c.dump) {
      const auto sent = server.Received();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(err_out, "[SLACK_DEBUG] Invalid blocks error. Payload:\n" + sent[0].Body + "\n");
      EXPECT_THAT(err_out, Not(HasSubstr(kToken)));
    } else {
      EXPECT_EQ(err_out, "");
    }
  }
}

TEST(ClientTest, UploadGoesThroughThreeRequests) {
  LoopbackHTTPServer server(LoopbackHTTPReply{.Status = 200, .Body = "OK - 2"});
  // The fake's own address as the upload address: same scheme and host.
  LoopbackHTTPServer api([&](const LoopbackHTTPRequest& r) {
    if (r.Path() == "/api/files.getUploadURLExternal") {
      return Reply(200, R"({"ok":true,"upload_url":")" + server.URL("/upload/abc") +
                            R"(","file_id":"F42"})");
    }
    return Reply(200, R"({"ok":true})");
  });
  const Client client = NewClient(api);
  const std::string name = "my notes & plans = v2.md";
  auto id = client.UploadFileToThread(base::Context::Background(), "C7", "1.5", name, "\xC3\xA9",
                                      "Notes", "updated");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "F42");

  const auto calls = api.Received();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Path(), "/api/files.getUploadURLExternal");
  EXPECT_EQ(calls[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(calls[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(DecodeForm(calls[0].Body), (Fields{{"filename", name}, {"length", "2"}}));
  EXPECT_EQ(calls[1].Path(), "/api/files.completeUploadExternal");
  EXPECT_EQ(calls[1].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(calls[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(Body(calls[1]), json::Json::parse(R"({"files":[{"id":"F42","title":"Notes"}],
      "channel_id":"C7","thread_ts":"1.5","initial_comment":"updated"})"));

  const auto uploads = server.Received();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Path(), "/upload/abc");
  EXPECT_EQ(uploads[0].Body, "\xC3\xA9");
  EXPECT_EQ(uploads[0].Header("Content-Type"), "text/plain");
  EXPECT_FALSE(uploads[0].HasHeader("Authorization"));
}

TEST(ClientTest, UploadFailures) {
  struct Case {
    std::string name;
    std::string upload_url;  // "SELF": the fake's own /up
    int upload_status;
    std::string complete_reply;
    std::string error;
    size_t requests;  // how many reached the fake
  };
  const std::string refused = R"({"ok":false,"error":"x","response_metadata":{"messages":["m1","m2"]}})";
  const std::vector<Case> cases = {
      {"content answered 201: no completion", "SELF", 201, R"({"ok":true})",
       "upload content failed: HTTP 201", 2},
      {"completion refused", "SELF", 200, refused,
       "complete upload failed: x (messages: [m1 m2], response: " + refused + ")", 3},
      {"completion refused without messages", "SELF", 200, R"({"ok":false,"error":"y"})",
       R"(complete upload failed: y (messages: [], response: {"ok":false,"error":"y"}))", 3},
      {"plain http to another host", "http://files.example.com/up", 200, "",
       R"(upload content: refusing upload address "http://files.example.com/up")", 1},
      {"loopback, but another host name", "http://localhost:1/up", 200, "",
       R"(upload content: refusing upload address "http://localhost:1/up")", 1},
      {"a look-alike host", "http://127.0.0.1.example.com/up", 200, "",
       R"(upload content: refusing upload address "http://127.0.0.1.example.com/up")", 1},
      {"no scheme", "/up", 200, "", R"(upload content: refusing upload address "/up")", 1},
      {"another scheme", "file:///etc/passwd", 200, "",
       R"(upload content: refusing upload address "file:///etc/passwd")", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string self;
    LoopbackHTTPServer server([&](const LoopbackHTTPRequest& r) {
      if (r.Path() == "/api/files.getUploadURLExternal") {
        const std::string url = c.upload_url == "SELF" ? self : c.upload_url;
        return Reply(200, R"({"ok":true,"upload_url":")" + url + R"(","file_id":"F1"})");
      }
      if (r.Path() == "/up") return Reply(c.upload_status, "");
      return Reply(200, c.complete_reply);
    });
    self = server.URL("/up");
    const Client client = NewClient(server);
    auto id = client.UploadFileToThread(base::Context::Background(), "C1", "1.1", "a.md", "body",
                                        "t", "c");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
    EXPECT_EQ(server.Received().size(), c.requests);
  }
}

TEST(ClientTest, UploadAddressRefusals) {
  LoopbackHTTPServer server(
      [](const LoopbackHTTPRequest&) { return Reply(200, R"({"ok":false,"error":"not_authed"})"); });
  const Client client = NewClient(server);
  auto id =
      client.UploadFileToThread(base::Context::Background(), "C1", "1.1", "a.md", "", "t", "c");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "get upload URL failed: not_authed");

  LoopbackHTTPServer html(LoopbackHTTPReply{.Status = 200, .Body = "<html>"});
  id = NewClient(html).UploadFileToThread(base::Context::Background(), "C1", "1.1", "a.md", "", "t",
                                          "c");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message(), StartsWith("decode upload URL response: "));
}

TEST(ClientTest, ASilentServerFailsAtTheLimit) {
  LoopbackHTTPServer server(LoopbackHTTPReply{.Answer = false});
  const Client client = NewClient(server, 200ms);
  auto posted = client.PostMessage(base::Context::Background(), "t", {});
  ASSERT_FALSE(posted);
  EXPECT_THAT(posted.error().message(), StartsWith("http request: "));
  EXPECT_TRUE(posted.error().Is(httpclient::ErrTimeout)) << posted.error().message();
  EXPECT_THAT(posted.error().message(), Not(HasSubstr(kToken)));
}

TEST(ClientTest, ACancelledContextEndsTheRequest) {
  LoopbackHTTPServer server(LoopbackHTTPReply{.Answer = false});
  const Client client = NewClient(server, 0s);  // no limit of its own
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    server.WaitForRequests(1);
    cancel();
  });
  auto reply = client.PostReply(ctx, "1.1", "t", {});
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), StartsWith("http request: "));
  EXPECT_TRUE(reply.error().Is(base::ErrCanceled)) << reply.error().message();
}

TEST(CheckAPIBaseTest, OnlyHttpsOrLoopbackHttp) {
  const std::pair<const char*, bool> cases[] = {
      {"https://slack.com", true},
      {"HTTPS://slack.example.com:8443", true},
      {"http://127.0.0.1:5000", true},
      {"http://127.9.9.9", true},
      {"http://localhost:80", true},
      {"http://[::1]:9000", true},
      {"http://slack.com", false},
      {"http://10.0.0.1:80", false},
      {"http://127.0.0.1.nip.io", false},
      {"ftp://127.0.0.1", false},
      {"slack.com", false},
      {"", false},
  };
  for (const auto& [base, ok] : cases) EXPECT_EQ(CheckAPIBase(base).has_value(), ok) << base;
}

}  // namespace
}  // namespace quirn::slack
