/*
 * Runs the analytics functions against a loopback HTTP server and a temporary HOME, checking the
 * posted bodies, the shared id file and the settings Init leaves behind. Settings and sender are
 * process-wide, so each test calls Init for itself and TearDown puts the defaults back. No test
 * calls Shutdown, because the one sender would then post nothing for the tests after it.
 */
#include "pkg/analytics/analytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_home.h"

namespace quirn::analytics {
namespace {

using ::testing::ElementsAre;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;
using namespace std::chrono_literals;

// A temporary HOME and no analytics settings in the environment.
class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUIRN_ANALYTICS_DISABLED");
    ::unsetenv("TARNWICK_SHARED_ANALYTICS_DIR");
  }
  // The variables go first: with QUIRN_ANALYTICS_DISABLED still "1", Init would keep this test's
  // settings. The workspace path is cleared by hand because Init carries it over.
  void TearDown() override {
    ::unsetenv("QUIRN_ANALYTICS_DISABLED");
    ::unsetenv("TARNWICK_SHARED_ANALYTICS_DIR");
    SetWorkspacePath("");
    (void)Init({});
  }
  std::string SharedFile() const { return home_ + "/.tarnwick/analytics-id.json"; }

  testsupport::TempHome temp_home_;
  // Initialized from temp_home_, so it must stay declared after it.
  const std::string home_ = temp_home_.path();
};

// A capture service that records every event.
class Capture {
 public:
  // The sender ignores the reply, so the body returned here does not matter.
  Capture() : server_([](const LoopbackHTTPRequest&) { return LoopbackHTTPResponse{.Body = "1"}; }) {}
  std::string Host() const { return server_.URL(""); }
  // The bodies of the first `n` events, once they have arrived.
  std::vector<LoopbackHTTPRequest> Wait(size_t n) {
    // The ASSERT macros need a function returning void, so a failed wait is only recorded here;
    // callers check the size or use at(0).
    EXPECT_TRUE(server_.WaitForRequests(n));
    return server_.Received();
  }

 private:
  LoopbackHTTPServer server_;
};

// Parsed in order, since one test compares the order of the keys.
base::json::OrderedJson Body(const LoopbackHTTPRequest& r) {
  return base::json::ParseOrdered(r.Body).value();
}

// Holds only in a build configured without a key. With sending off, Track must return before it
// asks for the id, which is what would create the directory and the file.
TEST_F(AnalyticsTest, ThisBuildHasNoKeySoNothingIsEnabled) {
  ASSERT_TRUE(Init({.CLICommand = "quirn", .Version = "1.0.0"}));
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(APIKey(), "");
  // Nothing can be sent, so no id file is left behind, events or not.
  Track(base::Context::Background(), "ambrel_cli_started", {});
  EXPECT_FALSE(base::FileExists(SharedFile()));
  EXPECT_FALSE(base::FileExists(home_ + "/.tarnwick"));
  // The LLM proxy, which sends the id, has it made when it asks.
  EXPECT_FALSE(DistinctID().empty());
  // Asking for the id creates the file even while sending is off.
  EXPECT_TRUE(base::FileExists(SharedFile()));
}

