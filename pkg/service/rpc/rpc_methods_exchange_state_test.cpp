// trace.exchange, getProjectStateAtExchange and episode.createFromExchange
// over the socket of an RPC server on a started service manager, with the
// documents written through its document manager and, for the committed
// ranges, exchanges notes on commits of a real git repository.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/time.h"
#include "pkg/git/exchange_note.h"
#include "pkg/git/git.h"
#include "pkg/service/rpc/exchange_trace.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;
using base::Context;
using base::json::Json;
using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::Pair;
using testing::RawPeer;

// Runs the three exchange methods end to end: a test writes documents, or commits with notes on
// them, sends JSON over the socket and compares the replies. The fixture starts the service
// manager before the server, because the server is built on the manager's document manager, and
// takes both down in reverse. Committed ranges come from the notes and uncommitted ones from the
// saved changes, so a test picks its source by calling Commit and Note, or Save. The line
// arithmetic that turns offsets into lines is tested directly, without a server.
TEST(LineStartsTest, OffsetsCountCodePoints) {
  // Two letters, a line feed, two letters, a line feed: the final line feed
  // starts no line.
  EXPECT_THAT(lineStartsOf("ab\ncd\n"), ElementsAre(0, 3));
  EXPECT_THAT(markLineRange(lineStartsOf("ab\ncd\n"), 3, 5), Optional(Pair(2, 2)));
  EXPECT_THAT(markLineRange(lineStartsOf("ab\ncd\n"), 0, 6), Optional(Pair(1, 2)));
  // "é" and "€" take two and three bytes but one offset each.
  const std::string text = "\xC3\xA9\xE2\x82\xAC\nx\nyz";
  // In code points the first line takes offsets 0 to 2, so "x" begins at 3 and "yz" at 5. Byte
  // offsets would be 0, 6 and 8.
  EXPECT_THAT(lineStartsOf(text), ElementsAre(0, 3, 5));
  EXPECT_THAT(markLineRange(lineStartsOf(text), 3, 4), Optional(Pair(2, 2)));
  EXPECT_THAT(markLineRange(lineStartsOf(text), 2, 6), Optional(Pair(1, 3)));
  // An end at 0 lies before the text.
  EXPECT_FALSE(markLineRange(lineStartsOf(text), 0, 0).has_value());
  // A negative start gives no range, even though the end at 2 lies inside the text.
  EXPECT_FALSE(markLineRange(lineStartsOf(text), -1, 2).has_value());
}

class ExchangeStateMethodsTest : public testing::ProjectTest {
 protected:
  // A failed assertion here ends SetUp and skips the test body, but TearDown still runs. The
  // client connects last, once Start has succeeded.
  void SetUp() override {
    ProjectTest::SetUp();
    Git({"init", "-q", "-b", "main"});
    // git refuses a commit without an identity, and a global commit.gpgsign would ask for a key.
    // Setting these in the repository makes the tests independent of the user's own configuration.
    Git({"config", "user.email", "dev@example.com"});
    Git({"config", "user.name", "Dev Example"});
    Git({"config", "commit.gpgsign", "false"});
    m_ = NewTestManager(RecordingFactories());
    ASSERT_TRUE(m_);
    Status started = m_->StartServices(Context::Background());
    ASSERT_TRUE(started) << started.error().message();
    crdt_ = m_->CRDTManager();
    // The daemon gets a raw pointer to the manager, so m_ has to stay alive for as long as the
    // server is in use.
    server_ = NewRPCServer(RPCServerOptions{.Daemon = NewManagerRPCDaemon(m_.get()),
                                            .SocketPath = root_ + "/.quirn/test.sock",
                                            .CRDT = crdt_,
                                            .GitMetadata = {}});
    ASSERT_TRUE(server_->Start());
    peer_ = std::make_unique<RawPeer>(root_ + "/.quirn/test.sock");
    ASSERT_TRUE(peer_->ok());
  }
  // The null checks cover a SetUp that stopped halfway. The client closes first, then the server
  // stops while the manager behind its daemon still exists, and the manager goes last, after this
  // fixture has let go of the document manager.
  void TearDown() override {
    peer_.reset();
    if (server_) (void)server_->Stop();
    server_.reset();
    crdt_.reset();
    if (m_) m_->StopServices();
    m_.reset();
    ProjectTest::TearDown();
  }

