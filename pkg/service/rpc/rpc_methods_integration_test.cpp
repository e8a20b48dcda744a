// The episode integration and timeline methods over the socket of a real
// daemon child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/crdt/document.h"
#include "pkg/service/rpc/rpc_server_internal.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/daemon_child.h"
#include "tests/support/loopback_http.h"

namespace quirn::service {
namespace {

using base::json::Json;
using testing::RawPeer;
using ::testing::StartsWith;

TEST(ParseIntegrationModeTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {" LLM ", "llm"}, {"llm", "llm"},   {"Review", "review"}, {"merge", "auto"},
      {"", "auto"},     {"auto", "auto"}, {"l l m", "auto"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseIntegrationMode(in), want) << in;
}

// Holds the helpers shared by the daemon tests. The counters below belong to one test each,
// because gtest builds a new fixture object for every test.
class IntegrationMethodsDaemonTest : public testing::ProjectTest {
 protected:
  std::string Socket() const { return root_ + "/.quirn/daemon.sock"; }

  // Stores the files as "create" changes of one episode through a manager of its own, which is
  // shut down at the end so the daemon started later opens the directory afresh. It returns void
  // because the ASSERT macros need that; a failed one leaves only this helper, not the calling
  // test.
  void Seed(const std::string& episode,
            std::initializer_list<std::pair<std::string, std::string>> files) {
    auto crdt = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    for (const auto& [path, content] : files) {
      crdt::FileChange c;
      c.FilePath = path;
      c.Content = content;
      c.ChangeType = "create";
      c.ExchangeID = "ex-" + episode + "-" + path;
      // The clock keeps counting across calls, so whatever is seeded later is also newer. In the
      // first test old's a.txt gets 1700000001, main's a.txt 1700000002 and feat's a.txt
      // 1700000004.
      c.Timestamp = base::FromUnixSeconds(1700000000 + static_cast<int64_t>(++clock_));
      auto saved = crdt->SaveFileChangeToEpisode(base::Context::Background(), episode, c);
      ASSERT_TRUE(saved) << saved.error().message();
    }
    ASSERT_TRUE(crdt->Shutdown());
  }

