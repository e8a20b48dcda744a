// The live side of the Droid provider: a watch over ~/.factory/sessions that
// delivers every session of the project once at start and again whenever its
// file changes, one delivery at a time per watch, in order.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/providers/droidcli/parser.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::droidcli {

// Blocks until `ctx` ends (its error) or the notifier's streams close (no
// error); fails at once without a callback, home folder or notifier. Returns
// only after the last delivery ended.
quirn::Status watchSessions(const quirn::base::Context& ctx, const std::string& project_path,
                            bool debug_raw, spi::SessionCallback callback);

// The callback's record of a parsed session, or none when it has no blocks
// or does not convert. With `debug_raw` the raw lines are dumped too.
std::optional<spi::AgentChatSession> convertToAgentSession(const fdSession& session,
                                                           const std::string& project_path,
                                                           bool debug_raw);

// Canonical forms already computed, for a pass over many files.
using CanonicalCache = std::map<std::string, std::string, std::less<>>;

// Whether the session file belongs to the project: its first session_start's
// folder is the project or lies inside it (canonical forms, whole
// components); without a session_start, a line names the project's full path
// as a whole folder name. An empty project path matches nothing.
bool sessionMentionsProject(const std::string& session_file, const std::string& project_path,
                            CanonicalCache* cache = nullptr);

// The folder of the file's first session_start record; empty when none.
std::string extractSessionWorkspaceRoot(const std::string& session_file);
// GetCanonicalPath, else the cleaned absolute form; empty stays empty.
std::string canonicalizePath(std::string_view path);
bool sessionMentionsProjectText(const std::string& session_file, std::string_view project_path);

// Dumps each decodable raw line as <debug dir>/<n>.json below `root`.
quirn::Status writeFactoryDebugRaw(const fdSession& session, const std::string& root);

}  // namespace tarnwick::droidcli
