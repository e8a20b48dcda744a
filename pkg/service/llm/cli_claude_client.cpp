/*
 * Answers a prompt by running the `claude` command-line tool as a child process.
 * NewCLIClaudeClient finds the binary once; Complete then starts one process per prompt in a
 * private working folder, feeds it the prompt, and waits under the time limit. Failed runs, silent
 * runs and error replies carry separate error kinds, so a caller can tell them apart. ReadOutput
 * takes the answer out of the tool's JSON.
 */
#include "pkg/service/llm/cli_claude_client.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quirn::service {
namespace {

// Access for the owner alone.
constexpr mode_t kWorkDirMode = 0700;

// "/usr/bin/claude" gives "/usr/bin" and a bare "claude" gives ".". The slash at position 0 needs
// its own case, because the cut would leave an empty string for "/claude".
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return base::path::Clean(path.substr(0, slash));
}

// The process's environment with PATH led by `prefix`.
std::vector<std::string> EnvWithPathPrefix(const std::string& prefix) {
  const char* current = std::getenv("PATH");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The old PATH is left out so that the child sees one entry, the one appended after the loop.
    if (std::string_view(*e).starts_with("PATH=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("PATH=" + prefix + ":" + (current != nullptr ? current : ""));
  return env;
}

// The tool's answer: `result` of a JSON object when it is a non-empty text,
// else the whole output.
Result<std::string> ReadOutput(const std::string& binary, std::string_view output) {
  // Output that is no JSON object passes through unchanged. From {"result":"hi","is_error":false}
  // the answer is "hi".
  auto doc = base::json::Parse(output);
  if (!doc || !doc->is_object()) return std::string(output);
  const base::json::Json* result = base::json::Find(*doc, "result");
  const base::json::Json* is_error = base::json::Find(*doc, "is_error");
  // Members of another type make the output no reply object at all.
  if (result != nullptr && !result->is_null() && !result->is_string()) return std::string(output);
  if (is_error != nullptr && !is_error->is_null() && !is_error->is_boolean()) {
    return std::string(output);
  }
  const std::string text =
      result != nullptr && result->is_string() ? result->get<std::string>() : std::string();
  if (text.empty()) return std::string(output);
  // With is_error true, `result` holds the tool's complaint, which becomes the error's message and
  // not an answer.
  if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) {
    return Fail(Error(ErrClaudeToolErrorReply, fmt::format("{} returned error: {}", binary, text)));
  }
  return text;
}

}  // namespace

namespace internal {

// "~/bin/claude" becomes a path under the home folder; without a known home the path comes back as
// it was.
std::string expandUser(const std::string& path) {
  if (!path.starts_with('~')) return path;
  auto home = base::HomeDir();
  if (!home || home->empty()) return path;
  if (path == "~") return *home;
  std::string_view rest(path);
  rest.remove_prefix(path.starts_with("~/") ? 2 : 1);
  return base::path::Join(*home, rest);
}

// stat follows symbolic links, so a link to a file counts, while a folder or a dangling link does
// not.
bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A name with a slash is taken as a path and not searched for; Found then says whether it exists.
// A bare name goes through CLAUDE_BIN, the npm global folder and PATH, in that order, and the
// first hit wins.
ResolvedBinary resolveClaudeBinaryWithCheck(const std::string& given) {
  const std::string name = given.empty() ? "claude" : given;
  if (name.find('/') != std::string::npos) {
    return {.Path = name, .Dir = ParentDir(name), .Found = fileExists(name)};
  }
  auto found = [](const std::string& path) {
    return ResolvedBinary{.Path = path, .Dir = ParentDir(path), .Found = true};
  };
  // A value that names no existing file is passed over, and the search goes on.
  if (const char* env = std::getenv("CLAUDE_BIN"); env != nullptr && *env != '\0') {
    const std::string path = expandUser(env);
    if (fileExists(path)) return found(path);
  }
  if (const std::string npm = expandUser("~/.npm-global/bin/claude"); fileExists(npm)) {
    return found(npm);
  }
  if (auto path = base::LookPath(name); path) return found(*path);
  return {.Path = name, .Dir = "", .Found = false};
}

}  // namespace internal

Result<std::string> LLMWorkDir() {
  QUIRN_ASSIGN_OR_RETURN(std::string home, base::HomeDir());
  if (home.empty()) return Fail("no home folder");
  const std::string dir = base::path::Join(home, ".quirn/llm-workdir");
  QUIRN_RETURN_IF_ERROR(base::MakeDirs(dir, kWorkDirMode));
  return dir;
}

CLIClaudeClient::CLIClaudeClient(std::string binary_path, std::string model_name,
                                 std::chrono::nanoseconds call_timeout, std::string path_prefix)
    : binary(std::move(binary_path)),
      model(std::move(model_name)),
      timeout(call_timeout),
      pathPrefix(std::move(path_prefix)) {}

// Returns null, not an error, when no binary is found, so check the pointer before use. The
// binary's folder becomes the path prefix, which lets the child find programs installed beside the
// tool first.
std::shared_ptr<CLIClaudeClient> NewCLIClaudeClient(const std::string& binary,
                                                    const std::string& model,
                                                    std::chrono::nanoseconds timeout) {
  internal::ResolvedBinary resolved = internal::resolveClaudeBinaryWithCheck(binary);
  if (!resolved.Found) return nullptr;
  return std::make_shared<CLIClaudeClient>(std::move(resolved.Path), model, timeout,
                                           std::move(resolved.Dir));
}

Result<std::string> CLIClaudeClient::Complete(const base::Context& parent,
                                              const std::string& prompt) {
  auto [ctx, cancel] =
      timeout.count() > 0 ? base::WithTimeout(parent, timeout) : base::WithCancel(parent);
  // Ends the derived context on each return path, including the early failures.
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  auto workdir = LLMWorkDir();
  if (!workdir) return Fail(Wrap(workdir.error(), "prepare the claude working folder"));
  base::ProcessOptions options;
  // The child starts in this folder, not in the caller's current one.
  options.dir = *workdir;
  if (!pathPrefix.empty()) options.env = EnvWithPathPrefix(pathPrefix);
  // The prompt (source, file names, the user's words) goes on standard
  // input, which `claude -p` reads: process arguments are world-readable.
  options.input = prompt;
  auto run = base::Run(ctx, {binary, "-p", "--output-format", "json", "--model", model}, options);
  // No process result exists here, so the message shows an empty stderr and keeps the same shape
  // as the one below.
  if (!run) {
    return Fail(Error(ErrClaudeToolFailed, fmt::format("{} command failed: {} (stderr: )", binary,
                                                       run.error().message())));
  }
  if (Status exited = run->ExitStatus(); !exited) {
    return Fail(Error(ErrClaudeToolFailed,
                      fmt::format("{} command failed: {} (stderr: {})", binary,
                                  exited.error().message(), base::TrimSpace(run->stderr_text))));
  }
  // A view into run->stdout_text, so `run` has to stay alive until ReadOutput has copied what it
  // returns.
  const std::string_view output = base::TrimSpace(run->stdout_text);
  if (output.empty()) {
    return Fail(Error(ErrClaudeToolNoOutput, fmt::format("{} returned empty output", binary)));
  }
  return ReadOutput(binary, output);
}

}  // namespace quirn::service
