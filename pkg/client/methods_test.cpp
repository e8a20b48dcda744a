// The typed calls against a daemon scripted on a real Unix socket: what each
// call writes, how it reads the reply, and which deadline it waits under.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/client/rpc_client.h"

namespace quirn::client {
namespace {

using base::json::Json;

// Answers every request on its own thread. The reply is what `answer`
// returns for the request: the members after "jsonrpc" and before "id"
// (for example `"result":{}`), or nothing for no reply at all.
class AnsweringDaemon {
 public:
  using Answer = std::function<std::optional<std::string>(const Json& request)>;

  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns: the kernel queues the connection until serve() accepts it. Starting the thread in the
  // body, not in the initialiser list, also means that every member it touches is already built.
  explicit AnsweringDaemon(const std::string& path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zero fill matters because the copy below takes only the characters of the path; the
    // terminator comes from the zeros already in sun_path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The ASSERT macros cannot be used in a constructor, so a failed bind is recorded as a test
    // failure and construction carries on.
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread may be blocked in accept() or read(), where it cannot see stop_, so both
  // sockets are shut down to wake it. The descriptors are closed only after the join; closing them
  // earlier could let the kernel hand the same numbers to another socket while the thread still
  // uses them.
  ~AnsweringDaemon() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // fd_ stays -1 when no client was ever accepted, in which case there is only the listening
    // socket to wake the thread with.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }

  // Takes effect from the next request the serving thread picks up. A request whose answer was
  // already copied out in serve() still uses the old one, so set the answer before making the call
  // it is meant for.
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // The raw request lines received so far.
  std::vector<std::string> Requests() {
    // Returns a copy, so the caller can look through it without the lock while the serving thread
    // goes on adding requests.
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `n` requests have arrived.
  bool WaitRequests(size_t n) {
    // `n` counts from the start of the daemon, not from this call, since the list is never
    // cleared. If enough requests are already there it returns at once; after 20 seconds without
    // them it returns false, so a lost request fails the test instead of hanging it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
  }
  // Writes a reply to a request held back earlier.
  void Reply(const Json& request, const std::string& tail) {
    // Splices the tail between the fixed members and echoes the request's id as the JSON it
    // arrived as. With the tail `"result":{}` and id 7 the line is
    // `{"jsonrpc":"2.0","result":{},"id":7}` and a newline. The tail is not checked, which lets
    // tests send replies with an error, or with neither result nor error.
    std::string line = R"({"jsonrpc":"2.0",)" + tail + ",\"id\":" + request["id"].dump() + "}\n";
    (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }

 private:
  // Serves one connection for the daemon's whole life: accept() is called once, and the thread
  // ends when that connection does. A second client would connect into the backlog and never be
  // answered.
  void serve() {
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) return;
    std::string buf;
    while (!stop_) {
      // Requests are split at newlines, not at read boundaries. If one read brings a whole request
      // and half of the next, the first is handled, the half stays in buf, and the loop reads on
      // until its newline arrives.
      size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        char chunk[4096];
        ssize_t n = ::read(fd_, chunk, sizeof(chunk));
        // Zero means the stream has ended, which is also what the destructor's shutdown produces;
        // a negative value is an error. Both end the thread.
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      Json request = Json::parse(line);
      Answer answer;
      {
        // The request is recorded before any reply goes out. A test whose call has returned with a
        // reply therefore finds that request in the list without waiting, which LastMethod() and
        // LastParams() depend on.
        std::lock_guard lock(mu_);
        requests_.push_back(line);
        // Copied so that it runs outside the lock. An answer that blocks then does not hold up
        // Requests() or WaitRequests(), and SetAnswer() can replace answer_ while the old one is
        // still running.
        answer = answer_;
      }
      cv_.notify_all();
      // With no answer set the request is still recorded and counted, but the client gets nothing
      // back.
      if (!answer) continue;
      // An empty optional sends nothing either; the test can then keep the request and answer it
      // later through Reply().
      if (std::optional<std::string> tail = answer(request)) Reply(request, *tail);
    }
  }

  int listen_fd_ = -1;
  // Set by the serving thread, read by the test's thread.
  std::atomic<int> fd_{-1};
  // Checked only between requests, so setting it does not by itself interrupt a blocked read.
  std::atomic<bool> stop_{false};
  // Guards answer_ and requests_, which the serving thread and the test's thread both use. The
  // descriptors are outside it.
  std::mutex mu_;
  // Notified after each recorded request; WaitRequests() is its only waiter.
  std::condition_variable cv_;
  Answer answer_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Gives each test a fresh daemon and one connected client in a temporary directory of its own. A
// test sets the daemon's answer, makes a call through client_, and then checks the decoded result
// and, where it matters, the request the daemon recorded.
class TypedCallsTest : public ::testing::Test {
 protected:
  // The order is fixed: the directory must exist before the socket can be bound in it, and the
  // daemon must be listening before Connect().
  void SetUp() override {
    dir_ = base::MakeTempDir("", "rpc-methods-").value();
    daemon_ = std::make_unique<AnsweringDaemon>(dir_ + "/daemon.sock");
    client_ = std::make_unique<RPCClient>(dir_ + "/daemon.sock");
    ASSERT_TRUE(client_->Connect());
  }
  void TearDown() override {
    // The client goes first, while its peer still exists, then the daemon with its thread, and the
    // directory holding the socket file last.
    client_.reset();
    daemon_.reset();
    (void)base::RemoveAll(dir_);
  }
  // The params member of the last request: its JSON text, "<none>" when the
  // request had none.
  std::string LastParams() {
    auto requests = daemon_->Requests();
    if (requests.empty()) return "<no request>";
    Json r = Json::parse(requests.back());
    if (!r.contains("params")) return "<none>";
    return r["params"].dump();
  }
  // Gives an empty string when no request has arrived, so a call that never reached the daemon
  // shows up as a mismatch of names.
  std::string LastMethod() {
    auto requests = daemon_->Requests();
    return requests.empty() ? "" : Json::parse(requests.back())["method"].get<std::string>();
  }

  std::string dir_;
  std::unique_ptr<AnsweringDaemon> daemon_;
  std::unique_ptr<RPCClient> client_;
};

// A call as the table drives it; returns one decoded value as text.
using Invoke = std::function<Result<std::string>(RPCClient&, const base::Context&)>;

// Turns a typed result into the text the table compares. A failure passes through with its error
// unchanged, so tests can check the message; `f` runs only on success and gets the decoded value
// as an lvalue, hence the `auto&` parameters in the rows.
template <class T, class F>
Result<std::string> Pick(Result<T> r, F f) {
  if (!r) return Fail(r.error());
  return f(*r);
}
// For calls that return no value: success becomes the fixed text "ok", so they fit the same table
// as the others.
Result<std::string> Nothing(Status s) {
  if (!s) return Fail(s.error());
  return std::string("ok");
}

// What a call does with the caller's context. k5s calls still succeed under a cancelled context,
// while the other two end with it. The table-driven deadline test treats kCaller and kCapped
// alike; a capped call with a deadline that really runs out has a test of its own.
enum class Rule { k5s, kCaller, kCapped };

// One row of the table. The strings are compared exactly, so params must be written as the JSON
// library dumps it: no spaces, and the keys in alphabetical order as in the rows below.
struct CallCase {
  const char* name;
  Invoke invoke;
  const char* method;
  const char* params;  // JSON text, or "<none>"
  // Pasted into the reply unparsed, so it must be valid JSON by itself; "null" and "{}" are both
  // used.
  const char* result;  // the reply's result member
  const char* want;    // the value the call picks from its result
  Rule rule;
};

// Builds the rows afresh on each call. Two tests walk them: one checks params and decoding, the
// other the deadline rule, so a new row is covered by both. In the rows, `at(0)` makes a list that
// failed to decode throw instead of reading past its end.
std::vector<CallCase> AllCalls() {
  using C = const base::Context&;
  return {
      {"GetHistory",
       [](RPCClient& c, C ctx) {
         // The reply spells its key DOCUMENTID, and d1 must still end up in DocumentID.
         return Pick(c.GetHistory(ctx, "a.go"), [](auto& r) {
           return r.DocumentID + "/" + r.History.at(0).ExchangeID + "/v" +
                  std::to_string(r.History.at(0).Version);
         });
       },
       "getHistory", R"({"filePath":"a.go"})",
       R"({"DOCUMENTID":"d1","history":[{"exchangeId":"x1","timestamp":"2024-05-01T10:00:00Z",)"
       R"("version":3}]})",
       "d1/x1/v3", Rule::k5s},
      {"GetDocument",
       [](RPCClient& c, C ctx) {
         // An empty version is written as "" here, unlike many later calls that leave empty
         // arguments out. The mark's value is kept as free JSON, so its dump is appended to the
         // content: "hi" and {"k":1}.
         return Pick(c.GetDocument(ctx, "d1", ""),
                     [](auto& r) { return r.Content + r.Marks.at(0).Value.dump(); });
       },
       "getDocument", R"({"documentId":"d1","version":""})",
       R"({"content":"hi","marks":[{"name":"m","start":0,"end":2,"value":{"k":1}}]})",
       R"(hi{"k":1})", Rule::k5s},
      {"GetDocumentAtVersion",
       [](RPCClient& c, C ctx) {
         return Pick(c.GetDocumentAtVersion(ctx, "a.go", 3),
                     [](auto& r) { return std::to_string(r.BlobSize); });
       },
       "getDocumentAtVersion", R"({"filePath":"a.go","versionIndex":3})", R"({"blobSize":7})", "7",
       Rule::k5s},
      {"GetDiff",
       [](RPCClient& c, C ctx) {
         // The elements of a patch path are JSON values of mixed type, here a string and a number.
         // Dumping element 1 gives "4" without quotes, and with the action before it "splice4".
         return Pick(c.GetDiff(ctx, "a.go", 1, 2), [](auto& r) {
           return r.Before.Content + ">" + r.After.Content + ":" + r.Patches.at(0).Action +
                  r.Patches.at(0).Path.at(1).dump();
         });
       },
       "getDiff", R"({"baseVersionIndex":1,"filePath":"a.go","targetVersionIndex":2})",
       R"({"before":{"content":"a"},"after":{"content":"b"},"patches":[{"action":"splice","path":["text",4]}]})",
       "a>b:splice4", Rule::kCaller},
      {"GetStatus",
       [](RPCClient& c, C ctx) { return Pick(c.GetStatus(ctx), [](auto& r) { return r.dump(); }); },
       "getStatus", "<none>", R"({"running":true})", R"({"running":true})", Rule::k5s},
      {"GetGlobalHistory without a time",
       [](RPCClient& c, C ctx) {
         // Without a time the since member is left out altogether, not sent as null or as a zero
         // time.
         return Pick(c.GetGlobalHistory(ctx, 20, std::nullopt), [](auto& r) {
           return r.Entries.at(0).FilePath + std::to_string(r.TotalCount);
         });
       },
       "getGlobalHistory", R"({"limit":20})",
       R"({"entries":[{"filePath":"a.go","version":2}],"totalCount":9,"hasMore":true})", "a.go9",
       Rule::kCapped},
      {"GetGlobalHistory since a time",
       [](RPCClient& c, C ctx) {
         // The fraction .75 is dropped when the time is written: the params carry 10:00:00Z. The
         // reply is an empty object, so HasMore keeps its default, and to_string turns false into
         // "0".
         auto since = base::ParseRFC3339("2024-05-01T10:00:00.75Z").value();
         return Pick(c.GetGlobalHistory(ctx, 5, since),
                     [](auto& r) { return std::to_string(r.HasMore); });
       },
       "getGlobalHistory", R"({"limit":5,"since":"2024-05-01T10:00:00Z"})", R"({})", "0",
       Rule::kCapped},
      {"GetGlobalHistoryPage",
       [](RPCClient& c, C ctx) {
         // The total count is 1 and the file count 1522, so the expected text proves that
         // FileCount is filled from its own key.
         return Pick(
             c.GetGlobalHistoryPage(ctx, {.Limit = 50, .Offset = 100, .Filter = "Read"}),
             [](auto& r) { return r.Entries.at(0).FilePath + std::to_string(r.FileCount); });
       },
       "getGlobalHistory", R"({"filter":"Read","limit":50,"offset":100})",
       R"({"entries":[{"filePath":"README.md","version":2}],"totalCount":1,"fileCount":1522})",
       "README.md1522", Rule::kCapped},
      {"ListJournalEntries with no limit",
       [](RPCClient& c, C ctx) {
         // Limit is not set, yet the params carry 100. Matched is set to false and is written, so
         // a false value is not taken for an unset one. The entry in the reply has no processedAt,
         // which must leave the optional time empty and give "-p".
         JournalListRequest req;
         req.FilePath = "a.go";
         req.Matched = false;
         return Pick(c.ListJournalEntries(ctx, req), [](auto& r) {
           return r.Entries.at(0).ID + (r.Entries.at(0).ProcessedAt ? "+p" : "-p");
         });
       },
       "journal.list", R"({"filePath":"a.go","limit":100,"matched":false})",
       R"({"entries":[{"id":"e1","timestamp":"2024-05-01T10:00:00Z"}],"totalCount":1})", "e1-p",
       Rule::k5s},
      {"GetJournalEntry",
       [](RPCClient& c, C ctx) {
         // Payload holds the bytes decoded from payloadBase64, as the expected "hello" shows.
         return Pick(c.GetJournalEntry(ctx, "e1", true), [](auto& r) {
           return std::string(r.Payload.begin(), r.Payload.end()) + "|" + r.ID;
         });
       },
       "journal.get", R"({"id":"e1","includePayload":true})",
       R"({"id":"e1","payloadBase64":"aGVsbG8=","processedAt":"2024-05-01T10:00:00Z"})", "hello|e1",
       Rule::k5s},
      {"GetJournalEntry with bad Base64",
       [](RPCClient& c, C ctx) {
         // Text that is not Base64 does not fail the call. Payload stays empty, size 0, and the
         // raw text is kept in PayloadBase64, which together read "0@@@".
         return Pick(c.GetJournalEntry(ctx, "e1", false),
                     [](auto& r) { return std::to_string(r.Payload.size()) + r.PayloadBase64; });
       },
       "journal.get", R"({"id":"e1","includePayload":false})", R"({"payloadBase64":"@@@"})", "0@@@",
       Rule::k5s},
      {"RebuildCRDT",
       [](RPCClient& c, C ctx) {
         // Only the member that was set is written; the request's defaults add nothing to the
         // params.
         RebuildCRDTRequest req;
         req.DryRun = true;
         return Pick(c.RebuildCRDT(ctx, req), [](auto& r) { return r.Progress.at(0).Phase; });
       },
       "rebuild.crdt", R"({"dryRun":true})", R"({"progress":[{"phase":"scan"}]})", "scan",
       Rule::kCaller},
      {"GetCorrelationStats",
       [](RPCClient& c, C ctx) {
         // std::to_string(0.5) gives "0.500000"; cutting it to four characters leaves "0.50".
         return Pick(c.GetCorrelationStats(ctx), [](auto& r) {
           return std::to_string(r.Matched) + "/" + std::to_string(r.AverageScore).substr(0, 4);
         });
       },
       "correlation.stats", "<none>", R"({"matched":4,"averageScore":0.5})", "4/0.50", Rule::k5s},
      {"GetExchange",
       [](RPCClient& c, C ctx) {
         // SessionId in the reply must fill SessionID in spite of the different case. The end time
         // is parsed and formatted again, so the expected text is "s1" run together with the
         // unchanged timestamp.
         return Pick(c.GetExchange(ctx, "x1"), [](auto& r) {
           return r.Exchange.SessionID + base::FormatRFC3339(r.Exchange.EndTime);
         });
       },
       "getExchange", R"({"exchangeId":"x1"})",
       R"({"exchange":{"exchangeId":"x1","SessionId":"s1","endTime":"2024-05-01T10:00:00Z"}})",
       "s12024-05-01T10:00:00Z", Rule::k5s},
      {"GetExchangeFiles",
       [](RPCClient& c, C ctx) {
         return Pick(c.GetExchangeFiles(ctx, "x1"),
                     [](auto& r) { return std::to_string(r.Files.at(0).Version); });
       },
       "getExchangeFiles", R"({"exchangeId":"x1"})", R"({"files":[{"filePath":"a","version":2}]})",
       "2", Rule::k5s},
      {"ListExchanges with an empty filter",
       [](RPCClient& c, C ctx) {
         // An empty filter still sends both times, as midnight on the first day of year 1. A null
         // list in the reply decodes to an empty one and not to an error.
         return Pick(c.ListExchanges(ctx, {}),
                     [](auto& r) { return std::to_string(r.Exchanges.size()); });
       },
       "listExchanges", R"({"since":"0001-01-01T00:00:00Z","until":"0001-01-01T00:00:00Z"})",
       R"({"exchanges":null})", "0", Rule::k5s},
      {"ExportExchange",
       [](RPCClient& c, C ctx) {
         return Pick(c.ExportExchange(ctx, "x1", "json"), [](auto& r) { return r.FilePath; });
       },
       "exportExchange", R"({"exchangeId":"x1","format":"json"})",
       R"({"filePath":"/p/x.json","format":"json"})", "/p/x.json", Rule::k5s},
      {"ListSessionEnrichments",
       [](RPCClient& c, C ctx) {
         // No time is set on this filter, yet since is written as the year 1 time, the same as for
         // ListExchanges.
         SessionFilter f;
         f.AgentType = "claude";
         f.Limit = 3;
         return Pick(c.ListSessionEnrichments(ctx, f), [](auto& r) {
           return r.Sessions.at(0).Title + r.Sessions.at(0).Technologies.at(0);
         });
       },
       "listSessionEnrichments",
       R"({"agentType":"claude","limit":3,"since":"0001-01-01T00:00:00Z"})",
       R"({"sessions":[{"title":"T","technologies":["go"]}]})", "Tgo", Rule::k5s},
      {"GetSessionEnrichment",
       [](RPCClient& c, C ctx) {
         return Pick(c.GetSessionEnrichment(ctx, "s1"),
                     [](auto& r) { return r.Enrichment.SessionID + r.Exchanges.at(0).ExchangeID; });
       },
       "getSessionEnrichment", R"({"sessionId":"s1"})",
       R"({"enrichment":{"sessionId":"s1"},"exchanges":[{"exchangeId":"x1"}]})", "s1x1", Rule::k5s},
      {"ExportSession",
       [](RPCClient& c, C ctx) {
         return Pick(c.ExportSession(ctx, "s1", "markdown"), [](auto& r) { return r.Format; });
       },
       "exportSession", R"({"format":"markdown","sessionId":"s1"})", R"({"format":"markdown"})",
       "markdown", Rule::k5s},
      {"GetDecisionTimeline, with both spellings of decision keys",
       [](RPCClient& c, C ctx) {
         // IncludeManual is left at its default and is written as false all the same. The first
         // decision in the reply uses snake_case keys and the second camelCase, and both must fill
         // the same members: "d1monq1" from one and "d2tueq2" from the other.
         TimelineRequest req;
         req.Limit = 10;
         req.ViewMode = "flat";
         return Pick(c.GetDecisionTimeline(ctx, req), [](auto& r) {
           const auto& d = r.Entries.at(0).CollabDecisions;
           return d.at(0).DecisionID + d.at(0).DueDate + d.at(0).SourceQuotes.at(0) + "|" +
                  d.at(1).DecisionID + d.at(1).DueDate + d.at(1).SourceQuotes.at(0) + "|" +
                  r.Entries.at(0).SessionEnrichment->Title;
         });
       },
       "timeline.get", R"({"includeManual":false,"limit":10,"viewMode":"flat"})",
       R"({"entries":[{"type":"exchange","sessionEnrichment":{"title":"S"},"collabDecisions":[
           {"decision_id":"d1","due_date":"mon","source_quotes":["q1"],"title":"t"},
           {"decisionId":"d2","dueDate":"tue","sourceQuotes":["q2"]}]}]})",
       "d1monq1|d2tueq2|S", Rule::kCaller},
      {"GetSessionMarkdown",
       [](RPCClient& c, C ctx) {
         // The brackets make an empty document visible: "[]" shows that the call succeeded with
         // empty Markdown.
         return Pick(c.GetSessionMarkdown(ctx, "s1"),
                     [](auto& r) { return "[" + r.Markdown + "]"; });
       },
       "session.markdown", R"({"sessionId":"s1"})", R"({"sessionId":"s1","markdown":""})", "[]",
       Rule::k5s},
      {"Ask",
       [](RPCClient& c, C ctx) {
         // An untouched request still writes its filters, as an empty object.
         AskRequest req;
         req.Query = "why";
         return Pick(c.Ask(ctx, req),
                     [](auto& r) { return r.Answer + r.Results.at(0).Enrichment->Tags.at(0); });
       },
       "ask.query", R"({"filters":{},"query":"why"})",
       R"({"answer":"because","results":[{"enrichment":{"tags":["t"]},"score":1.5}]})", "becauset",
       Rule::kCaller},
      {"GetAskTraces",
       [](RPCClient& c, C ctx) -> Result<std::string> {
         // This call returns a struct with the status in Err beside the traces, not a Result, so
         // Pick cannot take it. Err converts to true on success, like any other Status, which is
         // why the failure check is `!r.Err`.
         auto r = c.GetAskTraces(ctx, "s1", 2);
         if (!r.Err) return Fail(r.Err.error());
         return r.Traces.at(0).Tool + std::to_string(r.NextOffset);
       },
       "ask.traces", R"({"offset":2,"sessionId":"s1"})",
       R"({"traces":[{"step":1,"tool":"grep"}],"nextOffset":3})", "grep3", Rule::kCaller},
      {"GetAskStatus",
       [](RPCClient& c, C ctx) {
         return Pick(c.GetAskStatus(ctx), [](auto& r) { return r.Episode + "/" + r.Mode; });
       },
       "ask.status", "<none>", R"({"episode":"main","mode":"agent"})", "main/agent", Rule::kCaller},
      {"RestoreFile without a target",
       [](RPCClient& c, C ctx) {
         // An empty target leaves targetPath out. Success true prints as "1", so the id "r1"
         // becomes "r11".
         return Pick(c.RestoreFile(ctx, "a.go", 2, ""),
                     [](auto& r) { return r.RestoreID + std::to_string(r.Success); });
       },
       "restoreFile", R"({"filePath":"a.go","version":2})", R"({"success":true,"restoreId":"r1"})",
       "r11", Rule::kCaller},
      {"RestoreFile with a target",
       [](RPCClient& c, C ctx) {
         // With a target given, targetPath is written beside the original path.
         return Pick(c.RestoreFile(ctx, "a.go", 2, "b.go"), [](auto& r) { return r.FilePath; });
       },
       "restoreFile", R"({"filePath":"a.go","targetPath":"b.go","version":2})",
       R"({"filePath":"a.go"})", "a.go", Rule::kCaller},
      {"RestoreExchange",
       [](RPCClient& c, C ctx) {
         RestoreExchangeRequest req;
         req.ExchangeID = "x1";
         // The overrides travel as a JSON object from original path to new path.
         req.TargetOverrides["a.go"] = "b.go";
         return Pick(c.RestoreExchange(ctx, req), [](auto& r) { return r.Files.at(0).Error; });
       },
       "restore.exchange", R"({"exchangeId":"x1","targetOverrides":{"a.go":"b.go"}})",
       R"({"files":[{"error":"gone"}]})", "gone", Rule::kCaller},
      {"PopulateBaseline",
       [](RPCClient& c, C ctx) {
         return Pick(c.PopulateBaseline(ctx),
                     [](auto& r) { return std::to_string(r.FilesPopulated); });
       },
       "populateBaseline", "<none>", R"({"filesPopulated":12,"skipped":1})", "12", Rule::kCaller},
      {"EpisodeList",
       [](RPCClient& c, C ctx) {
         return Pick(c.EpisodeList(ctx, false),
                     [](auto& r) { return r.Active + r.Episodes.at(0).Status; });
       },
       "episode.list", "{}",
       R"({"active":"main","episodes":[{"name":"main","status":"active","createdAt":"2024-05-01T10:00:00Z"}]})",
       "mainactive", Rule::kCaller},
      {"EpisodeSnapshot",
       [](RPCClient& c, C ctx) {
         return Pick(c.EpisodeSnapshot(ctx, "main", true, "a.go"),
                     [](auto& r) { return r.Files.at(0).Path + r.Files.at(0).Content; });
       },
       "episode.snapshot", R"({"episode":"main","file":"a.go","includeContent":true})",
       R"({"episode":"main","files":[{"path":"a.go","size":2,"content":"hi"}]})", "a.gohi",
       Rule::kCaller},
      {"EpisodeDiff",
       [](RPCClient& c, C ctx) {
         // The two empty arguments are left out, so only source is written. The keys of this reply
         // start with capitals, Files and Path, unlike those of most calls above.
         return Pick(c.EpisodeDiff(ctx, "f", "", ""),
                     [](auto& r) { return r.Files.at(0).Path + r.OnlyLeft.at(0); });
       },
       "episode.diff", R"({"source":"f"})",
       R"({"Left":"f","Right":"main","Files":[{"Path":"a"}],"OnlyLeft":["b"]})", "ab",
       Rule::kCaller},
      {"EpisodeSwitch", [](RPCClient& c, C ctx) { return Nothing(c.EpisodeSwitch(ctx, "f")); },
       "episode.switch", R"({"episode":"f"})", R"({"whatever":1})", "ok", Rule::kCaller},
      {"EpisodeCreate",
       [](RPCClient& c, C ctx) { return Nothing(c.EpisodeCreate(ctx, "f", "", "d")); },
       "episode.create", R"({"description":"d","name":"f"})", "null", "ok", Rule::kCaller},
      {"EpisodeCurrent", [](RPCClient& c, C ctx) { return c.EpisodeCurrent(ctx); },
       "episode.current", "<none>", R"({"episode":"feature"})", "feature", Rule::kCaller},
      {"EpisodeArchive", [](RPCClient& c, C ctx) { return Nothing(c.EpisodeArchive(ctx, "f")); },
       "episode.archive", R"({"name":"f"})", "{}", "ok", Rule::kCaller},
      {"EpisodeIntegrateAnalyze",
       [](RPCClient& c, C ctx) {
         // Conflicts is reached through a dereference, as are its elements and their analysis. The
         // capitalised outer keys and the lower-case confidence must both decode; the result is
         // "a", then "1" for Success, then "high".
         return Pick(c.EpisodeIntegrateAnalyze(ctx, "f", "main", ""), [](auto& r) {
           return (*r.Conflicts).at(0)->FilePath + std::to_string(r.Success) +
                  (*r.Conflicts).at(0)->LLMAnalysis->Confidence;
         });
       },
       "episode.integrate.analyze", R"({"source":"f","target":"main"})",
       R"({"Success":true,"Conflicts":[{"FilePath":"a","LLMAnalysis":{"confidence":"high"}}]})",
       "a1high", Rule::kCaller},
      {"EpisodeIntegrateApply",
       [](RPCClient& c, C ctx) {
         std::map<std::string, episode::ApplyDecision> d;
         // The first member repeats the path but is not written inside the decision: on the wire
         // the path appears only as the map key. The null Skipped list counts as empty, which
         // gives the 0 in "modify0".
         d["a.go"] = {"a.go", "custom", "x"};
         return Pick(c.EpisodeIntegrateApply(ctx, "f", "", "review", d), [](auto& r) {
           return r.Applied.at(0).Action + std::to_string(r.Skipped.size());
         });
       },
       "episode.integrate.apply",
       R"({"decisions":{"a.go":{"customContent":"x","strategy":"custom"}},"mode":"review","source":"f"})",
       R"({"Applied":[{"FilePath":"a.go","Action":"modify"}],"Skipped":null})", "modify0",
       Rule::kCaller},
      {"EpisodeIntegrateApply, the skipped files with their reasons",
       [](RPCClient& c, C ctx) {
         // Empty target, mode and decisions are all left out, so the params hold source alone. The
         // picked text takes one entry from each of four lists, so a list decoded from the wrong
         // key would show.
         return Pick(c.EpisodeIntegrateApply(ctx, "f", "", "", {}), [](auto& r) {
           return r.Skipped.at(0) + "|" + r.SkippedFiles.at(0).FilePath + ": " +
                  r.SkippedFiles.at(0).Reason + "|" + r.Backups.at(0).FilePath + " to " +
                  r.Backups.at(0).BackupPath + "|" + r.NotWritten.at(0).FilePath + ": " +
                  r.NotWritten.at(0).Reason;
         });
       },
       "episode.integrate.apply", R"({"source":"f"})",
       R"({"Applied":[{"FilePath":"a.go","Action":"modify"},{"FilePath":"l","Action":"create"}],)"
       R"("Skipped":["b.go"],"SkippedFiles":[{"FilePath":"b.go","Reason":"why"}],)"
       R"("Backups":[{"FilePath":"a.go","BackupPath":"/p/.quirn/backups/a.go.1.backup"}],)"
       R"("NotWritten":[{"FilePath":"l","Reason":"a link"}]})",
       "b.go|b.go: why|a.go to /p/.quirn/backups/a.go.1.backup|l: a link", Rule::kCaller},
      {"EpisodeIntegratePreview",
       [](RPCClient& c, C ctx) {
         std::map<std::string, episode::ApplyDecision> d;
         // With empty custom content the decision is written with its strategy only; compare the
         // apply row, where customContent is present.
         d["a.go"] = {"a.go", "source", ""};
         return Pick(c.EpisodeIntegratePreview(ctx, "f", "", "auto", d), [](auto& r) {
           return r.Planned.at(0).FilePath + r.Planned.at(0).Action + "|" +
                  r.SkippedFiles.at(0).Reason + "|" + r.Overwritten.at(0).FilePath + " in " +
                  r.Overwritten.at(0).KeptIn + "|" + r.Removed.at(0).KeptIn;
         });
       },
       "episode.integrate.preview",
       R"({"decisions":{"a.go":{"strategy":"source"}},"mode":"auto","source":"f"})",
       R"({"Overwritten":[{"FilePath":"a.go","KeptIn":"main"}],)"
       R"("Removed":[{"FilePath":"c.go","KeptIn":".quirn/backups"}],)"
       R"("Planned":[{"FilePath":"a.go","Action":"modify"}],"Skipped":["b.go"],)"
       R"("SkippedFiles":[{"FilePath":"b.go","Reason":"why"}]})",
       "a.gomodify|why|a.go in main|.quirn/backups", Rule::kCaller},
      {"EpisodeSwitchPreview",
       [](RPCClient& c, C ctx) {
         // An empty Removed list is accepted and counts as 0, the last part of the expected text.
         return Pick(c.EpisodeSwitchPreview(ctx, "f"), [](auto& r) {
           return r.From + ">" + r.To + "|" + r.Overwritten.at(0).FilePath + "|" +
                  std::to_string(r.Removed.size());
         });
       },
       "episode.switch.preview", R"({"episode":"f"})",
       R"({"From":"main","To":"f","Overwritten":[{"FilePath":"a.go","KeptIn":"main"}],)"
       R"("Removed":[]})",
       "main>f|a.go|0", Rule::kCaller},
      {"SyncToGit without a request",
       [](RPCClient& c, C ctx) {
         // No request at all is sent as a params member holding null, which LastParams() tells
         // apart from a missing one.
         return Pick(c.SyncToGit(ctx, std::nullopt),
                     [](auto& r) { return std::to_string(r.NoChanges); });
       },
       "git.sync", "null", R"({"noChanges":true})", "1", Rule::kCaller},
      {"SyncToGit with a request",
       [](RPCClient& c, C ctx) {
         // The empty second member is left out, so only dryRun is written.
         return Pick(c.SyncToGit(ctx, SyncToGitRequest{true, ""}),
                     [](auto& r) { return r.CommitSha; });
       },
       "git.sync", R"({"dryRun":true})", R"({"commitSha":"abc"})", "abc", Rule::kCaller},
      {"CreateEpisodeFromExchange",
       [](RPCClient& c, C ctx) { return Nothing(c.CreateEpisodeFromExchange(ctx, "x1", "e", "")); },
       "episode.createFromExchange", R"({"episodeName":"e","exchangeId":"x1"})", "{}", "ok",
       Rule::kCaller},
      {"CreateSnapshot without a title",
       [](RPCClient& c, C ctx) {
         // The trigger type is supplied by the client, not by the caller; an empty title is left
         // out.
         return Pick(c.CreateSnapshot(ctx, ""), [](auto& r) { return r.SnapshotID; });
       },
       "snapshot.create", R"({"triggerType":"manual"})", R"({"snapshotId":"sn1"})", "sn1",
       Rule::kCaller},
      {"ListSnapshots without a limit",
       [](RPCClient& c, C ctx) {
         // A limit of 0 is not written, and what remains is an empty params object.
         return Pick(c.ListSnapshots(ctx, 0), [](auto& r) { return r.Snapshots.at(0).Title; });
       },
       "snapshot.list", "{}", R"({"snapshots":[{"title":"t"}]})", "t", Rule::kCaller},
      {"GetSnapshot",
       [](RPCClient& c, C ctx) {
         return Pick(c.GetSnapshot(ctx, "sn1"),
                     [](auto& r) { return r.Snapshot->DocumentHeads.at(0).FilePath; });
       },
       "snapshot.get", R"({"snapshotId":"sn1"})",
       R"({"found":true,"snapshot":{"documentHeads":[{"filePath":"a.go"}]}})", "a.go",
       Rule::kCaller},
      {"GetSnapshotDocument",
       [](RPCClient& c, C ctx) {
         // The reply has to say found here; the error test below covers the same call with found
         // set to false.
         return Pick(c.GetSnapshotDocument(ctx, "sn1", "a.go"), [](auto& r) { return r.Content; });
       },
       "snapshot.getDocument", R"({"filePath":"a.go","snapshotId":"sn1"})",
       R"({"found":true,"content":"body"})", "body", Rule::kCaller},
      {"DiffSnapshots without a target",
       [](RPCClient& c, C ctx) {
         // An empty target leaves only the base snapshot in the params.
         return Pick(c.DiffSnapshots(ctx, "sn1", ""),
                     [](auto& r) { return r.FilesModified.at(0).NewHeads.at(0); });
       },
       "snapshot.diff", R"({"baseSnapshotId":"sn1"})",
       R"({"found":true,"filesModified":[{"newHeads":["h2"]}]})", "h2", Rule::kCaller},
      {"CreateDigest without a list",
       [](RPCClient& c, C ctx) {
         // A missing list is written as a null sessionIds, while the empty third argument is left
         // out.
         return Pick(c.CreateDigest(ctx, "T", "", std::nullopt),
                     [](auto& r) { return r.DigestID; });
       },
       "digest.create", R"({"sessionIds":null,"title":"T"})", R"({"digestId":"g1"})", "g1",
       Rule::kCaller},
      {"CreateDigestWithOptions",
       [](RPCClient& c, C ctx) {
         // This goes to the same digest.create method as the row above, but an unset session list
         // is left out here instead of being sent as null.
         DigestCreateOptions o;
         o.Title = "T";
         o.SinceLast = true;
         return Pick(c.CreateDigestWithOptions(ctx, o), [](auto& r) { return r.Status; });
       },
       "digest.create", R"({"sinceLast":true,"title":"T"})", R"({"status":"draft"})", "draft",
       Rule::kCaller},
      {"ListDigests",
       [](RPCClient& c, C ctx) {
         // The limit of 0 is dropped and the status kept.
         return Pick(c.ListDigests(ctx, 0, "draft"),
                     [](auto& r) { return std::to_string(r.Total); });
       },
       "digest.list", R"({"status":"draft"})", R"({"total":4})", "4", Rule::kCaller},
      {"GetDigest",
       [](RPCClient& c, C ctx) {
         // Follows nested members that are reached through pointers or optionals down to two
         // leaves: "ann" and "n" join to "annn".
         return Pick(c.GetDigest(ctx, "g1"), [](auto& r) {
           return r.Digest->CreatedBy->Username + r.Digest->Analysis->UserFlow->Narrative;
         });
       },
       "digest.get", R"({"digestId":"g1"})",
       R"({"found":true,"digest":{"createdBy":{"username":"ann"},"analysis":{"userFlow":{"narrative":"n"}}}})",
       "annn", Rule::kCaller},
      {"UpdateDigest",
       [](RPCClient& c, C ctx) {
         // The caller's JSON is passed on as it stands under updates.
         return Nothing(c.UpdateDigest(ctx, "g1", Json{{"status", "final"}}));
       },
       "digest.update", R"({"digestId":"g1","updates":{"status":"final"}})", "{}", "ok",
       Rule::kCaller},
      {"DeleteDigest",
       [](RPCClient& c, C ctx) { return Nothing(c.DeleteDigest(ctx, "g1", false)); },
       "digest.delete", R"({"digestId":"g1","hardDelete":false})", "{}", "ok", Rule::kCaller},
      {"TriggerDigestAnalysis",
       [](RPCClient& c, C ctx) { return Nothing(c.TriggerDigestAnalysis(ctx, "g1")); },
       "digest.analyze", R"({"digestId":"g1"})", "{}", "ok", Rule::kCaller},
      {"TraceExchange",
       [](RPCClient& c, C ctx) {
         return Pick(c.TraceExchange(ctx, "x1"),
                     [](auto& r) { return std::to_string(r.Files.at(0).Ranges.at(0).End); });
       },
       "trace.exchange", R"({"exchangeId":"x1"})",
       R"({"files":[{"filePath":"a","ranges":[{"start":1,"end":4}]}]})", "4", Rule::kCaller},
      {"GetProjectStateAtExchange",
       [](RPCClient& c, C ctx) {
         // The file types arrive as an object keyed by extension and are looked up by that key, so
         // ".go" gives the 3.
         return Pick(c.GetProjectStateAtExchange(ctx, "x1"), [](auto& r) {
           return r.Files.at(0).Path + std::to_string(r.Stats.FileTypes.at(".go"));
         });
       },
       "getProjectStateAtExchange", R"({"exchangeId":"x1"})",
       R"({"files":[{"path":"a.go","modTime":"2024-05-01T10:00:00Z"}],"stats":{"fileTypes":{".go":3}}})",
       "a.go3", Rule::kCaller},
  };
}

