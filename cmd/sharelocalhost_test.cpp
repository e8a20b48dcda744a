// sharelocalhost: the sharing run over an in-process tunnel transport, the
// voice memos, the port picker with a fake lsof, and the built program's
// list, kill and kill-all against a fake of the platform.
#include "cmd/sharelocalhost.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/command_runner_for_test.h"
#include "cmd/platform_fake_for_test.h"
#include "pkg/base/signals.h"
#include "pkg/base/socket.h"
#include "tests/support/chisel_peer.h"
#include "tests/support/temp_home.h"

namespace quirn::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using webtest::ChildOutcome;
using webtest::Json;
using webtest::LoopbackHTTPRequest;
using webtest::LoopbackHTTPResponse;

// Splices `data` in as raw JSON, so the caller must pass valid JSON: Envelope("[]") gives
// {"success":true,"data":[]}, while a bare word would break the whole answer.
std::string Envelope(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }

// Builds the expected expiry text in the zone of the machine running the test, so the comparison
// holds wherever it runs. The division drops the milliseconds (1749564309000 becomes 1749564309),
// and strftime's return value, the length written, sets the length of the string.
std::string LocalRFC1123(int64_t millis) {
  const time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm local {};
  ::localtime_r(&seconds, &local);
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %Z", &local));
}

// The OSC 8 terminal hyperlink: the address is given once as the target and once as the visible
// text, and the second sequence with no address closes the link. Without it the terminal would
// treat the following text as linked too.
std::string Link(const std::string& url) {
  return "\033]8;;" + url + "\033\\" + url + "\033]8;;\033\\";
}

// The tunnel transport of the tests: starts or refuses, ends by itself
// with an error when told, ends without one when closed.
class FakeTunnel : public tunnel::Client {
 public:
  // With neither error set, Start succeeds and Wait blocks until Close, which is how a healthy
  // tunnel behaves here.
  struct Script {
    std::optional<std::string> start_error{};
    std::optional<std::string> end_error{};  // ends at once after starting
  };
  explicit FakeTunnel(Script script) : script_(std::move(script)) {}

  // The refusal is checked before `started_` is set, so a refused start does not release
  // WaitStarted.
  Status Start(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (script_.start_error) return Fail(*script_.start_error);
    started_ = true;
    wake_.notify_all();
    return Ok();
  }
  // A scripted end returns at once, whatever `closed_` says. Otherwise the predicate looks at the
  // flag before sleeping, so a Close that came before Wait is not lost, and the lock is released
  // during the wait so that Close can take it.
  Status Wait() override {
    std::unique_lock lock(mu_);
    if (script_.end_error) return Fail(*script_.end_error);
    wake_.wait(lock, [&] { return closed_; });
    return Ok();
  }
  // The flag is set under the lock before the notification, so a waiter cannot check the old value
  // and then sleep through the wake-up. A second call changes nothing.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_.notify_all();
  }
  // Limited to 30 seconds so that a run which never starts its tunnel gives a false result rather
  // than a hang. The flag is never reset, so a call made after the start returns at once.
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    return wake_.wait_for(lock, std::chrono::seconds(30), [&] { return started_; });
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // `script_` stays as constructed. `mu_` guards the two flags below, which go from false to true
  // and never back; one condition variable serves both, so each waiter tests its own flag.
  Script script_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;
  bool closed_ = false;
};

// The values reappear in the assertions: the branded address is printed although the public one is
// present too, usage gives "Active shares: 1/3", and the listen port 9001 with port 3000 gives the
// remote "R:9001:localhost:3000".
const std::string kTunnel = Envelope(
    R"({"tunnelId":"tn-abcdefgh12","publicUrl":"https://pub.example/x","brandedUrl":"https://brand.example/x",)"
    R"("chiselEndpoint":"https://chisel.example","secret":"s3cret","port":3000,"chiselListenPort":9001,)"
    R"("expiresAt":1749564309000,"usage":{"active":1,"pending":0,"total":1,"limit":3}})");

class ShareRunTest : public ::testing::Test {
 protected:
  // Colours are off because the tests compare stderr text exactly. The routes set here are the
  // ordinary answers; a test that needs another one registers the same method and path again
  // before it shares.
  void SetUp() override {
    ui::SetColorsEnabled(false);
    platform_.OnJson("POST", "/api/v2/tunnels", 200, kTunnel);
    platform_.OnJson("DELETE", "/api/v2/tunnels/tn-abcdefgh12", 204, "");
    platform_.OnJson("GET", "/api/v2/tunnels/tn-abcdefgh12/feedback", 200, Envelope("[]"));
  }
  // A builder handing out `fake`, the settings kept.
  tunnel::Builder Builder(std::shared_ptr<FakeTunnel> fake) {
    // The lambda writes into the fixture through `this`, so it must not be called after the
    // fixture is gone. `fake` is held by shared pointer and stays alive as long as the builder
    // does.
    return [this, fake](const tunnel::Settings& s) -> Result<std::unique_ptr<tunnel::Client>> {
      settings_ = s;
      ++built_;
      // The run takes sole ownership of the client it is given, yet a test still asks the fake
      // whether it was closed after the run has ended. This handle is what the run owns and
      // destroys; it forwards each call to the shared fake, which lives on.
      struct Handle : tunnel::Client {
        std::shared_ptr<FakeTunnel> f;
        Status Start(const base::Context& c) override { return f->Start(c); }
        Status Wait() override { return f->Wait(); }
        void Close() override { f->Close(); }
      };
      auto handle = std::make_unique<Handle>();
      handle->f = fake;
      return std::unique_ptr<tunnel::Client>(std::move(handle));
    };
  }
  // CaptureStderr hands back the text, so the run's status leaves the lambda through a reference.
  // The port is fixed at 3000 to agree with the port in `kTunnel`.
  Status Share(const ShareOptions& options, std::string* printed) {
    Status outcome = Ok();
    *printed = CaptureStderr(
        [&] { outcome = runShare(base::Context::Background(), client_, 3000, options); });
    return outcome;
  }
  // Counts over the whole life of the fixture, so a test that shares several times must compare
  // with an earlier count.
  size_t Deletes() { return platform_.Requests("DELETE", "/api/v2/tunnels/tn-abcdefgh12").size(); }