  // Builds the request as text so that a test can send params of the wrong shape, or none at all
  // with nullptr. The first call with only "episode.timeline" sends
  // {"jsonrpc":"2.0","method":"episode.timeline","id":1} and a newline, which ends the request.
  Json Call(RawPeer& peer, const std::string& method, const char* params = nullptr) {
    std::string request = R"({"jsonrpc":"2.0","method":")" + method + R"(")";
    if (params) request += std::string(R"(,"params":)") + params;
    request += R"(,"id":)" + std::to_string(++id_) + "}\n";
    peer.Send(request);
    return peer.ReadReply();
  }
  std::string Disk(const std::string& path) {
    // The marker keeps a missing file apart from an empty one, which would read as "".
    return base::ReadFile(root_ + "/" + path).value_or("<absent>");
  }
  // The daemon writes the tree once its services run.
  bool WaitForDisk(const std::string& path, const std::string& want) {
    // Polls up to 200 times with 50 ms between tries, so it gives up after about 10 seconds.
    for (int i = 0; i < 200; ++i) {
      if (Disk(path) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Gives the complete error object, so comparing with it also fails if the reply carries a member
  // besides code and message.
  static Json Error(int code, std::string message) {
    return Json{{"code", code}, {"message", std::move(message)}};
  }

  // Raised before each use, so the first request has id 1 and ids do not repeat within a test.
  int id_ = 0;
  int clock_ = 0;
};

TEST_F(IntegrationMethodsDaemonTest, AnalyzeApplyAndTimelineOverTheSocket) {
  Seed("old", {{"a.txt", "alpha"}});
  // The episodes overlap on purpose: a.txt differs between main and feat, keep.txt is only in main
  // and new.txt only in feat. "old" has main's a.txt and nothing else.
  Seed("main", {{"a.txt", "alpha"}, {"keep.txt", "mine"}});
  Seed("feat", {{"a.txt", "feat alpha"}, {"new.txt", "new"}});
  testsupport::DaemonChildOptions options;
  options.Home = home_;  // no user-wide file, and no key anywhere
  auto child = testsupport::DaemonChild::Start(root_, options);
  ASSERT_TRUE(child) << child.error().message();
  // Waiting for main's file shows that the daemon has written the tree. Without it, a later check
  // that a file is absent could pass simply because nothing had been written yet.
  ASSERT_TRUE(WaitForDisk("keep.txt", "mine"));
  RawPeer peer(Socket());
  ASSERT_TRUE(peer.ok());

  // No target is given, so the reply must name the active episode, main.
  Json analysis = Call(peer, "episode.integrate.analyze", R"({"source":"feat"})")["result"];
  EXPECT_EQ(analysis["TargetEpisode"], "main");
  EXPECT_EQ(analysis["Mode"], "auto");
  // Three paths exist across the two episodes, and each gets an entry even where there is nothing
  // to resolve, as the type "none" of the last one shows.
  ASSERT_EQ(analysis["Conflicts"].size(), 3u);
  EXPECT_EQ(analysis["Conflicts"][0]["FilePath"], "a.txt");
  EXPECT_EQ(analysis["Conflicts"][0]["ConflictType"], "semantic");
  EXPECT_EQ(analysis["Conflicts"][1]["FilePath"], "keep.txt");
  EXPECT_EQ(analysis["Conflicts"][1]["ConflictType"], "syntax");
  EXPECT_EQ(analysis["Conflicts"][2]["ConflictType"], "none");
  // An unknown mode is accepted and reported back as the auto mode it fell to.
  EXPECT_EQ(Call(peer, "episode.integrate.analyze",
                 R"({"source":"feat","mode":"merge"})")["result"]["Mode"],
            "auto");

  // Without a key refused before any episode is opened: not even a missing
  // one is noticed.
  for (const char* params : {R"({"source":"feat","mode":" LLM "})",
                             R"({"source":"nothing-here","target":"nor-here","mode":"llm"})"}) {
    EXPECT_EQ(Call(peer, "episode.integrate.analyze", params)["error"],
              Error(-32000, "ANTHROPIC_API_KEY not configured"))
        << params;
    EXPECT_EQ(Call(peer, "episode.integrate.apply", params)["error"],
              Error(-32000, "ANTHROPIC_API_KEY not configured"));
  }
  // The refusal came early enough that no journal was created for the named target.
  EXPECT_FALSE(base::FileExists(root_ + "/.quirn/episodes/nor-here/db/journal.db"));
  for (const char* method : {"episode.integrate.analyze", "episode.integrate.apply"}) {
    // Sent without params, which fails in decoding. Only the start of the message is compared, as
    // the rest depends on the decoder.
    Json e = Call(peer, method)["error"];
    EXPECT_EQ(e["code"], -32000) << method;
    EXPECT_THAT(e["message"].get<std::string>(), StartsWith("decode params: ")) << method;
    // A missing target has a default, but a missing source has none, so a target alone is refused.
    EXPECT_EQ(Call(peer, method, R"({"target":"main"})")["error"],
              Error(-32000, "source episode is required"));
    // The expected text is taken from the validator itself, so rewording it there does not break
    // this check.
    EXPECT_EQ(Call(peer, method, R"({"source":"../x"})")["error"]["message"],
              "init integrator: " + episode::ValidateEpisodeName("../x").error().message());
  }

  // Into another episode: its documents change, the working tree does not.
  Json other = Call(peer, "episode.integrate.apply", R"({"source":"feat","target":"side"})");
  // Both of feat's files are applied because "side" was never seeded and has nothing that could
  // conflict.
  EXPECT_EQ(other["result"]["Applied"].size(), 2u) << other.dump();
  EXPECT_EQ(Disk("new.txt"), "<absent>");

  // a.txt differs on both sides without a shared history: only a decision
  // takes the source's side of it.
  Json applied = Call(peer, "episode.integrate.apply",
                      R"({"source":"feat","decisions":{"a.txt":{"strategy":"source"}}})");
  // The whole result is compared, so this also shows that "Backups" and "NotWritten" are left out
  // when there is nothing to report.
  EXPECT_EQ(applied["result"],
            Json::parse(R"({"Applied":[{"FilePath":"a.txt","Action":"modify"},)"
                        R"({"FilePath":"new.txt","Action":"create"}],"Skipped":["keep.txt"],)"
                        R"("SkippedFiles":[{"FilePath":"keep.txt",)"
                        R"("Reason":"only in main; feat never had it"}]})"))
      << applied.dump();
  EXPECT_EQ(Disk("a.txt"), "feat alpha");
  EXPECT_EQ(Disk("new.txt"), "new");
  EXPECT_EQ(Disk("keep.txt"), "mine");

  // An older episode with one key takes nothing away.
  Json undecided = Call(peer, "episode.integrate.apply", R"({"source":"old"})");
  // a.txt is "feat alpha" in main and "alpha" in old, and without a decision main's side stays.
  EXPECT_EQ(undecided["result"]["Applied"], Json::array()) << undecided.dump();
  EXPECT_EQ(Disk("a.txt"), "feat alpha");
  Json from_old = Call(peer, "episode.integrate.apply",
                       R"({"source":"old","decisions":{"a.txt":{"strategy":"source"}}})");
  EXPECT_EQ(from_old["result"]["Applied"],
            Json::parse(R"([{"FilePath":"a.txt","Action":"modify"}])"))
      << from_old.dump();
  // The decision brings a.txt back to old's content, while new.txt and keep.txt stay because their
  // absence from old is not taken as a deletion.
  EXPECT_EQ(Disk("a.txt"), "alpha");
  EXPECT_EQ(Disk("new.txt"), "new");
  EXPECT_EQ(Disk("keep.txt"), "mine");

  // From here on bad input carries -32602, where the integration methods use -32000.
  EXPECT_EQ(Call(peer, "episode.timeline")["error"],
            Error(-32602, "episode parameter is required"));
  EXPECT_EQ(Call(peer, "episode.timeline", R"({"episode":" "})")["error"],
            Error(-32602, "episode parameter is required"));
  EXPECT_EQ(Call(peer, "episode.timeline", R"({"episode":".hidden"})")["error"],
            Error(-32602, episode::ValidateEpisodeName(".hidden").error().message()));
  // The episode name is valid here, so the error comes from parsing the remaining timeline params.
  EXPECT_EQ(Call(peer, "episode.timeline", R"({"episode":"main","limit":"x"})")["error"],
            Error(-32602, "Invalid params"));
  // A date without a time is not a full timestamp and is refused. Only the code is pinned, not the
  // wording.
  EXPECT_EQ(
      Call(peer, "episode.timeline", R"({"episode":"main","since":"2024-01-02"})")["error"]["code"],
      -32602);
  // The daemon's own timeline answers with its upper-camel-case keys.
  auto timeline = Call(peer, "episode.timeline", R"({"episode":"main","includeManual":true})");
  ASSERT_TRUE(timeline.contains("result")) << timeline.dump();
  EXPECT_TRUE(timeline["result"].contains("TotalCount"));
  EXPECT_TRUE(timeline["result"].contains("HasMore"));
  EXPECT_TRUE(child->Stop());
}

// Before an apply or a switch the client asks what it would do: the files
// planned, those skipped each with its reason, and what the tree would lose
// and where that is kept. Asking writes nothing; the apply then reports the
// same plan and reasons.
TEST_F(IntegrationMethodsDaemonTest, PreviewsNameWhatAnApplyOrASwitchWouldDo) {
  // Each file plays one part: a.txt will get a decision, b.txt differs but gets none, keep.txt is
  // only in main and new.txt only in feat.
  Seed("main", {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"keep.txt", "mine"}});
  Seed("feat", {{"a.txt", "feat alpha"}, {"b.txt", "feat beta"}, {"new.txt", "new"}});
  {
    // A switch needs the episode's record, not only its documents.
    auto episodes = episode::NewManagerWithCRDT(root_ + "/.quirn", nullptr);
    ASSERT_TRUE(episodes) << episodes.error().message();
    // Created and closed before the child starts, so the daemon finds the record already in place.
    ASSERT_TRUE((*episodes)->Create(base::Context::Background(), "feat", "", ""));
    ASSERT_TRUE((*episodes)->Close());
  }
  testsupport::DaemonChildOptions options;
  options.Home = home_;
  auto child = testsupport::DaemonChild::Start(root_, options);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(WaitForDisk("keep.txt", "mine"));
  RawPeer peer(Socket());
  ASSERT_TRUE(peer.ok());

  // Preview and apply are sent the same params, which is what makes their answers comparable
  // below.
  const char* params = R"({"source":"feat","decisions":{"a.txt":{"strategy":"source"}}})";
  const Json skipped = Json::parse(
      R"([{"FilePath":"b.txt","Reason":"changed in both feat and main; needs a decision"},)"
      R"({"FilePath":"keep.txt","Reason":"only in main; feat never had it"}])");
  Json preview = Call(peer, "episode.integrate.preview", params);
  // Only a.txt is listed as overwritten: b.txt is skipped for want of a decision, and new.txt
  // replaces nothing.
  EXPECT_EQ(preview["result"],
            Json::parse(R"({"Overwritten":[{"FilePath":"a.txt","KeptIn":"main"}],"Removed":[],)"
                        R"("Planned":[{"FilePath":"a.txt","Action":"modify"},)"
                        R"({"FilePath":"new.txt","Action":"create"}],)"
                        R"("Skipped":["b.txt","keep.txt"],"SkippedFiles":)" +
                        skipped.dump() + "}"))
      << preview.dump();
  // The tree still holds main's content after the preview, although the plan named both files.
  EXPECT_EQ(Disk("a.txt"), "alpha");
  EXPECT_EQ(Disk("new.txt"), "<absent>");
  EXPECT_EQ(Call(peer, "episode.integrate.preview", R"({"target":"main"})")["error"],
            Error(-32000, "source episode is required"));

  Json applied = Call(peer, "episode.integrate.apply", params)["result"];
  // Applied must equal Planned entry for entry, so a preview can be relied on for what the apply
  // will do.
  EXPECT_EQ(applied["Applied"], preview["result"]["Planned"]) << applied.dump();
  EXPECT_EQ(applied["SkippedFiles"], skipped);
  EXPECT_EQ(Disk("a.txt"), "feat alpha");

  // A switch to feat would overwrite b.txt and remove keep.txt, which only
  // main made; both stay in main's history.
  Json to_feat = Call(peer, "episode.switch.preview", R"({"episode":"feat"})");
  // a.txt and new.txt are missing from these lists because the apply above has already given main
  // the same content as feat.
  EXPECT_EQ(to_feat["result"],
            Json::parse(R"({"From":"main","To":"feat",)"
                        R"("Overwritten":[{"FilePath":"b.txt","KeptIn":"main"}],)"
                        R"("Removed":[{"FilePath":"keep.txt","KeptIn":"main"}]})"))
      << to_feat.dump();
  // Previewing a switch must leave the tree alone too; the second file would be gone if the switch
  // had been made.
  EXPECT_EQ(Disk("b.txt"), "beta");
  EXPECT_EQ(Disk("keep.txt"), "mine");
  EXPECT_EQ(Call(peer, "episode.switch.preview", R"({"episode":"nope"})")["error"],
            Error(-32000, "preview switch: unknown episode \"nope\""));
  // A blank episode name is treated like a missing one.
  EXPECT_EQ(Call(peer, "episode.switch.preview", R"({"episode":" "})")["error"],
            Error(-32000, "episode is required"));
  EXPECT_THAT(Call(peer, "episode.switch.preview")["error"]["message"].get<std::string>(),
              StartsWith("decode params: "));
  EXPECT_TRUE(child->Stop());
}

TEST_F(IntegrationMethodsDaemonTest, LLMModeAsksTheModelThroughTheProxyWithTheProjectKey) {
  // One differing file gives one conflict, so exactly one model request is expected later.
  Seed("main", {{"a.txt", "main alpha"}});
  Seed("feat", {{"a.txt", "feat alpha"}});
  // The key is put only into the project's configuration, so finding it in the request header
  // shows that it was read from there.
  config_.LLM.AnthropicAPIKey = "sk-project-secret";
  WriteConfig();
  // The model's answer is JSON inside a text field. It is kept as a string here and escaped when
  // the surrounding message is dumped.
  const std::string answer =
      R"({"hasSemanticConflict":true,"conflictDescription":"both rewrote a.txt",)"
      R"("suggestedCode":"merged alpha","confidence":"high","reviewNeeded":true})";
  testsupport::LoopbackHTTPServer proxy(testsupport::LoopbackHTTPReply{
      .Status = 200,
      .ContentType = "application/json",
      .Body = Json{{"id", "msg_1"}, {"content", {{{"type", "text"}, {"text", answer}}}}}.dump()});
  testsupport::DaemonChildOptions options;
  options.Home = home_;
  // The base URL and the proxy differ on purpose. A request sent directly to the base URL would
  // not reach the test server, and the count of received requests would be 0.
  options.Env = {"QUIRN_ANTHROPIC_BASE_URL=http://127.0.0.1:9", "HELICONE_BASE_URL=" + proxy.URL(),
                 "HELICONE_AUTH_TOKEN=proxy-token"};
  auto child = testsupport::DaemonChild::Start(root_, options);
  ASSERT_TRUE(child) << child.error().message();
  RawPeer peer(Socket());
  ASSERT_TRUE(peer.ok());

  Json analysis =
      Call(peer, "episode.integrate.analyze", R"({"source":"feat","mode":"llm"})")["result"];
  ASSERT_EQ(analysis["Mode"], "llm") << analysis.dump();
  ASSERT_EQ(analysis["Conflicts"].size(), 1u) << analysis.dump();
  const Json& conflict = analysis["Conflicts"][0];
  EXPECT_EQ(conflict["LLMAnalysis"]["conflictDescription"], "both rewrote a.txt");
  EXPECT_EQ(conflict["LLMAnalysis"]["confidence"], "high");
  // The merged content is the suggestedCode of the model's answer, passed on with the conflict.
  EXPECT_EQ(conflict["MergedContent"], "merged alpha");

  auto received = proxy.Received();
  // Asserted, not just expected, because the next line reads the first element.
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0];
  EXPECT_EQ(r.Target, "/v1/messages");
  EXPECT_EQ(r.Header("x-api-key"), "sk-project-secret");
  // The proxy is told the real destination in this header, made of the configured base URL and the
  // same request path.
  EXPECT_EQ(r.Header("Helicone-Target-Url"), "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(r.Header("Helicone-Property-Ambrelflow"), "integrate");
  EXPECT_EQ(r.Header("Helicone-Property-Model"), "claude-sonnet-4-5-20250929");
  EXPECT_EQ(r.Header("Helicone-Property-Sourceepisode"), "feat");
  EXPECT_EQ(r.Header("Helicone-Property-Targetepisode"), "main");
  // The child is stopped before its log is read, so the check covers the whole run.
  EXPECT_TRUE(child->Stop());
  // The key read from the project file is never written to the log.
  const std::string log = base::ReadFile(root_ + "/.quirn/service.log").value_or("");
  // A log that cannot be read becomes "", in which the key would not be found either. This line
  // keeps the next one from passing for that reason.
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("sk-project-secret"), std::string::npos) << log;
}

}  // namespace
}  // namespace quirn::service
