// Seeds a project's document store for bench/exchange_list.sh before its
// daemon starts: <files> files, each written by an exchange of its own
// (session, agent, actor, prompt and reply set as an agent's change would
// have them), saved through the document manager. The files' contents are
// written to disk too, so the daemon finds the tree as recorded. The
// exchanges fall into sessions of <per session> each (50 by default).
// Usage: exchange_seed <project root> <files> [per session]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/crdt/document.h"

namespace crdt = quirn::crdt;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "exchange_seed: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) Die("usage: exchange_seed <project root> <files> [per session]");
  const std::string root = argv[1];
  const int files = std::atoi(argv[2]);
  const int per_session = argc == 4 ? std::atoi(argv[3]) : 50;
  if (per_session <= 0) Die("per session must be above 0");
  const int64_t start = 1700000000;

  auto manager = crdt::NewManagerWithProjectRoot(root, quirn::base::path::Join(root, ".quirn"));
  if (!manager) Die(manager.error().message());
  if (!(*manager)->SetActiveEpisode("main")) Die("set episode");

  for (int i = 0; i < files; ++i) {
    crdt::FileChange change;
    change.FilePath = "src/d" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".txt";
    change.Content = "file " + std::to_string(i) + "\n";
    change.ExchangeID = "ex-" + std::to_string(i);
    change.ChangeType = "create";
    change.Timestamp = quirn::base::FromUnixSeconds(start + i);
    change.SessionID = "session-" + std::to_string(i / per_session);
    change.AgentType = "claude-code";
    change.AgentModel = "model";
    change.ActorHost = "host";
    change.ActorUsername = "dev";
    change.UserPrompt = "Write file " + std::to_string(i);
    change.AgentReply = "Wrote it.";
    if (!(*manager)->SaveFileChange(change)) Die("save " + change.FilePath);
    const std::string path = quirn::base::path::Join(root, change.FilePath);
    if (!quirn::base::MakeDirs(std::filesystem::path(path).parent_path().string(), 0755)) {
      Die("mkdir for " + change.FilePath);
    }
    if (!quirn::base::WriteFileAtomic(path, change.Content, 0644)) Die("write " + change.FilePath);
  }
  (void)(*manager)->Shutdown();
  return 0;
}