  testsupport::TempHome home_;
  webtest::FakePlatform platform_;
  // Must stay below `platform_`: members are initialised in order of declaration, and this one
  // needs the fake's URL.
  web::Client client_{platform_.URL(), "agent-token", nullptr, nullptr};
  tunnel::Settings settings_;
  // Zero after a run proves that the transport was never asked for.
  int built_ = 0;
};

// A tunnel that ends by itself with an error gives a warning on stderr and not a failed run: the
// outcome is still Ok, and the tunnel is still deleted on the platform exactly once.
TEST_F(ShareRunTest, TheTunnelsOwnEndIsReportedAndTheTunnelDeleted) {
  auto fake = std::make_shared<FakeTunnel>(FakeTunnel::Script{.end_error = "connection lost"});
  std::string printed;
  Status outcome = Share({.Build = Builder(fake), .Events = NewShareEvents()}, &printed);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(printed,
            "\n  → Provisioning tunnel sandbox...\n"
            "\n\n⚡ Tunnel Active\n\n\n"
            "  Public URL: " + Link("https://brand.example/x") + "\n"
            "  Forwarding: localhost:3000\n"
            "  Active shares: 1/3\n"
            "  Expires: " + LocalRFC1123(1749564309000) + "\n\n"
            "  Press Ctrl-C to stop\n\n"
            "  ⚠️ Tunnel disconnected: connection lost\n");
  // These settings come from the creation answer: the endpoint is the server, the secret follows
  // "user:", and the reverse remote makes port 9001 on the server lead back to localhost:3000.
  EXPECT_EQ(settings_.Server, "https://chisel.example");
  EXPECT_EQ(settings_.Auth, "user:s3cret");
  EXPECT_EQ(settings_.Remotes, std::vector<std::string>{"R:9001:localhost:3000"});
  EXPECT_EQ(settings_.KeepAlive, std::chrono::seconds(25));
  EXPECT_EQ(settings_.MaxRetryCount, 10);
  EXPECT_EQ(settings_.MaxRetryInterval, std::chrono::seconds(30));
  EXPECT_TRUE(settings_.Quiet);
  EXPECT_EQ(Deletes(), 1u);
  const auto created = platform_.Requests("POST", "/api/v2/tunnels");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Body, R"({"port":3000})");
}

// The fake has no scripted end, so its Wait blocks until Close. The pushed event is therefore what
// ends the run, and `closed()` shows that the teardown reached the transport.
TEST_F(ShareRunTest, ASignalTearsTheShareDown) {
  auto fake = std::make_shared<FakeTunnel>(FakeTunnel::Script{});
  auto events = NewShareEvents();
  std::thread ctrl_c([&] {
    // Waiting for the start keeps the signal out of the creation phase, which the next test covers
    // with a different expected output.
    ASSERT_TRUE(fake->WaitStarted());
    events->TryPush(ShareEvent{.kind = ShareEvent::Kind::kSignal});
  });
  std::string printed;
  Status outcome = Share({.Build = Builder(fake), .Events = events}, &printed);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable would terminate the program.
  ctrl_c.join();
  ASSERT_TRUE(outcome);
  EXPECT_THAT(printed, EndsWith("  Press Ctrl-C to stop\n\n\n  → Tearing down tunnel...\n"));
  EXPECT_TRUE(fake->closed());
  EXPECT_EQ(Deletes(), 1u);
}

TEST_F(ShareRunTest, ASignalWhileTheTunnelIsMadeDeletesItOnceItExists) {
  platform_.On("POST", "/api/v2/tunnels", [](const LoopbackHTTPRequest&) {
    LoopbackHTTPResponse r = Json(200, kTunnel);
    // The delay keeps the creation request open long enough for the other thread to see it arrive
    // and queue the signal before the answer is back.
    r.Delay = std::chrono::milliseconds(300);
    return r;
  });
  auto fake = std::make_shared<FakeTunnel>(FakeTunnel::Script{});
  auto events = NewShareEvents();
  std::thread ctrl_c([&] {
    ASSERT_TRUE(platform_.WaitForRequests(1));  // the creation is under way
    events->TryPush(ShareEvent{.kind = ShareEvent::Kind::kSignal});
  });
  std::string printed;
  Status outcome = Share({.Build = Builder(fake), .Events = events}, &printed);
  ctrl_c.join();
  ASSERT_TRUE(outcome);
  // The active-tunnel block is absent: the queued signal is noticed right after the creation, so
  // no client is built. The platform has made the tunnel by then, so one deletion is still due.
  EXPECT_EQ(printed, "\n  → Provisioning tunnel sandbox...\n\n  → Tearing down tunnel...\n");
  EXPECT_EQ(built_, 0);
  EXPECT_EQ(Deletes(), 1u);
}

TEST_F(ShareRunTest, FailuresAfterTheTunnelExistsDeleteItFirst) {
  struct Case {
    std::string name;
    tunnel::Builder build;
    std::string error;
  };
  // Each case fails at a different step after the creation: the client's start, the builder's own
  // error, and a null builder, which must give a message and not be called.
  const std::vector<Case> cases = {
      {"start refused",
       Builder(std::make_shared<FakeTunnel>(FakeTunnel::Script{.start_error = "dial refused"})),
       "failed to start tunnel: dial refused"},
      {"cannot build",
       [](const tunnel::Settings&) -> Result<std::unique_ptr<tunnel::Client>> {
         return Fail("bad endpoint");
       },
       "failed to build tunnel client: bad endpoint"},
      {"no transport", nullptr,
       "failed to build tunnel client: tunnel transport not available in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's request log grows through the loop, so each case is measured against the count
    // before it and must add exactly one deletion.
    const size_t before = Deletes();
    std::string printed;
    Status outcome = Share({.Build = c.build, .Events = NewShareEvents()}, &printed);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
    EXPECT_EQ(Deletes(), before + 1);
  }
}

// A 429 becomes advice built from the usage numbers (active 2, limit 2 gives "2/2"), while another
// error keeps the server's text behind a prefix. The null builder does no harm here, as the run
// ends before a client is needed.
TEST_F(ShareRunTest, ARefusedCreationNamesTheQuotaAndDeletesNothing) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {429, R"({"error":"limit","data":{"usage":{"active":2,"pending":0,"total":2,"limit":2}}})",
       "you already have 2/2 active localhost shares; run `quirn sharelocalhost list`, "
       "`quirn sharelocalhost kill <id>`, or `quirn sharelocalhost kill-all`"},
      {500, R"({"error":"sandbox pool empty"})",
       "failed to create tunnel: create tunnel: sandbox pool empty"},
  };
  for (const Case& c : cases) {
    platform_.OnJson("POST", "/api/v2/tunnels", c.status, c.body);
    std::string printed;
    Status outcome = Share({.Build = nullptr, .Events = NewShareEvents()}, &printed);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
    EXPECT_EQ(printed, "\n  → Provisioning tunnel sandbox...\n");
  }
  // No tunnel was made in either case, so there is no id to delete.
  EXPECT_EQ(Deletes(), 0u);
}

