/*
 * Turns an enrichment request into a decision card by asking a completion provider and reading the
 * JSON in its reply. Enrich builds the prompt and calls RawCompletion, which puts a time limit
 * around callCompletion and its choice between primary and fallback. The reply text then passes
 * through extractJSON and DecodeCard, and Enrich checks the title and fills in the members the
 * model does not supply. A reply that cannot be used is an error and does not lead to another
 * provider call.
 */
#include "pkg/enrichment/enricher.h"

#include <cctype>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace quirn::enrichment {
namespace {

using base::json::Json;

constexpr std::string_view kNoProviders = "no completion providers configured";

// A missing or null member leaves out as it was and is no error; only a value of another type
// fails.
Status ReadText(const Json& reply, const char* key, std::string& out) {
  const Json* value = base::json::Find(reply, key);
  if (value == nullptr || value->is_null()) return Ok();
  if (!value->is_string()) {
    return Failf("cannot unmarshal {} into field {} of type string", value->type_name(), key);
  }
  out = value->get<std::string>();
  return Ok();
}

// Builds the list aside and assigns it at the end, so a bad element leaves out untouched. A null
// element becomes an empty string: ["a", null] gives "a" and "". An empty array still sets out,
// unlike a missing member.
Status ReadTags(const Json& reply, OptionalStrings& out) {
  const Json* value = base::json::Find(reply, "tags");
  if (value == nullptr || value->is_null()) return Ok();
  if (!value->is_array()) {
    return Failf("cannot unmarshal {} into field tags of type []string", value->type_name());
  }
  std::vector<std::string> tags;
  for (const Json& t : *value) {
    if (t.is_null()) {
      tags.emplace_back();
    } else if (t.is_string()) {
      tags.push_back(t.get<std::string>());
    } else {
      return Failf("cannot unmarshal {} into field tags of type string", t.type_name());
    }
  }
  out = std::move(tags);
  return Ok();
}

// The reply object's seven members into a card (the rest left to the caller).
Result<DecisionEnrichment> DecodeCard(std::string_view json) {
  QUIRN_ASSIGN_OR_RETURN(Json reply, base::json::Parse(json));
  DecisionEnrichment card;
  // A bare null decodes without error, as if every member were missing; the title check in Enrich
  // then decides.
  if (reply.is_null()) return card;
  if (!reply.is_object()) {
    return Failf("cannot unmarshal {} into a decision card", reply.type_name());
  }
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "title", card.Title));
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "intent", card.Intent));
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "approach", card.Approach));
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "impact", card.Impact));
  QUIRN_RETURN_IF_ERROR(ReadTags(reply, card.Tags));
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "phase", card.Phase));
  QUIRN_RETURN_IF_ERROR(ReadText(reply, "complexity", card.Complexity));
  return card;
}

// Takes the first name that is not blank, model before provider, so the card's origin is never
// empty.
std::string GeneratedBy(const CompletionResult& result) {
  if (std::string_view model = base::TrimSpace(result.Model); !model.empty()) {
    return std::string(model);
  }
  if (std::string_view provider = base::TrimSpace(result.Provider); !provider.empty()) {
    return std::string(provider);
  }
  return "unknown";
}

}  // namespace

// Either function may be empty, since callCompletion tests each before calling it. A timeout of
// zero or less sets no limit beyond the caller's context.
ClaudeEnricher::ClaudeEnricher(std::chrono::nanoseconds timeout, CompletionFunc primary,
                               CompletionFunc fallback)
    : timeout_(timeout), primary_(std::move(primary)), fallback_(std::move(fallback)) {}

// The fallback runs only when the primary is unset or returns an error; a success holding no
// result is returned as it is. Both attempts share ctx and so one time limit: with 30 seconds, a
// primary that fails after 20 leaves the fallback 10.
Result<std::optional<CompletionResult>> ClaudeEnricher::callCompletion(const base::Context& ctx,
                                                                       const std::string& prompt,
                                                                       bool* used_fallback) const {
  *used_fallback = false;
  std::optional<Error> primary_error;
  if (primary_) {
    auto result = primary_(ctx, prompt);
    if (result) return result;
    primary_error = result.error();
  }
  if (fallback_) {
    *used_fallback = true;
    auto result = fallback_(ctx, prompt);
    if (result) return result;
    if (!primary_error) return Fail(result.error());
    // Both texts; the last attempt's kind, so a report of the failure can
    // name it without its text.
    std::string both = primary_error->message() + "\n" + result.error().message();
    // Walks from the fallback's error down its causes and takes the first kind found, so a kind
    // wrapped in plain errors still reaches the caller.
    for (const Error* e = &result.error(); e != nullptr; e = e->cause()) {
      if (e->kind() != nullptr) return Fail(Error(*e->kind(), std::move(both)));
    }
    return Fail(Error(std::move(both)));
  }
  if (primary_error) return Fail(*primary_error);
  // Reached only when neither function is set.
  return Fail("no completion provider succeeded");
}

