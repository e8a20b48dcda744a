// The episode workspace against a scripted daemon on a real Unix socket:
// each request is answered from the test's table, so every reply goes
// through the RPC client and its decoding as it would from the daemon.
#include "pkg/tui/episodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/client/rpc_client.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/episodes_view.h"
#include "pkg/tui/highlight.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/lines.h"
#include "tests/support/temp_home.h"

namespace quirn::tui {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::Step;

// Answers every request on its own thread from `answer`, which returns the
// result, or an error text as {"error": text}; keeps the requests in order.
class ScriptedDaemon {
 public:
  using Answer = std::function<Json(const std::string& method, const Json& params)>;

  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; its connection waits in the backlog until Serve accepts it.
  ScriptedDaemon(const std::string& path, Answer answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above, so the copied path ends in a NUL as long as it is shorter than
    // sun_path. The caller has to keep the directory name short.
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // Wait sees the flag at its next poll, at most about 50 ms later. The join comes before the
  // close, so the thread is not left polling a descriptor that is gone.
  ~ScriptedDaemon() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  // "method params" of every request so far.
  std::vector<std::string> Requests() {
    // Returns a copy, since the serving thread may append while the test reads.
    std::lock_guard lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  // Waits for `fd` in short steps so the destructor's stop is seen.
  bool Wait(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // A hang-up also makes poll return a positive number, so the caller's read sees the end of
      // the stream and leaves its loop. False comes back only once stop_ is set.
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // Serves one connection, one request after another, so replies go out in the order the requests
  // came in. It ends when the client closes or the destructor sets stop_.
  void Serve() {
    if (!Wait(listen_fd_)) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    std::string buf;
    while (Wait(fd)) {
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // Messages end in a newline, and one read may bring several of them or a piece of one. From
      // "A\nB" the loop answers A and leaves B in buf until the rest arrives.
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        const Json request = Json::parse(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        const std::string method = request["method"];
        const Json params = request.value("params", Json::object());
        {
          // Recorded before it is answered, so a test that has a reply in hand also finds its
          // request in the list. The lock is released before answer_ runs.
          std::lock_guard lock(mu_);
          // This is the text the tests compare. A request without params is stored with an empty
          // object, as in "episode.list {}".
          requests_.push_back(method + " " + params.dump());
        }
        const Json got = answer_(method, params);
        Json reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
        // An object with an "error" key goes out as a JSON-RPC error instead of a result, so an
        // ordinary scripted result must not use that key.
        if (got.is_object() && got.contains("error")) {
          reply["error"] = {{"code", -32000}, {"message", got["error"]}};
        } else {
          reply["result"] = got;
        }
        const std::string line = reply.dump() + "\n";
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }

  // Runs on the serving thread, so what it reads is shared with the test's thread.
  Answer answer_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body and not in its initializer list: mu_ and requests_ are
  // declared below, and Serve must find them built.
  std::thread thread_;
  // Guards requests_.
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The ID is derived from the name, "main" giving "id-main". An empty parent is what the picker
// later describes as "parent: none".
episode::Metadata Meta(const std::string& name, const std::string& parent = "") {
  episode::Metadata m;
  m.ID = "id-" + name;
  m.Name = name;
  m.ParentEpisode = parent;
  m.Status = "active";
  return m;
}

// Builds an episode.list result. The list keeps the order of `names`, which matters where the
// first listed episode is chosen.
Json ListReply(const std::string& active, const std::vector<std::string>& names) {
  Json episodes = Json::array();
  for (const std::string& n : names)
    episodes.push_back(Json::parse(episode::ToJson(Meta(n)).dump()));
  return {{"active", active}, {"episodes", episodes}};
}

// Builds an episode.snapshot result in which every path carries the same `content`. Paths in
// `deleted` are still listed, but with the deleted mark; the others get 0.
Json SnapshotReply(const std::string& name, const std::vector<std::string>& paths,
                   const std::string& content = "", const std::set<std::string>& deleted = {}) {
  episode::EpisodeSnapshot s;
  s.Episode = name;
  for (const std::string& p : paths) {
    s.Files.push_back({p, 10, content, deleted.contains(p) ? episode::kChangeDeleted : 0});
  }
  return Json::parse(episode::ToJson(s).dump());
}

// The daemon's episodes: "main" (active) and "feature", each with files;
// "feature" against "main" adds a.c, changes src/b.txt and lacks gone.txt.
class EpisodeScreenTest : public ::testing::Test {
 protected:
  // The daemon is built before the client, since Connect needs a listening socket. The window size
  // is set before a test opens the workspace, and a test that needs another size changes it before
  // Open.
  void SetUp() override {
    dir_ = base::MakeTempDir("", "episodes-").value();
    daemon_ = std::make_unique<ScriptedDaemon>(
        dir_ + "/d.sock", [this](const std::string& method, const Json& params) {
          std::lock_guard lock(mu_);
          return Reply(method, params);
        });
    rpc_ = std::make_unique<client::RPCClient>(dir_ + "/d.sock");
    ASSERT_TRUE(rpc_->Connect());
    m_ = NewModel(std::make_shared<RPCDaemonClient>(*rpc_), base::Context::Background(), {});
    m_.width = 60;
    m_.height = 20;
  }
  // The client goes before the daemon it talks to, and the directory goes last because it holds
  // the socket.
  void TearDown() override {
    rpc_.reset();
    daemon_.reset();
    (void)base::RemoveAll(dir_);
  }

  Json Reply(const std::string& method, const Json& params) {
    // An override answers for its whole method, whatever the params: one set for
    // "episode.snapshot" replaces both the listing and the single-file replies.
    if (auto it = overrides_.find(method); it != overrides_.end()) return it->second;
    if (method == "episode.list") return ListReply("main", {"main", "feature"});
    if (method == "episode.snapshot") {
      const std::string name = params["episode"];
      // With a file, the reply holds that one path and its content, "x\n" unless contents_ names
      // another. Without one, it lists the episode's paths with empty contents.
      if (params.contains("file")) {
        const std::string file = params["file"];
        return SnapshotReply(name, {file}, contents_.count(file) ? contents_[file] : "x\n");
      }
      if (name == "feature") return SnapshotReply(name, {"a.c", "src/b.txt", "same.txt"});
      // Any name other than "feature" gets this listing, and it alone carries the marks from
      // deleted_.
      return SnapshotReply(name, {"main.txt", "same.txt"}, "", deleted_);
    }
    // A request that names a file gets a comparison without entries here. A test that needs a
    // single-file diff puts one in overrides_.
    if (method == "episode.diff") {
      episode::EpisodeDiff d;
      d.Left = params["source"];
      d.Right = "main";
      // The active episode against itself differs nowhere.
      if (!params.contains("file") && d.Left != "main") {
        d.OnlyLeft = {"a.c"};
        d.Files = {{"src/b.txt", "new\n", "old\n", true, true}};
        d.OnlyRight = {"gone.txt"};
      }
      return Json::parse(episode::ToJson(d).dump());
    }
    if (method == "episode.switch") return Json::object();
    // An unplanned method fails with its name in the text, so it shows up in the status line and
    // not as an empty success.
    return {{"error", "unexpected " + method}};
  }

  // Delivers `cmd`'s answers, and those of the commands they lead to.
  void Settle(const term::Cmd& cmd) { m_ = testing::Settle(m_, cmd); }
  // Runs the opening command and everything it leads to. Afterwards the list, the active episode's
  // snapshot, its comparison and the first file's content have all arrived.
  void Open() {
    Cmd cmd = switchToEpisodes(m_);
    Settle(cmd);
  }
  // Looked up afresh on each call, because m_ is replaced by the model that Update returns.
  EpisodeWorkspace& ws() { return episodeWorkspace(m_); }
  std::vector<std::string> Requests() { return daemon_->Requests(); }

  testsupport::TempHome home_;
  std::string dir_;
  std::mutex mu_;
  // Whole replies by method, looked up before the built-in ones; {"error": text} makes the method
  // fail.
  std::map<std::string, Json> overrides_;
  // Content by path, the same for either episode.
  std::map<std::string, std::string> contents_;
  std::set<std::string> deleted_;  // files "main" deleted
  std::unique_ptr<ScriptedDaemon> daemon_;
  std::unique_ptr<client::RPCClient> rpc_;
  Model m_;
};

// Open causes the first four requests and the tab activation the last two. ElementsAre fixes both
// their order and their number, so a repeated or extra fetch fails the test.
TEST_F(EpisodeScreenTest, OpeningListsPreviewsTheActiveEpisodeAndMarksItsChanges) {
  Open();
  // Preview "feature" to see the change marks against "main".
  auto [next, cmd] = m_.Update(episodeTabActivatedMsg{"feature", false});
  m_ = next;
  Settle(cmd);
  EXPECT_THAT(
      Requests(),
      ElementsAre(R"(episode.list {})", R"(episode.snapshot {"episode":"main"})",
                  R"(episode.diff {"source":"main"})",
                  R"(episode.snapshot {"episode":"main","file":"main.txt","includeContent":true})",
                  R"(episode.snapshot {"episode":"feature"})",
                  R"(episode.diff {"source":"feature"})"));
  EXPECT_EQ(m_.view, kEpisodesView);
  EXPECT_EQ(ws().episodeActive, "main");
  EXPECT_EQ(ws().episodePreview, "feature");
  ASSERT_TRUE(ws().episodeFileTree);
  const auto& index = ws().episodeFileTree->pathIndex;
  ASSERT_TRUE(index.contains("gone.txt"));
  // The expected marks follow from the scripted comparison: a.c is in OnlyLeft and gets 2,
  // src/b.txt is in Files and gets 3, same.txt is in neither and stays 1. The snapshot has no
  // gone.txt, so its node is a placeholder added for OnlyRight.
  struct Mark {
    const char* path;
    episode::ChangeType change;
    bool placeholder;
  } marks[] = {
      {"a.c", 2, false}, {"src/b.txt", 3, false}, {"same.txt", 1, false}, {"gone.txt", 4, true}};
  for (const Mark& want : marks) {
    SCOPED_TRACE(want.path);
    const FileTreeNode* node = index.at(want.path);
    EXPECT_EQ(node->Change, want.change);
    EXPECT_EQ(node->Virtual, want.placeholder);
  }
  // Three is the number of files in the snapshot; the placeholder for gone.txt does not count.
  EXPECT_EQ(ws().episodeStatus, "Snapshot ready (3 files)");
}

// The snapshot says which files the episode deleted; the comparison with
// the active episode (here itself: no differences) leaves that mark alone.
TEST_F(EpisodeScreenTest, AFileTheEpisodeDeletedIsMarkedInTheTreeAndItsPreview) {
  // Set before Open, which fetches the snapshot that carries the mark.
  deleted_ = {"same.txt"};
  contents_["same.txt"] = "";
  // The files pane takes 30 percent of the width: 30 columns here, against 24 at the layout's
  // minimum of 80. The name and the word "deleted" have to share one row.
  m_.width = 100;
  Open();
  ASSERT_TRUE(ws().episodeFileTree);
  const FileTreeNode* gone = ws().episodeFileTree->pathIndex.at("same.txt");
  // Deleted comes from the snapshot, while Virtual marks a placeholder for a path the snapshot
  // lacks. This file is listed, so it has the first and not the second.
  EXPECT_TRUE(gone->Deleted);
  EXPECT_FALSE(gone->Virtual);
  EXPECT_FALSE(ws().episodeFileTree->pathIndex.at("main.txt")->Deleted);
  // Gives the first screen line that holds the name, or empty text when there is none.
  auto row = [&](const std::string& name) {
    for (const std::string& line : testing::Lines(term::StripAnsi(m_.View()))) {
      if (line.find(name) != std::string::npos) return line;
    }
    return std::string();
  };
  EXPECT_THAT(row("same.txt"), HasSubstr("✖"));
  EXPECT_THAT(row("same.txt"), HasSubstr("deleted"));
  EXPECT_THAT(row("main.txt"), Not(HasSubstr("deleted")));
  EXPECT_THAT(term::StripAnsi(m_.View()), Not(HasSubstr("Deleted in this episode.")));

  // Still a file to open: its preview says it is gone.
  for (const char* key : {"tab", "down"}) {
    // "tab" moves the focus to the files and "down" goes from main.txt to same.txt. Settling after
    // each key lets the selected file's content arrive before the next one.
    auto [next, cmd] = m_.Update(Key(key));
    m_ = next;
    Settle(cmd);
  }
  EXPECT_EQ(ws().episodeFilePath, "same.txt");
  EXPECT_THAT(term::StripAnsi(m_.View()), HasSubstr("Deleted in this episode."));
}

// An earlier preview survives if the new list still has it. Otherwise the active name is taken,
// even one the list lacks, then the first listed episode, and with an empty list nothing.
TEST_F(EpisodeScreenTest, TheListChoosesThePreviewedEpisode) {
  struct Case {
    const char* name;
    std::string earlier;  // previewed before the list arrives
    std::string active;
    std::vector<std::string> listed;
    std::string want;  // also the snapshot asked for; empty: none
  } cases[] = {
      {"the active episode", "", "main", {"feature", "main"}, "main"},
      {"an active name the list lacks", "", "ghost", {"feature", "main"}, "ghost"},
      {"the first listed without an active one", "", "", {"feature", "main"}, "feature"},
      {"a vanished preview moves to the active one", "old", "main", {"feature", "main"}, "main"},
      {"a listed preview stays", "feature", "main", {"feature", "main"}, "feature"},
      {"an empty list previews nothing", "old", "main", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own starting preview, since the model is carried from one case to the
    // next.
    ws().episodePreview = c.earlier;
    client::EpisodeListResponse resp;
    resp.Active = c.active;
    for (const auto& n : c.listed) resp.Episodes.push_back(Meta(n));
    auto [next, cmd] = m_.Update(episodeListMsg{resp, std::nullopt});
    m_ = next;
    EXPECT_EQ(ws().episodePreview, c.want);
    EXPECT_EQ(ws().episodeStatus, fmt::format("Loaded {} episodes", c.listed.size()));
    // With nothing to preview, the tab bar falls back to the active name: in the empty-list case
    // the workspace's preview is "" while the bar holds "main".
    EXPECT_EQ(ws().episodeTabBar->previewEpisode, c.want.empty() ? c.active : c.want);
    if (c.want.empty()) {
      EXPECT_FALSE(cmd);
      continue;
    }
    // Run collects the command's messages without delivering them, so the snapshot shows what was
    // asked for and the model stays as the list left it.
    const auto ran = testing::Run(cmd);
    const auto* snapshot = ran.Find<episodeSnapshotMsg>();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->episode, c.want);
  }
}

TEST_F(EpisodeScreenTest, RepliesForAnEpisodeNoLongerPreviewedAreDropped) {
  Open();
  ASSERT_EQ(ws().episodePreview, "main");
  // Answers asked for "feature" and still on their way when "main" came back.
  const auto stale = testing::Run(fetchEpisodeSnapshotCmd(m_, "feature"));
  // Run gets all three replies from the daemon but keeps them back, so they can be delivered while
  // "main" is previewed.
  const auto stale_summary = testing::Run(fetchEpisodeDiffSummaryCmd(m_, "feature"));
  const auto stale_file = testing::Run(fetchEpisodeFileContentCmd(m_, "feature", "a.c"));
  const auto snapshot = ws().episodeSnapshot;
  // A copy of the pointer, so the later comparison also catches a tree that was rebuilt with equal
  // contents.
  const auto tree = ws().episodeFileTree;
  for (const auto* ran : {&stale, &stale_summary, &stale_file}) {
    ASSERT_EQ(ran->msgs.size(), 1u);
    auto [next, cmd] = m_.Update(ran->msgs[0]);
    m_ = next;
    EXPECT_FALSE(cmd);
  }
  EXPECT_EQ(ws().episodeSnapshot, snapshot);
  EXPECT_EQ(ws().episodeFileTree, tree);
  EXPECT_EQ(ws().episodeSnapshot->Episode, "main");
  EXPECT_FALSE(ws().episodeFileCache->contains("a.c"));
  EXPECT_EQ(ws().episodeFilePath, "main.txt");
  // Had the summary for "feature" been applied, gone.txt would now be in this tree as a
  // placeholder.
  for (const auto& [path, node] : tree->pathIndex) {
    EXPECT_FALSE(node->Virtual) << path;
  }
}

// Both messages name "feature" while "main" is previewed. The diff must not open the diff view,
// and the failure must not replace the status text.
TEST_F(EpisodeScreenTest, AFileDiffOrSummaryFailureForAnotherEpisodeIsDropped) {
  Open();
  ASSERT_EQ(ws().episodePreview, "main");
  const std::string status = ws().episodeStatus;
  episode::EpisodeDiff feature_diff;
  feature_diff.Left = "feature";
  feature_diff.Right = "main";
  feature_diff.Files = {{"src/b.txt", "new\n", "old\n", true, true}};
  // The built-in reply has no entries for a single file. This one holds a real difference, which
  // would open the diff view if the episode's name were not checked.
  overrides_["episode.diff"] = Json::parse(episode::ToJson(feature_diff).dump());
  const auto stale_diff = testing::Run(fetchEpisodeDiffCmd(m_, "feature", "src/b.txt"));
  const term::Msg stale_failure =
      episodeDiffSummaryMsg{"feature", std::nullopt, Error("RPC error: down")};
  for (const term::Msg& msg : {stale_diff.msgs.at(0), stale_failure}) {
    auto [next, cmd] = m_.Update(msg);
    m_ = next;
    EXPECT_FALSE(cmd);
  }
  EXPECT_FALSE(ws().episodeDiffMode);
  EXPECT_FALSE(ws().episodeSplitDiff);
  EXPECT_EQ(ws().episodeFilePath, "main.txt");
  EXPECT_EQ(ws().episodeStatus, status);
}

TEST_F(EpisodeScreenTest, AFileContentShowsOnlyWhileItsFileIsSelected) {
  Open();
  // The tree opens on main.txt, whose content was fetched with the snapshot.
  ASSERT_EQ(ws().episodeFileTree->CurrentNode()->Path, "main.txt");
  EXPECT_EQ(ws().episodeFilePath, "main.txt");
  EXPECT_EQ(ws().episodeStatus, "Previewing main.txt");
  // A reply for the other file: cached, not shown.
  Settle(fetchEpisodeFileContentCmd(m_, "main", "same.txt"));
  EXPECT_EQ(ws().episodeFilePath, "main.txt");
  // Selecting same.txt later finds its text here, and queueEpisodeFilePreview then needs no
  // request.
  EXPECT_TRUE(ws().episodeFileCache->contains("same.txt"));
}

// The cases run in turn on one model. Messages come from functions because the diff case has to
// ask the daemon for its message, and that happens inside the loop.
TEST_F(EpisodeScreenTest, StatusTexts) {
  Open();
  struct Case {
    const char* name;
    std::function<term::Msg()> msg;
    std::string status;
  } cases[] = {
      {"the loaded episode's tab fetches nothing",
       [] {
         return term::Msg(episodeTabActivatedMsg{"main", false});
       },
       "Loaded main"},
      {"a file only on the active side has no diff",
       [&] { return testing::Run(fetchEpisodeDiffCmd(m_, "main", "gone.txt")).msgs.at(0); },
       "No diff available for gone.txt"},
      {"a list failure",
       [] {
         return term::Msg(episodeListMsg{{}, Error("RPC error: down")});
       },
       "Failed to load episodes: RPC error: down"},
      {"a pin",
       [] {
         return term::Msg(episodeTabPinnedMsg{"main", true});
       },
       "Pinned main"},
      {"an unpin",
       [] {
         return term::Msg(episodeTabPinnedMsg{"main", false});
       },
       "Unpinned main"},
      {"the picker", [] { return term::Msg(episodeTabOpenPickerMsg{}); },
       "Select an episode with Enter or Esc to cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->ClearRequests();
    const term::Msg msg = c.msg();
    // Drops what building the message asked for, so the check below counts only requests caused by
    // Update.
    daemon_->ClearRequests();
    auto [next, cmd] = m_.Update(msg);
    m_ = next;
    EXPECT_EQ(ws().episodeStatus, c.status);
    EXPECT_FALSE(cmd);
    EXPECT_THAT(Requests(), ::testing::IsEmpty());
    // The picker case leaves this set; clearing it keeps one case's state out of the next.
    ws().episodePickerActive = false;
  }
}

TEST_F(EpisodeScreenTest, AFailedSwitchKeepsTheScreenAsItWas) {
  Open();
  // Set after Open, so the screen is fully loaded before the switch fails.
  overrides_["episode.switch"] = {{"error", "switch: dirty tree"}};
  const auto snapshot = ws().episodeSnapshot;
  const auto list = ws().episodeList;
  daemon_->ClearRequests();
  Settle(episodeSwitchCmd(m_, "feature"));
  // The daemon's text is "switch: dirty tree"; the client puts "RPC error: " before it and the
  // workspace "Action failed: ".
  EXPECT_EQ(ws().episodeStatus, "Action failed: RPC error: switch: dirty tree");
  EXPECT_EQ(ws().episodeSnapshot, snapshot);
  EXPECT_EQ(ws().episodeList, list);
  EXPECT_THAT(Requests(), ElementsAre(R"(episode.switch {"episode":"feature"})"));

  // A switch that works fetches the list and the previewed snapshot again.
  overrides_.erase("episode.switch");
  daemon_->ClearRequests();
  Settle(episodeSwitchCmd(m_, "feature"));
  // A superset, because the switch itself is recorded too and the refreshed snapshot may bring
  // further fetches. The preview is still "main", so that is the snapshot asked for again.
  EXPECT_THAT(Requests(), ::testing::IsSupersetOf(std::vector<std::string>{
                              R"(episode.list {})", R"(episode.snapshot {"episode":"main"})"}));
  // The outcome stays on the status line through what the refetch brings,
  // until the next key.
  EXPECT_EQ(ws().episodeStatus, "Switched workspace to feature");
  // The key ends the hold on the outcome's text. The snapshot is then delivered by hand and its
  // command dropped, so the status stops at "Loading" and no reply can overwrite it.
  m_ = m_.Update(term::KeyMsg{"tab", "tab"}).first;
  m_ = m_.Update(episodeSnapshotMsg{ws().episodePreview, ws().episodeSnapshot, std::nullopt}).first;
  EXPECT_EQ(ws().episodeStatus, "Loading main.txt...");
}

TEST_F(EpisodeScreenTest, AnEmptySnapshotSaysSo) {
  // Answers every snapshot request, so the opening fetch finds an episode without files.
  overrides_["episode.snapshot"] = SnapshotReply("main", {});
  Open();
  EXPECT_FALSE(ws().episodeFileTree);
  EXPECT_EQ(ws().episodeStatus, "Snapshot ready (0 files)");
  // The pane wraps the note at its width.
  const std::string shown = term::StripAnsi(m_.View());
  // The pane is 24 columns wide with 20 inside. "No files tracked in" takes 19, and " this" would
  // make it 24, so the note breaks there and its halves are looked for separately.
  EXPECT_THAT(shown, HasSubstr("No files tracked in"));
  EXPECT_THAT(shown, HasSubstr("this episode."));
}

TEST_F(EpisodeScreenTest, ThePickerOpensOnThePreviewedEpisodesPage) {
  // The list is filled directly, so this test needs no daemon reply.
  for (int i = 0; i < 40; ++i) ws().episodeList.push_back(Meta(fmt::format("e{}", i)));
  ensureEpisodePicker(m_);
  // Rows per page of the picker as built.
  const int per_page = ws().episodePicker->Paginator().PerPage;
  ASSERT_GT(per_page, 0);
  // More than three full pages, so the page looked at below is a full one.
  ASSERT_LT(3 * per_page, 40);
  // The second row of the third page, pages counted from 0: with 5 rows per page k is 11, which is
  // page 2 and cursor 1.
  const int k = 2 * per_page + 1;
  ws().episodePreview = fmt::format("e{}", k);
  m_ = m_.Update(episodeTabOpenPickerMsg{}).first;
  ASSERT_TRUE(ws().episodePicker);
  EXPECT_TRUE(ws().episodePickerActive);
  EXPECT_EQ(ws().episodePicker->Paginator().Page, 2);
  EXPECT_EQ(ws().episodePicker->Cursor(), k % per_page);
  const auto* row =
      dynamic_cast<const episodePickerItem*>(ws().episodePicker->SelectedItem().get());
  // SelectedItem gives a general list item; the cast also checks that the rows are episode rows.
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->meta->Name, ws().episodePreview);
  EXPECT_EQ(row->Description(), "active • parent: none");
}

// At 80 columns the tab row is one line inside its box, files listed
// without contents show no "0 B", and the picker leaves its footer on the
// screen.
TEST_F(EpisodeScreenTest, TheWorkspaceFitsAnEightyColumnTerminal) {
  // 80 by 24 are the smallest sizes episodeLayout works with, so the panes are laid out for
  // exactly this window.
  m_.width = 80;
  m_.height = 24;
  overrides_["episode.list"] = ListReply("main", {"main", "feature", "experiment"});
  Open();
  std::vector<std::string> lines = testing::Lines(term::StripAnsi(m_.View()));
  // Measured in terminal columns, because borders and bullets take several bytes each.
  for (const std::string& line : lines) EXPECT_LE(term::StringWidth(line), 80) << line;
  bool one_row = false;
  for (const std::string& line : lines) {
    // Finding the first tab and the closing entry on the same line shows that three tabs did not
    // wrap.
    one_row = one_row || (line.find("main") != std::string::npos &&
                          line.find("[+] All Episodes") != std::string::npos);
  }
  EXPECT_TRUE(one_row) << m_.View();
  EXPECT_EQ(term::StripAnsi(m_.View()).find(" 0 B"), std::string::npos) << m_.View();

  m_ = m_.Update(episodeTabOpenPickerMsg{}).first;
  ASSERT_TRUE(ws().episodePickerActive);
  const std::string picker = term::StripAnsi(m_.View());
  lines = testing::Lines(picker);
  // The box and the footer together have to fit the window, or the help line checked next would
  // scroll out of view.
  EXPECT_LE(static_cast<int>(lines.size()), 24) << picker;
  EXPECT_NE(picker.find("enter choose episode • esc cancel picker"), std::string::npos) << picker;
}

}  // namespace
}  // namespace quirn::tui