TEST(SignalWatcherTest, ATerminationSignalReachesTheQueueOnce) {
  // In a child of its own, which has one thread when it blocks the signals.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // ends the child should the signal never come
    // Blocking must come before the watcher thread starts, since a new thread inherits the mask of
    // its creator. With the signal blocked in both threads, SIGTERM stays pending for the watcher
    // to take and does not kill the child.
    if (!base::BlockTerminationSignals()) ::_exit(2);
    auto events = NewShareEvents();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<int> calls{0};
    // The init-capture gives the watcher its own copy of the context, and `calls` is atomic
    // because the callback runs on the watcher's thread.
    std::thread watcher([&, ctx = ctx] { watchTerminationSignals(ctx, events, [&] { ++calls; }); });
    ::kill(::getpid(), SIGTERM);
    // The order matters: the event is received first, so the cancel cannot end the watcher before
    // it has taken the signal, and the join makes the callback count final before it is read.
    auto event = events->Receive(base::Context::Background());
    cancel();
    watcher.join();
    ::_exit(event && event->kind == ShareEvent::Kind::kSignal && calls == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by the alarm dies of a signal and fails here. Otherwise the exit code tells the
  // cause: 2 when the signals could not be blocked, 3 when the event or the number of callbacks
  // was wrong.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- voice memos

class FeedbackTest : public ::testing::Test {
 protected:
  // The folder is made in advance with mode 0755 on purpose: pollFeedbackOnce gets an existing
  // folder, and the test of the whole task later checks that these permissions were tightened.
  void SetUp() override {
    ui::SetColorsEnabled(false);
    dir_ = feedbackDir(base::Now(), 3000, "tn-abcdefgh12").value();
    ASSERT_TRUE(base::MakeDirs(dir_, 0755));
  }
  void ServeMemos(const std::string& list) {
    platform_.OnJson("GET", "/api/v2/tunnels/tn-abcdefgh12/feedback", 200, Envelope(list));
  }
  // The body is the same for every status, which is why a 500 answer shows "audio-bytes" at the
  // end of its error message. An empty `type` sends no Content-Type header at all, which differs
  // from sending an empty one.
  void ServeAudio(const std::string& id, int status, const std::string& type) {
    platform_.On("GET", "/api/v2/tunnels/tn-abcdefgh12/feedback/" + id + "/audio",
                 [status, type](const LoopbackHTTPRequest&) {
                   LoopbackHTTPResponse r{.Status = status, .Body = "audio-bytes"};
                   if (!type.empty()) r.Headers.emplace_back("Content-Type", type);
                   return r;
                 });
  }
  // `since_` and `states_` carry over from one call to the next, so calling this twice in a test
  // acts like two rounds of the feedback task and shows what the second round remembers.
  std::string Poll() {
    return CaptureStderr([&] {
      pollFeedbackOnce(base::Context::Background(), client_, "tn-abcdefgh12", dir_, since_,
                       states_);
    });
  }
  // The time part of a memo's file name: local time, two digits each, joined with dashes, so five
  // past nine in the morning gives "09-05-00".
  static std::string Clock(int64_t millis) {
    const time_t seconds = static_cast<time_t>(millis / 1000);
    struct tm local {};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}-{:02}-{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  }

  testsupport::TempHome home_;
  webtest::FakePlatform platform_;
  web::Client client_{platform_.URL(), "agent-token", nullptr, nullptr};
  std::string dir_;
  // Lower than every `recordedAt` the tests serve, so a value still at 1000 after a poll means
  // that no memo was counted as done.
  int64_t since_ = 1000;
  std::map<std::string, feedbackState> states_;
};

// The first eight bytes of "tn-abcdefgh12" are "tn-abcde". In "ab/cdefgh12" the slash is the third
// byte and would add a folder level, so no folder is given; in "abcdefgh/12" it is the ninth byte
// and is cut off.
TEST_F(FeedbackTest, TheFolderIsPerDayPortAndTunnel) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_THAT(dir_, ::testing::StartsWith(home_.path() + "/.quirn/feedback/"));
  EXPECT_THAT(dir_, EndsWith("/port-3000-tn-abcde"));
  EXPECT_FALSE(feedbackDir(base::Now(), 3000, "ab/cdefgh12"));
  EXPECT_TRUE(feedbackDir(base::Now(), 3000, "abcdefgh/12"));  // past the prefix
}

// The second and third memos have no type in the listing, so their extension depends on the header
// of the audio answer: audio/mp4 gives .m4a, and no header gives .bin. The parameter after the
// semicolon in the first header is ignored.
TEST_F(FeedbackTest, AudioIsNamedByTimeIdAndType) {
  const int64_t at = 1749564309000;
  ServeMemos(R"([{"id":"m1","recordedAt":1749564309000,"contentType":"audio/webm"},)"
             R"({"id":"m2","recordedAt":1749564310000},{"id":"m3","recordedAt":1749564311000}])");
  ServeAudio("m1", 200, "audio/webm;codecs=opus");
  ServeAudio("m2", 200, "audio/mp4");
  ServeAudio("m3", 200, "");
  const std::string printed = Poll();
  const std::vector<std::string> files = {dir_ + "/" + Clock(at) + "-m1.webm",
                                          dir_ + "/" + Clock(at + 1000) + "-m2.m4a",
                                          dir_ + "/" + Clock(at + 2000) + "-m3.bin"};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(base::ReadFile(file).value_or(""), "audio-bytes");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // a visitor's voice is nobody else's business
    EXPECT_THAT(printed, HasSubstr("\n  ⚡ New voice memo  " + file + "\n"));
  }
  // All three were saved, so the mark moves to the newest recording, two seconds after the first.
  EXPECT_EQ(since_, at + 2000);
}

