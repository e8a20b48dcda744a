// `quirn web` and `quirn web register`, and the pieces the web commands
// share.
#include "cmd/web.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/service/config.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

using ui::kIconArrow;

// The buffer is zeroed and gethostname gets one byte less than its size, so the text stays
// terminated even if a long name is cut. A failure gives an empty name, and registration then
// leaves out the device line.
std::string HostName() {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// The user's only organisation, or why there is none to take.
Result<web::Organization> OnlyOrganization(const base::Context& ctx, const web::Client& client) {
  auto orgs = client.ListOrganizations(ctx);
  if (!orgs) return Fail(Wrap(orgs.error(), "failed to list organizations"));
  if (orgs->size() == 1) return orgs->front().Org;
  if (orgs->empty()) return Fail("you are not a member of any organization");
  // Several memberships are an error, not a choice made here; the list goes into the message so
  // that the user can take an ID from it for --org.
  std::string lines;
  for (const web::OrgMembership& m : *orgs) {
    if (!lines.empty()) lines += "\n";
    lines += fmt::format("  {} (ID: {})", m.Org.DisplayName, m.Org.ID);
  }
  return Failf("you belong to multiple organizations, specify --org:\n{}", lines);
}

// Gathers everything the registration needs before the single RegisterProject call, so an early
// return leaves nothing registered. Sign-in, organisation and registration failures print an
// explanation here and also return the error, which decides the command's outcome; the other
// failures are only returned.
Status runWebRegister(const cli::Invocation& inv) {
  ui::Println();
  ui::Println(ui::SectionHeader("Register Project", "🌐"));
  ui::Println();
  auto client = newWebClient();
  if (!client) {
    ui::Println(ui::Error("Not authenticated"));
    ui::Println();
    ui::Printf("  {} Please sign in first: {}\n", kIconArrow, ui::BoldText("quirn login"));
    ui::Println();
    return Fail(client.error());
  }
  auto org = resolveOrgForRegister(base::Context::Background(), inv.Text("org"), **client);
  if (!org) {
    ui::Println(ui::Error("Failed to resolve organization"));
    ui::Printf("  {} {}\n", kIconArrow, ui::RecordedLines(org.error().message()));
    ui::Println();
    return Fail(org.error());
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Failf("failed to get current directory: {}", ec.message());
  const std::string dir = cwd.string();
  // The hash covers the text of the current directory's path, not the files in it, so the same
  // project in another place has another hash.
  const std::string root_hash = base::Sha256Hex(dir);
  const std::string name = cwd.filename().string();
  auto token = generateSecureToken(24);
  if (!token) return Fail(Wrap(token.error(), "failed to generate token"));
  const std::string host = HostName();
  // Only this very directory's settings can name a remote.
  std::string remote_url;
  // Settings that fail to load count the same as a disabled remote: the URL stays empty and
  // registration goes on.
  if (auto config = service::LoadConfig(dir); config && config->Remote.Enabled) {
    remote_url = config->Remote.URL;
  }

  // The recorded forms are for the terminal only. RegisterProject below gets the name, the host
  // and the hash of the directory from the unconverted values.
  ui::Printf("  {} Project: {}\n", kIconArrow, ui::BoldText(ui::RecordedText(name)));
  ui::Printf("  {} Location: {}\n", kIconArrow, ui::Muted(ui::RecordedText(dir)));
  if (!host.empty()) ui::Printf("  {} Device: {}\n", kIconArrow, ui::Muted(ui::RecordedText(host)));
  const std::string org_name = ui::RecordedText(org->DisplayName);
  ui::Printf("  {} Organization: {}\n", kIconArrow, ui::BoldText(org_name));
  ui::Println();
  ui::Println("  Registering project...");

  auto registered = (*client)->RegisterProject(base::Context::Background(), *token, name,
                                               root_hash, org->ID, host, remote_url);
  ui::Println();
  if (!registered) {
    ui::Println(ui::Error("Registration failed"));
    ui::Printf("  {} {}\n", kIconArrow, ui::RecordedLines(registered.error().message()));
    ui::Println();
    return Fail(registered.error());
  }
  ui::Println(ui::Success(fmt::format("Project registered with {}", org_name)));
  ui::Println();
  ui::Printf("  {} Project: {}\n", kIconArrow, ui::BoldText(ui::RecordedText(name)));
  ui::Printf("  {} Web URL: {}\n", kIconArrow, ui::Info(ui::RecordedText(registered->WebURL)));
  ui::Println();
  ui::Println(ui::Muted("  Token expires in 24 hours. Run 'quirn web register' again to refresh."));
  ui::Println();
  return Ok();
}

}  // namespace

// NewClient receives the functions that load and save the sign-in, not a sign-in already loaded,
// so a load failure surfaces as this call's error.
Result<std::shared_ptr<web::Client>> newWebClient() {
  return web::NewClient(auth::LoadAuth, auth::SaveAuth);
}

// Takes an already built result, so callers that make their client in another way can share the
// rule. A good client passes through untouched.
Result<std::shared_ptr<web::Client>> notAuthenticatedUnlessOtherServer(
    Result<std::shared_ptr<web::Client>> client) {
  // A sign-in for another server is a sign-in all the same: sending the user
  // to 'quirn login' would only answer "already logged in".
  if (!client && !client.error().Is(web::ErrSignInForOtherServer)) {
    return Fail("not authenticated: run 'quirn login' first");
  }
  return client;
}

Result<std::shared_ptr<web::Client>> newWebClientOrNotAuthenticated() {
  return notAuthenticatedUnlessOtherServer(newWebClient());
}

// The flag wins over the agent context, and that wins over the only membership. It returns the
// whole organisation because registration shows its DisplayName and sends its ID.
Result<web::Organization> resolveOrgForRegister(const base::Context& ctx,
                                                const std::string& org_flag,
                                                const web::Client& client) {
  if (!org_flag.empty()) {
    auto org = client.ResolveOrgIdentifier(ctx, org_flag);
    // Only an ambiguous match is reworded, to list the candidates; a different error is returned
    // as it came.
    if (!org && web::AsAmbiguousMatch(org.error()) != nullptr) {
      return Failf("ambiguous organization match:\n{}",
                   web::FormatAmbiguousError(org.error(), "organization"));
    }
    return org;
  }
  if (const auto agent = web::GetAgentContext()) return client.GetOrganization(ctx, agent->OrgID);
  return OnlyOrganization(ctx, client);
}

// Follows the same order as resolveOrgForRegister but needs only an ID, so the first two cases
// return without using the client. The flag is therefore not checked here; only the last case
// lists organisations.
Result<std::string> resolveOrgFlag(const base::Context& ctx, const std::string& org_flag,
                                   const web::Client& client) {
  if (!org_flag.empty()) return org_flag;
  if (const auto agent = web::GetAgentContext()) return agent->OrgID;
  QUIRN_ASSIGN_OR_RETURN(const web::Organization org, OnlyOrganization(ctx, client));
  return org.ID;
}

// Each byte gives two digits, so the byte count is rounded up and the surplus digit cut: n = 5
// takes 3 bytes, makes 6 digits and keeps 5, while n = 24 takes 12 bytes and cuts nothing.
Result<std::string> generateSecureToken(size_t n) {
  auto bytes = base::RandomBytes((n + 1) / 2);
  if (!bytes) return Fail(Wrap(bytes.error(), "failed to generate random bytes"));
  return base::HexEncode(*bytes).substr(0, n);
}

Status outputJSON(const base::json::OrderedJson& value) {
  const std::string text = base::json::EncodeIndent(value, "  ") + "\n";
  // Standard output is buffered, so a write error such as a full disk may appear only at the
  // flush. Both are checked, or the command could report success with its output lost.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Fail("write JSON output: " + base::ErrnoText(errno));
  }
  return Ok();
}

