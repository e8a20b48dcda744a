// `quirn web projects list|show|delete|share|unshare`.
#include "pkg/ui/recorded_text.h"
#include "pkg/web/timestamp.h"
#include "cmd/web.h"

namespace quirn::cmd {
namespace {

using ui::kIconArrow;
using ui::RecordedText;

// The context is built on the first call and then shared, so the platform calls in these commands
// all run under the same one.
const base::Context& Background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The commands call this after they have a client, so a user who isn't signed in gets the error
// without a title above it.
void Header(std::string_view title, std::string_view icon) {
  ui::Println();
  ui::Println(ui::SectionHeader(title, icon));
  ui::Println();
}

// A failed platform call: its headline in red and the error after the arrow.
Status Failed(std::string_view headline, const Error& err) {
  // The message can hold text from the platform's reply, so it goes through RecordedLines before
  // it reaches the terminal.
  ui::Println(ui::Error(headline));
  ui::Printf("  {} {}\n", kIconArrow, ui::RecordedLines(err.message()));
  ui::Println();
  // The error is printed again on the way out: a reply body that was no
  // error record (an error page, say) is quoted once, above.
  const web::APIError* api = web::FindAPIError(err);
  // A reference into err, not a copy. It is used below only while err is still alive.
  const std::string& text = err.message();
  // All the conditions must hold: a platform error with a body, a message that is just the HTTP
  // status, and a text that really ends in that body. The last one also keeps the subtraction
  // below from going under zero.
  if (api != nullptr && !api->Details.empty() &&
      api->Message.starts_with(fmt::format("HTTP {}: ", api->StatusCode)) &&
      text.ends_with(": " + api->Details)) {
    // A copy, because the record found belongs to err and is const.
    web::APIError without = *api;
    without.Details.clear();
    // Cuts the body and the ": " before it. With the text "HTTP 502: Bad Gateway: oops" and the
    // body "oops", 27 - 4 - 2 leaves the first 21 characters, "HTTP 502: Bad Gateway".
    Error shorter(web::ErrAPI, text.substr(0, text.size() - api->Details.size() - 2));
    // The new error carries the platform record too, so code further up can still find the status
    // code.
    shorter.Attach(std::move(without));
    return Fail(std::move(shorter));
  }
  return Fail(err);
}

// The numbered list of an ambiguous name. The command did not do what was
// asked, so it ends with status 1 (the list says all there is to say).
Status Ambiguous(std::string_view headline, const Error& err, std::string_view resource) {
  ui::Println(ui::Error(headline));
  ui::Println();
  ui::Println(ui::RecordedLines(web::FormatAmbiguousError(err, resource)));
  ui::Println();
  // From here on the caller sees errSilent and no longer the ambiguity itself, so whatever has to
  // be said about it must be printed above.
  return Fail(errSilent);
}

// The project the user named, or the command's end (printed).
Result<web::Project> LookUp(const web::Client& client, const std::string& arg,
                            std::string_view ambiguous_headline = "Ambiguous match") {
  // A match returns at once with nothing printed. All the printing below belongs to the failures,
  // so the commands can simply pass the error on.
  auto project = client.ResolveProjectIdentifier(Background(), arg);
  if (project) return project;
  ui::Println();
  if (web::AsAmbiguousMatch(project.error()) != nullptr) {
    // Ambiguous prints the list and returns a Status. This function returns a Result, so the error
    // is taken out and wrapped again.
    return Fail(Ambiguous(ambiguous_headline, project.error(), "project").error());
  }
  // The argument is echoed through RecordedText, the same as names that come from the platform.
  ui::Println(ui::Error(fmt::format("Project '{}' not found", RecordedText(arg))));
  ui::Println();
  return Fail(project.error());
}

// Counts a missing text and an empty one as the same, so an empty owner address doesn't turn a
// project into a shared one.
bool Present(const std::optional<std::string>& text) { return text && !text->empty(); }

// A record without the time has nothing to tell.
std::string Relative(const web::Timestamp& t) {
  return t.IsZero() ? "unknown" : ui::FormatRelativeTime(t.At);
}

void PrintOwnProject(const web::Project& p) {
  ui::Printf("  {}\n", ui::BoldText(RecordedText(p.ProjectName)));
  ui::Printf("    ID: {}\n", ui::Muted(RecordedText(p.ID)));
  ui::Printf("    Hash: {}\n", ui::Muted(RecordedText(p.ProjectRootHash)));
  if (Present(p.RemoteURL)) ui::Printf("    Remote: {}\n", ui::Muted(RecordedText(*p.RemoteURL)));
  ui::Printf("    Episodes: {}  Files: {}\n", p.EpisodeCount, p.FileCount);
  // Both the id and the name must be there, or neither line is printed.
  if (p.SharedWithOrgID && p.SharedOrgName) {
    ui::Printf("    Shared with: {}\n", ui::Info(RecordedText(*p.SharedOrgName)));
    ui::Printf("    Org ID: {}\n", ui::Muted(RecordedText(*p.SharedWithOrgID)));
  }
  ui::Printf("    Updated: {}\n", Relative(p.UpdatedAt));
  ui::Println();
}

// Differs from the user's own projects in naming the owner and in leaving out the remote and the
// organization's id.
void PrintSharedProject(const web::Project& p) {
  ui::Printf("  {}\n", ui::BoldText(RecordedText(p.ProjectName)));
  ui::Printf("    ID: {}\n", ui::Muted(RecordedText(p.ID)));
  ui::Printf("    Hash: {}\n", ui::Muted(RecordedText(p.ProjectRootHash)));
  ui::Printf("    Owner: {}\n", ui::Muted(RecordedText(p.OwnerEmail.value_or(""))));
  if (p.SharedOrgName) ui::Printf("    Shared by: {}\n", ui::Info(RecordedText(*p.SharedOrgName)));
  ui::Printf("    Episodes: {}  Files: {}\n", p.EpisodeCount, p.FileCount);
  ui::Printf("    Updated: {}\n", Relative(p.UpdatedAt));
  ui::Println();
}

Status runProjectsList(const cli::Invocation&) {
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  Header("Projects", "📁");
  ui::Println("  Loading projects...");
  // The loading line is already printed by now, so both the failure and the empty list begin with
  // a blank line to set themselves apart.
  auto projects = client->ListProjects(Background());
  if (!projects) {
    ui::Println();
    return Failed("Failed to list projects", projects.error());
  }
  // An empty list is a success: the command says how to register a project and ends with status 0.
  if (projects->empty()) {
    ui::Println();
    ui::Println(ui::Info("No projects registered"));
    ui::Println();
    ui::Printf("  {} Register a project: {}\n", kIconArrow, ui::BoldText("quirn web register"));
    ui::Println();
    return Ok();
  }
  // The groups hold pointers into *projects, so that list must not change or go away before the
  // printing is done.
  std::vector<const web::Project*> own, shared;
  // A project with an owner address counts as shared with the user, and one without it as the
  // user's own. The platform's order is kept within each group.
  for (const web::Project& p : *projects) (Present(p.OwnerEmail) ? shared : own).push_back(&p);
  if (!own.empty()) {
    ui::Println();
    ui::Printf("  {} ({}):\n", ui::BoldText("Your Projects"), own.size());
    ui::Println();
    for (const web::Project* p : own) PrintOwnProject(*p);
  }
  if (!shared.empty()) {
    ui::Printf("  {} ({}):\n", ui::BoldText("Shared with You"), shared.size());
    ui::Println();
    for (const web::Project* p : shared) PrintSharedProject(*p);
  }
  return Ok();
}

Status runProjectsShow(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  Header("Project Details", "📁");
  ui::Println("  Loading project...");
  // LookUp has already printed its message when it fails, so the macro just returns the error.
  // args[0] exists because the command is registered with exactly one argument.
  QUIRN_ASSIGN_OR_RETURN(const web::Project p, LookUp(*client, inv.args[0]));
  ui::Println();
  ui::Printf("  {}: {}\n", ui::BoldText("Project"), RecordedText(p.ProjectName));
  ui::Println();
  ui::Printf("  ID: {}\n", ui::Muted(RecordedText(p.ID)));
  ui::Printf("  Root Hash: {}\n", ui::Muted(RecordedText(p.ProjectRootHash)));
  if (Present(p.RemoteURL)) ui::Printf("  Remote: {}\n", RecordedText(*p.RemoteURL));
  ui::Println();
  ui::Printf("  Episodes: {}\n", p.EpisodeCount);
  ui::Printf("  Files: {}\n", p.FileCount);
  ui::Println();
  if (p.SharedWithOrgID && p.SharedOrgName) {
    ui::Printf("  {}: {}\n", ui::Info("Shared with"), RecordedText(*p.SharedOrgName));
    ui::Printf("    Organization ID: {}\n", ui::Muted(RecordedText(*p.SharedWithOrgID)));
    ui::Println();
  }
  // The owner's name is shown only below an address, so a project with a name but no address
  // prints neither.
  if (Present(p.OwnerEmail)) {
    ui::Printf("  Owner: {}\n", RecordedText(*p.OwnerEmail));
    if (Present(p.OwnerName)) ui::Printf("  Owner Name: {}\n", RecordedText(*p.OwnerName));
    ui::Println();
  }
  // The creation time is written out as a date, the update as a time relative to now.
  ui::Printf("  Created: {}\n", web::FormatRFC1123(p.CreatedAt));
  ui::Printf("  Updated: {}\n", Relative(p.UpdatedAt));
  ui::Println();
  return Ok();
}

Status runProjectsDelete(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  Header("Delete Project", "🗑️");
  ui::Println("  Resolving project...");
  // The project is resolved before the question is asked, so a user who gave an id still sees
  // which name is about to be removed and has to type that name.
  QUIRN_ASSIGN_OR_RETURN(const web::Project p, LookUp(*client, inv.args[0]));
  ui::Println();
  ui::Println(ui::Warning("⚠️  WARNING: This will unregister the project from the web dashboard."));
  ui::Println();
  ui::Printf("  Project: {}\n", ui::BoldText(RecordedText(p.ProjectName)));
  ui::Printf("  ID: {}\n", ui::Muted(RecordedText(p.ID)));
  ui::Println();
  ui::Println(ui::Muted("  Local files will not be deleted."));
  ui::Println();
  // Print adds no line break, so the answer is typed on the same line as the question.
  ui::Print("  Type the project name to confirm: ");
  auto answer = readTrimmedLine(inv.streams.in);
  // If the answer can't be read, the command fails here, before anything has been deleted.
  if (!answer) return Fail(Wrap(answer.error(), "read confirmation"));
  // The name exactly as registered, letter case included.
  if (*answer != p.ProjectName) {
    // A different answer, an empty one included, is a choice and not an error: no delete request
    // is sent and the status is 0.
    ui::Println();
    ui::Println(ui::Error("Deletion cancelled"));
    ui::Println();
    return Ok();
  }
  ui::Println();
  ui::Println("  Deleting project...");
  // Deletes by the resolved id, not by the name, which several projects may share.
  Status deleted = client->DeleteProject(Background(), p.ID);
  ui::Println();
  if (!deleted) return Failed("Failed to delete project", deleted.error());
  ui::Println(ui::Success("✓ Project deleted"));
  ui::Println();
  return Ok();
}

Status runProjectsShare(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  Header("Share Project", "🔗");
  ui::Println("  Resolving project and organization...");
  // The project comes first: if it isn't found, the organization is never looked up. The headline
  // says which of the two names was ambiguous.
  QUIRN_ASSIGN_OR_RETURN(const web::Project p,
                         LookUp(*client, inv.args[0], "Ambiguous project match"));
  auto org = client->ResolveOrgIdentifier(Background(), inv.args[1]);
  if (!org) {
    ui::Println();
    // The same two outcomes as in LookUp, written out here because the result is an organization
    // and the wording differs.
    if (web::AsAmbiguousMatch(org.error()) != nullptr) {
      return Ambiguous("Ambiguous organization match", org.error(), "organization");
    }
    ui::Println(ui::Error(fmt::format("Organization '{}' not found", RecordedText(inv.args[1]))));
    ui::Println();
    return Fail(org.error());
  }
  // Made printable once and then used in two places. The request below goes by org->ID, so this
  // text is for display only.
  const std::string org_name = RecordedText(org->DisplayName);
  ui::Println();
  ui::Printf("  Project: {}\n", ui::BoldText(RecordedText(p.ProjectName)));
  ui::Printf("  Organization: {}\n", ui::BoldText(org_name));
  ui::Println();
  ui::Println("  Sharing project...");
  Status shared = client->ShareProject(Background(), p.ID, org->ID);
  ui::Println();
  // The blank line above is printed before the result is known, so success and failure both start
  // apart from the progress line.
  if (!shared) return Failed("Failed to share project", shared.error());
  ui::Println(ui::Success("✓ Project shared"));
  ui::Println();
  ui::Printf("  All members of {} can now view this project.\n", ui::BoldText(org_name));
  ui::Println();
  return Ok();
}

Status runProjectsUnshare(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const auto client, newWebClientOrNotAuthenticated());
  Header("Unshare Project", "🔓");
  ui::Println("  Resolving project...");
  QUIRN_ASSIGN_OR_RETURN(const web::Project p, LookUp(*client, inv.args[0]));
  ui::Println();
  // Without an organization there is nothing to remove, so the command warns and ends with status
  // 0 without sending a request.
  if (!p.SharedWithOrgID) {
    ui::Println(ui::Warning("Project is not shared with any organization"));
    ui::Println();
    return Ok();
  }
  ui::Printf("  Project: {}\n", ui::BoldText(RecordedText(p.ProjectName)));
  // The name may be missing even when the id is there. The line is then left out and the unsharing
  // goes ahead.
  if (p.SharedOrgName) {
    ui::Printf("  Currently shared with: {}\n", ui::Info(RecordedText(*p.SharedOrgName)));
  }
  ui::Println();
  ui::Println("  Removing organization access...");
  Status unshared = client->UnshareProject(Background(), p.ID);
  ui::Println();
  if (!unshared) return Failed("Failed to unshare project", unshared.error());
  ui::Println(ui::Success("✓ Project unshared"));
  ui::Println();
  ui::Println("  Organization members no longer have access.");
  ui::Println();
  return Ok();
}

}  // namespace