// Runs each row against a daemon that replies with the row's result, then checks the decoded value
// first and after it the method and params that were sent.
TEST_F(TypedCallsTest, EveryCallWritesItsParamsAndDecodesItsResult) {
  for (const CallCase& c : AllCalls()) {
    // All rows share the same assertions, so the row's name in the trace is what tells which call
    // failed.
    SCOPED_TRACE(c.name);
    std::string result = c.result;
    // The lambda owns its copy of the text, because the serving thread calls it and the daemon
    // keeps it after this pass of the loop has ended.
    daemon_->SetAnswer([result](const Json&) { return "\"result\":" + result; });
    Result<std::string> got = c.invoke(*client_, base::Context::Background());
    // Ends the whole test at the first call that fails: there would be no value to read below.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(LastMethod(), c.method);
    EXPECT_EQ(LastParams(), c.params);
  }
}

// Calls of their own deadline ignore a cancelled caller; the others end with
// the caller's context before any reply.
TEST_F(TypedCallsTest, EachCallWaitsUnderItsOwnDeadlineRule) {
  // The context is cancelled before the loop, so every call starts with a caller that has already
  // given up, and no timing is involved.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  for (const CallCase& c : AllCalls()) {
    SCOPED_TRACE(c.name);
    std::string result = c.result;
    // The daemon stays ready to answer in every case, so an error below comes from the context and
    // not from a silent daemon.
    daemon_->SetAnswer([result](const Json&) { return "\"result\":" + result; });
    Result<std::string> got = c.invoke(*client_, ctx);
    // Calls with their own deadline must not merely avoid the error but also bring back the right
    // value.
    if (c.rule == Rule::k5s) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "context canceled");
    }
  }
}

