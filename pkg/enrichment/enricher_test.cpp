/*
 * Exercises ClaudeEnricher without a model, by handing it small completion functions whose answers
 * are fixed beforehand. The two static helpers are checked by tables of input and wanted output.
 * The Enrich tests then follow a reply through extraction, decoding and field checks, and the
 * completion tests vary which function is present, fails or answers. Most calls start their
 * fallback flag at the opposite of the wanted value, so a call that forgot to write it would fail
 * the test. The last test gives the enricher a short deadline of its own to show that both
 * functions share it.
 */
#include "pkg/enrichment/enricher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace quirn::enrichment {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Far longer than a scripted function takes, so the deadline plays no part in the tests that use
// it.
constexpr auto kTimeout = std::chrono::seconds(30);

// A completion function that answers `text` (or fails with `error`) and
// counts its calls.
struct Scripted {
  std::string text{};
  std::string error{};
  std::string model = "claude-test";
  std::string provider = "anthropic-api";
  // Shared by every copy of the script. Func copies the script into the function it returns, and a
  // plain counter would count in that copy, out of the test's sight.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  CompletionFunc Func() const {
    // The copy is taken when Func is called: later changes to text, error, model or provider do
    // not reach a function already handed out, and the function may outlive the script.
    return [*this](const base::Context&,
                   const std::string&) -> Result<std::optional<CompletionResult>> {
      ++*calls;
      // A non-empty error wins over the text. With both empty the function succeeds with an empty
      // text, which is a different case from failing.
      if (!error.empty()) return Fail(error);
      return CompletionResult{.Text = text, .Model = model, .Provider = provider};
    };
  }
};

// The card names no exchange, so the ID of a finished card can only come from the request.
// "Medium" is capitalised to show that the complexity is normalised on the way.
const std::string kCard =
    R"({"title":"Retry uploads","intent":"Flaky network","approach":"Back-off","impact":"Fewer )"
    R"(failures","tags":["network","upload"],"phase":"Hardening","complexity":"Medium"})";

EnrichmentRequest Request() {
  EnrichmentRequest r;
  r.ExchangeID = "s:1";
  r.UserPrompt = "add retries";
  return r;
}

TEST(ExtractJSONTest, Table) {
  // A reply that begins with "{" once trimmed is returned to its end, trailing words included.
  // Inside a fence lines are kept as they are, blank ones too. Outside a fence each line is judged
  // alone: in the "Sure." case the title and tags lines stay because they hold a quote followed by
  // a colon, while the elements "a" and "b" and the closing bracket drop out.
  const std::pair<std::string, std::string> cases[] = {
      {"  {\"a\":1}  \n", "{\"a\":1}"},
      {"{\"a\":1} and more", "{\"a\":1} and more"},
      {"Here is the card:\n```json\n{\n  \"title\": \"x\",\n\n  \"tags\": [\n    \"a\"\n  "
       "]\n}\n```\n"
       "Hope that helps.",
       "{\n  \"title\": \"x\",\n\n  \"tags\": [\n    \"a\"\n  ]\n}"},
      {"Sure.\n{\n  \"title\": \"x\",\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ]\n}\nDone.",
       "{\n  \"title\": \"x\",\n  \"tags\": [\n}"},
      {"prose mentioning \"key\": here\nmore prose", "prose mentioning \"key\": here"},
      // A fence must open its raw line: an indented one is prose.
      {"Intro\n  ```json\nplain line\n{\"a\":1}\n  ```", "{\"a\":1}"},
      {"nothing here", ""},
      {"", ""},
  };
  for (const auto& [reply, want] : cases) {
    EXPECT_EQ(ClaudeEnricher::extractJSON(reply), want) << reply;
  }
}

TEST(NormalizeComplexityTest, Table) {
  // Letter case and surrounding blanks do not matter, but the whole remaining text must be a known
  // word: "very hard" contains "hard" and still gives "medium".
  const std::pair<const char*, const char*> cases[] = {
      {"low", "low"},          {"Easy", "low"},     {" simple ", "low"},   {" HIGH ", "high"},
      {"hard", "high"},        {"Complex", "high"}, {"difficult", "high"}, {"Medium", "medium"},
      {"very hard", "medium"}, {"", "medium"},      {"\tLOW\n", "low"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ClaudeEnricher::normalizeComplexity(in), want) << in;
  }
}