  // Runs git in the project folder. A failure is recorded with git's error text but does not stop
  // the test, as a fatal assertion cannot be used in a function that returns a value. Trailing
  // line feeds are cut, so that the output of rev-parse can be used directly as a commit hash.
  std::string Git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = root_;
    auto run = base::Run(Context::Background(), argv, options);
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_text : run.error().message());
    std::string out = run ? run->stdout_text : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // One commit of every file given, as an agent's exchange would leave it.
  std::string Commit(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, content] : files) {
      EXPECT_TRUE(base::WriteFileAtomic(root_ + "/" + path, content, 0644));
      // The "--" keeps a path that begins with a dash from being read as an option.
      Git({"add", "--", path});
    }
    // git commit fails when nothing is staged, so at least one file must differ from the previous
    // commit.
    Git({"commit", "-q", "-m", "change"});
    return Git({"rev-parse", "HEAD"});
  }
  std::string Commit(const std::string& path, const std::string& content) {
    return Commit({{path, content}});
  }
  // Notes each exchange's files with their ranges on `commit`.
  void Note(const std::string& commit,
            const std::vector<
                std::pair<std::string, std::vector<std::pair<std::string, std::pair<int, int>>>>>&
                exchanges) {
    git::ExchangeNote note;
    for (const auto& [id, files] : exchanges) {
      git::ExchangeNoteEntry entry;
      entry.ID = id;
      for (const auto& [path, lines] : files) {
        // Several ranges of one path are gathered in one file entry: a.txt with 1-1 and again with
        // 4-5 gives one file with two ranges. The pointer goes into entry.Files, where a later
        // push_back may move the elements, so it is looked up anew for each range and not kept.
        git::ExchangeFile* file = nullptr;
        for (auto& f : entry.Files) {
          if (f.Path == path) file = &f;
        }
        if (!file) {
          entry.Files.push_back(git::ExchangeFile{});
          file = &entry.Files.back();
          file->Path = path;
          file->ChangeType = "modify";
        }
        git::LineRange range;
        range.Start = lines.first;
        range.End = lines.second;
        file->Lines.push_back(range);
      }
      note.Exchanges.push_back(std::move(entry));
    }
    ASSERT_TRUE(git::WriteNote(root_, std::string(git::kExchangesNotesRef), commit,
                               base::json::Encode(git::NoteToJson(note))));
  }
  // A version of `path` written by the exchange, with its provenance mark
  // over the whole text.
  void Save(const std::string& episode, const std::string& path, const std::string& content,
            const std::string& exchange, int64_t seconds, const std::string& change = "modify") {
    crdt::FileChange c;
    c.FilePath = path;
    c.Content = content;
    c.ExchangeID = exchange;
    c.ChangeType = change;
    // Seconds count from one fixed moment, so saves at 10 and 20 have a known order and a test can
    // ask for the state at 15.
    c.Timestamp = base::FromUnixSeconds(1700000000 + seconds);
    // Session, prompt and reply are derived from the exchange ID, so a reply shows whose data it
    // carries: "ex2" gives "s-ex2" and "prompt ex2".
    c.SessionID = "s-" + exchange;
    c.AgentType = "claude";
    c.AgentModel = "m1";
    c.ActorHost = "host";
    c.ActorUsername = "ann";
    c.UserPrompt = "prompt " + exchange;
    c.AgentReply = "reply " + exchange;
    auto saved = crdt_->SaveFileChangeToEpisode(Context::Background(), episode, c);
    ASSERT_TRUE(saved) << saved.error().message();
  }
  // Returns the whole response, so a test picks "result" or "error" itself. With the default empty
  // params the server finds no JSON to decode, which is how the tests send a request without
  // parameters.
  Json Call(std::string_view method, std::string_view params = {}) {
    return peer_->Call(method, params);
  }
  // Builds the complete error object, so comparing against it also fails when the server adds a
  // further key.
  static Json Err(int code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
  }

  // Declared in the order they are built. Members are destroyed in reverse, so the client and the
  // server also go before the manager if TearDown has not already reset them.
  std::shared_ptr<Manager> m_;
  std::shared_ptr<crdt::Manager> crdt_;
  std::shared_ptr<RPCServerImpl> server_;
  std::unique_ptr<RawPeer> peer_;
};

