// Before the tree is switched to another episode, the running episode's
// record catches up with the tree: nothing the user made there may be
// overwritten or removed unrecorded. And the marker that lets a start after a
// crash finish a switch.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "pkg/blob/blob.h"
#include "pkg/correlation/engine.h"
#include "pkg/journal/entry.h"
#include "pkg/log/log.h"
#include "pkg/service/manager.h"
#include "pkg/service/workspace/tree_state.h"

namespace quirn::service {
namespace {

// How long a switch waits for the changes still being attributed.
constexpr auto kSettleLimit = std::chrono::seconds(10);
constexpr auto kSettlePoll = std::chrono::milliseconds(100);
// The correlation engine's age before a change may be called manual.
constexpr auto kManualAge = std::chrono::seconds(3);

log::Logger EpisodesLog() { return log::Default().With("component", "episodes"); }

Result<std::vector<journal::Entry>> OpenChanges(journal::SQLiteJournal& journal,
                                                const std::string& path = "") {
  journal::Filter open;
  open.Source = std::string(journal::kSourceFilesystem);
  open.Type = std::string(journal::kTypeFileChange);
  open.FilePath = path;
  open.Processed = false;
  open.OrderBy = "timestamp ASC";
  if (path.empty()) open.Limit = 500;
  return journal.Query(base::Context::Background(), open);
}

// Marks the path's changes still open as superseded: the document now holds
// what the tree holds.
void SupersedeOpenChanges(journal::SQLiteJournal& journal, const std::string& path,
                          const std::string& by) {
  auto open = OpenChanges(journal, path);
  if (!open) return;
  for (const journal::Entry& e : *open) {
    if (e.ID == by) continue;
    (void)journal.MarkSuppressed(base::Context::Background(), e.ID, by, "superseded-by-switch");
  }
}

}  // namespace

Status Manager::recordTreeBeforeSwitch(const std::string& next) {
  const std::string leaving = RunningEpisode();
  log::Logger logger = EpisodesLog();
  const base::Context& ctx = base::Context::Background();
  // 1. No more events: what the watcher holds (the git filter's quiet
  // window, the pending windows) is journalled now.
  if (auto watcher = watcher_.Take()) {
    if (Status st = watcher->Stop(); !st) {
      logger.Warn("Failed to stop the file watcher before a switch", {{"error", st.error()}});
    }
  }
  std::shared_ptr<journal::SQLiteJournal> journal = journal_.Get();
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (!journal || !crdt) return Ok();

  // 2. The changes still open are decided by the correlation engine, so
  // that each gets its exchange (or is called manual) before the documents
  // are compared with the tree.
  if (std::shared_ptr<CorrelationEngine> engine = correlation_.Get()) {
    // A bounded wait for the engine's own tasks, in real time: the entries'
    // times are the files' own.
    const auto give_up = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
      auto open = OpenChanges(*journal);
      if (!open || open->empty() || std::chrono::steady_clock::now() >= give_up) break;
      for (const journal::Entry& e : *open) {
        if (base::Now() - e.Timestamp > kManualAge) (void)engine->ProcessStreamEvent(ctx, e);
      }
      std::this_thread::sleep_for(kSettlePoll);
    }
    if (auto task = correlation_task_.Take()) task->Stop();
    engine->Stop();
  }

