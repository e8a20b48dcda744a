// Gemini CLI tool calls as Markdown. Gemini's tool names are a fixed set of
// snake-case names, compared exactly: the search, read and listing tools, and
// the skill, agent, topic, plan, question and tracker tools, get a one-line
// summary naming their main argument; the edit, write, todo, web, shell and
// question tools a body of their own, every other tool its arguments as JSON.
// Pure apart from the summary written into the record.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::geminicli {

// The Markdown body of the record (possibly empty); sets its Summary when the
// tool's main argument is there.
std::string formatToolAsMarkdown(schema::ToolInfo* tool);

// One argument as text: a text unaltered, null as "null", anything else as
// compact JSON; empty when the map or key is absent.
std::string inputAsString(const nlohmann::json& input, std::string_view key);

}  // namespace tarnwick::geminicli
