/*
 * Runs the poster against a fake session store, a loopback HTTP server playing Slack and the
 * journal of the JournalTest fixture, then checks what it leaves behind: the requests received,
 * the journal's thread record and the captured logs. A test puts a summary under a session id, may
 * store a record and cards, and calls Handle, upon which the poster looks the summary up and posts
 * or edits over HTTP. Poster time comes from a FakeClock starting at kStart, so ages and
 * timestamps are exact, while late answers sleep for real. Fakes have to be filled before Handle
 * runs, because tests write their maps without taking the lock.
 */
#include "pkg/slack/poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/journal/journal_test_fixture.h"
#include "pkg/log/log_capture_for_test.h"
#include "tests/support/loopback_http.h"

namespace quirn::slack {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using enrichment::SessionEnrichment;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;
using namespace std::chrono_literals;
namespace json = base::json;

const base::Time kStart = base::FromUnixSeconds(1'704'067'200);  // the fake clock's start

// Answers from maps the test fills directly. The lock covers calls arriving from several workers
// at once, and results are returned by value, so no worker holds a reference into the maps.
class FakeSessions final : public enrichment::SessionHistoryReader {
 public:
  Result<SessionEnrichment> GetSessionEnrichment(const base::Context&,
                                                 const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = current.find(id);
    // This particular error leads to the "No enrichment found for session" log entry that
    // FailuresAreLoggedAndReportSuccess expects at info level.
    if (it == current.end()) return Fail(enrichment::ErrSessionNotFound);
    return it->second;
  }
  // The filter is ignored: whatever the test put in `listed` comes back whole, the session being
  // handled included.
  Result<std::vector<SessionEnrichment>> ListSessions(const base::Context&,
                                                      const enrichment::SessionFilter&) override {
    std::lock_guard lock(mu);
    if (list_fails) return Fail("list failed");
    return listed;
  }
  Result<std::vector<SessionEnrichment>> GetSessionEnrichmentHistory(
      const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (history_fails) return Fail("history failed");
    // An id without history gets an empty list and success, not an error. operator[] inserts that
    // empty entry, so even this lookup changes the map and needs the lock.
    return history[id];
  }

  std::mutex mu;
  std::map<std::string, SessionEnrichment> current;
  std::map<std::string, std::vector<SessionEnrichment>> history;  // newest first
  std::vector<SessionEnrichment> listed;
  bool list_fails = false;
  bool history_fails = false;
};

// Slack as the poster sees it: every message posted gets a ts of its own.
class FakeSlack {
 public:
  FakeSlack()
      : server_([this](const LoopbackHTTPRequest& r) {
          // Edits are answered before the counter moves, so they use up no ts: the numbers in
          // "100.1", "100.2" count posts alone.
          if (r.Path() == "/api/chat.update") {
            return LoopbackHTTPResponse{.Body = R"({"ok":true})"};
          }
          if (r.Path() == "/api/conversations.history") return History();
          const int n = ++next_;
          // Headers and replies draw from the same counter. Anything that is neither an edit nor a
          // history lookup is taken for a post and gets the next number.
          const std::string ts = "100." + std::to_string(n);
          const json::Json body = json::Json::parse(r.Body);
          // Only a post without thread_ts, that is a header, can be late; replies are answered at
          // once and leave the count alone.
          if (!body.contains("thread_ts") && late_headers_ > 0) {
            // Kept (unless lost) but answered after the client gave up.
            --late_headers_;
            // The message is stored before the sleep, so a lookup made right after the client
            // gives up can already find it. A lost one still uses up its ts, as if Slack had
            // accepted and then dropped it.
            if (!lose_late_) {
              std::lock_guard lock(mu_);
              json::Json kept = {{"type", "message"}, {"ts", ts}, {"text", body["text"]}};
              kept_.insert(kept_.begin(), std::move(kept));
            }
            // 600 ms is four times the 150 ms PostTimeout set by NewTestPoster, so the client has
            // given up well before the answer. The lock is released by now, so History does not
            // wait for the sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
          }
          // The answered channel "C1" differs from the configured "#eng" on purpose of comparison:
          // a record holding "C1" shows that the poster stored what the answer said.
          return LoopbackHTTPResponse{.Body = R"({"ok":true,"ts":")" + ts + R"(","channel":"C1"})"};
        }) {}

  // The next `n` headers are answered late; `lost`: Slack did not keep them.
  void AnswerHeadersLate(int n, bool lost = false) {
    late_headers_ = n;
    lose_late_ = lost;
  }
  // The next `n` history lookups do not show the kept headers yet.
  void HideFromHistory(int n) { hidden_lookups_ = n; }
  // Returned as whole requests rather than parsed bodies, because the parameters of a lookup are
  // checked in its query string.
  std::vector<LoopbackHTTPRequest> Lookups() {
    std::vector<LoopbackHTTPRequest> out;
    for (const auto& r : server_.Received()) {
      if (r.Path() == "/api/conversations.history") out.push_back(r);
    }
    return out;
  }

  std::string URL() const { return server_.URL(""); }
  std::vector<json::Json> Bodies(std::string_view path) {
    std::vector<json::Json> out;
    for (const auto& r : server_.Received()) {
      if (r.Path() == path) out.push_back(json::Json::parse(r.Body));
    }
    return out;
  }
  // Counts what was sent, not what Slack kept: late and lost headers are included, which is how a
  // test notices a second post. A header is told from a reply by its missing thread_ts.
  std::vector<json::Json> Headers() {
    std::vector<json::Json> out;
    for (auto& b : Bodies("/api/chat.postMessage")) {
      if (!b.contains("thread_ts")) out.push_back(b);
    }
    return out;
  }
  std::vector<std::string> ReplyTexts() {
    std::vector<std::string> out;
    for (auto& b : Bodies("/api/chat.postMessage")) {
      if (b.contains("thread_ts")) out.push_back(b["text"].get<std::string>());
    }
    return out;
  }
  size_t Edits() { return Bodies("/api/chat.update").size(); }

 private:
  LoopbackHTTPResponse History() {
    std::lock_guard lock(mu_);
    // A reply in another thread with the same text is no header.
    json::Json reply = {{"type", "message"},
                        {"ts", "99.9"},
                        {"thread_ts", "99.1"},
                        {"text", "\U0001F7E1 Fix login [v1]"}};
    json::Json messages = json::Json::array();
    messages.push_back(std::move(reply));
    // Each lookup uses up one hidden turn. While hidden, the answer still succeeds and holds the
    // stray reply, so the poster sees a working history without its header rather than a failure.
    if (hidden_lookups_ > 0) {
      --hidden_lookups_;
    } else {
      for (const auto& m : kept_) messages.push_back(m);
    }
    return LoopbackHTTPResponse{.Body = json::Json{{"ok", true}, {"messages", messages}}.dump()};
  }

  std::atomic<int> next_{0};
  std::atomic<int> late_headers_{0};
  std::atomic<bool> lose_late_{false};
  std::mutex mu_;
  int hidden_lookups_ = 0;
  std::vector<json::Json> kept_;  // newest first, as Slack lists them
  // Declared last so that it is constructed after, and destroyed before, the counters, mutex and
  // list its handler uses. Moved further up, it could serve a request while those do not exist.
  LoopbackHTTPServer server_;
};

// The last exchange lies one minute before kStart, which with an unmoved clock gives the yellow
// status. That matters to the late header tests, where the stray reply in History carries the same
// yellow text for version 1.
SessionEnrichment Summary(int64_t version, std::vector<std::string> exchanges) {
  SessionEnrichment s;
  s.SessionID = "s1";
  s.Version = version;
  s.Title = "Fix login";
  s.ExchangeIDs = std::move(exchanges);
  s.ExchangeCount = static_cast<int64_t>(s.ExchangeIDs->size());
  s.StartedAt = kStart - 1h;
  s.LastExchangeAt = kStart - 1min;
  return s;
}

class PosterTest : public journal::testing::JournalTest {
 protected:
  // The short PostTimeout is what makes a 600 ms answer count as late. Tests that build their own
  // poster keep the default limit and so do not use late headers.
  std::shared_ptr<Poster> NewTestPoster(bool details) {
    auto poster = NewPoster(journal_, sessions_, "xoxb-t", "#eng", details,
                            PosterSettings{.APIBase = slack_.URL(),
                                           .PostTimeout = std::chrono::milliseconds(150),
                                           .Clock = clock_});
    EXPECT_TRUE(poster) << poster.error().message();
    return *poster;
  }
  // Stores the journal entry a reply is built from: for "c" the title is "Card c", which appears
  // in the thread as "#3: Card c". A failed ASSERT leaves only this helper, and the test goes on.
  void AddCard(const std::string& exchange_id) {
    const std::string payload = R"({"exchangeId":")" + exchange_id +
                                R"(","enrichment":{"exchangeId":")" + exchange_id +
                                R"(","title":"Card )" + exchange_id + R"(","complexity":"low"}})";
    journal::Entry entry;
    entry.ID = "card-" + exchange_id;
    entry.Source = "enrichment_service";
    entry.Type = "decision_enrichment";
    entry.ExchangeID = exchange_id;
    entry.Payload = payload;
    ASSERT_TRUE(journal_->Append(base::Context::Background(), entry));
  }
  // "50.1" and "C9" can't come from FakeSlack, which hands out "100.n" and "C1". An edit or reply
  // carrying them must have taken them from this record.
  void AddRecord(int64_t version) {
    ASSERT_TRUE(journal_->CreateSlackThread(
        base::Context::Background(),
        journal::SlackThread{.SessionID = "s1",
                             .ThreadTS = "50.1",
                             .HeaderMessageTS = "50.1",
                             .ChannelID = "C9",
                             .LastVersion = version,
                             .FirstPostedAt = kStart,
                             .LastUpdatedAt = kStart}));
  }
  // Any journal error reads as no record, so EXPECT_FALSE(Record()) does not tell a missing thread
  // from a failed read.
  std::optional<journal::SlackThread> Record() {
    auto r = journal_->GetSlackThread(base::Context::Background(), "s1");
    if (!r) return std::nullopt;
    return *r;
  }
  // The default payload says version 2 whatever the summary holds. Several tests rely on the
  // looked-up summary deciding: with a summary at version 1 the record ends at 1, not 2.
  void Handle(Poster& poster, std::string_view payload = R"({"sessionId":"s1","version":2})") {
    EXPECT_TRUE(poster.HandleSessionUpdate(base::Context::Background(), payload));
  }

  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kStart);
  FakeSlack slack_;
};