  // 3. Every file of either episode whose disk content is not the leaving
  // episode's document is recorded there.
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const std::string& episode : {leaving, next}) {
    auto listed = crdt->ListDocumentPaths(episode);
    if (!listed) {
      if (episode == leaving) return Fail(Wrap(listed.error(), "list documents before switching"));
      // The next episode's own start reports what is wrong with it.
      logger.Warn("Failed to list the next episode's documents before switching",
                  {{"episode", next}, {"error", listed.error()}});
      continue;
    }
    for (const std::string& p : *listed) {
      if (seen.insert(p).second) paths.push_back(p);
    }
  }
  const TreeRules rules = treeRules();
  const SnapshotRows snapshot = LoadSnapshotRows(journal.get());
  std::shared_ptr<blob::Cache> cache = blob_cache_.Get();
  std::shared_ptr<journal::OutboxWriter> writer = journal_writer_.Get();
  const actor::Info actor = newActorResolver()->Get();
  std::vector<std::string> failed;
  int64_t recorded = 0;
  for (const std::string& listed : paths) {
    auto checked = treefs::CheckWorkspacePath(listed);
    if (!checked) continue;
    const std::string& path = *checked;
    auto doc = ReadDocumentState(*crdt, leaving, path);
    auto disk = InspectDisk(project_root_, path);
    if (!doc || !disk) {
      logger.Error("Cannot compare a file with its document before a switch",
                   {{"relativePath", path}, {"error", doc ? disk.error() : doc.error()}});
      failed.push_back(path);
      continue;
    }
    if (!WhyUntouchable(project_root_, path, disk->entry(), rules).empty()) continue;
    if (SnapshotSays(snapshot, path, disk->entry(), doc->Key())) continue;
    auto holds = disk->Holds(*doc);
    if (holds && *holds) {
      SupersedeOpenChanges(*journal, path, "");
      continue;
    }

    // The tree's content of the path, recorded as the watcher would have.
    journal::Entry entry;
    entry.ID = base::NewUuidString();
    entry.Timestamp =
        disk->absent() ? clock().Now() : base::FromUnixMicros(disk->entry().mtime_micros);
    entry.Source = std::string(journal::kSourceFilesystem);
    entry.Type = std::string(journal::kTypeFileChange);
    entry.FilePath = path;
    entry.ActorHost = actor.Hostname;
    entry.ActorUsername = actor.Username;
    crdt::FileChange change;
    change.FilePath = path;
    change.ExchangeID = std::string(correlation::kManualExchangeID);
    change.SessionID = std::string(correlation::kManualAgent);
    change.AgentType = std::string(correlation::kManualAgent);
    change.AgentModel = std::string(correlation::kManualAgent);
    change.ActorHost = actor.Hostname;
    change.ActorUsername = actor.Username;
    change.UserPrompt = "Manual change";
    change.Source = std::string(journal::kSourceFilesystem);
    Status st = Ok();
    if (disk->absent()) {
      entry.ChangeType = "delete";
    } else {
      entry.ChangeType = doc->live ? "modify" : "create";
      auto content = treefs::ReadWorkspaceFileBeneath(project_root_, path);
      if (!content || !content->has_value()) {
        st = content ? Status(Fail("the file vanished")) : Status(Fail(content.error()));
      } else if (blob::IsBlobContent(**content)) {
        const std::string ref = blob::ComputeBlobRef(**content);
        st = cache ? cache->Store(ref, **content) : Status(Fail("blob cache not available"));
        entry.ContentHash = ref;
        entry.Payload =
            blob::EncodeBlobMeta(blob::BlobMeta{ref, static_cast<int64_t>((*content)->size())});
        change.BlobRef = ref;
        change.BlobSize = static_cast<int64_t>((*content)->size());
      } else {
        if (!(*content)->empty()) entry.ContentHash = base::Sha256Hex(**content);
        entry.Payload = **content;
        change.Content = **content;
      }
    }
    change.ChangeType = entry.ChangeType;
    change.Timestamp = entry.Timestamp;
    // The document first: an entry marked decided must have its version.
    if (st) st = crdt->SaveFileChange(change);
    if (st) {
      entry.ProcessedAt = clock().Now();
      st = journal::AppendWithOutbox(ctx, writer.get(), *journal, entry);
    }
    if (!st) {
      logger.Error("Failed to record a file before a switch",
                   {{"relativePath", path}, {"error", st.error()}});
      failed.push_back(path);
      continue;
    }
    SupersedeOpenChanges(*journal, path, entry.ID);
    ++recorded;
    logger.Info("Recorded a file before the switch",
                {{"relativePath", path}, {"changeType", entry.ChangeType}, {"episode", leaving}});
  }
  if (!failed.empty()) {
    std::string names;
    for (const std::string& f : failed) names += (names.empty() ? "" : ", ") + f;
    return Failf("{} file(s) differ from their documents and could not be recorded: {}",
                 failed.size(), names);
  }
  if (recorded > 0) {
    logger.Info("Recorded the tree before switching", {{"episode", leaving}, {"files", recorded}});
  }
  return Ok();
}

std::string Manager::switchMarkerPath() const {
  return base::path::Join(project_root_, ".quirn/state/episode-switch.json");
}

void Manager::writeSwitchMarker(const std::string& from, const std::string& to) {
  const std::string path = switchMarkerPath();
  base::json::OrderedJson marker = {{"from", from}, {"to", to}};
  Status st = base::MakeDirs(base::path::Join(project_root_, ".quirn/state"), 0755);
  if (st) st = base::WriteFileAtomic(path, base::json::Encode(marker), 0644);
  if (!st) EpisodesLog().Warn("Failed to record the switch under way", {{"error", st.error()}});
}

void Manager::clearSwitchMarker() { (void)base::RemoveAll(switchMarkerPath()); }

std::string Manager::unfinishedSwitchPartner(const std::string& episode) const {
  auto text = base::ReadFile(switchMarkerPath());
  if (!text) return "";
  auto marker = base::json::Parse(*text);
  if (!marker || !marker->is_object()) return "";
  const std::string from = marker->value("from", "");
  const std::string to = marker->value("to", "");
  if (episode::ValidateEpisodeName(from) && episode::ValidateEpisodeName(to)) {
    if (to == episode) return from;
    if (from == episode) return to;
  }
  return "";
}

}  // namespace quirn::service
