/*
 * Turns one tool call of a session, with its input and output, into Markdown. formatToolAsMarkdown
 * drives it: it stores the workspace root in the input, lets the formatter from a table keyed by
 * tool name render the input, then cleans the output and appends it. Formatters share one
 * signature and read JSON through lookups that yield null for missing or mistyped values, so
 * incomplete input shortens the text and doesn't fail. Paths are shown relative to the stored
 * root.
 */
#include "tarnwick-cli/pkg/providers/claudecode/tool_format.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <vector>

#include "pkg/base/path.h"

namespace tarnwick::claudecode {
namespace {

using nlohmann::json;

// Matches only sequences that end in "m", such as ESC[31m or ESC[1;31m; other terminal sequences
// stay in the text. The pattern is compiled once and kept for the life of the process.
const RE2& ColourCodePattern() {
  static const RE2* const pattern = new RE2("\\x1b\\[[0-9;]*m");
  return *pattern;
}

// (?s) lets the dot cross line breaks. The lazy .*? stops at the first closing tag, so text
// between two reminders survives, and a tag that is never closed is left alone.
const RE2& ReminderPattern() {
  static const RE2* const pattern = new RE2("(?s)<system-reminder>.*?</system-reminder>");
  return *pattern;
}

// The text value of `key`, or nullptr when it is missing or not a text.
const std::string* TextOf(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The non-empty text value of `key`, or nullptr.
const std::string* NonEmptyTextOf(const json& object, std::string_view key) {
  const std::string* text = TextOf(object, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// The non-empty list value of `key`, or nullptr.
const json* NonEmptyListOf(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// The search resumes after the inserted text. EscapeFences needs this: its replacement contains
// the text searched for, and starting again at the same place would never end. from must not be
// empty.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A fence inside a fenced block would end it early.
std::string EscapeFences(std::string_view text) {
  std::string escaped(text);
  ReplaceAll(escaped, "```", "\\```");
  return escaped;
}

// The result is a view into text, so the caller must keep the underlying string alive.
std::string_view TrimRight(std::string_view text, std::string_view chars) {
  const size_t end = text.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// For formatters that build a single line: the leading space sets the description off from what is
// already there.
void AppendDescriptionFragment(std::string& out, std::string_view description) {
  if (!description.empty()) fmt::format_to(std::back_inserter(out), " {}", description);
}

void AppendDescriptionLine(std::string& out, std::string_view description) {
  if (!description.empty()) {
    out += description;
    out += '\n';
  }
}

// Reads the key that formatToolAsMarkdown puts into the input. Without it the result is empty, and
// makeRelativePath then returns paths unchanged.
std::string CwdOf(const json& input) {
  const std::string* cwd = TextOf(input, "_cwd");
  return cwd != nullptr ? *cwd : std::string();
}

// std::less<> allows a lookup by string_view without building a std::string. Glob shares the Grep
// formatter, and the two web entries are closures that differ only in the input key they show.
const std::map<std::string, toolFormatter, std::less<>>& FormatterTable() {
  static const auto* const table = new std::map<std::string, toolFormatter, std::less<>>{
      {"Bash", formatBashTool},           {"Write", formatWriteTool},
      {"Read", formatReadTool},           {"Grep", formatGrepTool},
      {"Glob", formatGrepTool},           {"MultiEdit", formatMultiEditTool},
      {"TodoWrite", formatTodoWriteTool}, {"AskUserQuestion", formatAskUserQuestionTool},
      {"WebFetch", formatWebTool("url")}, {"WebSearch", formatWebTool("query")},
  };
  return *table;
}

void AppendFencedText(std::string& out, std::string_view text) {
  out += "\n```text\n";
  out += text;
  out += "\n```\n";
}

}  // namespace

// The pointer stays valid for the life of the process, because the table is neither changed nor
// freed after it is built. Names must match exactly, including letter case.
const toolFormatter* FormatterFor(std::string_view tool_name) {
  const auto& table = FormatterTable();
  auto it = table.find(tool_name);
  return it == table.end() ? nullptr : &it->second;
}

// Changes the tool it is given: an input that is no object is replaced by an empty one, and "_cwd"
// remains in it afterwards. The result is the input part, then the output part, and either can be
// missing.
std::string formatToolAsMarkdown(schema::ToolInfo& tool, std::string_view workspace_root) {
  if (!tool.Input.is_object()) tool.Input = json::object();
  tool.Input["_cwd"] = std::string(workspace_root);

  const std::string* description_text = TextOf(tool.Input, "description");
  const std::string description = description_text != nullptr ? *description_text : "";

  std::string text;
  // A tool without a formatter is shown by its description alone.
  if (const toolFormatter* formatter = FormatterFor(tool.Name)) {
    text = (*formatter)(tool.Name, tool.Input, description);
  } else {
    text = description;
  }

  std::string out;
  if (!text.empty()) {
    out += text;
    out += '\n';
  }

  if (!tool.Output.is_object()) return out;
  const std::string* content = TextOf(tool.Output, "content");
  auto is_error = tool.Output.find("is_error");
  // Failed calls always get a text block, even an empty one when there is no content. They return
  // before the special cases below, so an error from AskUserQuestion isn't parsed as an answer.
  if (is_error != tool.Output.end() && is_error->is_boolean() && is_error->get<bool>()) {
    out += "\n```text\n";
    if (content != nullptr) out += stripANSIEscapeSequences(stripSystemReminders(*content));
    out += "\n```\n";
    return out;
  }
  if (content == nullptr) return out;

  const std::string cleaned = stripANSIEscapeSequences(stripSystemReminders(*content));
  // result is a view into cleaned, which therefore has to stay in scope until the end.
  const std::string_view result = TrimRight(cleaned, " \t");
  // If no answer can be read from the text, the text itself is shown, so the reply isn't lost.
  if (tool.Name == "AskUserQuestion") {
    const std::string answer = parseAskUserQuestionAnswer(result);
    if (!answer.empty()) {
      fmt::format_to(std::back_inserter(out), "\n**Answer:** {}\n", answer);
    } else if (!result.empty()) {
      AppendFencedText(out, result);
    }
    return out;
  }
  // The plain acknowledgement tells a reader nothing, so it is dropped. The comparison ignores
  // surrounding white space and doesn't depend on the tool's name.
  if (TrimSpace(result) == kTodoAcknowledgement) return out;
  if (!result.empty()) AppendFencedText(out, result);
  return out;
}

std::string formatBashTool(std::string_view, const json& input, std::string_view description) {
  std::string out;
  AppendDescriptionLine(out, description);
  if (const std::string* command = NonEmptyTextOf(input, "command")) {
    // A command without a line break becomes inline code, while one such as "cd a\nls" needs a
    // fenced block, where fences of its own are escaped.
    if (command->find('\n') == std::string::npos) {
      fmt::format_to(std::back_inserter(out), "\n`{}`", *command);
    } else {
      fmt::format_to(std::back_inserter(out), "\n```bash\n{}\n```", EscapeFences(*command));
    }
  }
  return out;
}

std::string formatWriteTool(std::string_view, const json& input, std::string_view description) {
  std::string out;
  AppendDescriptionLine(out, description);
  // Empty content still gives a block, so writing an empty file remains visible; only missing or
  // non-text content leaves it out.
  if (const std::string* content = TextOf(input, "content")) {
    const std::string* file_path = TextOf(input, "file_path");
    const std::string language = file_path != nullptr ? getLanguageFromExtension(*file_path) : "";
    fmt::format_to(std::back_inserter(out), "\n```{}\n{}\n```", language, EscapeFences(*content));
  }
  return out;
}

std::string formatReadTool(std::string_view, const json& input, std::string_view description) {
  std::string out;
  if (const std::string* file_path = NonEmptyTextOf(input, "file_path")) {
    // With "_cwd" /w/app, the path /w/app/src/a.py is shown as ./src/a.py.
    fmt::format_to(std::back_inserter(out), " `{}`", makeRelativePath(*file_path, CwdOf(input)));
  }
  AppendDescriptionFragment(out, description);
  return out;
}

std::string formatGrepTool(std::string_view, const json& input, std::string_view description) {
  std::string out;
  if (const std::string* path = NonEmptyTextOf(input, "path")) {
    fmt::format_to(std::back_inserter(out), " path `{}`", makeRelativePath(*path, CwdOf(input)));
  }
  if (const std::string* pattern = NonEmptyTextOf(input, "pattern")) {
    fmt::format_to(std::back_inserter(out), " pattern `{}`", *pattern);
  }
  if (const std::string* include = NonEmptyTextOf(input, "include")) {
    fmt::format_to(std::back_inserter(out), " include `{}`", *include);
  }
  AppendDescriptionFragment(out, description);
  return out;
}

// Shows the file path and description just as for Read; the edits themselves don't appear.
std::string formatMultiEditTool(std::string_view name, const json& input,
                                std::string_view description) {
  return formatReadTool(name, input, description);
}

// Builds a formatter for one input key. The closure owns its copy of the key, so it can stay in
// the table after this call has returned.
toolFormatter formatWebTool(std::string key) {
  return [key = std::move(key)](std::string_view, const json& input, std::string_view description) {
    std::string out;
    if (const std::string* value = NonEmptyTextOf(input, key)) {
      fmt::format_to(std::back_inserter(out), " `{}`", *value);
    }
    AppendDescriptionFragment(out, description);
    return out;
  };
}

// The description is ignored, and a missing or empty list gives no text, not even the heading.
std::string formatTodoWriteTool(std::string_view, const json& input, std::string_view) {
  const json* todos = NonEmptyListOf(input, "todos");
  return todos != nullptr ? formatTodoList(*todos) : std::string();
}

// Entries that aren't objects are skipped. A missing status counts as pending and a missing
// priority as medium, so an entry with only the content "Test" gets an empty box and the medium
// mark.
std::string formatTodoList(const json& todos) {
  std::string out = "**Agent task list:**\n";
  if (!todos.is_array()) return out;
  for (const json& todo : todos) {
    if (!todo.is_object()) continue;
    const std::string* status_text = TextOf(todo, "status");
    const std::string* priority_text = TextOf(todo, "priority");
    const std::string* content = TextOf(todo, "content");
    const std::string_view status =
        status_text != nullptr ? std::string_view(*status_text) : "pending";
    const std::string_view priority =
        priority_text != nullptr ? std::string_view(*priority_text) : "medium";

    // The empty box is also the result for a status that isn't recognised.
    std::string_view box = "- [ ]";
    if (status == "completed") {
      box = "- [X]";
    } else if (status == "in_progress") {
      box = "- [⚡]";
    }
    // Stays empty for an unknown priority; the entry is then printed without a mark.
    std::string_view mark;
    if (priority == "high") {
      mark = "🔥";
    } else if (priority == "medium") {
      mark = "🌡\uFE0F";
    } else if (priority == "low") {
      mark = "❄\uFE0F";
    }
    fmt::format_to(std::back_inserter(out), "{} {} {}\n", box, mark,
                   content != nullptr ? std::string_view(*content) : std::string_view());
  }
  return out;
}

std::string formatAskUserQuestionTool(std::string_view, const json& input, std::string_view) {
  const json* questions = NonEmptyListOf(input, "questions");
  if (questions == nullptr) return "";
  std::string out;
  for (size_t i = 0; i < questions->size(); ++i) {
    const json& question = (*questions)[i];
    const std::string* text = NonEmptyTextOf(question, "question");
    // Past this check question is known to be an object, which the find below relies on.
    if (text == nullptr) continue;
    if (i > 0) out += '\n';
    auto multi = question.find("multiSelect");
    const bool multi_select = multi != question.end() && multi->is_boolean() && multi->get<bool>();
    if (multi_select) {
      fmt::format_to(std::back_inserter(out), "**{}** _(select multiple)_\n", *text);
    } else {
      fmt::format_to(std::back_inserter(out), "**{}**\n", *text);
    }
    const json* options = NonEmptyListOf(question, "options");
    if (options == nullptr) continue;
    out += "\nOptions:\n";
    for (const json& option : *options) {
      const std::string* label = NonEmptyTextOf(option, "label");
      // An option is identified by its label, so one without a label is left out even if it has a
      // description.
      if (label == nullptr) continue;
      if (const std::string* option_description = NonEmptyTextOf(option, "description")) {
        fmt::format_to(std::back_inserter(out), "- **{}** - {}\n", *label, *option_description);
      } else {
        fmt::format_to(std::back_inserter(out), "- **{}**\n", *label);
      }
    }
  }
  return out;
}

// From the text Done: "Color?"="Red", "Size?"="L". You can now continue, the slice between the
// marker and the continue phrase holds two pairs. They are split, the part after "=" is kept from
// each, and the result is Red, L. Text without the marker gives an empty string, which the caller
// takes as unparsed.
std::string parseAskUserQuestionAnswer(std::string_view result) {
  const size_t marker = result.find(": \"");
  if (marker == std::string_view::npos) return "";
  // Two characters, the colon and the space, are skipped so that the slice starts with the quote
  // itself.
  const size_t start = marker + 2;  // at the double quote
  size_t end = result.find(". You can now continue");
  if (end == std::string_view::npos) end = result.size();
  // A continue phrase before the first answer leaves nothing to read.
  if (end < start) return "";
  const std::string_view answers_text = result.substr(start, end - start);

  std::vector<std::string_view> answers;
  constexpr std::string_view kSeparator = ", \"";
  size_t pos = 0;
  for (;;) {
    const size_t next = answers_text.find(kSeparator, pos);
    std::string_view piece = answers_text.substr(
        pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // The separator swallows the opening quote of each later piece, so normally only the first
    // still has one to remove.
    if (piece.starts_with('"')) piece.remove_prefix(1);
    const size_t equals = piece.find("\"=\"");
    if (equals != std::string_view::npos) {
      // Three characters are skipped: the quote that closes the question, the equals sign and the
      // quote that opens the answer. A piece without them adds no answer.
      std::string_view answer = piece.substr(equals + 3);
      if (answer.ends_with('"')) answer.remove_suffix(1);
      answers.push_back(answer);
    }
    if (next == std::string_view::npos) break;
    pos = next + kSeparator.size();
  }
  std::string joined;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += answers[i];
  }
  return joined;
}

// Bold on and bold off must be turned into ** first, because the general pattern would delete them
// as well. ESC[1mHi ESC[22m thus keeps its emphasis, while ESC[31m and ESC[0m just vanish.
std::string stripANSIEscapeSequences(std::string_view text) {
  std::string out(text);
  ReplaceAll(out, "\x1b[1m", "**");
  ReplaceAll(out, "\x1b[22m", "**");
  RE2::GlobalReplace(&out, ColourCodePattern(), "");
  return out;
}

std::string stripSystemReminders(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, ReminderPattern(), "");
  // Removing a reminder at the end can leave blank lines behind. The trim runs in every case, so
  // trailing white space goes even when there was no reminder.
  out.resize(TrimRight(out, " \t\n\r").size());
  return out;
}

// For the directory /w/app, /w/app/a.txt becomes ./a.txt and /w/app itself becomes ./, while a
// path outside is returned exactly as given, not in its cleaned form.
std::string makeRelativePath(std::string_view path, std::string_view cwd) {
  if (cwd.empty()) return std::string(path);
  const std::string clean_path = quirn::base::path::Clean(path);
  const std::string clean_cwd = quirn::base::path::Clean(cwd);
  if (clean_path == clean_cwd) return "./";
  // Inside means below a whole element of the working directory: /w/app2 is
  // not inside /w/app.
  std::string prefix = clean_cwd;
  // A working directory of / already ends in a slash; adding a second would keep every path from
  // matching.
  if (!prefix.ends_with('/')) prefix += '/';
  if (clean_path.starts_with(prefix)) return "./" + clean_path.substr(prefix.size());
  return std::string(path);
}

// Gives the fence language: a.py becomes python, an extension not in the table is used as it is,
// so a.go gives go, and a name without a dot gives an empty string. The lookup is case-sensitive.
std::string getLanguageFromExtension(std::string_view file_path) {
  // The folder part is cut off first, so a dot in it can't pass for an extension: /v1.2/Makefile
  // gives an empty string.
  const size_t slash = file_path.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view extension = base.substr(dot + 1);
  static const std::map<std::string_view, std::string_view> kLanguages = {
      {"js", "javascript"}, {"py", "python"}, {"ts", "typescript"}, {"rb", "ruby"}, {"yml", "yaml"},
  };
  auto it = kLanguages.find(extension);
  return std::string(it != kLanguages.end() ? it->second : extension);
}

// The unit is chosen from the exact count before rounding: 1,500 gives 1.5 microseconds,
// 90,000,000,000 gives 1.5 minutes, and 999,999 still prints as 1000.0 microseconds. Negative
// values fall into the first branch.
std::string formatDuration(int64_t nanoseconds) {
  const double d = static_cast<double>(nanoseconds);
  if (nanoseconds < 1'000) return fmt::format("{:.0f} nanoseconds", d);
  if (nanoseconds < 1'000'000) return fmt::format("{:.1f} microseconds", d / 1e3);
  if (nanoseconds < 1'000'000'000) return fmt::format("{:.1f} milliseconds", d / 1e6);
  if (nanoseconds < 60'000'000'000) return fmt::format("{:.1f} seconds", d / 1e9);
  return fmt::format("{:.1f} minutes", d / 60e9);
}

}  // namespace tarnwick::claudecode
