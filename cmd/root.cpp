/*
 * Builds the command tree and runs one command line from start to exit status. Main sets up
 * signals, colours, crash reporting and analytics, then Execute runs the chosen command, with
 * PersistentPreRun configuring the logger before its action. A failure travels back as a Status,
 * which Main prints and reports unless it is errSilent, the mark of an error already shown.
 * Analytics, the log and the crash reporter are then closed down in that order, whatever the
 * outcome. The root command itself either opens the interactive UI, which needs a running daemon,
 * or shows help.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "cmd/cmd.h"
#include "internal/buildinfo/buildinfo.h"
#include "pkg/analytics/analytics.h"
#include "pkg/base/path.h"
#include "pkg/crashreport/crashreport.h"
#include "pkg/log/log.h"
#include "pkg/log/setup.h"
#include "pkg/log/user_message.h"
#include "pkg/service/daemon.h"
#include "pkg/tui/tui.h"

namespace quirn::cmd {
namespace {

// Bounds the wait at exit for crash reports still being sent, so a slow or unreachable server
// cannot hold up the command for longer.
constexpr auto kCrashFlushLimit = std::chrono::seconds(2);

// Logging and silent mode, before the chosen command's action.
Status PersistentPreRun(const cli::Invocation& inv) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Failf("failed to determine working directory: {}", ec.message());
  const bool console = inv.Bool("console");
  const bool debug = inv.Bool("debug");
  std::string log_path;
  // A log file needs both a project and --log, which is on by default. Outside a project log_path
  // stays empty and to_file is false, so no `.quirn` folder has to exist.
  if (auto root = findProjectRoot(cwd.string()); root && inv.Bool("log")) {
    log_path = base::path::Join(*root, ".quirn/service.log");
  }
  const bool to_file = !log_path.empty();
  if (Status st = log::SetupLogger(console, to_file, debug, log_path); !st) {
    // With no file asked for, the fallback would only repeat the call that just failed, so its
    // error is returned at once.
    if (!to_file) return st;
    // Without the file, rather than not at all.
    if (Status fallback = log::SetupLogger(console, false, debug, ""); !fallback) {
      return Failf("failed to set up logger: {} (fallback error: {})", st.error().message(),
                   fallback.error().message());
    }
  }
  log::SetSilent(inv.Bool("silent"));
  log::Debug("Running command", {{"component", "cli"}, {"command", inv.command.Path()}});
  return Ok();
}

// The interactive mode's status is passed on, so a missing daemon gives exit status 1. A failure
// to show help is only printed, and the command still ends with 0.
Status RunRoot(const cli::Invocation& inv) {
  if (inv.Bool("interactive")) return launchInteractiveMode();
  if (Status st = inv.ShowHelp(); !st)
    ui::PrintError("Failed to show help: {}", st.error().message());
  return Ok();
}

void PrintNoDaemon() {
  ui::PrintError("No running Quirn daemon found");
  ui::Println();
  ui::Println(ui::Muted("Make sure you have:"));
  ui::Println(ui::Muted("  1. Initialized a project: quirn init"));
  ui::Println(ui::Muted("  2. Started the service: quirn service start"));
}

}  // namespace

// Two lookups have to succeed before the UI opens: the pid file must show a running daemon, then
// findRunningDaemon supplies the socket and the folder that daemon serves. Each failure on the way
// is printed here and returned as errSilent.
Status launchInteractiveMode() {
  std::error_code ec;
  const std::filesystem::path cwd_path = std::filesystem::current_path(ec);
  if (ec) {
    ui::PrintError("Failed to get current directory: {}", ec.message());
    return Fail(errSilent);
  }
  const std::string cwd = cwd_path.string();
  // The pid file of the working directory itself, not of a parent.
  const service::DaemonStatus status =
      service::GetDaemonStatus(base::path::Join(cwd, ".quirn/service.pid"));
  // Without a daemon the UI cannot open: the command did not do what was
  // asked, and its status says so.
  if (!status.Running) {
    PrintNoDaemon();
    return Fail(errSilent);
  }
  auto found = findRunningDaemon(cwd);
  if (!found) {
    PrintNoDaemon();
    return Fail(errSilent);
  }
  client::RPCClient client(found->SocketPath);
  if (!client.Connect()) {
    ui::PrintError("Failed to connect to daemon at {}", found->Dir);
    return Fail(errSilent);
  }
  if (found->Dir != cwd) {
    ui::Println(ui::Info(fmt::format("Connected to Quirn daemon at: {}", found->Dir)));
    ui::Println();
  }
  // The result is kept so that the client is closed on both outcomes before an error is printed.
  Status ran =
      tui::StartWithOptions(base::Context::Background(), client, {.ProjectRoot = found->Dir});
  (void)client.Close();
  if (!ran) {
    ui::PrintError("Interactive mode error: {}", ran.error().message());
    return Fail(errSilent);
  }
  return Ok();
}

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(cli::CommandDef{
      .use = "quirn",
      .short_help = std::string(kTagline),
      .run = RunRoot,
  });
  // Persistent flags are accepted by the subcommands too, which is how runServiceStart reads
  // --debug without declaring it.
  cli::FlagSet& global = root->PersistentFlags();
  global.Bool("verbose", 'v', false, "verbose output");
  global.Bool("debug", 'd', false, "debug output");
  global.Bool("interactive", 'i', false, "launch in interactive mode");
  global.Bool("console", 0, false, "mirror daemon logs to stdout");
  global.Bool("log", 0, true, "write daemon logs to .quirn/service.log");
  global.Bool("silent", 0, false, "suppress user-facing output (diagnostics continue)");
  root->SetPersistentPreRun(PersistentPreRun);
  root->SetHelpFunc(customHelp);

  AddInitCommands(*root);
  AddStatusCommand(*root);
  AddHistoryCommand(*root);
  AddServiceCommands(*root);
  AddShowCommand(*root);
  AddDiffCommand(*root);
  AddRestoreCommand(*root);
  AddResetCommand(*root);
  AddIgnoreCommands(*root);
  AddExchangeCommands(*root);
  AddCompletionCommands(*root);
  AddDeletedCommands(*root);
  AddMPDCommands(*root);
  AddCloneCommand(*root);
  AddConfigureCommands(*root);
  AddRemoteCommands(*root);
  AddVersionCommand(*root);
  AddAccountCommands(*root);
  return root;
}

int Main(int argc, char** argv) {
  // Writes to a closed pipe or socket fail with EPIPE instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);
  // Each stream gets escape codes only when it is itself a terminal.
  ui::InitColors();
  log::SetLabelColour(::isatty(STDERR_FILENO) == 1);
  log::SetStreamColours(::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1);

  crashreport::Options report_options = crashreport::BuiltInOptions();
  report_options.SendDefaultPII = true;
  report_options.Release = std::string(buildinfo::Version());
  // Stays null when the reporter cannot be made. The command still runs, so each later use has to
  // test the pointer first.
  std::shared_ptr<crashreport::Reporter> reporter;
  if (auto made = crashreport::Reporter::New(report_options); made) {
    reporter = *made;
  } else {
    std::cerr << made.error().message() << '\n';
  }

  std::unique_ptr<cli::Command> root = NewRootCommand();
  // Drops argv[0], the program's name. With argc 0 both ends of the range are argv, so the list is
  // empty instead of starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  (void)analytics::Init({.CLICommand = analyticsCommand(*root, args),
                         .Version = std::string(buildinfo::Version())});
  std::error_code ec;
  if (const std::filesystem::path cwd = std::filesystem::current_path(ec); !ec) {
    analytics::SetWorkspacePath(cwd.string());
  }

  Status outcome = root->Execute(args, {std::cin, std::cout, std::cerr});

  int code = 0;
  if (!outcome) {
    code = 1;
    // An errSilent failure still exits with 1, but it is neither printed a second time nor sent as
    // a crash report.
    if (!outcome.error().Is(errSilent)) {
      if (reporter) reporter->CaptureError(outcome.error());
      // Past the user message writer, so --silent does not hide it.
      std::cerr << outcome.error().message() << '\n';
      std::cerr.flush();
    }
  }
  // Events still queued are dropped, as they would be by any exit.
  analytics::Shutdown();
  log::CloseLogger();
  if (reporter) (void)reporter->Flush(kCrashFlushLimit);
  return code;
}

// Gives the path of the command that the arguments select, not the arguments themselves: for
// `quirn restore a.txt` the file name is not part of it.
std::string analyticsCommand(cli::Command& root, const std::vector<std::string>& args) {
  return root.Find(args).Path();
}

}  // namespace quirn::cmd
