// Agent session files as the agents write them today, for the end-to-end
// tests: appended one record at a time, as the agents append them.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"

namespace quirn::e2e {

// Appends one record and a line feed in one write.
inline void AppendJsonLine(const std::string& path, const base::json::Json& record) {
  const std::string line = base::json::Encode(record) + "\n";
  FILE* f = ::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(::fwrite(line.data(), 1, line.size(), f), line.size());
  ASSERT_EQ(::fclose(f), 0);
}

// Claude Code names a project's folder after its absolute path, every byte
// that is not a letter, a digit or "-" turned into "-".
inline std::string ClaudeFolderName(const std::string& path) {
  std::string name = path;
  for (char& c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '-';
  }
  return name;
}

// A Claude Code transcript: one record per content block, the records of one
// assistant reply sharing their message id, chained by uuid and parentUuid,
// tool results in user records.
class ClaudeTranscript {
 public:
  using Json = base::json::Json;

  ClaudeTranscript(const std::string& home, std::string cwd, std::string session)
      : cwd_(std::move(cwd)), session_(std::move(session)) {
    const std::string dir = home + "/.claude/projects/" + ClaudeFolderName(cwd_);
    EXPECT_TRUE(base::MakeDirs(dir, 0755));
    path_ = dir + "/" + session_ + ".jsonl";
  }
  const std::string& session() const { return session_; }

  void UserPrompt(const std::string& text) {
    Json r = Base("user");
    r["message"] = {{"role", "user"}, {"content", text}};
    Append(r);
  }
  void AssistantText(const std::string& message_id, const std::string& text) {
    Json r = Assistant(message_id);
    r["message"]["content"] = Json::array({{{"type", "text"}, {"text", text}}});
    Append(r);
  }
  void ToolUse(const std::string& message_id, const std::string& tool_id, const std::string& name,
               const Json& input) {
    Json r = Assistant(message_id);
    r["message"]["content"] =
        Json::array({{{"type", "tool_use"}, {"id", tool_id}, {"name", name}, {"input", input}}});
    r["message"]["stop_reason"] = "tool_use";
    Append(r);
  }
  void ToolResult(const std::string& tool_id, const std::string& content, const Json& result) {
    Json r = Base("user");
    Json item = {{"tool_use_id", tool_id}, {"type", "tool_result"}, {"content", content}};
    r["message"] = {{"role", "user"}, {"content", Json::array({item})}};
    r["toolUseResult"] = result;
    Append(r);
  }

 private:
  Json Base(const std::string& type) {
    Json r = Json::object();
    r["parentUuid"] = parent_.empty() ? Json() : Json(parent_);
    r["isSidechain"] = false;
    r["userType"] = "external";
    r["cwd"] = cwd_;
    r["sessionId"] = session_;
    r["version"] = "2.0.37";
    r["gitBranch"] = "main";
    r["type"] = type;
    parent_ = base::NewUuidString();
    r["uuid"] = parent_;
    r["timestamp"] = base::FormatRFC3339Nano(base::Now());
    return r;
  }
  Json Assistant(const std::string& message_id) {
    Json r = Base("assistant");
    r["requestId"] = "req_" + message_id;
    r["message"] = {{"model", "claude-sonnet-4-5-20250929"},
                    {"id", message_id},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", 12}, {"output_tokens", 34}}}};
    return r;
  }
  void Append(const Json& record) { AppendJsonLine(path_, record); }

  std::string path_, cwd_, session_, parent_;
};

// A Codex CLI rollout under ~/.codex/sessions/YYYY/MM/DD: the session_meta
// header, the environment message, then per turn the prompt (as a response
// item and as an event), the turn context, tool calls as response items with
// their outputs, the reply as an event and a response item, token counts.
class CodexRollout {
 public:
  using Json = base::json::Json;

  CodexRollout(const std::string& home, std::string cwd, std::string id)
      : cwd_(std::move(cwd)), id_(std::move(id)) {
    const std::string now = base::FormatRFC3339Nano(base::Now());
    const std::string dir = home + "/.codex/sessions/" + now.substr(0, 4) + "/" + now.substr(5, 2) +
                            "/" + now.substr(8, 2);
    EXPECT_TRUE(base::MakeDirs(dir, 0755));
    std::string stamp = now.substr(0, 19);
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    path_ = dir + "/rollout-" + stamp + "-" + id_ + ".jsonl";
    Line("session_meta", {{"id", id_},
                          {"timestamp", now},
                          {"cwd", cwd_},
                          {"originator", "codex_cli_rs"},
                          {"cli_version", "0.46.0"},
                          {"instructions", nullptr},
                          {"source", "cli"},
                          {"model_provider", "openai"}});
    Line("response_item",
         {{"type", "message"},
          {"role", "user"},
          {"content", Json::array({{{"type", "input_text"},
                                    {"text", "<environment_context>\n  <cwd>" + cwd_ +
                                                 "</cwd>\n</environment_context>"}}})}});
  }

  void Prompt(const std::string& text) {
    Line("response_item", {{"type", "message"},
                           {"role", "user"},
                           {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}});
    Line("event_msg", {{"type", "user_message"}, {"message", text}, {"kind", "plain"}});
    Line("turn_context", {{"cwd", cwd_},
                          {"approval_policy", "on-request"},
                          {"sandbox_policy", {{"mode", "workspace-write"}}},
                          {"model", "gpt-5-codex"},
                          {"effort", "medium"},
                          {"summary", "auto"}});
  }
  // A "shell" call whose command is an argument list, as execvp takes it.
  std::string ShellCall(const Json& argv) {
    const std::string call = "call_" + std::to_string(++seq_) + "Xq7";
    Json arguments = {{"command", argv}, {"workdir", cwd_}, {"timeout_ms", 120000}};
    Line("response_item", {{"type", "function_call"},
                           {"name", "shell"},
                           {"arguments", arguments.dump()},
                           {"call_id", call}});
    return call;
  }
  void CallOutput(const std::string& call, const std::string& output) {
    Json result = {{"output", output}, {"metadata", {{"exit_code", 0}, {"duration_seconds", 0.1}}}};
    Line("response_item",
         {{"type", "function_call_output"}, {"call_id", call}, {"output", result.dump()}});
  }
  void Reply(const std::string& text) {
    Line("event_msg", {{"type", "agent_message"}, {"message", text}});
    Line("response_item", {{"type", "message"},
                           {"role", "assistant"},
                           {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}});
    Line("event_msg", {{"type", "token_count"},
                       {"info",
                        {{"last_token_usage", {{"input_tokens", 6120}, {"output_tokens", 97}}},
                         {"model_context_window", 272000}}}});
  }
  const std::string& id() const { return id_; }

 private:
  void Line(const std::string& type, const Json& payload) {
    AppendJsonLine(path_, {{"timestamp", base::FormatRFC3339Nano(base::Now())},
                           {"type", type},
                           {"payload", payload}});
  }

  std::string path_, cwd_, id_;
  int seq_ = 0;
};

}  // namespace quirn::e2e