TEST_F(AnalyticsTest, OneEventPostsTheCaptureBody) {
  Capture capture;
  // The stray spaces, slashes and newline are there to show that Init trims them; a slash left on
  // the host would show up in the request target below.
  ASSERT_TRUE(Init({.APIKey = " phc_key ",
                    .Host = capture.Host() + "//",
                    .CLICommand = " quirn diff ",
                    .Version = "1.2.3\n"}));
  ASSERT_TRUE(Enabled());
  EXPECT_FALSE(base::FileExists(SharedFile()));  // made by the first event sent
  SetWorkspacePath("/work/project");
  // os_name clashes with a standard property and must lose; the other two must come through
  // unchanged.
  Track(base::Context::Background(), "ambrel_ask_invoked",
        {{"os_name", "mine"}, {"query_length", 12}, {"zeta", "kept"}});
  const auto got = capture.Wait(1);
  EXPECT_TRUE(base::FileExists(SharedFile()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Target, "/capture/");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");

  const base::json::OrderedJson body = Body(got[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("api_key", "event", "distinct_id", "timestamp", "properties"));
  EXPECT_EQ(body["api_key"], "phc_key");
  EXPECT_EQ(body["event"], "ambrel_ask_invoked");
  EXPECT_EQ(body["distinct_id"], DistinctID());
  const std::string timestamp = body["timestamp"];
  // Ten characters of date, a T, eight of time and a Z make 20, so fractions of a second would
  // show up here.
  EXPECT_EQ(timestamp.size(), 20u) << timestamp;  // whole seconds
  EXPECT_TRUE(timestamp.ends_with("Z")) << timestamp;
  EXPECT_TRUE(base::ParseRFC3339(timestamp)) << timestamp;
  const auto& p = body["properties"];
  EXPECT_EQ(p["cli_command"], "quirn diff");
  EXPECT_EQ(p["extension_version"], "1.2.3");
  EXPECT_EQ(p["$device_id"], DistinctID());
  EXPECT_EQ(p["editor_name"], "Quirn CLI");
  EXPECT_EQ(p["editor_type"], "CLI");
  EXPECT_EQ(p["os_arch"], "amd64");
  EXPECT_EQ(p["os_platform"], "linux");
  EXPECT_EQ(p["os_name"], internal::resolveOSName());
  EXPECT_NE(p["os_name"], "mine");
  EXPECT_EQ(p["os_version"], internal::resolveOSVersion());
  EXPECT_EQ(p["workspace_path"], "/work/project");
  EXPECT_EQ(p["query_length"], 12);
  EXPECT_EQ(p["zeta"], "kept");
  // Ten standard properties plus query_length and zeta. The caller's os_name adds none, as it is
  // overwritten.
  EXPECT_EQ(p.size(), 12u);
}

TEST_F(AnalyticsTest, WithoutARecordedPathTheWorkspaceIsTheCurrentDirectory) {
  Capture capture;
  ASSERT_TRUE(Init({.APIKey = "k", .Host = capture.Host()}));
  // An earlier path would survive Init, so it is cleared explicitly.
  SetWorkspacePath("");
  const std::string cwd = std::filesystem::current_path().string();
  Track(base::Context::Background(), "e", nullptr);
  const auto got = capture.Wait(1);
  EXPECT_EQ(Body(got.at(0))["properties"]["workspace_path"], cwd);
  // No command line or version given: those two are left out.
  EXPECT_FALSE(Body(got.at(0))["properties"].contains("cli_command"));
  EXPECT_FALSE(Body(got.at(0))["properties"].contains("extension_version"));
}

// Events are posted in order by one sender, so once a later event has
// arrived an earlier one that was not posted never will be.
TEST_F(AnalyticsTest, TheSwitchAnEmptyNameAndAnEndedContextSendNothing) {
  Capture capture;
  const Options options{.APIKey = "k", .Host = capture.Host(), .CLICommand = "quirn a"};
  ASSERT_TRUE(Init(options));
  // The empty name and the ended context are tried while sending is on, so the switch cannot be
  // what stops them.
  Track(base::Context::Background(), "", nullptr);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Track(ended, "ended", nullptr);

  ::setenv("QUIRN_ANALYTICS_DISABLED", "1", 1);
  // Init succeeds here too but only turns sending off, so "quirn b" must not replace "quirn a".
  ASSERT_TRUE(Init({.APIKey = "k", .Host = capture.Host(), .CLICommand = "quirn b"}));
  EXPECT_FALSE(Enabled());
  Track(base::Context::Background(), "while-disabled", nullptr);
  // Only "1" counts; the other settings stayed as they were.
  EXPECT_EQ(Current().CLICommand, "quirn a");
  // The value is compared untrimmed, so even " 1" leaves sending on.
  for (const char* value : {"true", " 1", "yes"}) {
    ::setenv("QUIRN_ANALYTICS_DISABLED", value, 1);
    ASSERT_TRUE(Init(options));
    EXPECT_TRUE(Enabled()) << value;
  }
  Track(base::Context::Background(), "after", nullptr);
  const auto got = capture.Wait(1);
  // Exactly one request, the last event tracked, shows that the three before it were not posted.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Body(got[0])["event"], "after");
}

TEST_F(AnalyticsTest, TimeOutsOfTheClient) {
  // The client is made even if there is no host to send to, so its timeout can be checked without
  // a server. A negative timeout counts as none given.
  ASSERT_TRUE(Init({.APIKey = "k", .Timeout = -5s}));
  EXPECT_EQ(Current().HTTPClient->Timeout(), 1500ms);
  ASSERT_TRUE(Init({.APIKey = "k", .Timeout = 3s}));
  EXPECT_EQ(Current().HTTPClient->Timeout(), 3s);
  auto own = std::make_shared<const httpclient::Client>(httpclient::ClientOptions{.Timeout = 7s});
  // A client handed in keeps its own 7 s; the 1 s beside it is ignored.
  ASSERT_TRUE(Init({.APIKey = "k", .Timeout = 1s, .HTTPClient = own}));
  EXPECT_EQ(Current().HTTPClient, own);
  EXPECT_EQ(Current().HTTPClient->Timeout(), 7s);
}

TEST_F(AnalyticsTest, TheSharedIdFileIsCreatedOnceAndReadBack) {
  ASSERT_TRUE(Init({}));
  const std::string id = DistinctID();
  auto uuid = base::ParseUuid(id);
  ASSERT_TRUE(uuid) << id;
  EXPECT_EQ(uuid->Version(), 4);
  // The mask 0xc0 keeps the top two bits, which must be 10.
  EXPECT_EQ(uuid->bytes[8] & 0xc0, 0x80);  // the RFC 4122 variant
  EXPECT_EQ(uuid->String(), id);
  const std::string text = base::ReadFile(SharedFile()).value();
  const std::string head = "{\n  \"analytics_id\": \"" + id + "\",\n  \"created_at\": \"";
  // The tail starts with the Z that ends the time, so the text cut out below is one character
  // longer than the gap between head and tail, to keep that Z.
  const std::string tail = "Z\",\n  \"source\": \"quirn-cli\"\n}";
  ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  EXPECT_TRUE(base::ParseRFC3339(text.substr(head.size(), text.size() - head.size() - tail.size() + 1)))
      << text;
  struct stat file_st {}, dir_st{};
  ASSERT_EQ(::stat(SharedFile().c_str(), &file_st), 0);
  ASSERT_EQ(::stat((home_ + "/.tarnwick").c_str(), &dir_st), 0);
  EXPECT_EQ(file_st.st_mode & 0777, 0644u);
  // The directory's mode is cut by the umask, unlike the file's: under 077 it would be 0700. The
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  EXPECT_EQ(dir_st.st_mode & 0777, 0755u & ~[] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());

  // Init forgets the id held in memory, so getting the same one again shows that it was read from
  // the file.
  ASSERT_TRUE(Init({}));
  EXPECT_EQ(DistinctID(), id);
  EXPECT_EQ(base::ReadFile(SharedFile()).value(), text);

  // Another program's file serves just the same.
  const std::string dir = home_ + "/elsewhere";
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/analytics-id.json",
                                    R"({"analytics_id":"from-capture-tool","source":"x"})", 0644));
  ::setenv("TARNWICK_SHARED_ANALYTICS_DIR", ("  " + dir + "\t").c_str(), 1);
  ASSERT_TRUE(Init({}));
  EXPECT_EQ(DistinctID(), "from-capture-tool");
}