// Each call fills in one argument more than the last, while those after it stay empty or null, so
// a changed order of checks would bring up another message.
TEST_F(PosterTest, NewPosterChecksItsArgumentsInOrder) {
  EXPECT_EQ(NewPoster(nullptr, nullptr, "", "", false).error().message(),
            "slack oauth token is required");
  EXPECT_EQ(NewPoster(nullptr, nullptr, "t", "", false).error().message(),
            "slack channel is required");
  EXPECT_EQ(NewPoster(nullptr, nullptr, "t", "c", false).error().message(), "journal is required");
  EXPECT_EQ(NewPoster(journal_, nullptr, "t", "c", false).error().message(),
            "session enricher is required");
}

TEST_F(PosterTest, SessionUpdates) {
  struct Case {
    std::string name{};
    // Empty means that no thread is stored yet, so the poster has to open one.
    std::optional<int64_t> record{};                  // the stored thread's version
    // Empty leaves the history with the current summary alone, so the version last shown can't be
    // found in it.
    std::optional<std::vector<std::string>> shown{};  // its version's exchanges in the history
    SessionEnrichment summary{};
    bool details = true;
    bool history_fails = false;
    std::vector<std::string> cards = {"a", "b", "c", "d"};
    // Expected:
    size_t headers = 0;
    size_t edits = 0;
    std::vector<std::string> replies = {};
    int64_t version = 0;  // the record's version afterwards
  };
  // Reply numbers are positions in the summary's full list, not counts of replies. Version 1
  // showed a and b, so c, third of a, b, c, d, becomes "#3". Where version 1 showed only a and the
  // card for c is missing, b and d keep "#2" and "#4".
  const std::vector<Case> cases = {
      {.name = "first version: one header, no replies",
       .summary = Summary(1, {"a", "b"}),
       .headers = 1,
       .version = 1},
      {.name = "record already at the version",
       .record = 3,
       .summary = Summary(3, {"a"}),
       .version = 3},
      {.name = "record ahead of the summary",
       .record = 3,
       .summary = Summary(2, {"a"}),
       .version = 3},
      {.name = "new exchanges get numbered replies",
       .record = 1,
       .shown = std::vector<std::string>{"a", "b"},
       .summary = Summary(2, {"a", "b", "c", "d"}),
       .edits = 1,
       .replies = {"#3: Card c", "#4: Card d"},
       .version = 2},
      {.name = "history fails: every exchange is new",
       .record = 1,
       .shown = std::vector<std::string>{"a", "b"},
       .summary = Summary(2, {"a", "b", "c", "d"}),
       .history_fails = true,
       .edits = 1,
       .replies = {"#1: Card a", "#2: Card b", "#3: Card c", "#4: Card d"},
       .version = 2},
      {.name = "no version 1 in the history: every exchange is new",
       .record = 1,
       .summary = Summary(2, {"a", "b", "c", "d"}),
       .edits = 1,
       .replies = {"#1: Card a", "#2: Card b", "#3: Card c", "#4: Card d"},
       .version = 2},
      {.name = "a missing card is skipped and its number unused",
       .record = 1,
       .shown = std::vector<std::string>{"a"},
       .summary = Summary(2, {"a", "b", "c", "d"}),
       .cards = {"a", "b", "d"},
       .edits = 1,
       .replies = {"#2: Card b", "#4: Card d"},
       .version = 2},
      {.name = "details off: edit only",
       .record = 1,
       .shown = std::vector<std::string>{"a"},
       .summary = Summary(2, {"a", "b"}),
       .details = false,
       .edits = 1,
       .version = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test body, so the fixture is restarted by hand: each case needs a
    // journal without the s1 record and the cards of the one before. The poster has to be built
    // after this, from the new journal_.
    TearDown();
    SetUp();
    // A server per case, since the one in the fixture would go on adding up the requests of
    // earlier cases.
    FakeSlack slack;
    auto sessions = std::make_shared<FakeSessions>();
    sessions->current["s1"] = c.summary;
    sessions->history_fails = c.history_fails;
    // Newest first: the current summary leads and the older version follows, as the history is
    // expected to be ordered.
    std::vector<SessionEnrichment> history = {c.summary};
    if (c.shown) {
      SessionEnrichment old = Summary(*c.record, *c.shown);
      history.push_back(old);
    }
    sessions->history["s1"] = history;
    if (c.record) AddRecord(*c.record);
    for (const auto& id : c.cards) AddCard(id);

    log::testing::LogCapture logs;
    auto poster = NewPoster(journal_, sessions, "xoxb-t", "#eng", c.details,
                            PosterSettings{.APIBase = slack.URL(), .Clock = clock_});
    ASSERT_TRUE(poster);
    Handle(**poster);

    EXPECT_EQ(slack.Headers().size(), c.headers);
    EXPECT_EQ(slack.Edits(), c.edits);
    EXPECT_THAT(slack.ReplyTexts(), ElementsAreArray(c.replies));
    auto record = Record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->LastVersion, c.version);
    // The thread hangs from its header, so both timestamps are the same. FirstPostedAt equals
    // kStart because nothing advances the clock here.
    if (c.headers == 1) {
      EXPECT_EQ(record->ThreadTS, record->HeaderMessageTS);
      EXPECT_EQ(record->ChannelID, "C1");
      EXPECT_EQ(record->FirstPostedAt, kStart);
      EXPECT_EQ(logs.Count("Created Slack thread for session"), 1u);
    }
    if (c.edits == 1) {
      // The edit addresses the stored channel and header.
      const auto edit = slack.Bodies("/api/chat.update").at(0);
      EXPECT_EQ(edit["channel"], "C9");
      EXPECT_EQ(edit["ts"], "50.1");
      EXPECT_EQ(logs.Count("Updated Slack session thread"), 1u);
      // No headers are expected in the edit cases, so every post must be a reply into the stored
      // thread; a stray header would have no thread_ts and fail here.
      for (const auto& reply : slack.Bodies("/api/chat.postMessage")) {
        EXPECT_EQ(reply["thread_ts"], "50.1");
      }
    }
    // Both numbers are logged, so the reason for skipping can be read off: a record ahead of the
    // summary gives version "2" and lastVersion "3".
    if (c.headers == 0 && c.edits == 0) {
      const auto skipped = logs.WithMessage("Skipping Slack session post (version already applied)");
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].attrs.at("version"), std::to_string(c.summary.Version));
      EXPECT_EQ(skipped[0].attrs.at("lastVersion"), std::to_string(*c.record));
    }
  }
}

