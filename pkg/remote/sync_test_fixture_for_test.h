// For the sync client's tests: a temporary project folder with a real CRDT
// engine, a fake clock, a fake sync server and a fake account service on
// loopback, a temporary HOME, and the log captured; at the end no log record
// may hold a secret the test used.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/auth/auth.h"
#include "pkg/automerge/engine.h"
#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/remote/sync.h"
#include "tests/support/fake_sync_server.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_home.h"

namespace quirn::remote {

// The account service's two endpoints, scripted per request.
class FakeAccountService {
 public:
  // A default Reply is a 200 with an empty body, so a script may set only the field it cares
  // about.
  struct Reply {
    int Status = 200;
    std::string Body;
  };
  // The handler captures this and runs for requests to the loopback server, which is why the state
  // it shares with the test is guarded by mu_.
  FakeAccountService()
      : server_([this](const testsupport::LoopbackHTTPRequest& r) { return Answer(r); }) {}

  std::string URL() const { return server_.URL(""); }
  // The n-th (0-based) token request's answer; {"token":"sync-<n+1>"} when unset.
  void SetTokenReplies(std::function<Reply(int n)> fn) {
    // The lock lets a test replace the script while requests are arriving. The request count is
    // not reset, so a new script sees n continue from the earlier requests.
    std::lock_guard lock(mu_);
    token_replies_ = std::move(fn);
  }
  void SetRefreshReply(Reply reply) {
    std::lock_guard lock(mu_);
    refresh_reply_ = std::move(reply);
  }
  // Returns copies of the received requests whose path equals the given one exactly, in the order
  // the server lists them. The result is a snapshot that later requests do not change.
  std::vector<testsupport::LoopbackHTTPRequest> Requests(const std::string& path) {
    std::vector<testsupport::LoopbackHTTPRequest> out;
    for (auto& r : server_.Received()) {
      if (r.Path() == path) out.push_back(r);
    }
    return out;
  }