TEST_F(AnalyticsTest, AnUnusableSharedFileIsLeftAloneAndTheHashedIdUsed) {
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const char* user = std::getenv("USER");
  // The same sum as the fallback in initDistinctID, with an unset USER counted as empty.
  const std::string hashed = base::Sha256Hex(std::string(host) + "-" + (user ? user : ""));
  ASSERT_TRUE(base::MakeDirs(home_ + "/.tarnwick", 0755));
  // One case for each kind of refusal: an empty id, text that is not JSON, and JSON that is not an
  // object.
  for (const char* content : {R"({"analytics_id":"","source":"x"})", "not json", "[1]"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(base::WriteFileAtomic(SharedFile(), content, 0644));
    // Needed in each round: without it DistinctID would return the id kept from the round before
    // and not look at the new file.
    ASSERT_TRUE(Init({}));
    EXPECT_EQ(DistinctID(), hashed);
    EXPECT_EQ(base::ReadFile(SharedFile()).value(), content);
  }
}

// Tracks from four threads while a fifth keeps replacing the settings. Each Init passes the same
// key and host, so sending stays on throughout.
TEST_F(AnalyticsTest, InitAndTrackRunTogether) {
  Capture capture;
  ASSERT_TRUE(Init({.APIKey = "k", .Host = capture.Host()}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int j = 0; j < 5; ++j) Track(base::Context::Background(), "e" + std::to_string(i), {});
    });
  }
  threads.emplace_back([&] {
    for (int j = 0; j < 10; ++j) {
      (void)Init({.APIKey = "k", .Host = capture.Host(), .CLICommand = std::to_string(j)});
      SetWorkspacePath("/p" + std::to_string(j));
      (void)DistinctID();
      (void)APIKey();
    }
  });
  for (auto& t : threads) t.join();
  // Four threads with five events each make 20, well under the queue limit, so none may be
  // dropped.
  EXPECT_EQ(capture.Wait(20).size(), 20u);
}

}  // namespace
}  // namespace quirn::analytics
