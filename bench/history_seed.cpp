// Seeds a project's document store for bench/history.sh before its daemon
// starts: one file with many versions (the first by a real save, the rest
// committed straight into the document with the metadata and provenance
// marks a save writes) and many files of one version each. The files' last
// contents are written to disk too, so the daemon finds the tree as recorded.
// Usage: history_seed <project root> <file> <versions> <other files>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/automerge/save_file_change.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/crdt/document.h"

namespace automerge = quirn::automerge;
namespace crdt = quirn::crdt;
namespace ffi = quirn::automerge::ffi;

namespace {

// Opens a manager on the project root, saves version 0 of the main file through it, then appends
// the later versions to that same document and saves the remaining files one by one. The append
// loop depends on the first save, which gives the file its document and id. The string `content`
// grows in step with the document text, so both end up equal when the file is written to disk. A
// failed check goes through Die, which exits with status 1 at once and skips the Shutdown at the
// end.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "history_seed: %s\n", what.c_str());
  std::exit(1);
}

void WriteOnDisk(const std::string& root, const std::string& rel, const std::string& content) {
  const std::string path = quirn::base::path::Join(root, rel);
  if (!quirn::base::MakeDirs(std::filesystem::path(path).parent_path().string(), 0755))
    Die("mkdir for " + rel);
  if (!quirn::base::WriteFileAtomic(path, content, 0644)) Die("write " + rel);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Die("usage: history_seed <project root> <file> <versions> <other files>");
  const std::string root = argv[1];
  const std::string file = argv[2];
  const int versions = std::atoi(argv[3]);
  const int others = std::atoi(argv[4]);
  // Unix seconds. Version i is dated start + i and the other files go on from start + versions, so
  // times rise through the whole run.
  const int64_t start = 1700000000;

  auto manager = crdt::NewManagerWithProjectRoot(root, quirn::base::path::Join(root, ".quirn"));
  if (!manager) Die(manager.error().message());
  if (!(*manager)->SetActiveEpisode("main")) Die("set episode");

  crdt::FileChange first;
  first.FilePath = file;
  first.Content = "line 0\n";
  first.ExchangeID = "ex-0";
  first.ChangeType = "create";
  first.Timestamp = quirn::base::FromUnixSeconds(start);
  first.SessionID = "session-1";
  first.AgentType = "claude";
  if (!(*manager)->SaveFileChange(first)) Die("first save");
  std::string content = first.Content;

  auto engine = (*manager)->GetBridge();
  std::string id = (*manager)->GetDocumentIDForFile(file).value();
  {
    // `locked` lives until the closing brace, past SaveDoc, and is gone before SaveFileChange is
    // called again for the other files.
    auto locked = engine->GetOrLoadDocLocked("main", id).value();
    ffi::Doc& doc = *locked.doc;
    ffi::ObjID text = doc.GetObjID(ffi::kRoot, "content").first;
    int64_t length = static_cast<int64_t>(content.size());
    for (int i = 1; i < versions; ++i) {
      const std::string exchange = "ex-" + std::to_string(i);
      const std::string line = "line " + std::to_string(i) + "\n";
      if (!doc.SpliceText(text, length, 0, line)) Die("splice");
      const std::string mark = R"({"exchangeId":")" + exchange + R"(","sessionId":"session-1"})";
      // The mark needs the text already spliced in and length not yet advanced, as it covers just
      // the new line. kNone keeps it from growing over the next line, which is inserted right at
      // its end.
      if (!doc.SetMark(text, automerge::kProvenanceMark, length,
                       length + static_cast<int64_t>(line.size()), ffi::ExpandMark::kNone, mark)) {
        Die("mark");
      }
      length += static_cast<int64_t>(line.size());
      content += line;
      automerge::ChangeMetadataFields meta{.exchange_id = exchange,
                                           .change_type = "modify",
                                           .session_id = "session-1",
                                           .agent_type = "claude",
                                           .agent_model = "model",
                                           .actor_host = "host",
                                           .actor_username = "dev",
                                           .user_prompt = "change the app",
                                           .agent_reply = "changed"};
      // Commit times are in milliseconds: version 1 gets 1700000001000. One commit per pass makes
      // the splice and its mark a single version.
      if (!doc.Commit(automerge::BuildChangeMetadata(meta), (start + i) * 1000)) Die("commit");
    }
    if (!engine->SaveDoc("main", id, doc)) Die("store");
  }
  WriteOnDisk(root, file, content);

  for (int i = 0; i < others; ++i) {
    crdt::FileChange change;
    // Ten files share a folder: i = 37 gives src/d3/f37.txt.
    change.FilePath = "src/d" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".txt";
    change.Content = "file " + std::to_string(i) + "\n";
    change.ExchangeID = "ex-f" + std::to_string(i);
    change.ChangeType = "create";
    change.Timestamp = quirn::base::FromUnixSeconds(start + versions + i);
    change.AgentType = "claude";
    if (!(*manager)->SaveFileChange(change)) Die("save " + change.FilePath);
    WriteOnDisk(root, change.FilePath, change.Content);
  }
  (void)(*manager)->Shutdown();
  return 0;
}
