/*
 * Answers a completion request for a file argument by asking the running daemon for its recent
 * history and offering the recorded paths that begin with the typed text. It checks for .quirn in
 * the working directory, then finds a daemon, sends the request and parses the reply. Each way out
 * picks the directive that tells the shell whether to offer its own file names.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "cmd/cmd.h"
#include "cmd/completion.h"
#include "pkg/base/context.h"
#include "pkg/base/path.h"

namespace quirn::cmd {

// Completion never prints: every failure is an empty answer, either with the
// shell's own file names (a project whose daemon cannot tell) or without
// (no project here).
cli::Completions trackedFilesCompletion(const cli::Command& /*command*/,
                                        std::span<const std::string> /*args*/,
                                        std::string_view partial) {
  const cli::Completions no_files{.directive = cli::CompletionDirective::kNoFileComp};
  const cli::Completions file_names{.directive = cli::CompletionDirective::kDefault};

  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return no_files;
  const std::string cwd(buf);
  struct stat st {};
  // Only the working directory itself is checked, although findRunningDaemon searches upward: in a
  // project's src folder without a .quirn of its own the answer is empty, even while the project's
  // daemon runs.
  if (::lstat(base::path::Join(cwd, ".quirn").c_str(), &st) != 0) return no_files;

  auto found = findRunningDaemon(cwd);
  if (!found) return file_names;
  client::RPCClient client(found->SocketPath);
  if (!client.Connect()) return file_names;

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto reply = client.callContext(ctx, "getGlobalHistory", base::json::Json{{"limit", 100}});
  cancel();
  (void)client.Close();
  if (!reply || reply->Error) return file_names;

  // A file with several history entries is offered once, and the set also sorts the candidates.
  std::set<std::string> paths;
  try {
    const base::json::Json result = base::json::Json::parse(reply->Result);
    // A reply of another shape yields no paths and so ends as file names below; a malformed entry
    // is skipped and the others still count.
    if (result.is_object() && result.contains("entries") && result["entries"].is_array()) {
      for (const auto& entry : result["entries"]) {
        if (!entry.is_object() || !entry.contains("filePath") || !entry["filePath"].is_string()) {
          continue;
        }
        std::string path = entry["filePath"].get<std::string>();
        if (path.starts_with(partial)) paths.insert(std::move(path));
      }
    }
  } catch (const std::exception&) {
    return file_names;
  }
  if (paths.empty()) return file_names;
  return {.candidates = {paths.begin(), paths.end()},
          .directive = cli::CompletionDirective::kNoFileComp};
}

}  // namespace quirn::cmd
