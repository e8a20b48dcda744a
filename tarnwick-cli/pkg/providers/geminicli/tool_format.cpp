/*
 * Turns one tool call into Markdown. formatToolAsMarkdown is the entry: it first stores a one-line
 * summary in the tool, then builds a body from the call's input and a result from its output, and
 * joins the two. Each of these steps chooses its form by the tool's name, and a name without a
 * form of its own has its input shown as indented JSON. Input arguments are mostly read through
 * inputAsString, so a missing key or an input that is no object becomes empty text and its part is
 * left out.
 */
#include "tarnwick-cli/pkg/providers/geminicli/tool_format.h"

#include <utf8proc.h>

#include <initializer_list>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace tarnwick::geminicli {
namespace {

namespace json = quirn::base::json;
using json::Json;
using quirn::base::TrimSpace;

// Counted in code points and not bytes, so that a cut does not fall inside a multi-byte character.
constexpr size_t kMaxNewTextCodePoints = 2000;

// Both names share body and result handling. Only the summary treats them apart, because their
// file filter can come under different keys.
bool isSearchTool(std::string_view name) {
  return name == "search_file_content" || name == "grep_search";
}

// Gives the tag of a code fence: "src/Main.CPP" becomes "cpp", while "Makefile", "notes." and an
// empty path become "text". The directories are cut off first, so the dot in "conf.d/hosts" is not
// taken for an extension.
std::string languageFromPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "text";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// At most 2000 code points, then a note that the rest was cut.
std::string truncate(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  // The limit is tested only while bytes remain. A text of exactly 2000 code points ends the loop
  // and returns unchanged; with 2001, the test at count 2000 cuts before the last one.
  for (size_t count = 0; pos < size; ++count) {
    if (count == kMaxNewTextCodePoints) {
      return std::string(text.substr(0, static_cast<size_t>(pos))) + "\n... (truncated)";
    }
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t step = utf8proc_iterate(bytes + pos, size - pos, &codepoint);
    // utf8proc_iterate returns a negative value for invalid UTF-8. Stepping one byte then keeps
    // the loop moving forward and counts that byte as one code point.
    pos += step > 0 ? step : 1;
  }
  return std::string(text);
}

// Takes the first of the three keys that holds a string with more than white space. For {"output":
// " ", "error": "not found"} the blank output is passed over and the result is "not found".
std::string outputAsString(const Json& output) {
  if (!output.is_object()) return "";
  for (const char* key : {"output", "content", "error"}) {
    auto it = output.find(key);
    if (it == output.end() || !it->is_string()) continue;
    const std::string_view text = TrimSpace(it->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return "";
}

std::string shellBody(const Json& input) {
  const std::string command = inputAsString(input, "command");
  const std::string dir = inputAsString(input, "dir_path");
  if (command.empty() && dir.empty()) return "";
  std::string out;
  // With no command this leaves blank lines at the end, which formatToolAsMarkdown trims; the path
  // lines of the next two functions rely on that too.
  if (!dir.empty()) out += "Directory: `" + dir + "`\n\n";
  if (!command.empty()) out += "```bash\n" + command + "\n```";
  return out;
}

std::string writeBody(const Json& input) {
  const std::string path = inputAsString(input, "file_path");
  const std::string content = inputAsString(input, "content");
  if (path.empty() && content.empty()) return "";
  std::string out;
  if (!path.empty()) out += "Path: `" + path + "`\n\n";
  if (!content.empty()) out += "```" + languageFromPath(path) + "\n" + content + "\n```";
  return out;
}

// Shows the path and the new text only; this new text is also the one input that is cut to the
// length limit.
std::string replaceBody(const Json& input) {
  const std::string path = inputAsString(input, "file_path");
  const std::string updated = inputAsString(input, "new_string");
  if (path.empty() && updated.empty()) return "";
  std::string out;
  if (!path.empty()) out += "Path: `" + path + "`\n\n";
  if (!updated.empty()) out += "```diff\n" + truncate(updated) + "\n```";
  return out;
}

std::string todoBody(const Json& input) {
  if (!input.is_object()) return "";
  auto todos = input.find("todos");
  if (todos == input.end() || !todos->is_array() || todos->empty()) return "";
  std::string out = "Todo List:\n";
  for (const Json& item : *todos) {
    if (!item.is_object()) continue;
    std::string description;
    if (auto d = item.find("description"); d != item.end() && d->is_string()) {
      description = std::string(TrimSpace(d->get_ref<const std::string&>()));
    }
    // A status that is missing or unknown keeps the blank mark, so the item reads as open. A
    // completed item "Add tests" becomes "- [x] Add tests".
    std::string mark = " ";
    if (auto s = item.find("status"); s != item.end() && s->is_string()) {
      if (*s == "completed") mark = "x";
      if (*s == "in_progress") mark = "\u26A1";
    }
    out += "- [" + mark + "] " + description + "\n";
  }
  return out;
}

std::string genericBody(const Json& input) {
  // Without this check an empty object would print a JSON block with nothing in it.
  if (!input.is_object() || input.empty()) return "";
  return "```json\n" + json::EncodeIndent(input, "  ") + "\n```";
}

// The first of `keys` that gives a text.
std::string firstInput(const Json& input, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (std::string value = inputAsString(input, key); !value.empty()) return value;
  }
  return "";
}

// The first question of an ask_user call: its header, else its text.
std::string firstQuestion(const Json& input) {
  const Json* questions = input.is_object() ? json::Find(input, "questions") : nullptr;
  if (questions == nullptr || !questions->is_array() || questions->empty()) return "";
  const Json& first = questions->front();
  if (first.is_string()) return first.get<std::string>();
  // The header comes first here because this text goes into the one-line summary; askUserBody
  // prints the full question.
  return firstInput(first, {"header", "question"});
}

// The argument a tool's summary line names, and a second one shown after
// " in " (the file filter of a search).
std::pair<std::string, std::string> summaryArguments(const schema::ToolInfo& tool) {
  const std::string& name = tool.Name;
  const Json& input = tool.Input;
  if (name == "glob") return {inputAsString(input, "pattern"), ""};
  if (name == "read_file") return {inputAsString(input, "file_path"), ""};
  if (name == "list_directory") return {inputAsString(input, "dir_path"), ""};
  if (name == "search_file_content") {
    return {inputAsString(input, "pattern"), inputAsString(input, "include")};
  }
  if (name == "grep_search") {
    // The newer-looking key is only a preference: when include_pattern gives no text, include is
    // read as for the other search tool.
    return {inputAsString(input, "pattern"), firstInput(input, {"include_pattern", "include"})};
  }
  if (name == "activate_skill") return {firstInput(input, {"name", "skill"}), ""};
  if (name == "invoke_agent") return {firstInput(input, {"agent_name", "name", "agent"}), ""};
  if (name == "update_topic") return {firstInput(input, {"topic", "title", "summary"}), ""};
  if (name == "enter_plan_mode") return {firstInput(input, {"reason"}), ""};
  if (name == "exit_plan_mode") return {firstInput(input, {"plan_path", "plan_file"}), ""};
  if (name == "ask_user") return {firstQuestion(input), ""};
  // One rule serves the whole group of tools with this prefix, so it tries several keys that may
  // name the item.
  if (name.starts_with("tracker_")) {
    return {firstInput(input, {"title", "task_id", "id", "name"}), ""};
  }
  // An empty value tells setSummary to write no summary for this tool.
  return {"", ""};
}

void setSummary(schema::ToolInfo& tool) {
  const auto [value, filter] = summaryArguments(tool);
  // Returning here leaves a Summary that the tool already had untouched. Otherwise it is replaced,
  // for example by "Tool use: **grep_search** `foo` in `*.ts`" for the pattern foo and the filter
  // *.ts.
  if (value.empty()) return;
  std::string summary = "Tool use: **" + tool.Name + "** `" + value + "`";
  if (!filter.empty()) summary += " in `" + filter + "`";
  tool.Summary = std::move(summary);
}

// The questions of an ask_user call with their options.
std::string askUserBody(const Json& input) {
  const Json* questions = input.is_object() ? json::Find(input, "questions") : nullptr;
  // Input in an unexpected shape is still shown, as JSON, and is not dropped.
  if (questions == nullptr || !questions->is_array()) return genericBody(input);
  std::string out;
  for (const Json& question : *questions) {
    const std::string text =
        question.is_string() ? question.get<std::string>() : firstInput(question, {"question"});
    if (text.empty()) continue;
    // An empty `out` means that no question has been printed yet, so the separator goes only
    // between questions, even when the first ones had no text and were skipped.
    if (!out.empty()) out += "\n\n";
    out += "**" + text + "**\n";
    const Json* options = question.is_object() ? json::Find(question, "options") : nullptr;
    // A question without options is complete after its text.
    if (options == nullptr || !options->is_array() || options->empty()) continue;
    out += "\nOptions:\n";
    for (const Json& option : *options) {
      const std::string label =
          option.is_string() ? option.get<std::string>() : firstInput(option, {"label", "value"});
      if (label.empty()) continue;
      // For an option that is a plain string this gives an empty text, since inputAsString reads
      // only objects, and the label then stands alone.
      const std::string description = firstInput(option, {"description"});
      out += "- " + label + (description.empty() ? "" : " \u2014 " + description) + "\n";
    }
  }
  // When no question gave a text, the raw input is printed so that the call does not appear empty.
  return out.empty() ? genericBody(input) : out;
}

std::string bodyFromInput(const schema::ToolInfo& tool) {
  const std::string& name = tool.Name;
  const Json& input = tool.Input;
  // These tools get no body because their summary line already names the argument that matters.
  if (name == "glob" || name == "read_file" || name == "list_directory" || isSearchTool(name)) {
    return "";
  }
  if (name == "replace" || name == "smart_edit") return replaceBody(input);
  if (name == "write_file") return writeBody(input);
  if (name == "write_todos") return todoBody(input);
  if (name == "web_fetch") return inputAsString(input, "prompt");
  if (name == "google_web_search") {
    const std::string query = inputAsString(input, "query");
    return query.empty() ? "" : "Query: " + query;
  }
  if (name == "run_shell_command") return shellBody(input);
  if (name == "ask_user") return askUserBody(input);
  return genericBody(input);
}

std::string resultFromOutput(const schema::ToolInfo& tool) {
  const std::string& name = tool.Name;
  if (name == "write_todos") return "";
  const std::string text = outputAsString(tool.Output);
  if (text.empty()) return "";
  if (name == "glob" || name == "list_directory" || isSearchTool(name)) return text;
  if (name == "read_file") {
    return "```" + languageFromPath(inputAsString(tool.Input, "file_path")) + "\n" + text + "\n```";
  }
  if (text.find('\n') == std::string::npos) return "Result: " + text;
  return "Result:\n```text\n" + text + "\n```";
}

}  // namespace

// A string comes back without quotes and other values as their JSON text, so 42 gives "42". A key
// present with null gives "null", which differs from a missing key, which gives an empty string.
std::string inputAsString(const Json& input, std::string_view key) {
  if (!input.is_object()) return "";
  auto it = input.find(key);
  if (it == input.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return "null";
  return json::Encode(*it);
}

std::string formatToolAsMarkdown(schema::ToolInfo* tool) {
  if (tool == nullptr) return "";
  // This name keeps the Markdown it was given, and the early return comes before setSummary so
  // that its Summary is not changed either.
  if (tool->Name == "referenced_files") return tool->FormattedMarkdown.value_or("");
  // Changes the caller's tool, whereas the Markdown is only returned; storing it in
  // FormattedMarkdown is left to the caller.
  setSummary(*tool);
  // Trimming both parts first makes the spacing below depend only on which of them exist. A body
  // and a result give "\nbody\n\nresult\n", a result alone gives "\n\nresult\n", and neither gives
  // an empty string without a stray newline.
  const std::string body(TrimSpace(bodyFromInput(*tool)));
  const std::string result(TrimSpace(resultFromOutput(*tool)));
  std::string out;
  if (!body.empty()) out += "\n" + body;
  if (!result.empty()) out += "\n\n" + result;
  if (!out.empty()) out += "\n";
  return out;
}

}  // namespace tarnwick::geminicli