TEST_F(PosterTest, FailuresAreLoggedAndReportSuccess) {
  auto poster = NewTestPoster(true);
  log::testing::LogCapture logs;
  Handle(*poster, "not json");
  EXPECT_EQ(logs.Count("Failed to parse session enrichment payload"), 1u);
  // This payload parses, so handling reaches the session lookup and ends there. An unknown session
  // counts as ordinary, hence the info level, and neither payload leads to a post.
  Handle(*poster, R"({"sessionId":"unknown"})");
  const auto none = logs.WithMessage("No enrichment found for session");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].level, log::Level::kInfo);
  EXPECT_TRUE(slack_.Bodies("/api/chat.postMessage").empty());
}

TEST_F(PosterTest, HeaderStatus) {
  struct Case {
    std::string name;
    std::chrono::minutes since_last;
    bool list_fails;
    bool later_session;
    std::string want;
  };
  // The limit between yellow and white lies somewhere from 4 to 6 minutes. A later session gives
  // the check mark even when the last exchange is a minute old. If the listing fails, age alone
  // decides: yellow at 4 minutes, but the check mark instead of white at 6.
  const std::vector<Case> cases = {
      {"4 minutes old", 4min, false, false, "\U0001F7E1 "},
      {"6 minutes old, no later session", 6min, false, false, "\u26AA "},
      {"a later session with a later exchange", 1min, false, true, "\u2705 "},
      {"6 minutes old, listing fails", 6min, true, false, "\u2705 "},
      {"4 minutes old, listing fails", 4min, true, false, "\U0001F7E1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    FakeSlack slack;
    auto sessions = std::make_shared<FakeSessions>();
    SessionEnrichment s = Summary(1, {"a"});
    // Replaces the minute-old time set by Summary, so the age is exactly what the clock is
    // advanced by.
    s.LastExchangeAt = kStart;
    sessions->current["s1"] = s;
    // The session lists itself too, as a real listing may; the first two cases fail if it is taken
    // for its own successor.
    sessions->listed = {s};
    if (c.later_session) {
      SessionEnrichment other = Summary(1, {"z"});
      other.SessionID = "s2";
      // 30 seconds after this session's last exchange and, with the clock one minute on, 30
      // seconds in the past.
      other.LastExchangeAt = kStart + 30s;
      sessions->listed.push_back(other);
    }
    sessions->list_fails = c.list_fails;
    auto clock = std::make_shared<base::FakeClock>(kStart);
    clock->Advance(c.since_last);
    auto poster = NewPoster(journal_, sessions, "xoxb-t", "#eng", false,
                            PosterSettings{.APIBase = slack.URL(), .Clock = clock});
    ASSERT_TRUE(poster);
    Handle(**poster);
    const auto headers = slack.Headers();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_THAT(headers[0]["text"].get<std::string>(), StartsWith(c.want + "Fix login"));
  }
}

TEST_F(PosterTest, AHeaderAnsweredTooLateIsFoundInsteadOfPostedAgain) {
  // Slack kept the post but answered after the client's limit, and its
  // history shows it only from the second look on.
  slack_.AnswerHeadersLate(1);
  slack_.HideFromHistory(1);
  auto poster = NewTestPoster(false);
  sessions_->current["s1"] = Summary(1, {"a"});
  Handle(*poster, R"({"sessionId":"s1","version":1})");
  EXPECT_FALSE(Record());
  // With kStart at 1704067200, five minutes earlier is 1704066900, so the query carries
  // oldest=1704066900.000000; "%23" is the escaped "#" of "#eng".
  ASSERT_EQ(slack_.Lookups().size(), 1u);
  // Looked for in the configured channel, from before the post by Slack's
  // clock and ours.
  EXPECT_EQ(slack_.Lookups()[0].Query(),
            "channel=%23eng&oldest=" + std::to_string(base::UnixMicros(kStart - 5min) / 1000000) +
                ".000000&limit=200");

  // The next version finds it: that message becomes the header, edited to
  // the new version; no second header is posted.
  sessions_->current["s1"] = Summary(2, {"a", "b"});
  Handle(*poster);
  EXPECT_EQ(slack_.Headers().size(), 1u);
  // The ts is that of the late first post. The channel is the configured "#eng" because a history
  // message names none, and the answer that would have said "C1" came too late.
  auto record = Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->HeaderMessageTS, "100.1");
  EXPECT_EQ(record->ThreadTS, "100.1");
  EXPECT_EQ(record->ChannelID, "#eng");
  EXPECT_EQ(record->LastVersion, 2);
  ASSERT_EQ(slack_.Edits(), 1u);
  EXPECT_EQ(slack_.Bodies("/api/chat.update")[0]["ts"], "100.1");
  // From here the record exists, so version 3 is a plain edit: the second one, with still a single
  // header.
  sessions_->current["s1"] = Summary(3, {"a", "b"});
  Handle(*poster);
  EXPECT_EQ(slack_.Headers().size(), 1u);
  EXPECT_EQ(slack_.Edits(), 2u);
}