TEST(EnrichTest, ACardFromTheReply) {
  Scripted primary{.text = "```json\n" + kCard + "\n```"};
  ClaudeEnricher enricher(kTimeout, primary.Func(), nullptr);
  // Starts as true so that the check below proves that Enrich writes false when the primary
  // answers.
  bool used_fallback = true;
  // Taken before the call, so the card's time must not lie earlier. The check allows equality
  // because both readings may fall on the same clock tick.
  const base::Time before = base::Now();
  DecisionEnrichment card =
      enricher.Enrich(base::Context::Background(), Request(), &used_fallback).value();
  EXPECT_FALSE(used_fallback);
  EXPECT_EQ(card.ExchangeID, "s:1");
  EXPECT_EQ(card.Title, "Retry uploads");
  EXPECT_EQ(card.Intent, "Flaky network");
  EXPECT_EQ(card.Approach, "Back-off");
  EXPECT_EQ(card.Impact, "Fewer failures");
  EXPECT_EQ(card.Tags, (std::vector<std::string>{"network", "upload"}));
  EXPECT_EQ(card.Phase, "Hardening");
  EXPECT_EQ(card.Complexity, "medium");
  EXPECT_EQ(card.GeneratedBy, "claude-test");
  EXPECT_LE(before, card.GeneratedAt);
}

TEST(EnrichTest, GeneratedByModelThenProviderThenUnknown) {
  struct Case {
    std::string model, provider, want;
  };
  // Both names are trimmed before they are judged: a model of a space and a tab counts as none,
  // and the provider takes its place.
  const Case cases[] = {{" claude-x ", "claude-cli", "claude-x"},
                        {" \t", " claude-cli ", "claude-cli"},
                        {"", "", "unknown"}};
  for (const Case& c : cases) {
    Scripted primary{.text = kCard, .model = c.model, .provider = c.provider};
    ClaudeEnricher enricher(kTimeout, primary.Func(), nullptr);
    bool used = false;
    EXPECT_EQ(enricher.Enrich(base::Context::Background(), Request(), &used)->GeneratedBy, c.want);
  }
}

TEST(EnrichTest, RepliesThatGiveNoCard) {
  // The cases fail at successive stages: a blank reply, a reply without JSON, text that the
  // decoder rejects, and a card whose title is missing or blank. The card with trailing words gets
  // past extraction because it begins with "{", and fails only in parsing. Just the start of each
  // message is compared, since the decoder's own words may follow.
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "completion returned empty response"},
      {"I cannot help with that.", "no JSON found in completion result: I cannot help with that."},
      {kCard + " trailing words", "failed to parse enrichment JSON: "},
      {R"({"title":"t","tags":"one"})", "failed to parse enrichment JSON: "},
      {R"({"title":5})", "failed to parse enrichment JSON: "},
      {R"({"title":"   ","intent":"i","approach":"a","impact":"m","tags":["x"],"phase":"p"})",
       "enrichment missing required field: title"},
      {R"({"intent":"no title"})", "enrichment missing required field: title"},
  };
  for (const auto& [reply, error] : cases) {
    Scripted primary{.text = reply};
    ClaudeEnricher enricher(kTimeout, primary.Func(), nullptr);
    bool used = true;
    auto card = enricher.Enrich(base::Context::Background(), Request(), &used);
    // Must stop the test here if a card came back, because the next line reads the error, which a
    // successful result does not have.
    ASSERT_FALSE(card) << reply;
    EXPECT_THAT(card.error().message(), StartsWith(error)) << reply;
    EXPECT_FALSE(used);
  }
  // The parse error names the decoder's complaint and the extracted text.
  Scripted primary{.text = R"({"title":5})"};
  bool used = false;
  // The raw literal below begins with a space and keeps one closing bracket of its own, so the
  // text looked for is the bracketed JSON at the end of the message.
  EXPECT_THAT(ClaudeEnricher(kTimeout, primary.Func(), nullptr)
                  .Enrich(base::Context::Background(), Request(), &used)
                  .error()
                  .message(),
              HasSubstr(R"( (json: {"title":5}))"));
}

