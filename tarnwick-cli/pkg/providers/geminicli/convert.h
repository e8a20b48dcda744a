// A Gemini CLI session in the shared schema: each prompt opens an exchange,
// the agent's reasoning, tool calls and reply text become agent messages,
// and file contents pasted into a prompt become a "referenced_files" read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "tarnwick-cli/pkg/providers/geminicli/session.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::geminicli {

inline constexpr const char* kProviderID = "gemini-cli";
inline constexpr const char* kProviderName = "Gemini CLI";
inline constexpr const char* kProviderVersion = "unknown";

// "session has no messages" for a session without messages. Hints are made
// relative to `workspace_root` (the project); `agent_root`, when given, is the
// folder Gemini CLI ran in (a project subfolder), in which relative paths and
// shell commands without a folder of their own are taken.
quirn::Result<schema::SessionData> GenerateAgentSession(const GeminiSession& session,
                                                        std::string_view workspace_root,
                                                        std::string_view agent_root = "");

std::vector<schema::Exchange> buildExchangesFromMessages(const std::vector<GeminiMessage>& messages,
                                                         std::string_view workspace_root,
                                                         std::string_view agent_root = "");
std::pair<schema::Message, std::vector<schema::Message>> buildUserMessageWithReferences(
    const GeminiMessage& message);
schema::Message buildReferencedFilesMessage(std::string_view section, std::string_view timestamp);
std::string formatReferencedFilesMarkdown(std::string_view section);
std::vector<schema::Message> buildAgentMessages(std::string_view workspace_root,
                                                const GeminiMessage& message,
                                                std::string_view agent_root = "");
schema::Message buildThinkingMessage(const GeminiMessage& message);
schema::Message buildToolMessage(std::string_view workspace_root, const GeminiMessage& message,
                                 const GeminiToolCall& call, std::string_view agent_root = "");
schema::ToolInfo convertToolCall(const GeminiToolCall& call);
// No hints for the tools that search or list folders.
std::vector<std::string> extractPathHintsFromTool(std::string_view workspace_root,
                                                  const GeminiToolCall& call,
                                                  std::string_view agent_root = "");
// The prompt without its referenced-files sections, and the sections.
std::pair<std::string, std::vector<std::string>> extractReferencedSections(std::string_view text);
// The schema tool type of a Gemini tool name ("unknown" for names not known).
std::string toolTypeOf(std::string_view name);

}  // namespace tarnwick::geminicli
