/*
 * Turns one tool call, held as JSON input and output, into a summary line and a Markdown body.
 * formatCursorToolWithSummary picks a formatter by the exact tool name; its text becomes the
 * summary's fragment or the start of the body, and the call's result text is then added to the
 * body. Input members are read through NonEmptyText and Text, so a missing or wrongly typed member
 * shortens the output. Nothing is kept between calls apart from constant patterns and a constant
 * table.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/tool_format.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <unordered_map>

#include "pkg/base/strings.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"

namespace tarnwick::cursorcli {
namespace {

// A member that is a non-empty text, else "".
std::string NonEmptyText(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

// A member that is a text (empty allowed), else none.
const std::string* Text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  // The pointer refers into the JSON value itself, so it holds only while that value lives
  // unchanged. Unlike with NonEmptyText, callers can tell an empty text from a missing one: empty
  // contents still give a fence, and an empty new_string still gives a + line.
  return found->get_ptr<const std::string*>();
}

// Gives an empty string rather than an empty pair of backticks, because
// formatCursorToolWithSummary takes an empty fragment to mean no summary.
std::string CodeSpan(const std::string& value) {
  return value.empty() ? "" : fmt::format("`{}`", value);
}

// A fence inside fenced text is written as \``` so the outer fence holds.
std::string EscapeFences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t found = text.find("```", pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append("\\```");
    // Moves past the whole fence just copied, so its backticks are not matched again: in a```b it
    // is found at 1 and the search goes on at 4.
    pos = found + 3;
  }
  out.append(text.substr(pos));
  return out;
}

// Puts sign before and a line break after each line of text. The loop writes before it tests for
// the end, so an empty text still gives one line with the bare sign, and a text ending in a line
// break gets such a line last.
void AppendDiffLines(std::string& out, std::string_view text, char sign) {
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    out.push_back(sign);
    out.append(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

}  // namespace

std::string formatLSTool(const nlohmann::json& input) {
  return CodeSpan(NonEmptyText(input, "target_directory"));
}

std::string formatGlobTool(const nlohmann::json& input) {
  const std::string pattern = NonEmptyText(input, "glob_pattern");
  return pattern.empty() ? "" : fmt::format("pattern `{}`", pattern);
}

std::string formatGrepTool(const nlohmann::json& input) {
  const std::string pattern = NonEmptyText(input, "pattern");
  const std::string path = NonEmptyText(input, "path");
  if (!pattern.empty() && !path.empty())
    return fmt::format("pattern `{}` path `{}`", pattern, path);
  if (!pattern.empty()) return fmt::format("pattern `{}`", pattern);
  if (!path.empty()) return fmt::format("path `{}`", path);
  return "";
}

std::string formatReadTool(const nlohmann::json& input) {
  return CodeSpan(NonEmptyText(input, "path"));
}

std::string formatShellTool(const nlohmann::json& input) {
  return CodeSpan(NonEmptyText(input, "command"));
}

std::string formatDeleteTool(const nlohmann::json& input) {
  return CodeSpan(NonEmptyText(input, "path"));
}

std::string formatWriteTool(const nlohmann::json& input) {
  const std::string* contents = Text(input, "contents");
  if (contents == nullptr) return "";
  const std::string* path = Text(input, "path");
  // A missing path leaves the fence without a language.
  const std::string language = path != nullptr ? getLanguageFromExtension(*path) : "";
  return fmt::format("```{}\n{}\n```", language, EscapeFences(*contents));
}

std::string formatStrReplaceTool(const nlohmann::json& input) {
  const std::string* old_text = Text(input, "old_string");
  const std::string* new_text = Text(input, "new_string");
  const std::string file_path = NonEmptyText(input, "file_path");
  if (old_text != nullptr && new_text != nullptr) {
    std::string out = "```diff\n";
    if (!file_path.empty()) out += fmt::format("--- {}\n+++ {}\n", file_path, file_path);
    AppendDiffLines(out, *old_text, '-');
    AppendDiffLines(out, *new_text, '+');
    out += "```";
    return out;
  }
  if (!file_path.empty()) return "File: " + file_path;
  return "";
}

// Builds a fragment for the summary, not a body: the path in backticks, then a line for each edit
// whose two texts are both present. When edits is missing or empty, the path alone is still
// returned.
std::string formatMultiStrReplaceTool(const nlohmann::json& input) {
  std::string out;
  const std::string file_path = NonEmptyText(input, "file_path");
  if (!file_path.empty()) out += fmt::format("`{}`", file_path);
  if (!input.is_object()) return out;
  const auto edits = input.find("edits");
  if (edits == input.end() || !edits->is_array() || edits->empty()) return out;
  out += "\n";
  const size_t n = edits->size();
  for (size_t i = 0; i < n; ++i) {
    const nlohmann::json& edit = (*edits)[i];
    const std::string* old_text = Text(edit, "old_string");
    const std::string* new_text = Text(edit, "new_string");
    if (old_text == nullptr || new_text == nullptr) continue;
    out += fmt::format("- Replace: `{}` \u2192 `{}`", *old_text, *new_text);
    const auto all = edit.find("replace_all");
    // Only a JSON true counts; the type is tested first because get<bool> throws on a text such as
    // "yes".
    if (all != edit.end() && all->is_boolean() && all->get<bool>()) out += " (all occurrences)";
    if (i + 1 < n) out += "\n";
  }
  return out;
}

std::string formatTodoList(const nlohmann::json& todos) {
  if (!todos.is_array()) return "";
  std::string out;
  for (const nlohmann::json& todo : todos) {
    const std::string content = NonEmptyText(todo, "content");
    if (content.empty()) continue;
    // The heading waits for the first item with content, so a list without one gives an empty
    // string.
    if (out.empty()) out = "**Agent task list:**\n";
    const std::string status = NonEmptyText(todo, "status");
    const char* box = status == "completed"     ? "- [X]"
                      : status == "in_progress" ? "- [\u26a1]"
                                                : "- [ ]";
    out += fmt::format("{} {}\n", box, content);
  }
  return out;
}

std::string formatGrepResult(std::string_view result) {
  // With (?s) the dot also matches line breaks, and the lazy group stops at the first closing tag.
  // The match may start anywhere, so text around the tags is dropped; without a match the whole
  // result is kept and trimmed.
  static const RE2 kWrapped("(?s)<workspace_result[^>]*>\n?(.*?)\n?</workspace_result>");
  std::string inner;
  if (RE2::PartialMatch(re2::StringPiece(result.data(), result.size()), kWrapped, &inner))
    return std::string(quirn::base::TrimSpace(inner));
  return std::string(quirn::base::TrimSpace(result));
}

std::string formatToolResult(std::string_view result) {
  if (result.empty()) return "";
  return fmt::format("```\n{}\n```", EscapeFences(result));
}

std::string cleanTodoResult(std::string_view result) {
  // Needs a space before the bracket, one after the colon and at least one character of id, so
  // "(id: )" and "(id:3)" stay.
  static const RE2 kIDMark(R"( \(id: [^)]+\))");
  std::string out(result);
  RE2::GlobalReplace(&out, kIDMark, "");
  return out;
}

std::string getLanguageFromExtension(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> kLanguages = {
      {"c", "c"},           {"h", "c"},
      {"cc", "cpp"},        {"cpp", "cpp"},
      {"hpp", "cpp"},       {"cs", "csharp"},
      {"js", "javascript"}, {"jsx", "javascript"},
      {"md", "markdown"},   {"py", "python"},
      {"rb", "ruby"},       {"rs", "rust"},
      {"ts", "typescript"}, {"tsx", "typescript"},
      {"yml", "yaml"},
  };
  // Cutting off the directories first keeps their dots from counting: dir.d/Makefile is reduced to
  // Makefile, which has no extension.
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view extension = base.substr(dot + 1);
  const auto found = kLanguages.find(extension);
  // The lookup is case-sensitive and falls back to the extension itself: py gives python, while
  // CPP stays CPP.
  return std::string(found != kLanguages.end() ? found->second : extension);
}

std::pair<std::string, std::string> formatCursorToolWithSummary(const schema::ToolInfo& tool) {
  std::string fragment;
  std::string body;
  const nlohmann::json& input = tool.Input;
  const std::string& name = tool.Name;
  // A null input skips only the input part; a result is still added to the body below.
  if (!input.is_null()) {
    if (name == "LS") {
      fragment = formatLSTool(input);
    } else if (name == "Glob") {
      fragment = formatGlobTool(input);
    } else if (name == "Grep") {
      fragment = formatGrepTool(input);
    } else if (name == "Read") {
      fragment = formatReadTool(input);
    } else if (name == "Shell") {
      fragment = formatShellTool(input);
    } else if (name == "Write") {
      fragment = CodeSpan(NonEmptyText(input, "path"));
      body = formatWriteTool(input);
    } else if (name == "Delete") {
      fragment = formatDeleteTool(input);
    } else if (name == "TodoWrite") {
      if (input.is_object()) {
        const auto todos = input.find("todos");
        if (todos != input.end() && todos->is_array() && !todos->empty()) {
          body = formatTodoList(*todos);
        }
      }
    } else if (name == "StrReplace") {
      body = formatStrReplaceTool(input);
    } else if (name == "MultiStrReplace") {
      fragment = formatMultiStrReplaceTool(input);
    }
  }
  if (const std::string* content = Text(tool.Output, "content");
      content != nullptr && !content->empty()) {
    if (!body.empty()) body += "\n\n";
    if (name == "Glob") {
      body += quirn::base::TrimSpace(*content);
    } else if (name == "Grep") {
      body += formatGrepResult(*content);
    } else if (name == "Delete" || name == "TodoWrite") {
      body += *content;
    } else {
      body += formatToolResult(*content);
    }
  }
  std::string summary = fragment.empty() ? "" : fmt::format("Tool use: **{}** {}", name, fragment);
  // The trim takes off the line break that formatTodoList leaves at its end and the outer blanks
  // of unfenced results. The summary is returned untrimmed.
  return {std::move(summary), std::string(quirn::base::TrimSpace(body))};
}

}  // namespace tarnwick::cursorcli