// Bad parameters answer with -32000 here, while the other two methods in these tests use -32602.
TEST_F(ExchangeStateMethodsTest, TraceParameterFailures) {
  EXPECT_EQ(Call("trace.exchange")["error"],
            Err(-32000, "invalid params: unexpected end of JSON input"));
  EXPECT_EQ(Call("trace.exchange", "{}")["error"], Err(-32000, "exchangeId is required"));
  EXPECT_EQ(Call("trace.exchange", R"({"exchangeId":""})")["error"],
            Err(-32000, "exchangeId is required"));
  // Only the code and the beginning of the message are fixed. The rest is the decoder's wording
  // about the wrong type.
  Json typed = Call("trace.exchange", R"({"exchangeId":7})");
  EXPECT_EQ(typed["error"]["code"], -32000);
  EXPECT_THAT(typed["error"]["message"].get<std::string>(),
              ::testing::StartsWith("invalid params: "));
  // Keys match without regard to case.
  Json unknown = Call("trace.exchange", R"({"EXCHANGEID":"nobody"})");
  // An exchange that nothing knows is not an error: the strings are empty, and "files" is null and
  // not an empty array.
  EXPECT_EQ(
      unknown["result"],
      (Json{{"exchangeId", "nobody"}, {"sessionId", ""}, {"userPrompt", ""}, {"files", nullptr}}));
}

// Four files noted on one commit show four outcomes: lines that stayed, a whole file, lines that
// moved and a line that is gone.
TEST_F(ExchangeStateMethodsTest, CommittedRangesAreMappedThroughBlame) {
  const std::string noted = Commit({{"kept.txt", "one\ntwo\nthree\n"},
                                    {"whole.txt", "w1\nw2\nw3\n"},
                                    {"rewritten.txt", "old\n"},
                                    {"shift.txt", "s1\ns2\n"}});
  // The range 0-0 stands for the whole file, so whole.txt with its three lines is answered as 1-3.
  Note(noted, {{"ex-committed",
                {{"kept.txt", {2, 3}},
                 {"whole.txt", {0, 0}},
                 {"rewritten.txt", {1, 1}},
                 {"shift.txt", {1, 2}}}}});
  // Later: two lines put above the noted ones, and the rewritten file's only
  // line replaced; nothing of that is noted.
  Commit("shift.txt", "new1\nnew2\ns1\ns2\n");
  // After this commit blame gives no line of rewritten.txt to the noted commit, so the file is
  // missing from the reply altogether.
  Commit("rewritten.txt", "fresh\n");

  Json r = Call("trace.exchange", R"({"exchangeId":"ex-committed"})")["result"];
  EXPECT_EQ(r["exchangeId"], "ex-committed");
  ASSERT_TRUE(r["files"].is_array()) << r.dump();
  Json want = Json::array();
  want.push_back({{"filePath", "kept.txt"},
                  {"commitSha", noted},
                  {"uncommitted", false},
                  {"ranges", Json::array({{{"start", 2}, {"end", 3}}})}});
  // The two new lines push the noted 1-2 down to 3-4. The commit in the answer is still the noted
  // one, not the later commit that moved the lines.
  want.push_back({{"filePath", "shift.txt"},
                  {"commitSha", noted},
                  {"uncommitted", false},
                  {"ranges", Json::array({{{"start", 3}, {"end", 4}}})}});
  want.push_back({{"filePath", "whole.txt"},
                  {"commitSha", noted},
                  {"uncommitted", false},
                  {"ranges", Json::array({{{"start", 1}, {"end", 3}}})}});
  EXPECT_EQ(r["files"], want);
}

TEST_F(ExchangeStateMethodsTest, SharedPrefixAnswersEveryExchangeUnderTheFirst) {
  const std::string c = Commit({{"a.txt", "a1\na2\n"}, {"b.txt", "b1\nb2\n"}});
  Note(c, {{"px-2", {{"a.txt", {1, 1}}}}, {"px-1", {{"b.txt", {2, 2}}}}});
  // Both noted IDs begin with "px-", so one request gathers the files of two exchanges.
  Json r = Call("trace.exchange", R"({"exchangeId":"px-"})")["result"];
  // Ordered by path: a.txt's range, of px-2, comes first.
  EXPECT_EQ(r["exchangeId"], "px-2");
  ASSERT_EQ(r["files"].size(), 2u) << r.dump();
  EXPECT_EQ(r["files"][0]["filePath"], "a.txt");
  EXPECT_EQ(r["files"][1]["filePath"], "b.txt");
  // The range of px-1 is in the reply although the ID at the top names px-2, so a caller cannot
  // take that ID as the owner of all the files.
  EXPECT_EQ(r["files"][1]["ranges"], Json::array({{{"start", 2}, {"end", 2}}}));
}

