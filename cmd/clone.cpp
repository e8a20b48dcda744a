/*
 * Turns a project URL and an optional path into a new directory holding an initialised project.
 * The steps run in a fixed order, and a failure in one ends the command: the URL is parsed, the
 * target made absolute, the server asked whether it accepts this client, and only then is the
 * directory made and handed to initialisation. The parsed URL supplies both the default directory
 * name and the canonical URL stored in the remote settings. Initialisation is reached through a
 * replaceable function object.
 */
#include "cmd/clone.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/init.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"
#include "pkg/remote/version_check.h"

namespace quirn::cmd {
namespace {

// One or more letters, digits, dots, underscores or hyphens.
bool IsIdentifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept, so n slashes give n + 1 parts: "a/b" gives "a" and "b", "p/" gives "p" and
// "". parseAmbrelURL relies on this to see a trailing slash as an empty project.
std::vector<std::string> SplitSlash(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    parts.emplace_back(
        text.substr(start, slash == std::string_view::npos ? text.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The last element of a slash-separated name, trailing slashes ignored.
std::string LastElement(std::string_view name) {
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (name == "/") return "/";
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status runClone(const cli::Invocation& inv) {
  const bool verbose = inv.Bool("verbose");
  const std::string& raw_url = inv.args[0];
  auto parsed = parseAmbrelURL(raw_url);
  if (!parsed) {
    ui::PrintError("Invalid Quirn URL: {}", parsed.error().message());
    return Fail("invalid URL");
  }
  const ambrelURL& url = *parsed;
  if (verbose) {
    if (url.port) {
      ui::PrintInfo("→ Parsed URL - Host: {}, Port: {}, Project: {}", url.host, *url.port,
                    url.project);
    } else {
      ui::PrintInfo("→ Parsed URL - Host: {}, Project: {}", url.host, url.project);
    }
  }

  auto target = resolveTargetDirectory(inv.args, url.project);
  if (!target) {
    ui::PrintError("Invalid target directory: {}", target.error().message());
    return Fail("invalid directory");
  }
  const std::string& dir = *target;
  if (verbose) ui::PrintInfo("→ Resolved target directory: {}", dir);

  // Asked before the directory is made, so a refusal leaves nothing to undo. The port's range is
  // settled here too: 70000 passes the parser and is turned down by this call.
  QUIRN_RETURN_IF_ERROR(remote::CheckServerVersion(base::Context::Background(), raw_url, url.port));

  if (PathExists(dir)) {
    ui::PrintError("Directory already exists: {}", dir);
    ui::PrintInfo("Please choose a different directory or remove the existing one");
    return Fail("directory exists");
  }
  if (Status st = base::MakeDirs(dir, 0755); !st) {
    ui::PrintError("Failed to create directory: {}", st.error().message());
    return Fail(Wrap(st.error(), "failed to create directory"));
  }
  if (verbose) ui::PrintInfo("→ Created directory: {}", dir);

  const std::string canonical = canonicalProjectURL(url);
  // The canonical URL carries no port, so the port travels beside it. Initialisation gets the
  // address of this local, which is valid only until runClone returns.
  const service::RemoteConfig remote{.Enabled = true, .URL = canonical, .Port = url.port};
  ui::PrintAction("Cloning from {}", ui::Colorize(ui::kCyan, canonical));
  if (url.port) ui::PrintInfo("Port: {}", *url.port);
  ui::PrintInfo("Target: {}", dir);
  ui::Println();
  if (verbose) ui::PrintInfo("→ Delegating to initializeAmbrel with remote config");

  const InitializeProjectFunc& initialize = InitializeProjectForClone();
  // The flags switch daemon start on and debug, foreground and git mode off. Calling an empty
  // function object would throw, hence the fallback to initializeAmbrel.
  Status init = initialize ? initialize(dir, &remote, false, true, false, false)
                           : initializeAmbrel(dir, &remote, false, true, false, false);
  // The removal takes the whole tree, which depends on PathExists having turned away a directory
  // that was already there. Its own result is dropped so that the initialisation error is the one
  // returned.
  if (!init) {
    // Nothing of a failed clone stays behind.
    (void)base::RemoveAll(dir);
    return init;
  }

  ui::Println();
  ui::PrintSuccess("Clone completed successfully!");
  ui::Println();
  ui::PrintInfo("To start working with the project:");
  log::UserMessage("  {}\n", ui::Colorize(ui::kCyan, "cd " + LastElement(dir)));
  log::UserMessage("  {}\n", ui::Colorize(ui::kCyan, "quirn status"));
  return Ok();
}

}  // namespace

// The local static is set on the first call and shared by the whole process; an assignment through
// the returned reference stays in force until the next one.
InitializeProjectFunc& InitializeProjectForClone() {
  static InitializeProjectFunc initialize = initializeAmbrel;
  return initialize;
}

Result<ambrelURL> parseAmbrelURL(std::string_view text) {
  if (!text.starts_with("quirn://") && !text.starts_with("ambrel://")) {
    return Failf("URL must start with quirn:// (got: {})", text);
  }
  auto parsed = httpclient::ParseURL(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid URL format"));
  ambrelURL url;
  url.host = parsed->Hostname();
  if (url.host.empty()) return Fail("URL must include a host");
  if (const std::string port = parsed->Port(); !port.empty()) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Both tests are needed: ec reports digits that overflow int64_t, such as
    // 99999999999999999999, and end reports text left after the number. The range is not checked,
    // so 0 and 70000 pass.
    if (ec != std::errc() || end != port.data() + port.size()) {
      return Failf("invalid port number: {}", port);
    }
    url.port = value;
  }
  std::string_view path = parsed->Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) {
    return Fail(
        "URL must include a project identifier (e.g., quirn://host/project-id or "
        "quirn://host/team-id/project)");
  }
  // With one leading slash gone, "//p" arrives as "/p" and splits into "" and "p", which reads as
  // a project without a team. "p/" splits into "p" and "", and the empty project fails the
  // identifier test below.
  std::vector<std::string> segments = SplitSlash(path);
  if (segments.size() == 1) {
    url.project = segments[0];
  } else if (segments.size() == 2) {
    url.teamID = segments[0];
    url.project = segments[1];
  } else {
    return Failf("URL path must be /project or /team-id/project (got: /{})", path);
  }
  if (!IsIdentifier(url.project)) {
    return Failf(
        "project identifier can only contain letters, numbers, hyphens, underscores, and dots "
        "(got: {})",
        url.project);
  }
  // The pattern admits these, but they name no project: the stored URL would
  // address the server's root or the team itself.
  if (url.project == "." || url.project == "..") {
    return Failf("project identifier cannot be . or .. (got: {})", url.project);
  }
  if (!url.teamID.empty() && !IsIdentifier(url.teamID)) {
    return Failf(
        "team identifier can only contain letters, numbers, hyphens, underscores, and dots "
        "(got: {})",
        url.teamID);
  }
  return url;
}

std::string canonicalProjectURL(const ambrelURL& url) {
  // Hostname() leaves an IPv6 host without its brackets, so a colon in the host marks one and they
  // are put back: "::1" becomes "[::1]".
  const std::string host =
      url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.teamID.empty()) return "quirn://" + host + "/" + url.project;
  return "quirn://" + host + "/" + url.teamID + "/" + url.project;
}

Result<std::string> sanitizeDirectoryName(std::string_view name) {
  if (name.empty()) return Fail("directory name cannot be empty");
  const std::string last = LastElement(name);
  // Dots pass IsIdentifier, so these two names need their own test; "a/.." is caught here as "..".
  if (last == "." || last == "..") return Failf("invalid directory name: {}", last);
  if (!IsIdentifier(last)) {
    return Failf(
        "directory name can only contain letters, numbers, hyphens, underscores, and dots (got: "
        "{})",
        last);
  }
  return last;
}

Result<std::string> resolveTargetDirectory(std::span<const std::string> args,
                                           const std::string& project) {
  std::string dir;
  // The project name is looked at only when no path was given, so an explicit path may hold
  // characters that sanitizeDirectoryName refuses, such as a space.
  if (args.size() >= 2) {
    dir = args[1];
  } else {
    auto name = sanitizeDirectoryName(project);
    if (!name) return Fail(Wrap(name.error(), "cannot use project name as directory"));
    dir = *name;
  }
  auto abs = base::path::Abs(dir);
  if (!abs) return Fail(Wrap(abs.error(), "failed to resolve path"));
  return *abs;
}

void AddCloneCommand(cli::Command& root) {
  root.AddCommand({
      .use = "clone <url> [path]",
      .short_help = "Clone a project from a remote Quirn server",
      .args = cli::RangeArgs(1, 2),
      .run = runClone,
  });
}

}  // namespace quirn::cmd