// Each row sends a reply the call cannot accept. The lambdas given to Pick never run when the call
// fails as expected; they return an empty string only to fit the signature.
TEST_F(TypedCallsTest, ErrorRepliesAndUndecodableResultsUseEachCallsTexts) {
  struct Case {
    const char* name;
    Invoke invoke;
    const char* tail;  // the reply's members
    const char* want;
  } cases[] = {
      {"error reply", [](RPCClient& c, auto& ctx) { return Nothing(c.EpisodeSwitch(ctx, "x")); },
       R"("error":{"code":-32602,"message":"episode not found"})", "RPC error: episode not found"},
      {"plain text",
       [](RPCClient& c, auto& ctx) {
         return Pick(c.GetHistory(ctx, "a"), [](auto&) { return std::string(); });
       },
       R"("result":{"history":"nope"})",
       "failed to unmarshal response: member history: want a JSON array"},
      {"no result at all",
       [](RPCClient& c, auto& ctx) {
         // Here a reply with neither result nor error is a decoding error. GetAskStatus treats the
         // same kind of reply as an empty success, which the next test checks.
         return Pick(c.GetExchange(ctx, "x"), [](auto&) { return std::string(); });
       },
       R"("other":1)", "failed to unmarshal response: "},
      {"diff",
       [](RPCClient& c, auto& ctx) {
         // Patches is an object where a list is wanted.
         return Pick(c.GetDiff(ctx, "a", 0, 1), [](auto&) { return std::string(); });
       },
       R"("result":{"patches":{}})", "failed to unmarshal diff response: "},
      {"ask",
       [](RPCClient& c, auto& ctx) {
         // The result is a list where the call wants an object.
         return Pick(c.Ask(ctx, {}), [](auto&) { return std::string(); });
       },
       R"("result":[])", "failed to unmarshal ask response: "},
      {"ask status",
       [](RPCClient& c, auto& ctx) {
         // A result that is present but has a number for mode does fail, unlike a missing result.
         return Pick(c.GetAskStatus(ctx), [](auto&) { return std::string(); });
       },
       R"("result":{"mode":3})", "failed to unmarshal ask status: "},
      {"episode list",
       [](RPCClient& c, auto& ctx) {
         return Pick(c.EpisodeList(ctx, true), [](auto&) { return std::string(); });
       },
       R"("result":{"episodes":1})", "failed to unmarshal episode list: "},
      {"episode snapshot",
       [](RPCClient& c, auto& ctx) {
         return Pick(c.EpisodeSnapshot(ctx, "m", false, ""), [](auto&) { return std::string(); });
       },
       R"("result":{"files":1})", "failed to unmarshal episode snapshot: "},
      {"episode diff",
       [](RPCClient& c, auto& ctx) {
         return Pick(c.EpisodeDiff(ctx, "m", "", ""), [](auto&) { return std::string(); });
       },
       R"("result":{"Files":1})", "failed to unmarshal episode diff: "},
      {"integration",
       [](RPCClient& c, auto& ctx) {
         // Success is a string here, and "yes" must not be taken for true.
         return Pick(c.EpisodeIntegrateAnalyze(ctx, "m", "", ""),
                     [](auto&) { return std::string(); });
       },
       R"("result":{"Success":"yes"})", "failed to unmarshal integration result: "},
      {"apply",
       [](RPCClient& c, auto& ctx) {
         return Pick(c.EpisodeIntegrateApply(ctx, "m", "", "", {}),
                     [](auto&) { return std::string(); });
       },
       R"("result":{"Applied":3})", "failed to unmarshal apply report: "},
      {"current episode not an object",
       [](RPCClient& c, auto& ctx) { return c.EpisodeCurrent(ctx); }, R"("result":"main")",
       "unmarshal response: "},
      {"current episode a number", [](RPCClient& c, auto& ctx) { return c.EpisodeCurrent(ctx); },
       R"("result":{"episode":7})", "episode field missing or invalid"},
      {"current episode missing", [](RPCClient& c, auto& ctx) { return c.EpisodeCurrent(ctx); },
       R"("result":{})", "episode field missing or invalid"},
      {"snapshot document not found",
       [](RPCClient& c, auto& ctx) {
         // The reply is a well-formed result, but found is false, and the call turns that into an
         // error. Its text starts with the client's own wording and not with the reply's error
         // member.
         return Pick(c.GetSnapshotDocument(ctx, "s", "a"), [](auto&) { return std::string(); });
       },
       R"("result":{"found":false,"error":"no such file in snapshot"})", "snapshot not found"},
      {"traces",
       [](RPCClient& c, auto& ctx) -> Result<std::string> {
         // A decoding failure must not leave half a result: the trace in the reply is dropped, and
         // the next offset falls back to the 7 that was passed in, so a caller can ask again from
         // the same place.
         auto r = c.GetAskTraces(ctx, "s", 7);
         // This string and the next make the row look like a success, which fails the assertion in
         // the loop below and prints the string as the reason.
         if (r.Err) return std::string("no error");
         // Nothing but the offset it was given comes back.
         if (!r.Traces.empty() || r.NextOffset != 7) return std::string("bad fallback");
         return Fail(r.Err.error());
       },
       R"("result":{"traces":[{"step":1}],"nextOffset":"x"})",
       "failed to unmarshal trace response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tail = c.tail;
    // The tail is the whole set of reply members and not just a result, so a row can send an error
    // or an unknown member.
    daemon_->SetAnswer([tail](const Json&) { return tail; });
    Result<std::string> got = c.invoke(*client_, base::Context::Background());
    // Prints the picked text if the call succeeds against expectation.
    ASSERT_FALSE(got) << *got;
    // Only the start is compared, which leaves the JSON decoder's own wording after the prefix
    // free to differ.
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want));
  }
}