TEST_F(ExchangeStateMethodsTest, UncommittedRangesComeFromTheProvenanceMarks) {
  // "é" is two bytes: a byte count would put the second line's mark on
  // line 3.
  Save("main", "draft.txt", "\xC3\xA9t\xC3\xA9\nsecond\n", "ex-draft", 10, "create");
  // A path with committed ranges keeps only those.
  const std::string c = Commit("both.txt", "c1\nc2\nc3\n");
  Note(c, {{"ex-draft", {{"both.txt", {1, 1}}}}});
  Save("main", "both.txt", "c1\nc2\nc3\n", "ex-draft", 20, "create");
  // A file of another exchange, there to show that it stays out: the count of two below would be
  // three with it.
  Save("main", "other.txt", "x\n", "ex-other", 30, "create");

  Json r = Call("trace.exchange", R"({"exchangeId":"ex-draft"})")["result"];
  ASSERT_TRUE(r["files"].is_array()) << r.dump();
  ASSERT_EQ(r["files"].size(), 2u) << r.dump();
  EXPECT_EQ(r["files"][0], (Json{{"filePath", "both.txt"},
                                 {"commitSha", c},
                                 {"uncommitted", false},
                                 {"ranges", Json::array({{{"start", 1}, {"end", 1}}})}}));
  const Json& draft = r["files"][1];
  EXPECT_EQ(draft["filePath"], "draft.txt");
  // Uncommitted files leave the key out and do not send an empty hash.
  EXPECT_FALSE(draft.contains("commitSha"));
  EXPECT_EQ(draft["uncommitted"], true);
  EXPECT_EQ(draft["ranges"], Json::array({{{"start", 1}, {"end", 2}}}));
  // Not in the side database: the session comes from the marks, which
  // carry no prompt.
  EXPECT_EQ(r["sessionId"], "s-ex-draft");
  EXPECT_EQ(r["userPrompt"], "");
}

TEST_F(ExchangeStateMethodsTest, ProjectStateFileObjectsCarryElevenKeys) {
  // Missing parameters and an array get the same fixed text, without the decoder's reason that
  // trace.exchange passes on.
  EXPECT_EQ(Call("getProjectStateAtExchange")["error"], Err(-32602, "Invalid params"));
  EXPECT_EQ(Call("getProjectStateAtExchange", "[1]")["error"], Err(-32602, "Invalid params"));
  EXPECT_EQ(Call("getProjectStateAtExchange", R"({"exchangeId":""})")["error"],
            Err(-32602, "exchangeId is required"));

  // By ex2, src/a.go is at its second version and README at its first, which gives the one
  // modified and one new file in the stats.
  Save("main", "src/a.go", "package a\n", "ex1", 10, "create");
  Save("main", "src/a.go", "package a // v2\n", "ex2", 20);
  Save("main", "README", "hi\n", "ex2", 20, "create");
  Json r = Call("getProjectStateAtExchange", R"({"exchangeId":"ex2"})")["result"];
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["exchangeId"], "ex2");
  EXPECT_TRUE(base::ParseRFC3339(r["timestamp"].get<std::string>()));
  ASSERT_EQ(r["files"].size(), 2u);
  for (const Json& f : r["files"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : f.items()) keys.push_back(k);
    // The keys are sorted so that the comparison does not depend on their order in the object.
    // ElementsAre then fails on a missing key as well as on an extra one.
    std::sort(keys.begin(), keys.end());
    EXPECT_THAT(keys, ElementsAre("agentReply", "agentType", "changeType", "exchangeId", "hash",
                                  "modTime", "path", "sessionId", "size", "userPrompt", "version"));
    EXPECT_EQ(f["exchangeId"], "ex2");
    if (f["path"] == "src/a.go") {
      EXPECT_EQ(f["version"], 2);
      // "package a // v2" is 15 bytes, and the line feed makes 16.
      EXPECT_EQ(f["size"], 16);
      EXPECT_EQ(f["changeType"], "modify");
      EXPECT_EQ(f["userPrompt"], "prompt ex2");
    }
  }
  // The 16 bytes of src/a.go and the 3 of README make 19. README has no dot and counts under "no
  // extension", and the two directories are src and the project's top folder.
  EXPECT_EQ(r["stats"], (Json{{"totalFiles", 2},
                              {"totalSize", 19},
                              {"fileTypes", {{".go", 1}, {"no extension", 1}}},
                              {"directories", 2},
                              {"newFiles", 1},
                              {"modifiedFiles", 1},
                              {"deletedFiles", 0},
                              {"unchangedFiles", 0}}));

  // At a moment: the project as it stood then, answered under the id asked.
  const std::string at = base::FormatRFC3339(base::FromUnixSeconds(1700000000 + 15));
  // Second 15 lies between the saves at 10 and 20, so only the first version of src/a.go exists
  // and README does not.
  r = Call("getProjectStateAtExchange",
           Json{{"exchangeId", "manual-change"}, {"timestamp", at}}.dump())["result"];
  ASSERT_TRUE(r.is_object()) << r.dump();
  // No change was saved under this ID. With a timestamp given the ID is merely echoed, so it does
  // not have to exist.
  EXPECT_EQ(r["exchangeId"], "manual-change");
  EXPECT_EQ(r["timestamp"], base::FormatRFC3339Nano(base::FromUnixSeconds(1700000000 + 15)));
  ASSERT_EQ(r["files"].size(), 1u) << r.dump();
  EXPECT_EQ(r["files"][0]["path"], "src/a.go");
  EXPECT_EQ(r["files"][0]["version"], 1);
  // A timestamp that cannot be parsed is refused as a parameter error, and the method does not
  // fall back to looking up the exchange.
  EXPECT_EQ(Call("getProjectStateAtExchange", R"({"exchangeId":"x","timestamp":"soon"})")["error"]
                ["code"],
            -32602);
}

