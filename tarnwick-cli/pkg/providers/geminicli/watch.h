// The live side of the Gemini CLI provider: a watch that waits until Gemini
// CLI's folders for the project exist, delivers every session of the chats
// folder once, then re-reads, merges, converts and delivers a session each
// time one of its chat files is written. The folders of runs started in a
// subfolder of the project (their .project_root lies inside it) are watched
// the same way. Watches share nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "tarnwick-cli/pkg/providers/geminicli/session.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::geminicli {

struct geminiWatch;

// Starts a watch in the background; `clock` (RealClock when null) paces the
// waits for the folders.
quirn::Result<std::shared_ptr<geminiWatch>> WatchGeminiProject(const std::string& project_path,
                                                               spi::SessionCallback callback,
                                                               bool debug_raw,
                                                               quirn::base::Clock* clock = nullptr);
// Stops the watch and waits for every task of it; no callback runs after.
void StopWatcher(const std::shared_ptr<geminiWatch>& watch);

// Waits until the path that `resolve` names is a folder: looked at after 0,
// 1, 3, 7, 15, 31 s and then every 30 s. The context's error when it ends
// first. Returns the folder.
quirn::Result<std::string> waitForDirectory(const quirn::base::Context& stop,
                                            quirn::base::Clock& clock, std::string_view label,
                                            const std::function<std::string()>& resolve);

// The callback's record of a session, or none when it does not convert.
// `agent_root`: the project subfolder Gemini CLI ran in, when not the project.
std::optional<spi::AgentChatSession> convertToAgentChatSession(const GeminiSession& session,
                                                               const std::string& workspace_root,
                                                               bool debug_raw,
                                                               const std::string& agent_root = "");
// One JSON file per message below the debug folder of the session's id.
quirn::Status writeDebugRawFiles(GeminiSession& session, const std::string& root);

// The provider's watch: blocks until `ctx` ends and returns its error.
quirn::Status watchAgent(const quirn::base::Context& ctx, const std::string& project_path,
                         bool debug_raw, spi::SessionCallback callback,
                         quirn::base::Clock* clock = nullptr);

}  // namespace tarnwick::geminicli
