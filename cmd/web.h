// The web platform commands (`quirn web ...`) and what they share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cmd.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/web/client.h"

namespace quirn::cmd {

// The `web` group with register and projects; returns the group for the
// commands of the other files.
cli::Command& AddWebCommands(cli::Command& root);
void AddWebProjectsCommands(cli::Command& web);
void AddWebMeetingsCommands(cli::Command& web);
void AddWebTopicsCommands(cli::Command& web);

// The client of one command run over the stored sign-in, with NewClient's
// own error.
Result<std::shared_ptr<web::Client>> newWebClient();
// The same, any failure reading "not authenticated: run 'quirn login' first"
// but a sign-in for another server than QUIRN_API_URL, whose reason stands.
Result<std::shared_ptr<web::Client>> newWebClientOrNotAuthenticated();
// That rule applied to a client being built.
Result<std::shared_ptr<web::Client>> notAuthenticatedUnlessOtherServer(
    Result<std::shared_ptr<web::Client>> client);

// The organisation to register with: --org (resolved), the agent token's,
// or the user's only one.
Result<web::Organization> resolveOrgForRegister(const base::Context& ctx,
                                                const std::string& org_flag,
                                                const web::Client& client);
// The organisation id of a command's --org: the given text unchanged, the
// agent token's, or the user's only one.
Result<std::string> resolveOrgFlag(const base::Context& ctx, const std::string& org_flag,
                                   const web::Client& client);
// `n` lower-case hex digits from (n + 1) / 2 secure random bytes.
Result<std::string> generateSecureToken(size_t n);
// The value with two-space indent and a newline on standard output.
Status outputJSON(const base::json::OrderedJson& value);

// A failed request of the meeting, topic and transcript commands: the
// PrintError line, then errSilent (exit status 1, standard output empty).
Status webRequestFailed(std::string_view what, const Error& err);
// `text` on standard output as it stands.
Status writeStandardOutput(const std::string& text);
// The display names of the participants' array members, once each, in byte
// order.
std::vector<std::string> extractParticipantNames(
    const std::optional<base::json::Json>& participants);

// Consecutive transcript segments of one speaker.
struct TranscriptBlock {
  std::string Speaker;
  web::Timestamp StartTime;
  web::Timestamp LastTimestamp;  // the latest set time of its segments
  std::string Text;              // the trimmed texts joined by blanks
};
// A new block at another speaker or 3 minutes or more after the block's last
// time; blank segments are left out and split nothing.
std::vector<TranscriptBlock> groupTranscriptBlocks(
    const std::vector<web::CollabTranscript>& segments);

// The action with its error's text shown, not executed: an error may quote
// the platform's own texts, and the program entry prints it as it stands.
cli::Action withShownErrors(cli::Action action);

}  // namespace quirn::cmd
