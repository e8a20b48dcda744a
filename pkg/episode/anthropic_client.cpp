/*
 * Asks a language model whether a merge of two episodes still serves both of their goals, and
 * turns its answer into an LLMAnalysis. A request becomes a prompt, the prompt a JSON body, and
 * the body is posted to the Messages endpoint, directly or by way of the proxy. The text of the
 * reply's first content block is then cut down to its JSON object and read field by field. The
 * first step that fails ends the call with an error, and nothing is tried again. The client keeps
 * no state between calls beyond its HTTP client, key and model name; the endpoint is worked out
 * anew for each call.
 */
#include "pkg/episode/anthropic_client.h"

#include <cstdlib>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/llmproxy/llmproxy.h"

namespace quirn::episode {
namespace {

using base::json::OrderedJson;

// The episode heading is written even when there are no contexts, so the prompt names both sides
// in any case. The session line is repeated for each exchange, also when neighbours share a
// session.
void AppendContexts(std::string& out, const std::string& episode,
                    const std::vector<ExchangeContext>& contexts) {
  out += "EPISODE: " + episode + "\n";
  for (const ExchangeContext& c : contexts) {
    out += "\nSession: " + c.SessionID + "\n";
    out += "  Exchange " + c.ExchangeID + ":\n";
    out += "    User: " + c.UserPrompt + "\n";
    out += "    Agent: " + c.AgentReply + "\n";
    out += "    Change: " + c.ChangeType + "\n";
  }
}

// The member `key`, which must have the JSON type the prompt shows when
// present; null reads as absent.
Status ReadBool(const OrderedJson& object, const char* key, bool& out) {
  // On an absent or null member `out` is left alone, so the caller's default stands.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) {
    return Failf("cannot unmarshal {} into field {} of type bool", it->type_name(), key);
  }
  out = it->get<bool>();
  return Ok();
}

// Values are not converted: {"confidence": 3} is an error, not the string "3".
Status ReadString(const OrderedJson& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Failf("cannot unmarshal {} into field {} of type string", it->type_name(), key);
  }
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

// An empty key is accepted here and refused at the first AnalyzeMerge.
AnthropicClient::AnthropicClient(std::chrono::milliseconds timeout, std::string api_key,
                                 std::string model_name)
    : http_(httpclient::ClientOptions{.Timeout = timeout}),
      apiKey(std::move(api_key)),
      model(std::move(model_name)) {}

std::string AnthropicClient::messagesURL() {
  const char* env = std::getenv("QUIRN_ANTHROPIC_BASE_URL");
  std::string_view base =
      (env != nullptr && *env != '\0') ? std::string_view(env) : kDefaultAnthropicBaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/v1/messages";
}

std::string AnthropicClient::requestBody(const std::string& prompt) const {
  // OrderedJson keeps the order of insertion, so the sorted keys come from the order of these
  // lines, and of content before role. A new key has to be put in at its alphabetical place.
  OrderedJson body = OrderedJson::object();
  // Caps the length of the model's answer. An answer cut off at the cap lacks its closing brace
  // and ends as a parse error.
  body["max_tokens"] = 1024;
  body["messages"] = OrderedJson::array({OrderedJson{{"content", prompt}, {"role", "user"}}});
  body["model"] = model;
  return body.dump();
}

Result<std::string> AnthropicClient::buildMergePrompt(const LLMMergeRequest& r) const {
  std::string out = "You are analyzing a merge between two versions of " + r.FilePath + ".\n\n";
  AppendContexts(out, r.SourceEpisode, r.SourceContext);
  out += "\n";
  AppendContexts(out, r.TargetEpisode, r.TargetContext);
  out += "\nCRDT MERGE RESULT:\n```" + r.Language + "\n" + r.MergedContent + "\n```\n\n";
  out +=
      "TASK: Analyze this merge for semantic conflicts, considering what BOTH episodes were "
      "trying to accomplish:\n";
  out += "- What was episode '" + r.SourceEpisode + "' trying to do?\n";
  out += "- What was episode '" + r.TargetEpisode + "' trying to do?\n";
  out +=
      "- Does the merged code serve both goals? If not, describe the conflicts and propose a "
      "fix.\n\n";
  // parseAnalysis looks up these six names and expects these types, so the two must be changed
  // together.
  out +=
      "Respond in JSON format:\n"
      "{\n"
      "  \"hasSemanticConflict\": boolean,\n"
      "  \"conflictDescription\": \"string\",\n"
      "  \"suggestedResolution\": \"string\",\n"
      "  \"suggestedCode\": \"string\",\n"
      "  \"confidence\": \"high|medium|low\",\n"
      "  \"reviewNeeded\": boolean\n"
      "}\n";
  return out;
}

// Takes everything from the first opening to the last closing brace, which drops prose or a code
// fence around the object. Two objects in one answer give a span covering both and the words
// between them, which does not parse.
Result<LLMAnalysis> AnthropicClient::parseAnalysis(std::string_view text) {
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  // The last test catches braces in the wrong order: in "} before {" the closing one is at 0 and
  // the opening one at 9.
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) {
    return Fail("no JSON object found in LLM response");
  }
  auto parsed = base::json::ParseOrdered(text.substr(first, last - first + 1));
  if (!parsed) return Fail(Wrap(parsed.error(), "parse LLM JSON"));
  if (!parsed->is_object()) return Fail("parse LLM JSON: not an object");
  LLMAnalysis a;
  // All six reads run before the loop looks at any result, and the first failure in this order is
  // reported. A missing member keeps its default, and the confidence text is not checked against
  // the three words of the prompt.
  for (Status s : {ReadBool(*parsed, "hasSemanticConflict", a.HasSemanticConflict),
                   ReadString(*parsed, "conflictDescription", a.ConflictDescription),
                   ReadString(*parsed, "suggestedResolution", a.SuggestedResolution),
                   ReadString(*parsed, "suggestedCode", a.SuggestedCode),
                   ReadString(*parsed, "confidence", a.Confidence),
                   ReadBool(*parsed, "reviewNeeded", a.ReviewNeeded)}) {
    if (!s) return Fail(Wrap(s.error(), "parse LLM JSON"));
  }
  return a;
}