 private:
  testsupport::LoopbackHTTPResponse Answer(const testsupport::LoopbackHTTPRequest& r) {
    // Held for the whole answer, including the call to the scripted function. That function must
    // therefore not call SetTokenReplies or SetRefreshReply, since mu_ is not recursive and the
    // thread would block on itself.
    std::lock_guard lock(mu_);
    Reply reply;
    if (r.Path() == "/api/v1/websocket-token") {
      // Only token requests advance the count, and scripted ones do too. The first request has n =
      // 0 and by default gets "sync-1", the second has n = 1 and gets "sync-2".
      const int n = token_count_++;
      reply = token_replies_ ? token_replies_(n)
                             : Reply{200, R"({"token":"sync-)" + std::to_string(n + 1) +
                                              R"(","expiresAt":"2099-01-01T00:00:00Z"})"};
    } else if (r.Path() == "/api/v1/device-refresh") {
      reply = refresh_reply_;
    } else {
      // Other paths get a 404, so a request to a wrong endpoint shows up as a failed call.
      reply = Reply{404, "not found"};
    }
    return testsupport::LoopbackHTTPResponse{
        .Status = reply.Status,
        .Headers = {{"Content-Type", "application/json"}},
        .Body = reply.Body};
  }

  std::mutex mu_;
  int token_count_ = 0;
  std::function<Reply(int)> token_replies_;
  // Sent for every refresh request until SetRefreshReply replaces it; unlike the token reply it
  // does not vary with the request number.
  Reply refresh_reply_{200, R"({"accessToken":"access-refreshed","createdAt":)"
                            R"("2024-01-01T00:00:00Z","expiresAt":"2099-01-01T00:00:00Z"})"};
  // Declared last so that it is built after, and destroyed before, the mutex and replies that its
  // handler uses.
  testsupport::LoopbackHTTPServer server_;
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUIRN_AGENT_TOKEN");
    ::setenv("QUIRN_API_URL", account_.URL().c_str(), 1);
    // Clears the auth package's state after the environment is set, so nothing left by an earlier
    // test carries over; TearDown does the same for the next one.
    auth::internal::ResetForTest();
    root_ = base::MakeTempDir("", "remote-sync-test-").value();
    engine_ = std::make_shared<automerge::AutomergeEngine>(base::path::Join(root_, ".quirn"));
  }
  void TearDown() override {
    // The fixture's references to the clients go before the shared engine they were built on is
    // shut down. The log is searched after both steps, so records written during shutdown are
    // checked as well.
    syncs_.clear();
    engine_->Shutdown();
    ::unsetenv("QUIRN_AGENT_TOKEN");
    ::unsetenv("QUIRN_API_URL");
    ::unsetenv("SSL_CERT_FILE");
    auth::internal::ResetForTest();
    // Looks for each secret as a substring of the message and of each attribute value at all four
    // levels. Attribute keys are not searched; a failure prints the message and key.
    for (const std::string& secret : secrets_) {
      for (auto level : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn,
                         log::Level::kError}) {
        for (const auto& record : logs_.AtLevel(level)) {
          EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr(secret)));
          for (const auto& [key, value] : record.attrs) {
            EXPECT_THAT(value, ::testing::Not(::testing::HasSubstr(secret)))
                << record.message << " " << key;
          }
        }
      }
    }
    (void)base::RemoveAll(root_);
  }

  // Remembers a token the log must never show.
  const std::string& Secret(const std::string& s) { return secrets_.emplace_back(s); }

  // The token goes through Secret first, so using it also registers it for the log check in
  // TearDown.
  void UseAgentToken(const std::string& token) {
    ::setenv("QUIRN_AGENT_TOKEN", Secret(token).c_str(), 1);
  }

  // Stored credentials with a current access token and a refresh token.
  void StoreCredentials(const std::string& access = "access-stored",
                        const std::string& refresh = "refresh-stored") {
    auth::AuthData data;
    // Secret returns a reference into a vector that may reallocate on the next call, so each token
    // is copied into its field before another one is registered. The refresh token lasts 24 * 30 =
    // 720 hours, the access token 24, both counted from base::Now() and not from clock_.
    data.CloudRefresh = auth::CloudRefreshData{.Token = Secret(refresh),
                                               .ExpiresAt = base::FormatRFC3339(
                                                   base::Now() + std::chrono::hours(24 * 30))};
    data.CloudAccess = auth::CloudAccessData{
        .Token = Secret(access),
        .ExpiresAt = base::FormatRFC3339(base::Now() + std::chrono::hours(24))};
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper; the
    // test body carries on.
    ASSERT_TRUE(auth::SaveAuth(data));
  }

  SyncOptions Options() {
    SyncOptions o;
    // Shared with the fixture, so a test controls the client's time through clock_. The account
    // functions below are the real auth ones, which reach the fake service through QUIRN_API_URL.
    o.Clock = clock_;
    o.Account = AccountService{.GetAccessToken = auth::GetAccessToken,
                               .RefreshAccessToken = auth::RefreshAccessToken,
                               .BaseURL = auth::GetAPIBaseURL};
    return o;
  }

  // Builds a client on the fixture's engine. With credentials false, the loader and saver stay
  // default-constructed, so the client is given no access to stored credentials.
  std::shared_ptr<Sync> MakeSync(const std::string& url, SyncOptions options,
                                 std::shared_ptr<episode::Manager> episodes = nullptr,
                                 bool credentials = true) {
    AuthLoader load;
    AuthSaver save;
    if (credentials) {
      load = auth::LoadAuth;
      save = auth::SaveAuth;
    }
    auto sync = NewSync(url, std::nullopt, engine_, std::move(episodes), "main", load, save,
                        std::move(options));
    EXPECT_TRUE(sync) << (sync ? "" : sync.error().message());
    // The fixture keeps a reference too, so the client lives until TearDown even if the test drops
    // its own.
    syncs_.push_back(*sync);
    return *sync;
  }
  std::shared_ptr<Sync> MakeSync(const std::string& url) { return MakeSync(url, Options()); }

  // Polls `done` until it holds or a generous deadline passes.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Measured on the real steady clock, so moving clock_ neither shortens nor extends the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline catches a condition that became true during the final
    // sleep, and means a zero limit still tests once.
    return done();
  }
  static bool InState(const std::shared_ptr<Sync>& sync, std::string_view state) {
    return Eventually([&] { return sync->GetStatus().State == state; });
  }

  size_t Logged(std::string_view message) const { return logs_.Count(message); }
  // Gives one entry per record with this message, so positions match the records; a record without
  // the key yields an empty string.
  std::vector<std::string> LoggedAttr(std::string_view message, const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.WithMessage(message)) {
      auto it = r.attrs.find(key);
      out.push_back(it == r.attrs.end() ? "" : it->second);
    }
    return out;
  }

  // Declared first, so capture begins before the other members are built and ends after they are
  // destroyed.
  log::testing::LogCapture logs_;
  testsupport::TempHome home_;
  FakeAccountService account_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::string root_;
  std::shared_ptr<automerge::AutomergeEngine> engine_;
  std::vector<std::shared_ptr<Sync>> syncs_;
  std::vector<std::string> secrets_;
};

}  // namespace quirn::remote