TEST_F(PosterTest, AHeaderFoundAtOnceOrLostForGood) {
  // Shown by the first look: recorded at once.
  slack_.AnswerHeadersLate(1);
  auto poster = NewTestPoster(false);
  sessions_->current["s1"] = Summary(1, {"a"});
  Handle(*poster, R"({"sessionId":"s1","version":1})");
  auto record = Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->HeaderMessageTS, "100.1");
  EXPECT_EQ(record->LastVersion, 1);
  // The message found already shows version 1, the version being handled, so there is nothing to
  // edit.
  EXPECT_EQ(slack_.Edits(), 0u);

  // A post Slack did not keep is posted again on the next version.
  sessions_->current["s2"] = Summary(1, {"a"});
  sessions_->current["s2"].SessionID = "s2";
  // The fake still keeps the header of s1. A different title keeps that message from matching when
  // the poster looks for the header of s2.
  sessions_->current["s2"].Title = "Other";
  slack_.AnswerHeadersLate(1, /*lost=*/true);
  Handle(*poster, R"({"sessionId":"s2","version":1})");
  EXPECT_FALSE(journal_->GetSlackThread(base::Context::Background(), "s2"));
  sessions_->current["s2"].Version = 2;
  Handle(*poster, R"({"sessionId":"s2","version":2})");
  auto again = journal_->GetSlackThread(base::Context::Background(), "s2");
  ASSERT_TRUE(again);
  // s1 took "100.1" and the lost post "100.2", so the repeated header is "100.3".
  EXPECT_EQ(again->HeaderMessageTS, "100.3");
  EXPECT_EQ(again->LastVersion, 2);
  EXPECT_EQ(slack_.Headers().size(), 3u);  // s1's, s2's lost one, s2's again
}