Result<std::optional<CompletionResult>> ClaudeEnricher::RawCompletion(const base::Context& parent,
                                                                      const std::string& prompt,
                                                                      bool* used_fallback) const {
  *used_fallback = false;
  if (!HasProviders()) return Fail(std::string(kNoProviders));
  auto [ctx, cancel] =
      timeout_.count() > 0 ? base::WithTimeout(parent, timeout_) : base::WithCancel(parent);
  auto result = callCompletion(ctx, prompt, used_fallback);
  // The result is already in hand, so this only ends the context, on success and failure alike.
  cancel();
  return result;
}

Result<DecisionEnrichment> ClaudeEnricher::Enrich(const base::Context& ctx,
                                                  const EnrichmentRequest& request,
                                                  bool* used_fallback) const {
  *used_fallback = false;
  if (!HasProviders()) return Fail(std::string(kNoProviders));
  const std::string prompt = promptBuilder.BuildEnrichmentPrompt(request);
  QUIRN_ASSIGN_OR_RETURN(std::optional<CompletionResult> result,
                         RawCompletion(ctx, prompt, used_fallback));
  // No result and a reply of nothing but white space are treated alike, before any search for
  // JSON.
  if (!result || base::TrimSpace(result->Text).empty()) {
    return Fail("completion returned empty response");
  }
  const std::string json = extractJSON(result->Text);
  if (json.empty()) return Failf("no JSON found in completion result: {}", result->Text);
  auto decoded = DecodeCard(json);
  if (!decoded) {
    return Failf("failed to parse enrichment JSON: {} (json: {})", decoded.error().message(), json);
  }
  DecisionEnrichment card = std::move(*decoded);
  // The title is the only member that must be there; a blank one counts as missing.
  if (base::TrimSpace(card.Title).empty()) {
    return Fail("enrichment missing required field: title");
  }
  // The id comes from the request, never from the reply, so the model cannot attach the card to
  // another exchange.
  card.ExchangeID = request.ExchangeID;
  card.Complexity = normalizeComplexity(card.Complexity);
  card.GeneratedAt = base::Now();
  card.GeneratedBy = GeneratedBy(*result);
  return card;
}

// Returns a reply that starts with a brace whole, and otherwise gathers lines. From "Here:",
// "```json", "{"title":"x"}" and "```" on separate lines, only the third is kept. The result may
// be empty or still not valid JSON, which Enrich handles.
std::string ClaudeEnricher::extractJSON(std::string_view reply) {
  const std::string_view trimmed = base::TrimSpace(reply);
  if (trimmed.starts_with('{')) return std::string(trimmed);
  std::string out;
  bool first = true;
  bool in_fence = false;
  auto keep = [&](std::string_view line) {
    // A flag rather than a test for empty out, because the first kept line may itself be empty.
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  std::string_view rest = trimmed;
  for (;;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with("```")) {
      in_fence = !in_fence;
    } else if (in_fence) {
      keep(line);
    } else {
      const std::string_view t = base::TrimSpace(line);
      // Outside a fence a line must look like part of an object: "tags": ["a"] is kept for its
      // quote and colon, plain prose is dropped.
      if (t.starts_with('{') || t.starts_with('}') || line.find("\":") != std::string_view::npos) {
        keep(line);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Maps the model's wording to three values: " Hard " is trimmed and lowered to "hard" and gives
// "high". Anything unknown, an empty text included, becomes "medium" rather than an error.
std::string ClaudeEnricher::normalizeComplexity(std::string_view text) {
  std::string word(base::TrimSpace(text));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes outside ASCII can have as plain char.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "low" || word == "easy" || word == "simple") return "low";
  if (word == "high" || word == "hard" || word == "complex" || word == "difficult") return "high";
  return "medium";
}

}  // namespace quirn::enrichment