// The first poll finds audio without a transcript, the second finds the same memo with one, and
// the third finds nothing new. The audio is fetched once over all three.
TEST_F(FeedbackTest, ATranscriptArrivingLaterIsSavedAndShownOnce) {
  ServeAudio("m1", 200, "audio/webm");
  ServeMemos(R"([{"id":"m1","recordedAt":1749564309000,"senderLabel":"Dana\nfrom\tQA"}])");
  const std::string first = Poll();
  const std::string audio = dir_ + "/" + Clock(1749564309000) + "-m1.webm";
  EXPECT_EQ(first, "\n  ⚡ New voice memo from Dana from QA  " + audio + "\n");

  ServeMemos(R"([{"id":"m1","recordedAt":1749564309000,"senderLabel":"Dana\nfrom\tQA",)"
             R"("transcript":"The button is \u001b[2Jbroken","transcribedAt":1749564320000}])");
  const std::string second = Poll();
  const std::string text_file = dir_ + "/" + Clock(1749564309000) + "-m1.txt";
  // The escape byte is shown as the visible text \x1b on the terminal, so a transcript cannot
  // clear the screen, while the saved file below keeps the raw byte.
  EXPECT_EQ(second, "     \"The button is \\x1b[2Jbroken\"\n     transcript: " + text_file + "\n");
  EXPECT_EQ(base::ReadFile(text_file).value_or(""),
            "From: Dana from QA\n\nThe button is \x1b[2Jbroken\n");
  // The mark follows the transcript's time, eleven seconds after the recording, and no longer the
  // recording time alone.
  EXPECT_EQ(since_, 1749564320000);
  EXPECT_EQ(Poll(), "");  // nothing is told twice
  EXPECT_EQ(platform_.Requests("GET", "/api/v2/tunnels/tn-abcdefgh12/feedback/m1/audio").size(), 1u);
}

TEST_F(FeedbackTest, AFailedSaveHoldsSinceAndIsTriedAgain) {
  // The listing is out of time order on purpose. By time it runs m1 at 1500, late at 2000, ../x at
  // 2500, and the mark has to follow that order, not the order of the list.
  ServeMemos(R"([{"id":"late","recordedAt":2000},{"id":"m1","recordedAt":1500},)"
             R"({"id":"../x","recordedAt":2500}])");
  ServeAudio("m1", 500, "");
  ServeAudio("late", 200, "audio/ogg");
  const std::string first = Poll();
  EXPECT_THAT(first, HasSubstr("  ⚠️ Failed to save memo m1: HTTP 500: 500 Internal Server Error: audio-bytes\n"));
  EXPECT_THAT(first, HasSubstr("New voice memo  " + dir_ + "/" + Clock(2000) + "-late.ogg\n"));
  EXPECT_THAT(first, HasSubstr("  ⚠️ Failed to save memo ../x: invalid memo id \"../x\"\n"));
  // Although the memo at 2000 was saved, moving the mark to it would step over the one at 1500,
  // which would then not be asked for again.
  EXPECT_EQ(since_, 1000);  // the first memo failed, so nothing after it counts
  EXPECT_FALSE(base::FileExists(home_.path() + "/.quirn/feedback/x.bin"));

  ServeAudio("m1", 200, "audio/wav");
  const std::string second = Poll();
  EXPECT_THAT(second, HasSubstr("New voice memo  " + dir_ + "/" + Clock(1500) + "-m1.wav\n"));
  // The fake lists the saved memo again, and the entry kept in `states_` stops it from being
  // announced a second time.
  EXPECT_THAT(second, Not(HasSubstr("late")));
  EXPECT_EQ(since_, 2000);  // up to the memo before "../x", which still fails
  // The id with the dots is refused before a request is built from it, so it must not appear in
  // any target the platform received.
  for (const auto& r : platform_.Received()) EXPECT_THAT(r.Target, Not(HasSubstr("..")));
}

TEST_F(FeedbackTest, TheTaskPollsUntilTheShareEndsInFoldersOfTheOwnerAlone) {
  ServeAudio("m1", 200, "audio/webm");
  ServeMemos(R"([{"id":"m1","recordedAt":1749564309000,"transcript":"hi there"}])");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  (void)CaptureStderr([&, ctx = ctx] {
    std::thread task([&] {
      pollFeedback(ctx, client_, "tn-abcdefgh12", 3000, std::chrono::milliseconds(20));
    });
    // The listing and the audio are two requests, and the third is the next round's listing. Once
    // it has arrived, the first round is complete and its files can be checked after the cancel.
    ASSERT_TRUE(platform_.WaitForRequests(3));
    cancel();
    task.join();
  });
  // Several rounds may have run at 20 milliseconds apart, yet the audio was downloaded once.
  EXPECT_EQ(platform_.Requests("GET", "/api/v2/tunnels/tn-abcdefgh12/feedback/m1/audio").size(), 1u);
  const auto lists = platform_.Requests("GET", "/api/v2/tunnels/tn-abcdefgh12/feedback");
  ASSERT_FALSE(lists.empty());
  // Only memos from the share's own start are asked for.
  const int64_t since = std::stoll(lists[0].Query().substr(6));
  EXPECT_GT(since, 1749564309000);
  // The folders were left 0755 (as earlier versions made them): closed now,
  // up to ~/.quirn/feedback; the memo and its transcript are 0600.
  const std::string date_dir = dir_.substr(0, dir_.rfind('/'));
  for (const std::string& folder : {dir_, date_dir, date_dir.substr(0, date_dir.rfind('/'))}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_THAT(date_dir.substr(0, date_dir.rfind('/')), EndsWith("/.quirn/feedback"));
  const std::string memo = dir_ + "/" + Clock(1749564309000) + "-m1";
  for (const std::string& file : {memo + ".webm", memo + ".txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

// Repeats a whole string, which the count-and-character constructor of std::string cannot do for
// "é", as it takes two bytes in UTF-8.
std::string Repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(FeedbackPiecesTest, LabelsAndTypes) {
  // The limit counts code points, not bytes: in the last row 150 letters, one blank and 49 "é"
  // make 200 characters in 249 bytes. The literals with control bytes are split because the "b" or
  // "c" after the escape would otherwise be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"  Dana\n\tfrom   QA \r", "Dana from QA"},
      {std::string("a\x7f" "b\x01" "c"), "a b c"},
      {"", ""},
      {std::string(300, 'x'), std::string(200, 'x')},
      {std::string(150, 'x') + " " + Repeat("é", 150), std::string(150, 'x') + " " + Repeat("é", 49)},
  };
  for (const auto& [label, want] : labels) EXPECT_EQ(sanitizeTerminalLabel(label), want) << label;
  // Matching ignores letter case and parameters, and both an empty and an unknown type fall back
  // to .bin.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"audio/webm;codecs=opus", ".webm"}, {"AUDIO/MP4", ".m4a"}, {"audio/x-m4a", ".m4a"},
      {"audio/aac", ".m4a"}, {"audio/ogg", ".ogg"}, {"audio/wav", ".wav"}, {"", ".bin"},
      {"application/octet-stream", ".bin"}};
  for (const auto& [type, ext] : types) EXPECT_EQ(extForContentType(type), ext) << type;
  testsupport::TempHome home;
  // The dot in the folder name must not be taken for the start of an extension, or the transcript
  // would land outside the folder.
  const std::string audio = home.path() + "/a.b/12-00-00-m1";  // no extension of its own
  ASSERT_TRUE(base::MakeDirs(home.path() + "/a.b", 0755));
  // With an empty label the file starts with the words themselves, without a "From:" line.
  EXPECT_EQ(saveTranscript(audio, "words", "").value(), audio + ".txt");
  EXPECT_EQ(base::ReadFile(audio + ".txt").value_or(""), "words\n");
}

// ---- the port picker

const char kLsofListing[] =
    "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
    "node     4242 dev   23u  IPv6  0x1      0t0  TCP *:3000 (LISTEN)\n"
    "node     4243 dev   24u  IPv4  0x2      0t0  TCP 127.0.0.1:3000 (LISTEN)\n"
    "Code     5000 dev   30u  IPv4  0x3      0t0  TCP 127.0.0.1:9229 (LISTEN)\n"
    "com.docker.backend 6000 dev 40u IPv4 0x4 0t0 TCP *:5432 (LISTEN)\n"
    "xcodebuild 6100 dev 41u IPv4 0x5 0t0 TCP *:8081 (LISTEN)\n"
    "python3  7000 dev   5u   IPv4  0x6      0t0  TCP *:8000 (LISTEN)\n"
    "ruby     7100 dev   6u   IPv4  0x7      0t0  TCP [::1]:4567 (LISTEN)\n"
    "short line\n"
    "vite     abc  dev   7u   IPv4  0x8      0t0  TCP *:99999 (LISTEN)\n";

// Puts a shell script named lsof first on the PATH, so the real discovery code runs against fixed
// output. PATH belongs to the whole process, so it is saved before each test and put back
// afterwards.
class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::SetColorsEnabled(false);
    bin_ = base::MakeTempDir("", "quirn-lsof-").value();
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    old_path_ = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    (void)base::RemoveAll(bin_);
  }
  // The script answers by its first argument: -p gets the working folders, anything else the port
  // listing. It appends its arguments to `calls`, so a test can check the exact commands, and the
  // system folders stay on the PATH because the script needs cat.
  void FakeLsof(const std::string& listing, const std::string& cwds) {
    ASSERT_TRUE(base::WriteFileAtomic(bin_ + "/listing", listing, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(bin_ + "/cwds", cwds, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(
        bin_ + "/lsof",
        "#!/bin/sh\necho \"$@\" >> " + bin_ + "/calls\n"
        "if [ \"$1\" = -p ]; then cat " + bin_ + "/cwds; else cat " + bin_ + "/listing; fi\n",
        0755));
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  }
  // The picker with `typed` as the user's line.
  Result<int64_t> Pick(const std::string& typed, std::string* printed) {
    // A pipe stands in for the terminal. Its write end is closed before the picker runs, so the
    // reader meets the end of input after `typed`; with an empty `typed` it meets it at once.
    int input[2];
    EXPECT_EQ(::pipe(input), 0);
    (void)!::write(input[1], typed.data(), typed.size());
    ::close(input[1]);
    // A placeholder failure, so the result has a value before the lambda assigns the real one.
    Result<int64_t> picked = Fail("not run");
    *printed = CaptureStderr([&] { picked = pickListeningPort(base::Context::Background(), input[0]); });
    ::close(input[0]);
    return picked;
  }

  testsupport::TempHome home_;
  std::string bin_;
  std::string old_path_;
};

TEST_F(PickerTest, ListsTheListeningPortsAndTakesTheChoice) {
  const std::string deep = home_.path() + "/work/" + std::string(40, 'd') + "/añb";
  FakeLsof(kLsofListing,
           "p4242\nfcwd\nn" + home_.path() + "/app\np7000\nfcwd\nn" + deep + "\np7100\nn/srv/ruby\n");
  std::string printed;
  auto second = Pick("2\n", &printed);
  ASSERT_TRUE(second) << second.error().message();
  // The rows are ordered by port, so the second is 4567, although Python on 8000 comes before it
  // in the lsof output.
  EXPECT_EQ(*second, 4567);
  const std::string shown = shortenPath(deep);
  EXPECT_EQ(printed,
            "\n\n⚡ Listening ports\n\n\n"
            "   1  3000    node          ~/app\n"
            "   2  4567    ruby          /srv/ruby\n"
            "   3  8000    python3       " + shown + "\n"
            "\n  Pick a number or type a port: ");
  // One lsof call fetches the folders of all processes, and the ids follow the order of the rows:
  // 7100 stands before 7000 because 4567 is lower than 8000.
  EXPECT_EQ(base::ReadFile(bin_ + "/calls").value_or(""),
            "-iTCP -sTCP:LISTEN -nP +c0\n-p 4242,7100,7000 -a -d cwd -Fn -O\n");

  struct Case {
    std::string typed;
    std::optional<int64_t> port;
    std::string error;
  };
  // A number is tried as a row first and as a port after that: with three rows, 3 means the third
  // row, port 8000, while 3000 is past the list and is taken as a port. 0 and 70000 are neither.
  const std::vector<Case> cases = {
      {"3000\n", 3000, ""},
      {" 3 \n", 8000, ""},
      {"70000\n", std::nullopt, "not a valid list index or port: 70000"},
      {"0\n", std::nullopt, "not a valid list index or port: 0"},
      {"\n", std::nullopt, "no port selected"},
      {"web\n", std::nullopt, "invalid input: \"web\""},
      {"", std::nullopt, "failed to read input: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto picked = Pick(c.typed, &printed);
    if (c.port) {
      ASSERT_TRUE(picked) << picked.error().message();
      EXPECT_EQ(*picked, *c.port);
    } else {
      ASSERT_FALSE(picked);
      EXPECT_EQ(picked.error().message(), c.error);
    }
  }
}

// A missing lsof is no error for the user: the picker drops the list and asks for a port number
// directly.
TEST_F(PickerTest, WithoutLsofAPortIsAskedFor) {
  ::setenv("PATH", bin_.c_str(), 1);  // no lsof here
  std::string printed;
  auto picked = Pick("5173\n", &printed);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, 5173);
  EXPECT_EQ(printed,
            "\n  Could not auto-detect listening ports.\n\n  Type a port number to share: ");
}

TEST(PortPickerPiecesTest, ListingRulesAndShortPaths) {
  const std::vector<listeningPort> rows = parseListeningPorts(kLsofListing);
  std::vector<std::string> seen;
  for (const listeningPort& r : rows) seen.push_back(fmt::format("{} {} {}", r.Port, r.Process, r.PID));
  // A second process on a seen port adds nothing; noise and bad ports go.
  EXPECT_EQ(seen, (std::vector<std::string>{"3000 node 4242", "4567 ruby 7100", "8000 python3 7000"}));
  EXPECT_TRUE(isNoise("com.docker.backend"));
  EXPECT_TRUE(isNoise("xcodebuild"));
  EXPECT_TRUE(isNoise("SLACK helper"));
  EXPECT_FALSE(isNoise("node"));
  // A folder line belongs to the process line before it. The ids "0" and "x" are not usable, so
  // the folders after them are dropped and not credited to process 12; the empty folder at the end
  // is dropped as well.
  EXPECT_EQ(parseProcessCwds("p12\nfcwd\nn/a b\np0\nn/ignored\npx\nn/also ignored\nn\n"),
            (std::map<int64_t, std::string>{{12, "/a b"}}));

  testsupport::TempHome home;
  EXPECT_EQ(shortenPath(""), "");
  EXPECT_EQ(shortenPath(home.path() + "/app"), "~/app");
  EXPECT_EQ(shortenPath(home.path()), "~");
  // The home folder counts only as whole path components: a sibling whose name merely starts with
  // the same letters keeps its full path.
  EXPECT_EQ(shortenPath(home.path() + "x/app"), home.path() + "x/app");
  EXPECT_EQ(shortenPath("/srv/x"), "/srv/x");
  const std::string sixty = "/" + std::string(59, 'p');
  // Of 60 bytes the first 20 and the last 29 stay, which with the ellipsis makes 50 characters.
  EXPECT_EQ(shortenPath(sixty), sixty.substr(0, 20) + "…" + sixty.substr(31));
  // Cuts inside a character move to its edge.
  const std::string wide = "/" + std::string(18, 'a') + "é" + std::string(20, 'b') + "ü" +
                           std::string(28, 'c');
  // The path has 71 bytes. The front cut at byte 20 falls inside "é" and moves back to 19; the
  // tail would begin at byte 42, inside "ü", and moves forward to 43. Both letters vanish whole
  // and no half character is printed.
  EXPECT_EQ(shortenPath(wide), "/" + std::string(18, 'a') + "…" + std::string(28, 'c'));
}

// ---- the built program

class ShareCommandTest : public ::testing::Test {
 protected:
  // The stored sign-in names the fake's own URL, which must match the address given to the child
  // in Run, or the commands are refused before they send a request.
  void SetUp() override {
    webtest::WriteCredentials(home_, webtest::SignedIn(platform_.URL()));
  }
  ChildOutcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    return webtest::RunWithInput(args, home_, {"QUIRN_API_URL=" + platform_.URL()}, input);
  }
  void ServeList(const std::string& tunnels, const std::string& usage) {
    platform_.OnJson("GET", "/api/v2/tunnels", 200,
                     Envelope(R"({"tunnels":)" + tunnels + R"(,"usage":)" + usage + "}"));
  }

  // Declared before `home_`, whose initialiser reads its path.
  testsupport::TempHome temp_home_;
  const std::string home_ = temp_home_.path();
  webtest::FakePlatform platform_;
};

// "+0" shows that a sign is accepted by the parser and the range check still refuses the value.
// The check comes before any contact with the platform, so no tunnel is made for a bad port.
TEST_F(ShareCommandTest, APortMustBeOneTo65535) {
  for (const char* port : {"0", "70000", "abc", "+0", ""}) {
    SCOPED_TRACE(port);
    const ChildOutcome r = Run({"sharelocalhost", port});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, "port must be an integer between 1 and 65535\n");
  }
  EXPECT_TRUE(platform_.Received().empty());
}

// The whole path with the built program: a local web server, a real chisel server in the
// platform's place, and a request sent through the tunnel before and after a lost connection.
TEST_F(ShareCommandTest, ASharedPortAnswersThroughTheTunnelUntilCtrlC) {
  if (!testsupport::ChiselPeer::Available()) GTEST_SKIP() << testsupport::ChiselPeer::SkipReason();
  const std::string secret = "e2e-tunnel-secret-4711";
  testsupport::ChiselPeer tunnel_server({.Auth = "user:" + secret});
  ASSERT_TRUE(tunnel_server.Started());
  testsupport::LoopbackHTTPServer app([](const testsupport::LoopbackHTTPRequest& r) {
    return testsupport::LoopbackHTTPResponse{.Body = "local app saw " + r.Target};
  });
  // The doubled braces are literal ones for fmt. The id, secret and ports come from the servers
  // started above, so the program connects to the running peer.
  platform_.OnJson(
      "POST", "/api/v2/tunnels", 200,
      Envelope(fmt::format(
          R"({{"tunnelId":"tn-e2e","publicUrl":"https://pub.example/e2e","chiselEndpoint":"{}",)"
          R"("secret":"{}","port":{},"chiselListenPort":{},"expiresAt":1749564309000}})",
          tunnel_server.URL(), secret, app.Port(), tunnel_server.ListenPort())));
  platform_.OnJson("DELETE", "/api/v2/tunnels/tn-e2e", 204, "");
  platform_.OnJson("GET", "/api/v2/tunnels/tn-e2e/feedback", 200, Envelope("[]"));

  webtest::QuirnChild child({"sharelocalhost", std::to_string(app.Port())}, home_,
                            {"QUIRN_API_URL=" + platform_.URL()});
  ASSERT_TRUE(child.WaitForStderr("Press Ctrl-C to stop"));
  // The text on stderr does not prove that the server side is ready, so the test also waits until
  // the peer has counted the forward. Without this the first request could arrive too early.
  ASSERT_TRUE(
      testsupport::ChiselPeer::Eventually([&] { return tunnel_server.Stat("forwards") == 1; }));

  // Speaks HTTP/1.0 with "Connection: close", so the end of the stream marks the end of the
  // answer. A failed connect, or 20 seconds without data, yields what was read so far, possibly
  // nothing, and the assertion on the text fails.
  auto get = [&](const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(tunnel_server.ListenPort());
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval limit{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      (void)base::SendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: x\r\nConnection: close\r\n\r\n");
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  };
  EXPECT_THAT(get("/through"), HasSubstr("local app saw /through"));

  // A lost connection: the client notices it at once and is back after its
  // first one-second wait.
  tunnel_server.Drop();
  // The peer's count includes the forward that was dropped, so 2 means that the client has
  // connected again.
  ASSERT_TRUE(
      testsupport::ChiselPeer::Eventually([&] { return tunnel_server.Stat("forwards") == 2; }));
  EXPECT_THAT(get("/again"), HasSubstr("local app saw /again"));

  ::kill(child.pid(), SIGINT);
  const ChildOutcome r = child.Wait();
  // Zero means that the interrupt was handled by an orderly teardown; a process killed by SIGINT
  // would not exit normally.
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("Tearing down tunnel..."));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr(secret)));
  bool deleted = false;
  for (const LoopbackHTTPRequest& req : platform_.Received()) {
    deleted |= req.Method == "DELETE" && req.Target == "/api/v2/tunnels/tn-e2e";
  }
  EXPECT_TRUE(deleted);
}