// Adds "projects" below the given command and the five actions below that. Each action is wrapped
// in withShownErrors, so the functions above return their errors and leave the last word to the
// wrapper.
void AddWebProjectsCommands(cli::Command& web) {
  cli::Command& projects = web.AddCommand({
      .use = "projects",
      .short_help = "Manage web-registered projects",
      .long_help = "View and manage projects registered with the Quirn web dashboard.\n\n"
                   "Projects can be viewed, deleted, shared with organizations, or unshared.",
      .example = "\n# List all projects\nquirn web projects list\n\n"
                 "# Show project details\nquirn web projects show my-project\n\n"
                 "# Delete a project\nquirn web projects delete my-project\n\n"
                 "# Share project with organization\n"
                 "quirn web projects share my-project acme-corp\n\n"
                 "# Unshare project\nquirn web projects unshare my-project",
  });
  // Registered without an argument rule, since runProjectsList never looks at its arguments.
  projects.AddCommand({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List all projects",
      .long_help = "List all projects registered with the web dashboard, including owned and "
                   "shared projects.",
      .run = withShownErrors(runProjectsList),
  });
  // ExactArgs(1) is what lets runProjectsShow read args[0] without checking. Delete and unshare
  // rely on the same rule.
  projects.AddCommand({
      .use = "show <project-id-or-name>",
      .aliases = {"info"},
      .short_help = "Show project details",
      .long_help = "Display detailed information about a specific project.",
      .args = cli::ExactArgs(1),
      .run = withShownErrors(runProjectsShow),
  });
  projects.AddCommand({
      .use = "delete <project-id-or-name>",
      .aliases = {"rm", "remove"},
      .short_help = "Delete a project",
      .long_help = "Unregister a project from the web dashboard.\n\n"
                   "This removes web access to the project but does not delete any local files.",
      .args = cli::ExactArgs(1),
      .run = withShownErrors(runProjectsDelete),
  });
  // Two arguments, project first and organization second, the order in which runProjectsShare
  // reads args[0] and args[1].
  projects.AddCommand({
      .use = "share <project-id-or-name> <org-id-or-name>",
      .short_help = "Share project with organization",
      .long_help = "Share a project with an organization.\n\n"
                   "All organization members will be able to view the project. Only the project\n"
                   "owner can share projects.",
      .args = cli::ExactArgs(2),
      .run = withShownErrors(runProjectsShare),
  });
  projects.AddCommand({
      .use = "unshare <project-id-or-name>",
      .short_help = "Remove organization sharing",
      .long_help = "Remove organization sharing from a project.\n\n"
                   "This revokes access for all organization members. Only the project\n"
                   "owner can unshare projects.",
      .args = cli::ExactArgs(1),
      .run = withShownErrors(runProjectsUnshare),
  });
}

}  // namespace quirn::cmd
