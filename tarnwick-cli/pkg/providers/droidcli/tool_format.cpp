/*
 * Turns a recorded tool call into Markdown in two halves, input and output, which formatToolCall
 * trims and joins. The input half decodes the arguments to a JSON object, picks a renderer by
 * normalized tool name and reads values through stringValue and stringSliceValue, whose key order
 * decides between aliases. The output half is a labelled line or a fence, except that an edit
 * result may become a diff. Questionnaire and droid generation calls fold the result into the
 * input half, so the output half must stay empty for the same names. No state is kept between
 * calls.
 */
#include "tarnwick-cli/pkg/providers/droidcli/tool_format.h"

#include <charconv>
#include <vector>

#include "pkg/base/json.h"

namespace tarnwick::droidcli {
namespace {

namespace json = quirn::base::json;
using json::Json;
using Keys = std::initializer_list<std::string_view>;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A number in plain decimal notation: the fewest digits that read back, no
// exponent.
std::string plainNumber(const Json& value) {
  // Unsigned has to be tested first: is_number_integer is also true for unsigned values, and one
  // above the int64_t maximum would come out negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  // The largest double takes 309 digits in fixed notation and the smallest ones a little over 320
  // characters, so 400 bytes hold any finite value. 3.0 gives "3" and 1e21 gives 1 followed by 21
  // zeros.
  char buffer[400];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value.get<double>(), std::chars_format::fixed);
  if (ec != std::errc()) return json::Encode(value);
  return std::string(buffer, end);
}

// The pointer leads into map and is valid only while map lives unchanged. Null covers both a
// missing key and a map that is not an object.
const Json* member(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The first key holding a string, number or boolean wins, even when its string is empty; null,
// arrays and objects are passed over. With the keys file_path and path,
// {"file_path":"","path":"a.txt"} gives "", while {"file_path":null,"path":"a.txt"} gives "a.txt".
std::string stringValue(const Json& map, Keys keys) {
  for (std::string_view key : keys) {
    const Json* value = member(map, key);
    if (value == nullptr) continue;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return plainNumber(*value);
    if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  }
  return "";
}

std::vector<std::string> filterStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    const std::string_view t = trimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The first key that holds an array ends the search, even if nothing usable is in it; a blank
// string or another kind is passed over. A single non-blank string counts as a list of one and,
// unlike the array items, is returned untrimmed.
std::vector<std::string> stringSliceValue(const Json& map, Keys keys) {
  for (std::string_view key : keys) {
    const Json* value = member(map, key);
    if (value == nullptr) continue;
    if (value->is_array()) {
      std::vector<std::string> items;
      for (const Json& item : *value) {
        if (item.is_null()) continue;
        if (item.is_string()) {
          if (!trimSpace(item.get_ref<const std::string&>()).empty()) {
            items.push_back(item.get<std::string>());
          }
        } else if (item.is_boolean()) {
          items.push_back(item.get<bool>() ? "true" : "false");
        } else {
          // Numbers, arrays and objects become compact JSON text, so [1,"a"] gives "1" and "a".
          items.push_back(json::Encode(item));
        }
      }
      return filterStrings(items);
    }
    if (value->is_string() && !trimSpace(value->get_ref<const std::string&>()).empty()) {
      return {value->get<std::string>()};
    }
  }
  return {};
}

std::string formatQuotedList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + items[i] + "`";
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

// Puts each top-level member on its own line and leaves nested values compact. nlohmann::json
// keeps object keys sorted by byte, so "Zeta" comes before "prompt" whatever the input order. An
// empty object gives "" and not an empty fence.
std::string renderGenericJSON(const Json& map) {
  if (!map.is_object() || map.empty()) return "";
  std::string out = "```json\n{";
  bool first = true;
  for (const auto& [key, value] : map.items()) {
    if (!first) out += ",";
    first = false;
    out += "\n  \"" + key + "\": " + json::Encode(value);
  }
  out += "\n}\n```";
  return out;
}

// keys refers to a braced list that belongs to the calling expression, so a spec may be read
// during the call but not stored. list chooses between stringSliceValue and stringValue.
struct fieldSpec {
  Keys keys;
  std::string_view label;
  bool list;
};

// Lines follow the order of fields, not of the arguments. The JSON fallback applies only when no
// field gave a value; otherwise arguments outside the table are not shown: {"pattern":"x","foo":1}
// with the grep table gives just the Pattern line.
std::string renderFields(const Json& map, std::initializer_list<fieldSpec> fields) {
  std::vector<std::string> lines;
  for (const fieldSpec& field : fields) {
    if (field.list) {
      const std::vector<std::string> values = stringSliceValue(map, field.keys);
      if (!values.empty())
        lines.push_back(std::string(field.label) + ": " + formatQuotedList(values));
    } else {
      const std::string value = stringValue(map, field.keys);
      if (!value.empty()) lines.push_back(std::string(field.label) + ": `" + value + "`");
    }
  }
  if (lines.empty()) return renderGenericJSON(map);
  return joinLines(lines, "\n");
}

std::string renderListInput(const Json& map) {
  return renderFields(
      map, {{{"path", "dir", "directory", "directory_path", "target_directory"}, "Path", false}});
}

std::string renderGrepInput(const Json& map) {
  return renderFields(map, {{{"pattern", "query", "search", "regex"}, "Pattern", false},
                            {{"path", "dir", "directory", "cwd"}, "Path", false},
                            {{"include", "glob", "glob_pattern"}, "Glob", false}});
}

// The domain fields are lists, yet a plain string such as "c.net" also works because
// stringSliceValue wraps it.
std::string renderWebSearchInput(const Json& map) {
  return renderFields(map, {{{"query", "q", "search", "prompt"}, "Query", false},
                            {{"category"}, "Category", false},
                            {{"type"}, "Type", false},
                            {{"numResults", "num_results", "limit"}, "Results", false},
                            {{"includeDomains", "include_domains"}, "Include domains", true},
                            {{"excludeDomains", "exclude_domains"}, "Exclude domains", true}});
}

std::string renderReadInput(const Json& map) {
  std::string path = stringValue(map, {"file_path", "path", "file", "filePath"});
  // The list keys count only when no single path was found. The names then share one pair of
  // backticks, and blank ones are gone: ["a"," ","b"] is shown as "a, b".
  if (path.empty()) path = joinLines(stringSliceValue(map, {"file_paths", "paths"}), ", ");
  if (path.empty()) return renderGenericJSON(map);
  std::string out = "Path: `" + path + "`";
  const std::string offset = stringValue(map, {"offset", "start"});
  const std::string limit = stringValue(map, {"limit", "lines", "max_lines"});
  // Either bound is enough for this line and the other gets a placeholder: limit 20 alone reads
  // "offset 0, limit 20", offset 3 alone "offset 3, limit ?".
  if (!offset.empty() || !limit.empty()) {
    out += "\nLines: offset " + (offset.empty() ? std::string("0") : offset) + ", limit " +
           (limit.empty() ? std::string("?") : limit);
  }
  return out;
}

std::string renderGlobInput(const Json& map) {
  std::vector<std::string> patterns = stringSliceValue(map, {"patterns", "glob_patterns"});
  // The single-pattern keys are consulted only when the list keys gave nothing, so the two sources
  // are not mixed.
  if (patterns.empty()) {
    const std::string one = stringValue(map, {"glob_pattern", "pattern", "glob"});
    if (!one.empty()) patterns.push_back(one);
  }
  const std::string dir = stringValue(map, {"path", "dir", "directory"});
  std::vector<std::string> lines;
  if (!patterns.empty()) {
    lines.push_back(std::string(patterns.size() == 1 ? "Pattern" : "Patterns") + ": " +
                    formatQuotedList(patterns));
  }
  if (!dir.empty()) lines.push_back("Path: `" + dir + "`");
  if (lines.empty()) return renderGenericJSON(map);
  return joinLines(lines, "\n");
}

std::string formatExecuteInput(const Json& map) {
  const std::string command = stringValue(map, {"command", "cmd"});
  const std::string dir = stringValue(map, {"workdir", "dir", "cwd"});
  // Empty instead of the JSON fallback: a call with only {"timeout":5} then shows just its output.
  if (command.empty() && dir.empty()) return "";
  std::string out;
  if (!dir.empty()) out += "Directory: `" + dir + "`\n\n";
  if (!command.empty()) out += "`" + command + "`";
  return out;
}

std::string renderWebFetchInput(const Json& map) {
  const std::string url = stringValue(map, {"url", "uri"});
  const std::string prompt = stringValue(map, {"prompt", "query"});
  if (url.empty() && prompt.empty()) return renderGenericJSON(map);
  std::vector<std::string> lines;
  if (!url.empty()) lines.push_back("URL: `" + url + "`");
  if (!prompt.empty()) lines.push_back(prompt);
  return joinLines(lines, "\n");
}

// Cutting at the last slash first keeps a dot in a folder name from counting: "a.d/Makefile" gives
// "". "doc/README.MD" gives "markdown", and a dot file such as ".bashrc" gives "bashrc".
std::string languageFromPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = lower(name.substr(dot + 1));
  if (ext == "md") return "markdown";
  if (ext == "yml") return "yaml";
  return ext;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // Moving on by the length of the replacement skips the inserted text. Without that, a
  // replacement that contains the searched text, as in formatContentBlock, would be found again
  // without end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string formatContentBlock(std::string_view content, std::string_view path) {
  const std::string language = languageFromPath(path);
  // A triple backtick in the content would close the fence early, so each one gets a backslash in
  // front.
  const std::string body = replaceAll(std::string(content), "```", "\\```");
  if (!language.empty()) return "```" + language + "\n" + body + "\n```";
  return "```\n" + body + "\n```";
}

std::string pathValue(const Json& map) {
  return stringValue(map, {"file_path", "path", "file", "filePath"});
}

std::string renderWriteInput(const Json& map) {
  const std::string path = pathValue(map);
  const std::string content = stringValue(map, {"content", "contents", "text", "data"});
  if (path.empty() && content.empty()) return renderGenericJSON(map);
  std::string out;
  if (!path.empty()) out = "Path: `" + path + "`";
  if (!content.empty()) {
    if (!path.empty()) out += "\n\n";
    out += formatContentBlock(content, path);
  }
  return out;
}

// Splits on '\n' and keeps empty pieces: "x\n" gives "x" and "", and "" gives one empty line. The
// pieces are views into text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Writes all old lines, then all new ones, without matching them up. The emptiness checks matter
// because splitLines returns one line for an empty text, which would show as a lone sign. A
// trailing newline does show: old text "x\n" gives "-x" and "-".
std::string formatDiffBlock(std::string_view old_text, std::string_view new_text) {
  std::string out = "```diff\n";
  if (!old_text.empty()) {
    for (std::string_view line : splitLines(old_text)) out += "-" + std::string(line) + "\n";
  }
  if (!new_text.empty()) {
    for (std::string_view line : splitLines(new_text)) out += "+" + std::string(line) + "\n";
  }
  out += "```";
  return out;
}

std::string renderSingleEdit(const Json& map) {
  const std::string old_text = stringValue(map, {"old_str", "old_text", "old_string", "old"});
  const std::string new_text = stringValue(map, {"new_str", "new_text", "new_string", "new"});
  if (old_text.empty() && new_text.empty()) return "";
  return formatDiffBlock(old_text, new_text);
}

// A pair of texts at the top level wins, and the edits array is then not read. Otherwise each
// object in the array with an old or new text gives its own fence, and entries of other kinds are
// skipped.
std::string renderEdits(const Json& map) {
  if (std::string single = renderSingleEdit(map); !single.empty()) return single;
  const Json* edits = member(map, "edits");
  if (edits == nullptr || !edits->is_array() || edits->empty()) return "";
  std::vector<std::string> parts;
  for (const Json& edit : *edits) {
    if (!edit.is_object()) continue;
    if (std::string rendered = renderSingleEdit(edit); !rendered.empty()) {
      parts.push_back(std::move(rendered));
    }
  }
  return joinLines(parts, "\n\n");
}

std::string renderEditInput(const Json& map) {
  const std::string path = pathValue(map);
  const std::string edits = renderEdits(map);
  // Either half is enough; the JSON form appears only when neither a path nor an edit text was
  // found.
  if (path.empty() && edits.empty()) return renderGenericJSON(map);
  std::string out;
  if (!path.empty()) out = "Path: `" + path + "`";
  if (!edits.empty()) {
    if (!path.empty()) out += "\n\n";
    out += edits;
  }
  return out;
}

std::string renderApplyPatch(const Json& map) {
  const std::string patch = stringValue(map, {"patch", "input"});
  if (patch.empty()) return renderGenericJSON(map);
  return "```diff\n" + std::string(trimSpace(patch)) + "\n```";
}

// Expects a status already trimmed and in lower case, which both callers see to. A status not
// listed, such as "pending" or "", gives a blank box.
std::string todoSymbol(std::string_view status) {
  if (status == "completed" || status == "done") return "x";
  if (status == "in_progress" || status == "active") return "\u26A1";
  return " ";
}

// Accepts a ready text or an array of items. A missing, blank, empty or otherwise typed list gives
// the fixed sentence at the end and not the JSON fallback.
std::string renderTodoWrite(const Json& map) {
  const Json* todos = member(map, "todos");
  if (todos != nullptr && todos->is_string()) {
    const std::string_view text = trimSpace(todos->get_ref<const std::string&>());
    if (!text.empty()) {
      if (lower(text).starts_with("todo")) return std::string(text);
      return "Todo List:\n" + std::string(text);
    }
  } else if (todos != nullptr && todos->is_array() && !todos->empty()) {
    std::string out = "Todo List:\n";
    for (const Json& item : *todos) {
      // These defaults serve items that are not objects, so a 7 in the array still takes up a
      // line.
      std::string mark = " ";
      std::string description = "(no description)";
      if (item.is_object()) {
        const std::string text(trimSpace(stringValue(item, {"description"})));
        if (!text.empty()) description = text;
        mark = todoSymbol(lower(trimSpace(stringValue(item, {"status"}))));
      }
      out += "- [" + mark + "] " + description + "\n";
    }
    return out;
  }
  return "Todo list unchanged";
}

std::string renderSkillInput(const Json& map) {
  const std::string skill = stringValue(map, {"skill", "name"});
  if (skill.empty()) return renderGenericJSON(map);
  return "Skill: `" + skill + "`";
}

// The texts of a JSON object, each of which must be a text when present.
std::optional<Json> parseObject(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A text member of a decoded result: absent or null gives "", another kind fails.
bool textMember(const Json& object, std::string_view key, std::string& out) {
  // out is written only when a string is found. For an absent or null member it keeps what the
  // caller put there, so callers pass in empty strings.
  const Json* value = json::Find(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

std::string renderGenerateDroidInput(const Json& map, const fdToolResult* result) {
  std::string out;
  if (std::string d = stringValue(map, {"description"}); !d.empty()) {
    out += "**Description:** " + d + "\n";
  }
  if (std::string l = stringValue(map, {"location"}); !l.empty()) {
    out += "**Location:** " + l + "\n";
  }
  if (result != nullptr && !result->Content.empty()) {
    if (std::optional<Json> created = parseObject(result->Content)) {
      std::string identifier, description, prompt;
      // All three members are read before any is written, so one of the wrong kind, such as a
      // numeric identifier, leaves out the whole created part instead of showing half of it.
      if (textMember(*created, "identifier", identifier) &&
          textMember(*created, "description", description) &&
          textMember(*created, "systemPrompt", prompt)) {
        if (!identifier.empty()) out += "\n**Created:** `" + identifier + "`\n";
        if (!description.empty()) out += "\n> " + description + "\n";
        if (!prompt.empty()) out += "\n**System Prompt:**\n\n" + prompt;
      }
    }
  }
  const std::string_view trimmed = trimSpace(out);
  if (trimmed.empty()) return renderGenericJSON(map);
  return std::string(trimmed);
}

struct askUserQuestion {
  std::string question;
  std::vector<std::string> options;
};

// Goes line by line, with current as the question still collecting options. A [question] marker
// closes the question before it, and the end of the text closes the last. That marker may follow
// other text, as in "1. [question] Which db?", but [option] must begin the line. Options before
// the first question are dropped, and so is a question without text, together with its options.
std::vector<askUserQuestion> parseQuestionnaire(std::string_view text) {
  constexpr std::string_view kQuestion = "[question]";
  constexpr std::string_view kOption = "[option]";
  std::vector<askUserQuestion> questions;
  std::optional<askUserQuestion> current;
  auto close = [&] {
    if (current && !current->question.empty()) questions.push_back(std::move(*current));
    current.reset();
  };
  for (std::string_view raw : splitLines(text)) {
    const std::string_view line = trimSpace(raw);
    if (line.empty()) continue;
    if (const size_t at = line.find(kQuestion); at != std::string_view::npos) {
      close();
      current = askUserQuestion{std::string(trimSpace(line.substr(at + kQuestion.size()))), {}};
    } else if (line.starts_with(kOption)) {
      const std::string_view option = trimSpace(line.substr(kOption.size()));
      if (!option.empty() && current) current->options.emplace_back(option);
    }
  }
  close();
  return questions;
}

// Lines that do not begin with the marker are ignored and blank answers are left out, so a
// position in the result does not tell which question was answered.
std::vector<std::string> parseAskUserAnswers(std::string_view content) {
  constexpr std::string_view kAnswer = "[answer]";
  std::vector<std::string> answers;
  for (std::string_view raw : splitLines(content)) {
    const std::string_view line = trimSpace(raw);
    if (!line.starts_with(kAnswer)) continue;
    const std::string_view answer = trimSpace(line.substr(kAnswer.size()));
    if (!answer.empty()) answers.emplace_back(answer);
  }
  return answers;
}

std::string renderAskUserInput(const Json& map, const fdToolResult* result) {
  const std::string text = stringValue(map, {"questionnaire", "questions"});
  const std::vector<askUserQuestion> questions =
      text.empty() ? std::vector<askUserQuestion>{} : parseQuestionnaire(text);
  if (questions.empty()) return renderGenericJSON(map);
  std::vector<std::string> answers;
  if (result != nullptr && !result->Content.empty()) answers = parseAskUserAnswers(result->Content);
  std::string out;
  for (size_t i = 0; i < questions.size(); ++i) {
    // The options part already ends in a newline, so two more leave two blank lines between
    // questions.
    if (i > 0) out += "\n\n";
    out += "**" + questions[i].question + "**\n\nOptions:\n";
    for (const std::string& option : questions[i].options) out += "- " + option + "\n";
  }
  if (!answers.empty()) out += "\n**Answer:** " + joinLines(answers, ", ");
  return std::string(trimSpace(out));
}

// decodeInput gives an object whatever the call holds, so the renderers get one too. The names
// below must be in normalized form: "readfile" matches "Read_File", but an entry spelled
// "read_file" would never match. result is borrowed from the call and null when there is none.
std::string formatToolInput(const fdToolCall& call) {
  const Json input = decodeInput(call.Input);
  const std::string name = normalizeToolName(call.Name);
  const fdToolResult* result = call.Result.get();
  if (name == "ls" || name == "list" || name == "listdir" || name == "listdirectory") {
    return renderListInput(input);
  }
  if (name == "rg" || name == "grep" || name == "search" || name == "ripgrep" ||
      name == "filesearch") {
    return renderGrepInput(input);
  }
  if (name == "cat" || name == "read" || name == "view" || name == "readfile" ||
      name == "viewimage") {
    return renderReadInput(input);
  }
  if (name == "run" || name == "exec" || name == "bash" || name == "shell" || name == "command" ||
      name == "execute") {
    return formatExecuteInput(input);
  }
  if (name == "edit" || name == "replace" || name == "applyedit" || name == "multiedit" ||
      name == "strreplace") {
    return renderEditInput(input);
  }
  if (name == "write" || name == "create" || name == "addfile" || name == "writefile" ||
      name == "createfile") {
    return renderWriteInput(input);
  }
  if (name == "glob") return renderGlobInput(input);
  if (name == "fetch" || name == "fetchurl" || name == "webfetch") {
    return renderWebFetchInput(input);
  }
  if (name == "searchweb" || name == "websearch" || name == "googlewebsearch") {
    return renderWebSearchInput(input);
  }
  if (name == "skill") return renderSkillInput(input);
  if (name == "todowrite") return renderTodoWrite(input);
  if (name == "applypatch") return renderApplyPatch(input);
  if (name == "askuser" || name == "askuserquestion") return renderAskUserInput(input, result);
  if (name == "generatedroid") return renderGenerateDroidInput(input, result);
  return renderGenericJSON(input);
}

// An empty return means "not a diff" and sends formatToolOutput back to plain text. The content
// must come trimmed, since its first character decides whether parsing is tried. Null entries and
// unknown types are skipped, but an entry of another JSON kind, or one with a non-text member,
// rejects the whole result.
std::string formatEditDiffOutput(std::string_view content) {
  if (!content.starts_with('{')) return "";
  std::optional<Json> result = parseObject(content);
  if (!result) return "";
  const Json* lines = json::Find(*result, "diffLines");
  if (lines == nullptr || !lines->is_array() || lines->empty()) return "";
  std::string out = "```diff\n";
  for (const Json& entry : *lines) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return "";
    std::string type, text;
    if (!textMember(entry, "type", type) || !textMember(entry, "content", text)) return "";
    std::string_view mark;
    if (type == "added") {
      mark = "+";
    } else if (type == "removed") {
      mark = "-";
    } else if (type == "unchanged") {
      mark = " ";
    } else {
      continue;
    }
    out += std::string(mark) + text + "\n";
  }
  out += "```";
  return out;
}

std::string formatToolOutput(const fdToolCall& call) {
  if (!call.Result) return "";
  const std::string name = normalizeToolName(call.Name);
  // These calls hand their result to the input renderer, so it is not shown a second time here.
  if (name == "askuser" || name == "askuserquestion" || name == "generatedroid") return "";
  const std::string content(trimSpace(call.Result->Content));
  if (content.empty()) return "";
  // Only "edit" is tried as a diff; other names with the same input renderer, such as "multiedit",
  // keep their result as text.
  if (name == "edit") {
    if (std::string diff = formatEditDiffOutput(content); !diff.empty()) return diff;
  }
  const std::string label = call.Result->IsError ? "Output (error)" : "Output";
  // The content is already trimmed, so a trailing newline alone does not force a fence: "ok\n"
  // still gives "Output: ok".
  if (content.find('\n') == std::string::npos) return label + ": " + content;
  return label + ":\n```text\n" + content + "\n```";
}

}  // namespace

std::string normalizeToolName(std::string_view name) {
  std::string out;
  for (char c : lower(trimSpace(name))) {
    if (c != ' ' && c != '-' && c != '_') out.push_back(c);
  }
  return out;
}

Json decodeInput(std::string_view raw) {
  if (raw.empty()) return Json::object();
  auto parsed = json::Parse(raw);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  if (parsed && parsed->is_null()) return Json::object();
  // The text is kept as it came, so a JSON string keeps its quotes. One inner pair that starts
  // with a string makes nlohmann::json build an object here, not an array.
  return Json{{"raw", std::string(raw)}};
}

std::string formatToolCall(const fdToolCall* call) {
  if (call == nullptr) return "";
  // Trimming each half first makes the separator exactly one blank line and drops the newline that
  // renderTodoWrite leaves at its end.
  const std::string input(trimSpace(formatToolInput(*call)));
  const std::string output(trimSpace(formatToolOutput(*call)));
  std::string out = input;
  if (!output.empty()) {
    if (!out.empty()) out += "\n\n";
    out += output;
  }
  return std::string(trimSpace(out));
}

// Narrower than the table in formatToolInput: "view" and "bash" have renderers yet count as
// "generic" here. An alias added there does not change the type.
std::string toolType(std::string_view name) {
  const std::string n = normalizeToolName(name);
  if (n == "read" || n == "fetchurl") return "read";
  // MultiEdit and ApplyPatch change files as Edit does: their hints are writes.
  if (n == "edit" || n == "create" || n == "multiedit" || n == "applypatch") return "write";
  if (n == "ls" || n == "glob" || n == "grep" || n == "websearch") return "search";
  if (n == "execute") return "shell";
  if (n == "todowrite") return "task";
  return "generic";
}

// Unlike renderTodoWrite, this also prints the status, in lower case, after the description; an
// empty status shows as "()".
std::string formatTodoUpdate(const fdTodoState* state) {
  if (state == nullptr || state->Items.empty()) return "";
  std::string out = "Todo Update:\n";
  for (const fdTodoItem& item : state->Items) {
    const std::string status = lower(trimSpace(item.Status));
    std::string description(trimSpace(item.Description));
    if (description.empty()) description = "(no description)";
    out += "- [" + todoSymbol(status) + "] " + description + " (" + status + ")\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tarnwick::droidcli
