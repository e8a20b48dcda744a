// The text the Ask agent's model is sent: the system prompt (role,
// strategy, worked examples for the question's kind, the tools, the reply
// rules, the question) and the conversation transcript that grows after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/service/ask/tool.h"

namespace quirn::service {

enum class QueryCategory {
  kMetadata,        // dates, recent changes, counts
  kTopic,           // the default
  kImplementation,  // how code works and where it is
};

// Plain substring tests on the lower-cased question; the implementation
// phrases are tried before the metadata ones.
QueryCategory ClassifyQuery(std::string_view question);

std::string BuildPrompt(std::string_view question, QueryCategory category,
                        const std::vector<ask::ToolSchema>& schemas);

// `<tool name="…">`, the trimmed description, the arguments as compact JSON
// with sorted keys, `</tool>` (no line feed after it).
std::string renderToolSchema(std::string_view name, std::string_view description,
                             const base::json::Json& arguments);

// The transcript: the system prompt, then "User:", "Assistant:" and
// "Tool[<name>] Result:" blocks. Blank texts add nothing; a block is written
// once and never rewritten, as the whole text is sent on every call.
class promptBuilder {
 public:
  explicit promptBuilder(std::string_view system_prompt);
  void addUser(std::string_view text);
  void addAssistant(std::string_view text);
  void addTool(std::string_view tool, std::string_view text);
  const std::string& String() const { return text_; }

 private:
  void block(std::string_view header, std::string_view text);
  std::string text_;
};

inline promptBuilder newPromptBuilder(std::string_view system_prompt) {
  return promptBuilder(system_prompt);
}

}  // namespace quirn::service