// Wraps an action at registration time. The returned function owns the moved action, so it can
// outlive this call.
cli::Action withShownErrors(cli::Action action) {
  return [action = std::move(action)](const cli::Invocation& inv) -> Status {
    Status outcome = action(inv);
    if (outcome) return outcome;
    const std::string shown = ui::RecordedLines(outcome.error().message());
    // An unchanged message returns the original error, so that it can still be recognised by
    // identity, as with errSilent. Otherwise the error is rebuilt from the shown text alone.
    if (shown == outcome.error().message()) return outcome;
    return Fail(Error(shown));
  };
}

// The group is added to the root first, and the subcommands are then attached through the returned
// reference. The group has no action of its own; `register` carries one, wrapped so that its
// errors are shown in recorded form.
cli::Command& AddWebCommands(cli::Command& root) {
  cli::Command& web = root.AddCommand({
      .use = "web",
      .short_help = "Manage web interface integration",
      .long_help = "Register and manage projects with the Quirn web interface for browser-based "
                   "markdown editing.",
      .example = "\n# Register current project with your organization\n"
                 "quirn web register\n\n"
                 "# Register with a specific organization\n"
                 "quirn web register --org \"Acme Corp\"\n\n"
                 "# Use local development server\n"
                 "QUIRN_API_URL=http://localhost:3000 quirn web register",
  });
  cli::Command& reg = web.AddCommand({
      .use = "register",
      .short_help = "Register this project with your organization",
      .long_help = "Register the current project with the Quirn web interface and share it\n"
                   "with your organization. All organization members will be able to view\n"
                   "the project.\n\n"
                   "If you belong to multiple organizations, use --org to specify which one.\n"
                   "The registration token expires after 24 hours.",
      .example = "\n# Register current project (auto-selects org if you belong to one)\n"
                 "quirn web register\n\n"
                 "# Register with a specific organization\n"
                 "quirn web register --org \"Acme Corp\"\n\n"
                 "# Use localhost for development\n"
                 "QUIRN_API_URL=http://localhost:3000 quirn web register",
      .run = withShownErrors(runWebRegister),
  });
  // The empty default stands for "not given" and sends resolveOrgForRegister on to the agent
  // context or the only membership.
  reg.Flags().Text("org", 0, "", "Organization to share project with (ID or name)");
  AddWebProjectsCommands(web);
  AddWebMeetingsCommands(web);
  AddWebTopicsCommands(web);
  return web;
}

}  // namespace quirn::cmd
