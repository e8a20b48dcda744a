// Droid tool calls as Markdown: one renderer per kind of tool (listing, grep,
// read, command, edit, write, glob, web fetch and search, skill, todo list,
// patch, questionnaire, droid generation), chosen by the tool name with case,
// blanks, hyphens and underscores ignored; arguments are looked up through
// ordered alias keys, and a renderer that finds none of its keys shows the
// arguments as JSON. Pure functions; nothing here fails.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tarnwick-cli/pkg/providers/droidcli/parser.h"

namespace tarnwick::droidcli {

// The call's input and output parts joined by a blank line; empty for none.
std::string formatToolCall(const fdToolCall* call);
// "read", "write", "search", "shell", "task" or "generic".
std::string toolType(std::string_view name);
// The arguments as a JSON object: {} for none or null, {"raw": text} for
// anything that is not an object.
nlohmann::json decodeInput(std::string_view raw);
// The todo state as a checklist; empty for none or no items.
std::string formatTodoUpdate(const fdTodoState* state);

// Lower case without blanks, hyphens and underscores ("Read_File" → "readfile").
std::string normalizeToolName(std::string_view name);

}  // namespace tarnwick::droidcli