// One worker posts the header and records version 1; the other seven, let in one after another by
// the session's lock, find that record and skip. Without the lock several could see no record and
// each post a header.
TEST_F(PosterTest, OneSessionFromEightWorkersGetsOneThread) {
  sessions_->current["s1"] = Summary(1, {"a"});
  auto poster = NewTestPoster(true);
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back([&] { Handle(*poster); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(slack_.Headers().size(), 1u);
  auto record = Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->LastVersion, 1);
}

// Eight workers share four sessions, two each: workers 1 and 5 both handle s1. More than four
// headers would mean that a pair was not serialised, fewer that a session was dropped or mixed up
// with another.
TEST_F(PosterTest, ConcurrentSessionsEachGetTheirOwnThread) {
  for (int i = 0; i < 4; ++i) {
    SessionEnrichment s = Summary(1, {"a"});
    s.SessionID = "s" + std::to_string(i);
    sessions_->current[s.SessionID] = s;
  }
  auto poster = NewTestPoster(false);
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the worker runs; the rest may be
    // captured by reference, as the threads are joined before it goes out of scope.
    workers.emplace_back([&, i] {
      Handle(*poster, R"({"sessionId":"s)" + std::to_string(i % 4) + R"("})");
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(slack_.Headers().size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(journal_->GetSlackThread(base::Context::Background(), "s" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace quirn::slack