Result<LLMAnalysis> AnthropicClient::AnalyzeMerge(const base::Context& parent,
                                                  const LLMMergeRequest& request) {
  // Tested before anything else, so that without a key no request goes out.
  if (apiKey.empty()) return Fail("anthropic api key not configured");
  const base::Context ctx = llmproxy::WithFlow(parent, "integrate");
  QUIRN_ASSIGN_OR_RETURN(std::string prompt, buildMergePrompt(request));
  // The real endpoint is kept apart from the request's URL, because the proxy is told about it
  // when the request is decorated.
  const std::string target = messagesURL();
  httpclient::Request req{.Method = "POST",
                          .URL = llmproxy::Enabled() ? llmproxy::ProxyEndpointFor(target) : target,
                          .Body = requestBody(prompt)};
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("x-api-key", apiKey);
  req.Headers.Set("anthropic-version", "2023-06-01");
  llmproxy::DecorateRequest(ctx, &req, target,
                            {{"Model", model},
                             {"SourceEpisode", request.SourceEpisode},
                             {"TargetEpisode", request.TargetEpisode}});
  QUIRN_ASSIGN_OR_RETURN(httpclient::Response reply, http_.Do(ctx, req));
  // Any other status is an error, 201 included; the trimmed body goes into the message.
  if (reply.StatusCode != 200) {
    return Failf("anthropic error {}: {}", reply.StatusCode, base::TrimSpace(reply.Body));
  }
  auto parsed = base::json::ParseOrdered(reply.Body);
  if (!parsed) return Fail(parsed.error());
  const OrderedJson* content = parsed->is_object() ? base::json::Find(*parsed, "content") : nullptr;
  if (content != nullptr && !content->is_null() && !content->is_array()) {
    return Fail("decode anthropic response: content is not a list");
  }
  if (content == nullptr || content->is_null() || content->empty()) {
    return Fail("anthropic response missing content");
  }
  // If the first block is not an object or has no string "text", this stays empty and
  // parseAnalysis reports that no JSON was found. Later blocks are not read.
  std::string text;
  const OrderedJson& first = content->front();
  if (first.is_object()) {
    if (const OrderedJson* t = base::json::Find(first, "text"); t && t->is_string()) {
      text = t->get<std::string>();
    }
  }
  return parseAnalysis(text);
}

}  // namespace quirn::episode