// A reply without a result is not an error for this call: it succeeds with every field at its
// default.
TEST_F(TypedCallsTest, AskStatusWithoutAResultIsEmpty) {
  daemon_->SetAnswer([](const Json&) { return std::string(R"("other":true)"); });
  Result<AskStatus> got = client_->GetAskStatus(base::Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Episode, "");
  EXPECT_EQ(got->Mode, "");
}

TEST_F(TypedCallsTest, CappedCallEndsWithTheCallersDeadlineNotRequestTimeout) {
  // With no reply ever sent, only a deadline can end the call.
  daemon_->SetAnswer([](const Json&) { return std::nullopt; });  // never answers
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  Result<GlobalHistoryResponse> got = client_->GetGlobalHistory(ctx, 10, std::nullopt);
  // Comes after the call on purpose: cancelling earlier could end the wait with "context canceled"
  // in place of the deadline's message.
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
}

// Making an episode from an exchange replays history and may take long; a
// reply after the old fixed 5 s must still reach the caller, and only the
// caller's context ends the wait.
TEST_F(TypedCallsTest, EpisodeFromExchangeWaitsForTheCallerOnly) {
  // Carries the request from the serving thread to the test. A promise can be set only once, so
  // this answer must serve a single request and is replaced before the second call is made.
  std::promise<Json> held;
  daemon_->SetAnswer([&held](const Json& request) -> std::optional<std::string> {
    held.set_value(request);
    return std::nullopt;
  });
  // The call blocks until it gets a reply, so it runs on a thread of its own while the test holds
  // the reply back.
  auto call = std::async(std::launch::async, [&] {
    return client_->CreateEpisodeFromExchange(base::Context::Background(), "x1", "e", "d");
  });
  // Returns once the daemon has the request, so the six seconds below are counted from a moment
  // when the call is already waiting.
  Json request = held.get_future().get();
  // One second more than a 5 s limit would allow; a call under such a limit would have failed
  // before the reply is sent.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  // Sent from the test's thread, using the held request for its id.
  daemon_->Reply(request, R"("result":{"name":"e"})");
  Status got = call.get();
  EXPECT_TRUE(got) << got.error().message();

  daemon_->SetAnswer([](const Json&) { return std::nullopt; });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The task gets its own copy of the context through `ctx = ctx`; everything else is captured by
  // reference and outlives the task, which is waited for below.
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] {
    return client_->CreateEpisodeFromExchange(ctx, "x2", "f", "");
  });
  // Two, because the first call's request is still in the list. Waiting for the second makes sure
  // the cancel meets a call that has already been sent and is waiting for its reply.
  ASSERT_TRUE(daemon_->WaitRequests(2));
  cancel();
  Status ended = cancelled.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context canceled");
}

}  // namespace
}  // namespace quirn::client
