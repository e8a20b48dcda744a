// The client that needs no API key: the user's installed `claude` tool, run
// once per prompt in print mode with JSON output. It reports no usage.
//
// The tool is itself an agent that records its runs as sessions keyed by
// its working folder, so it runs in a private folder outside every project
// (~/.quirn/llm-workdir, 0700): run in the project, its card and summary
// prompts would come back as agent exchanges of that project.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/service/llm_wiring.h"

namespace quirn::service {

// The kinds of the tool's failures: what may be reported of them beyond this
// machine (their texts quote the tool's output).
inline const ErrorKind ErrClaudeToolFailed{"claude tool failed"};
inline const ErrorKind ErrClaudeToolErrorReply{"claude tool answered with an error"};
inline const ErrorKind ErrClaudeToolNoOutput{"claude tool gave no output"};

class CLIClaudeClient final : public ClaudeClient {
 public:
  // Use NewCLIClaudeClient.
  CLIClaudeClient(std::string binary, std::string model, std::chrono::nanoseconds timeout,
                  std::string path_prefix);

  // Runs `<binary> -p --output-format json --model <model>` with the prompt
  // on standard input (an argument would show it to every local user in the
  // process list); killed when the call's context ends.
  Result<std::string> Complete(const base::Context& ctx, const std::string& prompt) override;
  std::string Mode() const override { return "CLI"; }

  const std::string& Binary() const { return binary; }
  const std::string& Model() const { return model; }
  std::chrono::nanoseconds Timeout() const { return timeout; }
  const std::string& PathPrefix() const { return pathPrefix; }

 private:
  std::string binary{};
  std::string model{};
  std::chrono::nanoseconds timeout;
  std::string pathPrefix{};  // the binary's folder, put in front of the child's PATH
};

// Null when the tool cannot be found: a name with "/" is taken as a path;
// otherwise CLAUDE_BIN (a leading "~" expanded), ~/.npm-global/bin/claude,
// then PATH. An empty name means "claude".
std::shared_ptr<CLIClaudeClient> NewCLIClaudeClient(const std::string& binary,
                                                    const std::string& model,
                                                    std::chrono::nanoseconds timeout);

// The folder the tool runs in, created (0700) when missing.
Result<std::string> LLMWorkDir();

namespace internal {

struct ResolvedBinary {
  std::string Path{};
  std::string Dir{};  // the path's parent folder; empty when nothing was found
  bool Found = false;
};

ResolvedBinary resolveClaudeBinaryWithCheck(const std::string& name);
// "~" alone, "~/rest" or "~rest" joined to the home folder; anything else,
// or any path when there is no home folder, unchanged.
std::string expandUser(const std::string& path);
// Exists (links followed) and is not a folder; the execute bits are not
// tested.
bool fileExists(const std::string& path);

}  // namespace internal
}  // namespace quirn::service
