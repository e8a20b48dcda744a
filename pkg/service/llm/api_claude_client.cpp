/*
 * Sends one prompt to the Messages API as a single POST and turns the JSON reply into plain text.
 * Complete and CompleteWithUsage both end in call(), which builds the body, picks the proxy or the
 * direct URL, checks the HTTP status, and has DecodeReply pull out the few members it needs. The
 * counts travel back through the TokenUsage pointer, which Complete leaves null. A failure at any
 * stage comes back as an error whose text names that stage, with no partial text or usage.
 */
#include "pkg/service/llm/api_claude_client.h"

#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/episode/anthropic_client.h"
#include "pkg/llmproxy/llmproxy.h"

namespace quirn::service {
namespace {

using base::json::OrderedJson;

// The members of a Messages reply that are read, with the types they must
// have; null counts as absent.
struct Reply {
  std::string ID;
  // True only for a list with at least one element, which lets call() tell "missing content" from
  // content that holds no text.
  bool HasContent = false;
  std::vector<std::pair<std::string, std::string>> Blocks;  // type, text
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

// An absent or null member leaves `out` as it was, so the defaults in Reply stand; a value of
// another type fails the whole decode.
Status ReadText(const OrderedJson* value, const char* field, std::string& out) {
  if (value == nullptr || value->is_null()) return Ok();
  if (!value->is_string()) {
    return Failf("cannot unmarshal {} into field {} of type string", value->type_name(), field);
  }
  out = value->get<std::string>();
  return Ok();
}

// Whole numbers only: 11 is read, while 11.5 or "11" is an error.
Status ReadInt(const OrderedJson* value, const char* field, int64_t& out) {
  if (value == nullptr || value->is_null()) return Ok();
  if (!value->is_number_integer()) {
    return Failf("cannot unmarshal {} into field {} of type int", value->type_name(), field);
  }
  out = value->get<int64_t>();
  return Ok();
}

// A body that is just `null` decodes to an empty Reply, so call() reports missing content, not a
// decode error.
Result<Reply> DecodeReply(std::string_view body) {
  QUIRN_ASSIGN_OR_RETURN(OrderedJson doc, base::json::ParseOrdered(body));
  Reply reply;
  if (doc.is_null()) return reply;
  if (!doc.is_object()) return Failf("cannot unmarshal {} into a reply object", doc.type_name());
  QUIRN_RETURN_IF_ERROR(ReadText(base::json::Find(doc, "id"), "id", reply.ID));
  if (const OrderedJson* content = base::json::Find(doc, "content");
      content != nullptr && !content->is_null()) {
    if (!content->is_array()) {
      return Failf("cannot unmarshal {} into field content of type list", content->type_name());
    }
    reply.HasContent = !content->empty();
    for (const OrderedJson& block : *content) {
      std::string type, text;
      // A null block stays in the list as two empty strings: it counts as content but adds no
      // text.
      if (!block.is_null()) {
        if (!block.is_object()) {
          return Failf("cannot unmarshal {} into a content block", block.type_name());
        }
        QUIRN_RETURN_IF_ERROR(ReadText(base::json::Find(block, "type"), "content.type", type));
        QUIRN_RETURN_IF_ERROR(ReadText(base::json::Find(block, "text"), "content.text", text));
      }
      reply.Blocks.emplace_back(std::move(type), std::move(text));
    }
  }
  if (const OrderedJson* usage = base::json::Find(doc, "usage");
      usage != nullptr && !usage->is_null()) {
    if (!usage->is_object()) {
      return Failf("cannot unmarshal {} into field usage", usage->type_name());
    }
    QUIRN_RETURN_IF_ERROR(
        ReadInt(base::json::Find(*usage, "input_tokens"), "usage.input_tokens", reply.InputTokens));
    QUIRN_RETURN_IF_ERROR(ReadInt(base::json::Find(*usage, "output_tokens"), "usage.output_tokens",
                                  reply.OutputTokens));
  }
  return reply;
}

}  // namespace

// A negative limit reaches the HTTP client as 0, while `timeout` keeps the value given, which
// Timeout() hands back.
APIClaudeClient::APIClaudeClient(std::string api_key, std::string model_name,
                                 std::chrono::nanoseconds call_timeout)
    : httpClient(httpclient::ClientOptions{
          .Timeout = call_timeout.count() > 0 ? call_timeout : std::chrono::nanoseconds(0)}),
      apiKey(std::move(api_key)),
      model(std::move(model_name)),
      timeout(call_timeout) {}

Result<std::shared_ptr<APIClaudeClient>> NewAPIClaudeClient(const std::string& api_key,
                                                            const std::string& model,
                                                            std::chrono::nanoseconds timeout) {
  // `key` and `name` are views into the arguments, hence the std::string copies handed to the
  // client.
  const std::string_view key = base::TrimSpace(api_key);
  if (key.empty()) return Fail("anthropic api key not configured");
  std::string_view name = base::TrimSpace(model);
  if (name.empty()) name = kDefaultAskModel;
  return std::make_shared<APIClaudeClient>(std::string(key), std::string(name), timeout);
}

Result<std::string> APIClaudeClient::Complete(const base::Context& ctx, const std::string& prompt) {
  return call(ctx, prompt, nullptr);
}

Result<CompletionResponse> APIClaudeClient::CompleteWithUsage(const base::Context& ctx,
                                                              const std::string& prompt) {
  TokenUsage usage;
  // Taken before call() so that the span covers the whole request; call() sets CompletedAt once
  // the reply has passed its checks.
  usage.StartedAt = base::Now();
  QUIRN_ASSIGN_OR_RETURN(std::string text, call(ctx, prompt, &usage));
  return CompletionResponse{.Content = std::move(text), .Usage = std::move(usage)};
}

Result<std::string> APIClaudeClient::call(const base::Context& parent, const std::string& prompt,
                                          TokenUsage* usage) {
  auto [ctx, cancel] =
      timeout.count() > 0 ? base::WithTimeout(parent, timeout) : base::WithCancel(parent);
  // Cancels the context on each return path below, so an early error does not leave the timer
  // pending.
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  // The ordered type keeps members in the order they are added, and the tests compare the encoded
  // body as text: model, max_tokens, messages.
  OrderedJson body = OrderedJson::object();
  body["model"] = model;
  body["max_tokens"] = kAnthropicMaxTokens;
  body["messages"] = OrderedJson::array(
      {{{"role", "user"},
        {"content", OrderedJson::array({{{"type", "text"}, {"text", prompt}}})}}});

  const std::string target = episode::AnthropicClient::messagesURL();
  httpclient::Request request{
      .Method = "POST",
      .URL = llmproxy::Enabled() ? llmproxy::ProxyEndpointFor(target) : target,
      .Body = base::json::Encode(body)};
  request.Headers.Set("Content-Type", "application/json");
  request.Headers.Set("x-api-key", apiKey);
  request.Headers.Set("anthropic-version", "2023-06-01");
  // Runs after the standard headers are set and gets the direct URL as well, because request.URL
  // may already point at the proxy.
  llmproxy::DecorateRequest(ctx, &request, target, {{"Model", model}});

  auto response = httpClient.Do(ctx, request);
  if (!response) return Fail(Wrap(response.error(), "anthropic request failed"));
  // An HTTP error status is still a completed request for Do(), so it has to be caught here,
  // before the body is decoded as a reply.
  if (response->StatusCode >= 400) {
    return Failf("anthropic error {}: {}", response->StatusCode, base::TrimSpace(response->Body));
  }
  auto reply = DecodeReply(response->Body);
  if (!reply) return Fail(Wrap(reply.error(), "decode anthropic response"));
  if (!reply->HasContent) return Fail("anthropic response missing content");
  std::string text;
  for (const auto& [type, block_text] : reply->Blocks) {
    if (type == "text") text += block_text;
  }
  // Trimming serves just this test; the text itself is returned with its outer spaces and line
  // breaks.
  if (base::TrimSpace(text).empty()) return Fail("anthropic response empty");
  if (usage != nullptr) {
    usage->PromptTokens = reply->InputTokens;
    usage->CompletionTokens = reply->OutputTokens;
    // The reply's two counts are added here: 120 in and 30 out give 150.
    usage->TotalTokens = reply->InputTokens + reply->OutputTokens;
    usage->Model = model;
    usage->Provider = "anthropic";
    usage->HeliconeRequestID = response->Headers.Get("Helicone-Id");
    usage->AnthropicID = reply->ID;
    usage->CompletedAt = base::Now();
    usage->CostSource = "client";
  }
  return text;
}

}  // namespace quirn::service
