// One Markdown transcript of a captured session: a header, a title, then every
// message with its role header, text, thinking and a collapsible tool block.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::session {

// Renders the session; times in UTC or in the process's local zone, with a
// "message-id" comment under each header when asked. Fails only for a null
// session ("sessionData is nil").
quirn::Result<std::string> GenerateMarkdownFromAgentSession(const schema::SessionData* session,
                                                            bool include_message_ids, bool use_utc);

}  // namespace tarnwick::session