TEST_F(ShareCommandTest, ASignInForAnotherServerIsRefusedWithThatReason) {
  // The tokens go only to their issuer; the reason must not send the user
  // to 'quirn login', which answers that they are already logged in.
  const std::string other = "http://127.0.0.1:9";
  // Commands of different groups are run because they must all give the same reason, naming both
  // the server of the stored sign-in and the one now asked for.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sharelocalhost", "list"},
                                               {"web", "projects", "list"},
                                               {"web", "topics", "list", "--session", "s1"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const ChildOutcome r = webtest::RunWithInput(args, home_, {"QUIRN_API_URL=" + other}, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.stderr_text, HasSubstr("stored sign-in is for " + platform_.URL() + "; to use " +
                                         other + ", run 'quirn logout'"));
    EXPECT_THAT(r.stderr_text, Not(HasSubstr("not authenticated")));
  }
  // Neither server is tried: the server that issued the sign-in sees no request either.
  EXPECT_TRUE(platform_.Received().empty());
}

TEST_F(ShareCommandTest, AHugeErrorPageIsShownByItsStartOnce) {
  // A proxy's 5 MB HTML page in place of the platform's JSON.
  const std::string page = "<html><title>502 from the proxy</title>" + std::string(5 << 20, 'x');
  for (const char* path : {"/api/v2/tunnels", "/api/v1/projects"}) {
    platform_.On("GET", path, [&](const LoopbackHTTPRequest&) {
      return LoopbackHTTPResponse{.Status = 502, .Body = page};
    });
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sharelocalhost", "list"}, {"web", "projects", "list"}}) {
    SCOPED_TRACE(args[0]);
    const ChildOutcome r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    // The page has over five million characters, so a limit of 4096 bytes proves that it was cut,
    // and the ellipsis after the x's below shows where.
    EXPECT_LT(r.stderr_text.size(), 4096u);
    const size_t first = r.stderr_text.find("502 from the proxy");
    ASSERT_NE(first, std::string::npos) << r.stderr_text.substr(0, 300);
    // Searching from one past the first hit finds a second copy of the page, which would appear if
    // more than one layer of the error message quoted the body.
    EXPECT_EQ(r.stderr_text.find("502 from the proxy", first + 1), std::string::npos);
    EXPECT_THAT(r.stderr_text, HasSubstr("xxx…"));
  }
}

