/*
 * Turns one recorded tool call into a Markdown summary and body. formatToolWithSummary picks a
 * renderer from the input's shape and the tool name, then appends the result text and exit code to
 * whatever body came back. The renderers give empty strings for input they cannot use, so bad data
 * shows less instead of failing. commandFromArgv unwraps word-list commands before that choice is
 * made, and formatApplyPatch reads a patch line by line and leaves each file's section to
 * writePatchSection.
 */
#include "tarnwick-cli/pkg/providers/codexcli/tool_format.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/base/json.h"
#include "tarnwick-cli/pkg/providers/codexcli/store.h"

namespace tarnwick::codexcli {
namespace {

// Gives nothing both for text that does not parse and for valid JSON of another kind, such as
// "[1]", so callers can use find() on the result without a type check.
std::optional<nlohmann::json> parseObject(std::string_view text) {
  auto parsed = quirn::base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The text at `key`, or empty when it is missing or not text.
std::string textAt(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The part of `line` after `prefix`, when it starts with it.
std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

}  // namespace

std::optional<ArgvCommand> commandFromArgv(const nlohmann::json& command) {
  if (!command.is_array() || command.empty()) return std::nullopt;
  // Checking each word up front is what allows get_ref below to take string references without
  // throwing.
  for (const nlohmann::json& word : command) {
    if (!word.is_string()) return std::nullopt;
  }
  auto word = [&](size_t i) -> const std::string& {
    return command[i].get_ref<const std::string&>();
  };
  const std::string& program = word(0);
  // Compares the base name, so a full path works too: in "/usr/bin/bash" the last slash is at 8
  // and the name starts at 9. Without a slash rfind gives npos, and npos + 1 wraps to 0, which
  // keeps the whole word.
  const std::string_view name = std::string_view(program).substr(program.rfind('/') + 1);
  if ((name == "apply_patch" || name == "applypatch") && command.size() == 2) {
    return ArgvCommand{ArgvCommand::Kind::kPatch, word(1)};
  }
  // Words after the script are the script's own arguments and are dropped: ["sh", "-c", "x",
  // "arg0"] gives "x".
  if ((name == "bash" || name == "sh" || name == "zsh") && command.size() >= 3 &&
      (word(1) == "-c" || word(1) == "-lc")) {
    return ArgvCommand{ArgvCommand::Kind::kScript, word(2)};
  }
  return std::nullopt;
}

namespace {

// The shell-like rendering of a command text: an inline summary for one
// line, a bash block for several.
void formatCommand(std::string_view name, const std::string& command, std::string& summary,
                   std::string& body) {
  // formatShellWithSummary takes JSON text, so the bare command is wrapped in an object first. At
  // most one of the two parts comes back filled, and the other output keeps its value.
  auto [inline_text, block] =
      formatShellWithSummary(quirn::base::json::Encode(nlohmann::json{{"command", command}}));
  if (!inline_text.empty()) summary = fmt::format("Tool use: **{}** {}", name, inline_text);
  if (!block.empty()) body = std::move(block);
}

// The exit code of a JSON-text result, when it carries one.
std::optional<std::string> exitCodeOf(const nlohmann::json& output) {
  auto metadata = output.find("metadata");
  if (metadata == output.end() || !metadata->is_object()) return std::nullopt;
  auto code = metadata->find("exit_code");
  if (code == metadata->end() || !code->is_number()) return std::nullopt;
  // Floating-point codes go through fmt and integers through the JSON encoder; both end up as
  // plain text.
  if (code->is_number_float()) return fmt::format("{}", code->get<double>());
  return quirn::base::json::Encode(*code);
}

}  // namespace

std::pair<std::string, std::string> formatToolWithSummary(schema::ToolInfo& tool,
                                                          std::string_view /*workspace_root*/) {
  std::string summary;
  std::string body;
  if (tool.Input.is_object()) {
    auto custom = tool.Input.find("input");
    auto command = tool.Input.find("command");
    const bool shell_like =
        tool.Name == "shell" || tool.Name == "shell_command" || tool.Name == "exec_command";
    std::optional<ArgvCommand> argv;
    if (shell_like && command != tool.Input.end()) argv = commandFromArgv(*command);
    // The order of these branches matters. A text "input" wins over any command and over the
    // tool's name; an unwrapped word list comes next, so that "shell_command" with a list does not
    // reach the branch that expects a text command.
    if (custom != tool.Input.end() && custom->is_string()) {
      body = formatCustomToolCall(tool.Name, custom->get_ref<const std::string&>());
    } else if (argv && argv->kind == ArgvCommand::Kind::kPatch) {
      body = formatApplyPatch("apply_patch", argv->text);
    } else if (argv) {
      formatCommand(tool.Name, argv->text, summary, body);
    } else if (tool.Name == "shell_command" || tool.Name == "exec_command") {
      // The copy has to be made before the input is encoded, because formatShellWithSummary looks
      // for "command" alone. It is written into the caller's `tool` and stays there after the
      // call.
      if (tool.Input.contains("cmd") && !tool.Input.contains("command")) {
        tool.Input["command"] = tool.Input["cmd"];
      }
      auto [inline_text, block] = formatShellWithSummary(quirn::base::json::Encode(tool.Input));
      if (!inline_text.empty())
        summary = fmt::format("Tool use: **{}** {}", tool.Name, inline_text);
      if (!block.empty()) body = std::move(block);
    } else if (tool.Name == "shell" && command != tool.Input.end() && command->is_string()) {
      formatCommand(tool.Name, command->get<std::string>(), summary, body);
    } else {
      body = formatToolCall(tool.Name, quirn::base::json::Encode(tool.Input));
    }
  }
  if (tool.Output.is_object()) {
    std::string result = textAt(tool.Output, "raw");
    std::optional<std::string> exit_code;
    // The presence of "raw" decides, not its type: a "raw" that is not text shows nothing, and
    // "output" and the exit code are then not looked at.
    if (!tool.Output.contains("raw")) {
      result = textAt(tool.Output, "output");
      exit_code = exitCodeOf(tool.Output);
    }
    std::string_view trimmed = trimSpace(result);
    if (!trimmed.empty()) {
      if (!body.empty()) body += "\n";
      // The limit counts bytes of the trimmed text. A result of 6000 bytes shows its first 5000
      // and the marker; one of exactly 5000 is shown whole.
      std::string shown(trimmed.substr(0, kMaxToolOutputBytes));
      if (trimmed.size() > kMaxToolOutputBytes) shown += "\n... (truncated)";
      body += "```\n" + shown + "\n```";
    }
    if (exit_code) {
      if (!body.empty()) body += "\n";
      body += fmt::format("Exit code: {}", *exit_code);
    }
  }
  // Trimming here removes the blank lines with which custom-call bodies begin and the line breaks
  // with which most renderers end, so those need not care about their position.
  return {std::string(trimSpace(summary)), std::string(trimSpace(body))};
}

std::string formatToolCall(std::string_view name, std::string_view input_json) {
  if (name == "view_image") return formatViewImage(name, input_json);
  if (name == "update_plan") return formatUpdatePlan(name, input_json);
  return "";
}

std::string formatViewImage(std::string_view /*name*/, std::string_view input_json) {
  auto input = parseObject(input_json);
  if (!input) return "";
  const std::string path = textAt(*input, "path");
  return path.empty() ? "" : path + "\n";
}

std::string formatUpdatePlan(std::string_view /*name*/, std::string_view input_json) {
  auto input = parseObject(input_json);
  if (!input) return "";
  auto plan = input->find("plan");
  if (plan == input->end() || !plan->is_array() || plan->empty()) return "";
  // The heading is written before the steps are checked, so a non-empty plan without a usable step
  // still gives the heading alone.
  std::string out = "**Agent task list:**\n";
  for (const nlohmann::json& item : *plan) {
    if (!item.is_object()) continue;
    const std::string step = textAt(item, "step");
    if (step.empty()) continue;
    const std::string status = textAt(item, "status");
    // Any other status, a missing one included, shows as an open box.
    const char* box = status == "completed" ? "- [X]" : status == "in_progress" ? "- [⚡]" : "- [ ]";
    out += fmt::format("{} {}\n", box, step);
  }
  return out;
}

std::pair<std::string, std::string> formatShellWithSummary(std::string_view input_json) {
  auto input = parseObject(input_json);
  if (!input) return {};
  const std::string command = textAt(*input, "command");
  if (command.empty()) return {};
  // Any line break makes it a block, even one at the very end: "ls\n" is not shown inline.
  if (command.find('\n') == std::string::npos) return {fmt::format("`{}`", command), ""};
  return {"", fmt::format("```bash\n{}\n```", command)};
}

std::string formatCustomToolCall(std::string_view name, std::string_view input) {
  if (name == "apply_patch") return formatApplyPatch(name, input);
  if (input.empty()) return "";
  if (input.size() <= kMaxCustomInputBytes) return fmt::format("\n\nInput: ```\n{}\n```\n", input);
  return fmt::format("\n\nInput (truncated): ```\n{}\n...\n```\n",
                     input.substr(0, kMaxCustomInputBytes));
}

void writePatchSection(std::string& out, std::string_view operation, std::string_view path,
                       std::string_view lines) {
  if (lines.empty()) return;
  std::string title(operation);
  // Raises an ASCII first letter, so "add" becomes "Add"; an empty operation is left alone.
  if (!title.empty() && title[0] >= 'a' && title[0] <= 'z')
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
  // `lines` must end with a line break, or the closing fence would be glued to the last diff line.
  out += fmt::format("**{}: `{}`**\n\n```diff\n", title, path);
  out.append(lines);
  out += "```\n\n";
}

// A small state machine: nothing counts before the begin line, an opening line starts a section,
// and following lines collect in `lines` until the next file, the end line or the end of the text.
// Text after the end line is ignored.
std::string formatApplyPatch(std::string_view /*name*/, std::string_view patch) {
  if (patch.empty()) return "";
  static constexpr std::pair<std::string_view, std::string_view> kOpenings[] = {
      {"*** Add File: ", "add"},
      {"*** Modify File: ", "modify"},
      {"*** Update File: ", "update"},
  };
  std::string out;
  bool begun = false;
  std::optional<std::pair<std::string_view, std::string>> section;  // (operation, path)
  std::string lines;
  // Writes the open section but resets nothing, so whoever goes on reading has to clear `lines`
  // and replace or reset `section` afterwards.
  auto flush = [&] {
    if (section) writePatchSection(out, section->first, section->second, lines);
  };

  size_t start = 0;
  // The `<=` lets the text after the last line break count as a line. For "ab" the end is 2 and
  // the next start 3, which ends the loop.
  while (start <= patch.size()) {
    size_t end = patch.find('\n', start);
    if (end == std::string_view::npos) end = patch.size();
    const std::string_view line = patch.substr(start, end - start);
    start = end + 1;

    if (line.starts_with("*** Begin Patch")) {
      begun = true;
      continue;
    }
    if (line.starts_with("*** End Patch")) {
      flush();
      section.reset();
      return out;
    }
    if (!begun) continue;
    bool opened = false;
    for (const auto& [prefix, operation] : kOpenings) {
      if (auto path = after(line, prefix)) {
        flush();
        lines.clear();
        section.emplace(operation, std::string(*path));
        opened = true;
        break;
      }
    }
    if (opened) continue;
    // A deletion has no diff. The open section is flushed first to keep the files in patch order,
    // and with no section open, lines up to the next opening line are dropped.
    if (auto path = after(line, "*** Delete File: ")) {
      flush();
      lines.clear();
      section.reset();
      out += fmt::format("**Delete: `{}`**\n\n", *path);
      continue;
    }
    if (section) {
      lines.append(line);
      lines += "\n";
    }
  }
  // A patch cut off before its end line still shows the file it was writing.
  flush();
  return out;
}

}  // namespace tarnwick::codexcli
