// The Ask agent: the model is sent the whole transcript each round, asks for
// tools by writing a JSON envelope, and ends with a JSON answer.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/llmproxy/llmproxy.h"
#include "pkg/service/ask/ask_prompt.h"
#include "pkg/service/ask/ask_service.h"
#include "pkg/service/ask/conventions.h"
#include "pkg/service/ask/search_code.h"

namespace quirn::service {
namespace {

using base::json::Json;
using base::json::OrderedJson;

constexpr std::string_view kJSONCorrection =
    "ERROR: You must respond with valid JSON only. Do not output conversational text, markdown, "
    "or explanations. Respond with either:\n"
    R"(1. Tool call: {"tool_call": {"tool": "search_decisions", "arguments": {...}}})"
    "\n"
    R"(2. Final answer: {"answer": "...", "results": [{"exchangeId": "...", "title": "...", )"
    R"("summary": "...", "confidence": "high"}]})"
    "\n"
    "Pure JSON only. Try again.";

std::string ParameterCorrection(const std::string& cause, const std::string& tool) {
  return fmt::format(
      "ERROR: Tool call failed: {}\n\nPlease check the tool schema and provide all required "
      "parameters correctly. Tool: {}\nReview the tool definition in the Available tools section "
      "and try again with correct parameters.",
      cause, tool);
}

// Sorts failures by wording: a cause with one of these words, in lower case, can get a correction
// turn instead of ending the conversation. The worker's own "invalid tool call: missing tool"
// qualifies.
bool IsParameterError(const std::string& text) {
  return text.find("requires") != std::string::npos || text.find("invalid") != std::string::npos ||
         text.find("missing") != std::string::npos;
}

// Valid JSON text without the white space between its tokens; with
// `escape_html`, "<", ">", "&", U+2028 and U+2029 inside strings escaped.
std::string CompactJSONText(std::string_view text, bool escape_html) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
        out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(c));
        continue;
      } else if (escape_html && c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out.push_back(c);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

// A member that must be a text (or null, read as empty).
Status ReadText(const Json& object, std::string_view key, std::string& out) {
  const Json* v = base::json::Find(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(std::string(key) + ": not a text");
  out = v->get<std::string>();
  return Ok();
}

// Reads one call from its raw text. A JSON null gives an empty optional, not an error, and a
// missing "tool" leaves the name empty. The arguments are kept as the slice of JSON the model
// wrote and reach the registry in that form.
Result<std::optional<askToolCall>> DecodeCall(std::string_view raw) {
  QUIRN_ASSIGN_OR_RETURN(Json value, base::json::Parse(raw));
  if (value.is_null()) return std::optional<askToolCall>();
  if (!value.is_object()) return Fail("tool call: not an object");
  askToolCall call;
  QUIRN_RETURN_IF_ERROR(ReadText(value, "tool", call.Tool));
  QUIRN_ASSIGN_OR_RETURN(std::vector<base::json::RawMember> members, base::json::RawMembers(raw));
  if (const std::string_view* args = base::json::FindRaw(members, "arguments")) {
    call.Arguments = std::string(*args);
  }
  return std::optional<askToolCall>(std::move(call));
}

// The reply envelope: {"tool_call"?, "tool_calls"?, "answer"?, "results"?};
// other keys are ignored, a member of the wrong kind fails it.
Result<askClaudePayload> DecodeEnvelope(std::string_view text) {
  QUIRN_ASSIGN_OR_RETURN(Json value, base::json::Parse(text));
  askClaudePayload out;
  if (value.is_null()) return out;
  if (!value.is_object()) return Fail("reply is not a JSON object");
  QUIRN_ASSIGN_OR_RETURN(std::vector<base::json::RawMember> members, base::json::RawMembers(text));

  std::vector<std::optional<askToolCall>> many;
  if (const std::string_view* raw = base::json::FindRaw(members, "tool_calls")) {
    QUIRN_ASSIGN_OR_RETURN(Json list, base::json::Parse(*raw));
    if (!list.is_null()) {
      if (!list.is_array()) return Fail("tool_calls: not a list");
      QUIRN_ASSIGN_OR_RETURN(std::vector<std::string_view> items, base::json::RawElements(*raw));
      // A null item keeps its place as an empty optional; the worker later fails it as a call with
      // no tool.
      for (std::string_view item : items) {
        QUIRN_ASSIGN_OR_RETURN(std::optional<askToolCall> call, DecodeCall(item));
        many.push_back(std::move(call));
      }
    }
  }
  std::optional<askToolCall> one;
  if (const std::string_view* raw = base::json::FindRaw(members, "tool_call")) {
    QUIRN_ASSIGN_OR_RETURN(one, DecodeCall(*raw));
  }
  QUIRN_RETURN_IF_ERROR(ReadText(value, "answer", out.Answer));
  if (const Json* results = base::json::Find(value, "results");
      results != nullptr && !results->is_null()) {
    if (!results->is_array()) return Fail("results: not a list");
    for (const Json& item : *results) {
      askClaudeResult r;
      if (!item.is_null()) {
        if (!item.is_object()) return Fail("results: not a list of objects");
        QUIRN_RETURN_IF_ERROR(ReadText(item, "exchangeId", r.ExchangeID));
        QUIRN_RETURN_IF_ERROR(ReadText(item, "key", r.Key));
        QUIRN_RETURN_IF_ERROR(ReadText(item, "title", r.Title));
        QUIRN_RETURN_IF_ERROR(ReadText(item, "summary", r.Summary));
        QUIRN_RETURN_IF_ERROR(ReadText(item, "answer", r.Answer));
        QUIRN_RETURN_IF_ERROR(ReadText(item, "confidence", r.Confidence));
      }
      out.Results.push_back(std::move(r));
    }
  }
  // A non-empty list wins over the single call. With "tool_calls": [] and a "tool_call", the
  // single one is used; if that is null, no call is added and the reply counts as an answer.
  if (!many.empty()) {
    out.Calls = std::move(many);
  } else if (one) {
    out.Calls.push_back(std::move(one));
  }
  return out;
}

// One call's failure in an iteration.
struct toolCallError {
  size_t index = 0;
  std::optional<askToolCall> call;
  Error cause;
};

}  // namespace

// Finds the likely JSON in a reply without parsing it. Text that starts with a brace or bracket is
// returned trimmed; otherwise the body of the first fenced block is taken, so prose followed by a
// fenced {"answer":"x"} gives just that object. With no fence or an empty block the trimmed text
// comes back.
std::string extractResultJSON(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::string(text);
  if (trimmed.front() == '{' || trimmed.front() == '[') return std::string(trimmed);
  std::vector<std::string_view> collected;
  bool inside = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    const bool fence = base::TrimSpace(line).starts_with("```");
    if (fence) {
      // The second fence ends the search, so later blocks are ignored; a block that is never
      // closed runs to the end of the text.
      if (inside) break;
      inside = true;
    } else if (inside) {
      collected.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!collected.empty()) {
    std::string joined;
    for (size_t i = 0; i < collected.size(); ++i) {
      if (i > 0) joined += '\n';
      joined.append(collected[i]);
    }
    std::string_view body = base::TrimSpace(joined);
    if (!body.empty()) return std::string(body);
  }
  return std::string(trimmed);
}

// Tries the whole reply first, then the part from the first brace on. For: Let me check.
// {"tool_call": {...}} the first attempt fails and the second yields the call with "Let me check."
// as Preamble. When a fenced block parses on the first attempt, the prose around it is not kept.
Result<askClaudePayload> parseClaudePayload(std::string_view reply) {
  std::string_view trimmed = base::TrimSpace(reply);
  if (auto env = DecodeEnvelope(extractResultJSON(trimmed))) return env;
  const size_t brace = trimmed.find('{');
  if (brace != std::string_view::npos && brace > 0) {
    if (auto env = DecodeEnvelope(extractResultJSON(trimmed.substr(brace)))) {
      env->Preamble = std::string(base::TrimSpace(trimmed.substr(0, brace)));
      return env;
    }
  }
  return Fail("unrecognized Claude payload");
}

std::string compactArguments(std::string_view raw) {
  if (raw.empty()) return "";
  if (!base::json::Parse(raw)) return std::string(raw);
  return CompactJSONText(raw, false);
}

// Rebuilds one call in the envelope form for the transcript, as a single "tool_call" even if the
// model sent a list. Absent arguments become null; arguments that do not parse give an empty
// string.
std::string compactJSON(const askToolCall& call) {
  std::string arguments = "null";
  if (!call.Arguments.empty()) {
    if (!base::json::Parse(call.Arguments)) return "";
    arguments = CompactJSONText(call.Arguments, true);
  }
  return R"({"tool_call":{"tool":)" + base::json::EncodeString(call.Tool) + R"(,"arguments":)" +
         arguments + "}}";
}

Result<std::string> AskServiceImpl::callClaude(const base::Context& ctx,
                                               const std::string& prompt) {
  std::shared_ptr<ClaudeClient> client = getClaudeClient();
  if (!client) {
    const std::string model = currentClaudeModel();
    client = newCLIClient(model);
    SetClaudeClient(client, model);
  }
  const base::Context call_ctx = llmproxy::WithFlow(ctx, "ask");
  QUIRN_ASSIGN_OR_RETURN(CompletionResponse response, client->CompleteWithUsage(call_ctx, prompt));
  if (response.Usage && GetCreditsClient()) {
    const std::string token = options_.GetAccessToken ? options_.GetAccessToken() : "";
    recordUsageAsync(*response.Usage, token);
  }
  return std::move(response.Content);
}

std::string AskServiceImpl::buildInitialContext(const base::Context& ctx) {
  types::TimelineRequest req;
  req.Limit = 100;
  req.IncludeManual = true;
  auto timeline = getTimelineWithCache(ctx, req);
  // The context is optional: a timeline that fails to load or has no entries yields an empty text,
  // and the conversation goes on.
  if (!timeline || ask::EntriesOf(*timeline).empty()) return "";
  const std::vector<types::TimelineEntry>& entries = ask::EntriesOf(*timeline);
  std::set<std::string> paths;
  std::map<std::string, int64_t> extensions;
  std::vector<std::string> first_seen;  // extensions in the order met
  for (const types::TimelineEntry& e : entries) {
    if (!e.FileChanges) continue;
    for (const types::FileChange& c : *e.FileChanges) {
      if (c.FilePath.empty()) continue;
      paths.insert(c.FilePath);
      const size_t dot = c.FilePath.rfind('.');
      if (dot == std::string::npos || dot == 0 || dot == c.FilePath.size() - 1) continue;
      std::string ext = c.FilePath.substr(dot);
      // The count is per change, so a file changed three times counts three times, while `paths`
      // holds it once.
      if (extensions[ext]++ == 0) first_seen.push_back(ext);
    }
  }
  // Stable, so equal counts keep the order met: with .md met before .ts at 2 each and .go at 5,
  // the list is .go, .md, .ts.
  std::stable_sort(
      first_seen.begin(), first_seen.end(),
      [&](const std::string& a, const std::string& b) { return extensions[a] > extensions[b]; });
  if (first_seen.size() > 3) first_seen.resize(3);

  std::string out = "📊 Decision History Context:\n";
  out += fmt::format("- Total decisions: {}\n", entries.size());
  // Entries are taken as newest first: the last one opens the date range, and the first five are
  // listed as recent.
  out += fmt::format("- Date range: {} to {}\n", ask::FormatDate(entries.back().Timestamp),
                     ask::FormatDate(entries.front().Timestamp));
  out += fmt::format("- Files modified: {} unique files\n", paths.size());
  if (!first_seen.empty()) {
    std::string joined;
    for (size_t i = 0; i < first_seen.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += first_seen[i];
    }
    out += "- Primary file types: " + joined + "\n";
  }
  const size_t titles = std::min<size_t>(5, entries.size());
  if (titles > 0) {
    out += "- Recent decisions:\n";
    for (size_t i = 0; i < titles; ++i) {
      out += "  • " + ask::CutWithEllipsis(deriveAskTitle(entries[i]), 60) + "\n";
    }
  }
  return out;
}

// Runs rounds of model call and tool calls until a reply holds no calls, a failure can't be
// corrected or the iterations run out. Each round sends the transcript as it stands, and the tool
// results appended at its end are what the next round builds on. Decisions and code matches
// gathered from the results go into the returned conversation, next to the answer.
askConversation AskServiceImpl::runToolConversation(const base::Context& ctx,
                                                    const std::string& session_id,
                                                    const std::vector<askMessage>& history,
                                                    const AskRequest& request) {
  askConversation out;
  out.Traces.reserve(4);
  const QueryCategory category = ClassifyQuery(request.Query);
  promptBuilder transcript =
      newPromptBuilder(BuildPrompt(request.Query, category, registry_->Schemas()));
  // A conversation with history gets its earlier turns instead of the timeline digest; turns with
  // a role other than the two below are left out.
  if (history.empty()) transcript.addUser(buildInitialContext(ctx));
  for (const askMessage& m : history) {
    if (m.role == "user") {
      transcript.addUser(m.content);
    } else if (m.role == "assistant") {
      transcript.addAssistant(m.content);
    }
  }
  transcript.addUser(request.Query);

  // One cache for the whole conversation, so tools in later rounds share it with earlier ones.
  auto cache = std::make_shared<ask::FileContentCache>();
  int64_t step = 1;
  // Each flag marks a correction already sent, so the same kind of failure again ends the
  // conversation. Both are cleared by a round whose tools succeed; a parameter correction also
  // clears the JSON one.
  bool json_correction = false;
  bool parameter_correction = false;
  // Moves `out` away, so the result has to be returned at once; traces and decisions from finished
  // rounds go along with the error.
  auto fail = [&](Error e) {
    out.Err = std::move(e);
    return std::move(out);
  };

  for (int iteration = 0; iteration < kAskMaxIterations; ++iteration) {
    auto reply = callClaude(ctx, transcript.String());
    if (!reply) return fail(reply.error());
    auto payload = parseClaudePayload(*reply);
    if (!payload) {
      if (json_correction) {
        return fail(
            Error(fmt::format("failed to parse Claude response after correction: {} "
                              "(payload: {})",
                              payload.error().message(), *reply)));
      }
      warn("Warning: Claude returned non-JSON response, sending correction\n");
      transcript.addUser(kJSONCorrection);
      json_correction = true;
      continue;
    }
    if (!base::TrimSpace(payload->Preamble).empty()) transcript.addAssistant(payload->Preamble);
    // A reply without calls is final, even with an empty answer such as {}.
    if (payload->Calls.empty()) {
      out.Response = askClaudeResponse{.Answer = std::move(payload->Answer),
                                       .Results = std::move(payload->Results)};
      return out;
    }

    // The iteration's calls, each on its own slot, on at most eight threads;
    // the first failure cancels the others' shared context.
    const std::vector<std::optional<askToolCall>>& calls = payload->Calls;
    // Sized before the threads start, and each index is written by one worker, so the slots need
    // no lock.
    std::vector<std::optional<ask::ToolResult>> results(calls.size());
    auto [iteration_ctx, cancel] = base::WithCancel(ctx);
    const base::Context tool_ctx = ask::WithFileContentCache(iteration_ctx, cache);
    std::mutex failure_mu;
    std::optional<toolCallError> failure;
    std::atomic<size_t> next{0};
    auto worker = [&] {
      // The atomic counter hands each index to one worker. After a failure the loop goes on: the
      // remaining calls are still passed to Execute, with the cancelled context.
      for (size_t i = next++; i < calls.size(); i = next++) {
        const std::optional<askToolCall> call = calls[i];
        Result<std::optional<ask::ToolResult>> r =
            call ? registry_->Execute(tool_ctx, call->Tool, call->Arguments)
                 : Result<std::optional<ask::ToolResult>>(Fail("invalid tool call: missing tool"));
        if (r) {
          results[i] = std::move(*r);
          continue;
        }
        std::lock_guard lock(failure_mu);
        // The first failure to take the lock is kept, whatever its index; errors that the
        // cancellation causes in other calls must not replace it.
        if (!failure) {
          failure = toolCallError{.index = i, .call = call, .cause = r.error()};
          cancel();
        }
      }
    };
    const size_t threads = std::min(kAskMaxParallelCalls, calls.size());
    std::vector<std::thread> pool;
    pool.reserve(threads);
    // Starts at 1 because this thread works too: three calls need two extra threads.
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    // After the joins, `results` and `failure` can be read without the lock, and no other thread
    // still refers to this round's locals.
    for (std::thread& t : pool) t.join();
    cancel();

    if (failure) {
      const std::string cause = failure->cause.message();
      // The whole round is dropped, including calls that succeeded: the transcript gets the
      // correction but none of the results, and the model has to ask again.
      if (IsParameterError(cause) && !parameter_correction) {
        warn(fmt::format("Warning: Tool call failed with parameter error: {}\n", cause));
        transcript.addUser(ParameterCorrection(cause, failure->call ? failure->call->Tool : ""));
        parameter_correction = true;
        json_correction = false;
        continue;
      }
      return fail(failure->cause);
    }

    // Results are taken in call order after all threads are done, so steps and transcript do not
    // depend on which tool finished first.
    for (size_t i = 0; i < calls.size(); ++i) {
      // A tool may succeed with no result; such a call leaves no trace or transcript turn and
      // takes no step number.
      if (!results[i]) continue;
      const askToolCall& call = *calls[i];
      ask::ToolResult& result = *results[i];
      for (const types::TimelineEntry& e : result.Entries) {
        if (!e.ExchangeID.empty()) out.Decisions.insert_or_assign(e.ExchangeID, e);
      }
      // For search_code the full matches are kept in CodeMatches under their exchange, while the
      // model is shown the summarized payload.
      OrderedJson shown = result.Data;
      if (call.Tool == "search_code") {
        if (const OrderedJson* list = result.Data.is_object() && result.Data.contains("results")
                                          ? &result.Data["results"]
                                          : nullptr;
            list != nullptr && list->is_array()) {
          for (const OrderedJson& item : *list) {
            if (!item.is_object()) continue;
            auto id = item.find("exchangeId");
            if (id == item.end() || !id->is_string() || id->get<std::string>().empty()) continue;
            AskCodeMatch m;
            if (auto p = item.find("filePath"); p != item.end() && p->is_string()) {
              m.FilePath = p->get<std::string>();
            }
            if (auto n = item.find("lineNumber"); n != item.end() && n->is_number()) {
              m.LineNumber = static_cast<int64_t>(n->get<double>());
            }
            if (auto s = item.find("snippet"); s != item.end() && s->is_string()) {
              m.Snippet = s->get<std::string>();
            }
            if (auto lines = item.find("contextLines"); lines != item.end() && lines->is_array()) {
              for (const OrderedJson& l : *lines) {
                if (l.is_string()) m.ContextLines.push_back(l.get<std::string>());
              }
            }
            out.CodeMatches[id->get<std::string>()].push_back(std::move(m));
          }
        }
        shown = ask::summarizeSearchCodePayload(result.Data);
      }
      const std::string encoded = base::json::Encode(shown);
      ToolTrace trace{.Step = step,
                      .Tool = call.Tool,
                      .Arguments = truncate(compactArguments(call.Arguments), 160),
                      .ResultSummary = result.Summary};
      out.Traces.push_back(trace);
      recordTrace(session_id, trace);
      transcript.addAssistant(compactJSON(call));
      transcript.addTool(call.Tool, encoded);
      ++step;
    }
    json_correction = false;
    parameter_correction = false;
  }
  // Reached when every iteration ended in tool calls or a correction, none in an answer.
  return fail(Error("tool interaction exceeded iteration limit"));
}

}  // namespace quirn::service