// The guidance must come before anything else a command does, including the port run and the
// forced kill-all, so the text is the same for all four and the platform sees no request.
TEST_F(ShareCommandTest, SignedOutEveryCommandGuides) {
  ::unlink(webtest::AuthFileIn(home_).c_str());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sharelocalhost", "3000"},
        {"sharelocalhost", "list"},
        {"sharelocalhost", "kill", "tn1"},
        {"sharelocalhost", "kill-all", "--force"}}) {
    SCOPED_TRACE(args.back());
    const ChildOutcome r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text,
              "\nYou're not signed in to Quirn.\n\n"
              "  To use quirn sharelocalhost, sign in first:\n\n"
              "    quirn signup — create an account + workspace\n"
              "    quirn login  — I already have a Quirn account\n\n");
  }
  EXPECT_TRUE(platform_.Received().empty());
}

TEST_F(ShareCommandTest, ListShowsEachShare) {
  // The first share has a branded address and shows it; the second has none and falls back to the
  // public one. An expiry of 0 prints as "-", and the heading uses the active count, so the
  // pending share is listed but not counted in 1/3.
  ServeList(R"([{"tunnelId":"tn1","publicUrl":"https://p/1","brandedUrl":"https://b/1","port":3000,)"
            R"("status":"running","expiresAt":1749564309000},)"
            R"({"tunnelId":"tn2","publicUrl":"https://p/2","port":5173,"status":"pending","expiresAt":0}])",
            R"({"active":1,"pending":1,"total":1,"limit":3})");
  const ChildOutcome r = Run({"sharelocalhost", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text,
            "\n\n⚡ Active Localhost Shares\n\n\n"
            "  Active shares: 1/3\n\n"
            "  tn1  " + Link("https://b/1") + "\n"
            "      forwarding: localhost:3000  status: running  expires: " +
                LocalRFC1123(1749564309000) + "\n"
            "  tn2  " + Link("https://p/2") + "\n"
            "      forwarding: localhost:5173  status: pending  expires: -\n\n");

  // Only web addresses become links.
  ServeList(R"js([{"tunnelId":"tn3","publicUrl":"javascript:alert(1)","port":1,"status":"x"},)js"
            R"({"tunnelId":"tn4","publicUrl":"HTTPS://P/4","port":2,"status":"x"},)"
            R"({"tunnelId":"tn5","publicUrl":"file:///etc/passwd","port":3,"status":"x"}])",
            R"({"limit":0})");
  const ChildOutcome schemes = Run({"sharelocalhost", "list"});
  // An address with another scheme is printed as plain text, so it cannot be opened with a click.
  // The scheme is compared without regard to case, which is why the one in capitals still becomes
  // a link.
  EXPECT_THAT(schemes.stderr_text, HasSubstr("  tn3  javascript:alert(1)\n"));
  EXPECT_THAT(schemes.stderr_text, HasSubstr("  tn4  " + Link("HTTPS://P/4") + "\n"));
  EXPECT_THAT(schemes.stderr_text, HasSubstr("  tn5  file:///etc/passwd\n"));

  ServeList("[]", R"({"limit":0})");
  const ChildOutcome none = Run({"sharelocalhost", "list"});
  EXPECT_EQ(none.stderr_text, "\n\n⚡ Active Localhost Shares\n\n\n  No active shares.\n\n");
}

TEST_F(ShareCommandTest, KillStopsOneShare) {
  // A 404 means that the share is already gone, which is what the user wanted, so it counts as
  // stopped. The blanks around the id are trimmed before it is used in the path.
  for (const int status : {204, 404}) {
    platform_.OnJson("DELETE", "/api/v2/tunnels/tn1", status, "");
    const ChildOutcome r = Run({"sharelocalhost", "kill", " tn1 "});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "  ✓ Stopped localhost share tn1\n");
  }
  platform_.OnJson("DELETE", "/api/v2/tunnels/tn1", 500, R"({"error":"busy"})");
  const ChildOutcome failed = Run({"sharelocalhost", "kill", "tn1"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.stderr_text, "stop share tn1: busy\n");
  const ChildOutcome blank = Run({"sharelocalhost", "kill", "  "});
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.stderr_text, "tunnel id is required\n");
  // An id of two dots would change the request path, so it is refused before a request is made.
  const ChildOutcome escape = Run({"sharelocalhost", "kill", ".."});
  EXPECT_EQ(escape.exit_code, 1);
  EXPECT_EQ(escape.stderr_text, "stop share ..: invalid identifier: \"..\"\n");
  EXPECT_EQ(platform_.Requests("DELETE", "/api/v2/tunnels/tn1").size(), 3u);
  // The three requests are the 204, 404 and 500 cases; the blank id and the dots added none.
  EXPECT_EQ(platform_.Received().size(), 3u);
}