TEST(CallCompletionTest, FallbackMatrix) {
  struct Case {
    const char* name;
    // No value means that the function is not configured, as opposed to one that is there and
    // fails.
    std::optional<Scripted> primary, fallback;
    std::string text;   // the answer's text, or
    std::string error;  // the error
    bool used_fallback;
    // Checked only when the case has a fallback.
    int fallback_calls;
  };
  // What decides is failure, not content: an empty text from the primary is a success and leaves
  // the fallback uncalled. A primary that fails alone leaves the flag false, since there was
  // nothing to fall back on, while a lone fallback sets it even when it fails.
  const Case cases[] = {
      {"primary answers", Scripted{.text = "p"}, Scripted{.text = "f"}, "p", "", false, 0},
      {"primary empty: no fallback", Scripted{.text = ""}, Scripted{.text = "f"}, "", "", false, 0},
      {"primary fails, fallback answers", Scripted{.error = "no key"}, Scripted{.text = "f"}, "f",
       "", true, 1},
      {"primary fails alone", Scripted{.error = "no key"}, std::nullopt, "", "no key", false, 0},
      {"fallback alone answers", std::nullopt, Scripted{.text = "f"}, "f", "", true, 1},
      {"fallback alone fails", std::nullopt, Scripted{.error = "tool broke"}, "", "tool broke",
       true, 1},
      {"both fail", Scripted{.error = "no key"}, Scripted{.error = "tool broke"}, "",
       "no key\ntool broke", true, 1},
  };
  for (const Case& c : cases) {
    // An absent script becomes an empty function, which the enricher takes as not configured.
    ClaudeEnricher enricher(kTimeout, c.primary ? c.primary->Func() : nullptr,
                            c.fallback ? c.fallback->Func() : nullptr);
    bool used = !c.used_fallback;
    auto result = enricher.RawCompletion(base::Context::Background(), "prompt", &used);
    EXPECT_EQ(used, c.used_fallback) << c.name;
    if (c.fallback) {
      EXPECT_EQ(c.fallback->calls->load(), c.fallback_calls) << c.name;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      // The result has two layers: it may succeed and still hold no completion. Both are checked
      // before the text is read.
      ASSERT_TRUE(*result) << c.name;
      EXPECT_EQ((*result)->Text, c.text) << c.name;
    }
  }
  // An empty answer of the primary is no reason for the fallback, and no card.
  Scripted empty{.text = ""}, fallback{.text = kCard};
  bool used = true;
  auto card = ClaudeEnricher(kTimeout, empty.Func(), fallback.Func())
                  .Enrich(base::Context::Background(), Request(), &used);
  EXPECT_EQ(card.error().message(), "completion returned empty response");
  EXPECT_FALSE(used);
  EXPECT_EQ(fallback.calls->load(), 0);
  // Only the fallback: a card from it says so.
  fallback.provider = "claude-cli";
  // Func is called anew because the function made earlier still carries the old provider.
  card = ClaudeEnricher(kTimeout, nullptr, fallback.Func())
             .Enrich(base::Context::Background(), Request(), &used);
  ASSERT_TRUE(card);
  EXPECT_TRUE(used);
}

TEST(CallCompletionTest, NeitherFunction) {
  ClaudeEnricher enricher(kTimeout, nullptr, nullptr);
  bool used = true;
  // Enrich and RawCompletion report missing functions in words of their own, whereas
  // callCompletion, called directly, gives its general message. The flag is still written, as
  // false, although nothing was called.
  EXPECT_EQ(enricher.Enrich(base::Context::Background(), Request(), &used).error().message(),
            "no completion providers configured");
  EXPECT_FALSE(used);
  EXPECT_EQ(enricher.RawCompletion(base::Context::Background(), "p", &used).error().message(),
            "no completion providers configured");
  EXPECT_EQ(enricher.callCompletion(base::Context::Background(), "p", &used).error().message(),
            "no completion provider succeeded");
}

TEST(CallCompletionTest, ASlowPrimarySpendsTheDeadlineOfBoth) {
  // The primary waits for its context: the enricher's 200 ms deadline.
  CompletionFunc slow = [](const base::Context& ctx,
                           const std::string&) -> Result<std::optional<CompletionResult>> {
    // Ends early with the context's error once the deadline passes. Were the deadline not handed
    // to the primary, it would sleep the full minute and answer "late", and the test would fail on
    // getting a result.
    QUIRN_RETURN_IF_ERROR(base::SleepFor(ctx, std::chrono::seconds(60)));
    return CompletionResult{.Text = "late"};
  };
  // Declared before the enricher because the fallback holds a reference to it and must not outlive
  // it.
  std::atomic<bool> fallback_saw_an_ended_context{false};
  CompletionFunc fallback = [&](const base::Context& ctx,
                                const std::string&) -> Result<std::optional<CompletionResult>> {
    // The fallback is still called after the time is used up, but with a context that has already
    // ended. It therefore fails with the same message as the primary, which is why the joined
    // error shows that line twice.
    fallback_saw_an_ended_context = ctx.Done();
    QUIRN_RETURN_IF_ERROR(ctx.Err());
    return CompletionResult{.Text = "in time"};
  };
  ClaudeEnricher enricher(std::chrono::milliseconds(200), slow, fallback);
  bool used = false;
  auto result = enricher.RawCompletion(base::Context::Background(), "p", &used);
  ASSERT_FALSE(result);
  EXPECT_TRUE(used);
  EXPECT_TRUE(fallback_saw_an_ended_context);
  EXPECT_EQ(result.error().message(), "context deadline exceeded\ncontext deadline exceeded");
}

}  // namespace
}  // namespace quirn::enrichment
