#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cmd/cmd.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"

namespace quirn::cmd {
namespace {

Result<std::string> WorkingDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(ec.message());
  return cwd.string();
}

void PrintDaemonHints() {
  ui::Println(ui::Muted("\nMake sure you have:"));
  ui::Println(ui::Muted("  1. Initialized a project: quirn init"));
  ui::Println(ui::Muted("  2. Started the service: quirn service start"));
}

}  // namespace

Status NotAvailable(const cli::Invocation& invocation) {
  return Failf("{} is not available in this build", invocation.command.Path());
}

DaemonConnection::~DaemonConnection() {
  if (Client) (void)Client->Close();
}

Result<std::string> RequireProjectHere() {
  auto cwd = WorkingDirectory();
  if (!cwd) return Fail(Wrap(cwd.error(), "failed to get current directory"));
  // A subfolder of a project is in it, as the daemon look-up finds it.
  if (!findProjectRoot(*cwd)) {
    ui::PrintError("Not initialized in this directory");
    ui::Println(ui::Muted("\nRun 'quirn init' to initialize versioning"));
    // The command could not do what was asked; the guidance is printed.
    return Fail(errSilent);
  }
  return *cwd;
}

Result<DaemonConnection> ConnectDaemon(const std::string& work_dir, const DaemonHooks& hooks) {
  auto found = hooks.FindDaemon ? hooks.FindDaemon(work_dir) : findRunningDaemon(work_dir);
  if (!found) {
    ui::PrintError("No running Quirn daemon found");
    PrintDaemonHints();
    return Fail(errSilent);
  }
  if (found->Dir != work_dir) {
    ui::Println(ui::Info(fmt::format("Connected to Quirn daemon at: {}", found->Dir)));
    ui::Println();
  }
  DaemonConnection conn;
  conn.WorkDir = work_dir;
  conn.ProjectRoot = found->Dir;
  if (hooks.NewClient) {
    auto client = hooks.NewClient(found->SocketPath);
    if (!client) return Fail(Wrap(client.error(), "failed to create RPC client"));
    conn.Client = std::move(*client);
  } else {
    conn.Client = std::make_unique<client::RPCClient>(found->SocketPath);
  }
  if (!conn.Client->Connect()) {
    conn.Client.reset();
    ui::PrintError("Failed to connect to daemon");
    // A daemon that was found but cannot be reached is a failure, not a
    // condition the user acts on: exit status 1, the line already printed.
    return Fail(errSilent);
  }
  return conn;
}

Result<std::string> readTrimmedLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (in.bad()) return Fail("read input: stream failed");
  return std::string(base::TrimSpace(line));
}

}  // namespace quirn::cmd