TEST_F(ShareCommandTest, KillAllAsksFirst) {
  ServeList(R"([{"tunnelId":"tn1"},{"tunnelId":"tn2"}])", "{}");
  platform_.OnJson("DELETE", "/api/v2/tunnels", 200, Envelope(R"({"deleted":2,"failed":0})"));
  const std::string question = "  Stop 2 active localhost share(s)? Type 'yes' to confirm: ";
  // The answer must be "yes" in lower case. A refusal is a normal end with exit code 0, and no
  // deletion is sent.
  for (const char* answer : {"YES\n", "y\n"}) {
    const ChildOutcome r = Run({"sharelocalhost", "kill-all"}, answer);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stderr_text, question + "  Cancelled.\n");
  }
  EXPECT_TRUE(platform_.Requests("DELETE", "/api/v2/tunnels").empty());
  // The word without a line end is not taken as consent: input that stops before the newline is a
  // read error with exit code 1.
  const ChildOutcome ended = Run({"sharelocalhost", "kill-all"}, "yes");
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_EQ(ended.stderr_text, question + "failed to read confirmation: EOF\n");

  const ChildOutcome yes = Run({"sharelocalhost", "kill-all"}, " yes \n");
  EXPECT_EQ(yes.exit_code, 0);
  EXPECT_EQ(yes.stderr_text, question + "  ✓ Stopped 2 localhost share(s)\n");
  // With the flag no question is printed and no input is needed; the number reported comes from
  // the platform's answer.
  const ChildOutcome forced = Run({"sharelocalhost", "kill-all", "-f"});
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_EQ(forced.stderr_text, "  ✓ Stopped 2 localhost share(s)\n");

  // A partly failed stop must not look like success to a script, so it exits with 1 and names both
  // counts.
  platform_.OnJson("DELETE", "/api/v2/tunnels", 200, Envelope(R"({"deleted":1,"failed":1})"));
  const ChildOutcome partial = Run({"sharelocalhost", "kill-all", "--force"});
  EXPECT_EQ(partial.exit_code, 1);
  EXPECT_EQ(partial.stderr_text, "stopped 1 share(s), but 1 failed\n");

  ServeList("[]", "{}");
  const ChildOutcome none = Run({"sharelocalhost", "kill-all"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.stderr_text, "\n  No active shares.\n");
  // The confirmed run, the short flag and the long flag sent one deletion each. The refused,
  // cut-off and empty runs sent none.
  EXPECT_EQ(platform_.Requests("DELETE", "/api/v2/tunnels").size(), 3u);
}

}  // namespace
}  // namespace quirn::cmd