TEST_F(ExchangeStateMethodsTest, EpisodeFromAnExchange) {
  // The rows follow the order of the checks: readable JSON, then exchangeId, then episodeName.
  // With both fields missing the error names exchangeId.
  const std::pair<const char*, Json> refusals[] = {
      {"", Err(-32602, "Invalid params: unexpected end of JSON input")},
      {"{}", Err(-32602, "exchangeId is required")},
      {R"({"episodeName":"x"})", Err(-32602, "exchangeId is required")},
      {R"({"exchangeId":"ex1"})", Err(-32602, "episodeName is required")},
  };
  for (const auto& [params, want] : refusals) {
    EXPECT_EQ(Call("episode.createFromExchange", params)["error"], want) << params;
  }

  // Version v3 and late.txt come after ex2, so an episode made from ex2 must contain neither.
  Save("main", "a.txt", "v1", "ex1", 10, "create");
  Save("main", "a.txt", "v2", "ex2", 20);
  Save("main", "a.txt", "v3", "ex3", 30);
  Save("main", "late.txt", "l", "ex3", 30, "create");
  Json r = Call("episode.createFromExchange",
                R"({"exchangeId":"ex2","episodeName":"branch","description":"from ex2"})");
  EXPECT_EQ(r["result"],
            (Json{{"status", "created"}, {"episode", "branch"}, {"sourceExchange", "ex2"}}))
      << r.dump();
  EXPECT_THAT(crdt_->ListDocumentPaths("branch").value(), ElementsAre("a.txt"));
  auto history = crdt_->GetFileHistoryPaginated("branch", "a.txt", 0).value().History;
  // The new episode takes over the history up to ex2 and not just the final text, listed newest
  // first.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].ExchangeID, "ex2");
  EXPECT_EQ(history[1].ExchangeID, "ex1");

  // The episode store refuses these names; nothing is made.
  for (const char* name : {".hidden", "a/b"}) {
    // In the format string doubled braces stand for literal ones, and the single pair takes the
    // name.
    Json refused = Call("episode.createFromExchange",
                        fmt::format(R"({{"exchangeId":"ex2","episodeName":"{}"}})", name));
    // These names pass the parameter checks and fail in the store, so the code is -32603 and not
    // -32602.
    EXPECT_EQ(refused["error"]["code"], -32603) << name;
    EXPECT_THAT(refused["error"]["message"].get<std::string>(),
                ::testing::StartsWith("Failed to create episode from exchange: create episode: "))
        << name;
    EXPECT_FALSE(m_->EpisodeManager()->Store().Get(Context::Background(), name)) << name;
  }
  // The store not knowing the name does not rule out a leftover folder, so the disk is checked as
  // well.
  EXPECT_FALSE(fs::exists(root_ + "/.quirn/episodes/.hidden"));

  // Here the lookup of the exchange fails, so the message lacks the "create episode: " part seen
  // above.
  Json unknown = Call("episode.createFromExchange", R"({"exchangeId":"nope","episodeName":"n"})");
  EXPECT_EQ(unknown["error"], Err(-32603,
                                  "Failed to create episode from exchange: exchange nope "
                                  "not found in any episode"));
}

}  // namespace
}  // namespace quirn::service
