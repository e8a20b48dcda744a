/*
 * Implements the remote subcommands: one stores a sync URL in the project settings, one clears it,
 * and one reports the live state. Storing and clearing save the settings file first and then
 * notify the project's daemon if one can be reached, so the file decides the outcome. Reporting
 * never reads the file; it relies wholly on the daemon of the current directory. A URL is checked
 * and split into base and port before any project is looked up, and both parts are saved and sent
 * separately.
 */
#include "cmd/remote.h"

#include <charconv>
#include <filesystem>

#include "cmd/cmd.h"
#include "pkg/base/json.h"
#include "pkg/client/rpc_client.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"
#include "pkg/service/config.h"

namespace quirn::cmd {
namespace {

using base::json::Json;

Result<std::string> CurrentDirectory() {
  // The error_code overload reports a failure, such as a deleted working directory, as a Result
  // instead of throwing.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Wrap(Error(ec.message()), "failed to get current directory"));
  return cwd.string();
}

// The project root and its settings, as set and unset both need them.
Result<std::pair<std::string, service::Config>> LoadProject() {
  // Each stage adds its own prefix to the error, so the user can tell a missing project from
  // unreadable settings.
  QUIRN_ASSIGN_OR_RETURN(std::string cwd, CurrentDirectory());
  auto root = findProjectRoot(cwd);
  if (!root) return Fail(Wrap(root.error(), "failed to find project root"));
  auto config = service::LoadConfig(*root);
  if (!config) return Fail(Wrap(config.error(), "failed to load config"));
  return std::pair{*root, std::move(*config)};
}

// A member of the status reply as text: strings as they are, other values
// in their printed form, absent ones empty.
std::string MemberText(const Json& reply, const char* key) {
  if (!reply.is_object()) return "";
  auto it = reply.find(key);
  if (it == reply.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A number such as 8080 becomes the text "8080".
  return it->dump();
}

// Needs a reachable daemon: without one the command fails, even if the settings file has remote
// sync enabled. The connection is closed before the reply is examined, so every later return
// leaves it closed.
Status runRemoteStatus(const cli::Invocation&) {
  QUIRN_ASSIGN_OR_RETURN(std::string cwd, CurrentDirectory());
  // Only this directory's daemon: the status belongs to the project here.
  auto client = client::NewRPCClient(cwd);
  if (!client) return Fail(Wrap(client.error(), "failed to connect to daemon"));
  auto reply = (*client)->Call("remote.status");
  (void)(*client)->Close();
  if (!reply) return Fail(Wrap(reply.error(), "failed to get remote status"));

  // The report is the command's result: standard output.
  auto enabled = reply->is_object() ? reply->find("enabled") : reply->end();
  // Only a boolean true counts as enabled. A reply that is no object, lacks the member or holds
  // another type is reported as disabled, with success. The type test must come before get<bool>,
  // which throws on a non-boolean.
  if (!reply->is_object() || enabled == reply->end() || !enabled->is_boolean() ||
      !enabled->get<bool>()) {
    ui::Out(ui::WarningLine("Remote sync: Disabled"));
    ui::Out(ui::InfoLine("Remote sync is not configured for this daemon"));
    return Ok();
  }
  ui::Outln();
  const std::string state = MemberText(*reply, "state");
  if (state == "connected") {
    ui::Out("✅ Remote sync: Connected\n");
  } else if (state == "connecting") {
    ui::Out(ui::ActionLine("Remote sync: Attempting connection..."));
  } else if (state == "disconnected") {
    ui::Out(ui::WarningLine("Remote sync: Disconnected"));
  } else if (state == "reconnecting") {
    ui::Out(ui::ActionLine("Remote sync: Reconnecting..."));
  } else if (state == "not_initialized") {
    ui::Out(ui::WarningLine("Remote sync: Not initialized"));
  } else {
    // A state not listed above is printed as received, so a new daemon state still shows up.
    ui::Out(ui::InfoLine("Remote sync: {}", state));
  }
  if (const std::string url = MemberText(*reply, "url"); !url.empty()) {
    ui::Out(ui::InfoLine("Server URL: {}", url));
  }
  if (const std::string last = MemberText(*reply, "lastConnectAt"); !last.empty()) {
    // A time in year 1 stands for no connection so far, so it is shown as "Never" rather than as a
    // date.
    if (last.starts_with("0001-01-01")) {
      ui::Out(ui::InfoLine("Last connected: Never"));
    } else {
      ui::Out(ui::InfoLine("Last connected: {}", last));
    }
  }
  ui::Outln();
  return Ok();
}

Status runRemoteSet(const cli::Invocation& inv) {
  if (inv.args.empty()) {
    return Fail("URL is required. Example: quirn remote set quirn://localhost/my-project");
  }
  // Parsing comes before LoadProject, so a bad URL is reported even outside a project and nothing
  // has been written by then.
  auto split = parseAndSplitAmbrelURL(inv.args[0]);
  if (!split) return Fail(Wrap(split.error(), "invalid URL"));
  QUIRN_ASSIGN_OR_RETURN(auto project, LoadProject());
  // These names refer into project, so assigning to config changes the very object that is saved.
  auto& [root, config] = project;

  // Compares base URLs only: moving from port 8080 to 9090 on the same host and path prints
  // nothing here.
  if (config.Remote.Enabled && !config.Remote.URL.empty() && config.Remote.URL != split->BaseURL) {
    ui::PrintAction("Disconnecting from {}...", config.Remote.URL);
  }
  // The whole remote section is rebuilt, so a port from the earlier URL does not survive when the
  // new one has none. AllowInsecureFallback is carried over; it is read while the new value is
  // built, before the assignment replaces the old one.
  config.Remote = service::RemoteConfig{.Enabled = true,
                                        .URL = split->BaseURL,
                                        .Port = split->Port,
                                        .AllowInsecureFallback =
                                            config.Remote.AllowInsecureFallback};
  if (Status st = service::SaveConfig(root, config); !st) {
    return Fail(Wrap(st.error(), "failed to save config"));
  }
  if (split->Port) {
    ui::PrintSuccess("Remote sync enabled: {} (port: {})", split->BaseURL, *split->Port);
  } else {
    ui::PrintSuccess("Remote sync enabled: {}", split->BaseURL);
  }

  auto client = client::NewRPCClient(root);
  // An unreachable daemon is no failure, because the settings are already saved.
  if (!client) {
    ui::PrintInfo("Daemon not running. Remote sync will connect when daemon starts.");
    return Ok();
  }
  // The port key is present in either case: null when the URL named none, otherwise the number.
  Json params = {{"url", split->BaseURL}, {"port", nullptr}};
  if (split->Port) params["port"] = *split->Port;
  // The file is already changed; the daemon's answer cannot change the outcome.
  (void)(*client)->Call("remote.enable", params);
  ui::PrintInfo("Connection starting...");
  (void)(*client)->Close();
  return Ok();
}

// Succeeds on a project with no remote configured too; the "Disconnected" line is then left out.
// The daemon is told last, and its absence passes silently.
Status runRemoteUnset(const cli::Invocation&) {
  QUIRN_ASSIGN_OR_RETURN(auto project, LoadProject());
  auto& [root, config] = project;
  // Copied before the section is reset to defaults, which would otherwise lose the URL needed for
  // the message.
  const std::string previous = config.Remote.URL;
  config.Remote = service::RemoteConfig{};
  if (Status st = service::SaveConfig(root, config); !st) {
    return Fail(Wrap(st.error(), "failed to save config"));
  }
  if (!previous.empty()) ui::PrintInfo("Disconnected from {}", previous);
  ui::PrintSuccess("Remote sync disabled");
  if (auto client = client::NewRPCClient(root)) {
    (void)(*client)->Call("remote.disable");
    (void)(*client)->Close();
  }
  return Ok();
}

}  // namespace

Result<SplitRemoteURL> parseAndSplitAmbrelURL(std::string_view text) {
  const bool quirn = text.starts_with("quirn://");
  if (!quirn && !text.starts_with("ambrel://")) {
    return Failf("invalid URL scheme: must start with 'quirn://' (got: {})", text);
  }
  auto parsed = httpclient::ParseURL(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse URL"));
  const std::string host = parsed->Hostname();
  if (host.empty()) return Fail("URL must specify a host");
  if (parsed->Path.empty()) return Fail("URL must specify a path (e.g., /my-project)");
  SplitRemoteURL out;
  if (const std::string port = parsed->Port(); !port.empty()) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit without an error, so the end position is checked as
    // well. Twenty nines overflow int64_t and fail here, while 65536 parses and is refused by the
    // range check below.
    if (ec != std::errc() || end != port.data() + port.size()) {
      return Failf("invalid port in URL: {}", port);
    }
    if (value < 1 || value > 65535) {
      return Failf("port must be between 1 and 65535 (got: {})", value);
    }
    out.Port = value;
  }
  // A colon in the host means an IPv6 address, which needs its brackets back: "::1" becomes
  // "[::1]".
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // Built from three parts only, so user info, query and fragment are dropped, and the port lives
  // in its own field.
  out.BaseURL = std::string(quirn ? "quirn" : "ambrel") + "://" + shown_host + parsed->Path;
  return out;
}

// The parent command gets no run handler; the subcommands hang on the reference AddCommand
// returns.
void AddRemoteCommands(cli::Command& root) {
  cli::Command& remote =
      root.AddCommand({.use = "remote", .short_help = "Manage remote sync connection"});
  remote.AddCommand(
      {.use = "set <url>", .short_help = "Configure remote sync URL", .run = runRemoteSet});
  remote.AddCommand({
      .use = "status",
      .short_help = "Show remote sync connection status",
      .run = runRemoteStatus,
  });
  remote.AddCommand({.use = "unset", .short_help = "Disable remote sync", .run = runRemoteUnset});
}

}  // namespace quirn::cmd
