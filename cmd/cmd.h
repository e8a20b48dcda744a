// The quirn command tree: the root with its persistent flags and pre-run
// hook, every command record, and the helpers several commands share.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/command.h"
#include "pkg/client/rpc_client.h"
#include "pkg/ui/ui.h"

namespace quirn::cmd {

// Returned by a command that has already printed its own guidance: the
// program exits with status 1 and prints nothing more.
inline const ErrorKind errSilent{"silent error"};

// The one-line tagline, the root's short description.
inline constexpr std::string_view kTagline = "Know why every line changed";

// The whole tree, built once at start.
std::unique_ptr<cli::Command> NewRootCommand();

// The program entry: process arguments in, exit status out.
int Main(int argc, char** argv);
// What analytics reports as the command line: the path of the command that
// `args` (without the program name) choose, "quirn web topics get", never
// their flags or arguments.
std::string analyticsCommand(cli::Command& root, const std::vector<std::string>& args);

// Each command file adds its commands to the root in one step.
void AddInitCommands(cli::Command& root);
void AddStatusCommand(cli::Command& root);
void AddHistoryCommand(cli::Command& root);
void AddServiceCommands(cli::Command& root);
void AddDaemonMgmtCommands(cli::Command& service);
void AddShowCommand(cli::Command& root);
void AddDiffCommand(cli::Command& root);
void AddRestoreCommand(cli::Command& root);
void AddResetCommand(cli::Command& root);
void AddIgnoreCommands(cli::Command& root);
void AddExchangeCommands(cli::Command& root);
void AddCompletionCommands(cli::Command& root);
void AddDeletedCommands(cli::Command& root);
void AddMPDCommands(cli::Command& root);
void AddCloneCommand(cli::Command& root);
void AddConfigureCommands(cli::Command& root);
void AddRemoteCommands(cli::Command& root);
void AddVersionCommand(cli::Command& root);
// login, logout, signup, auth, web and sharelocalhost.
void AddAccountCommands(cli::Command& root);

// The help function of every command: the overview for the root, the usage
// text for every other command.
Status customHelp(const cli::Invocation& invocation);
// The overview screen as printed.
std::string OverviewText();

// The action of a command whose behaviour this build does not have.
Status NotAvailable(const cli::Invocation& invocation);

// The nearest directory from `dir` upward whose .quirn is a directory. The
// user-level ~/.quirn counts only when it holds episodes/.
Result<std::string> findProjectRoot(const std::string& dir);

struct FoundDaemon {
  std::string SocketPath;
  std::string Dir;  // the directory whose .quirn holds the socket
};
// The first daemon socket from `dir` upward that accepts a connection.
Result<FoundDaemon> findRunningDaemon(const std::string& dir);

// `quirn -i`: prints every failure itself; errSilent when the UI failed.
Status launchInteractiveMode();

// The connection preamble of the commands that read the daemon's records,
// with replaceable finder and client maker.
struct DaemonHooks {
  std::function<Result<FoundDaemon>(const std::string& dir)> FindDaemon = findRunningDaemon;
  // Builds a client, not yet connected.
  std::function<Result<std::unique_ptr<client::RPCClient>>(const std::string& socket_path)>
      NewClient{};
};

// A connected client; closed when this goes away.
struct DaemonConnection {
  std::string WorkDir;
  std::string ProjectRoot;
  std::unique_ptr<client::RPCClient> Client;
  DaemonConnection() = default;
  DaemonConnection(DaemonConnection&&) = default;
  DaemonConnection& operator=(DaemonConnection&&) = default;
  ~DaemonConnection();
};

// Steps 1 and 2: the working directory, when it holds .quirn; errSilent (the
// guidance printed) when it does not, so the command ends with status 1.
Result<std::string> RequireProjectHere();
// Steps 3 to 6 from `work_dir`: errSilent (the guidance or the failure
// printed) when no daemon answers or connecting fails.
Result<DaemonConnection> ConnectDaemon(const std::string& work_dir,
                                       const DaemonHooks& hooks = {});

// The values in their default forms through the user message writer:
// cliPrint with a blank only between two neighbours that are both not text,
// cliPrintln with a blank between every two and a newline.
template <typename... Args>
void cliPrint(const Args&... values) {
  if constexpr (sizeof...(Args) > 0) {
    log::UserMessage("{}", ui::internal::JoinPrint({ui::internal::MakePiece(values)...}));
  }
}
template <typename... Args>
void cliPrintln(const Args&... values) {
  log::UserMessage("{}", ui::internal::JoinPrintln({ui::internal::MakePiece(values)...}));
}

// One line up to and including its newline, trimmed; the end of input is no
// error.
Result<std::string> readTrimmedLine(std::istream& in);

}  // namespace quirn::cmd
