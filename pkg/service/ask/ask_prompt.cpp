/*
 * Writes the text the Ask model reads: a system prompt with its sections in a fixed order, then a
 * transcript that grows by appending. ClassifyQuery sorts a question into a category. BuildPrompt
 * takes the category as an argument instead of working it out again, and uses it to choose the
 * example table and to decide on the thinking block. Its result can open a promptBuilder, which
 * adds the separating blank line itself. The section and example texts are compile-time constants,
 * so the prompt varies only with the question, the category and the schemas.
 */
#include "pkg/service/ask/ask_prompt.h"

#include <array>
#include <span>

#include "pkg/base/strings.h"
#include "pkg/service/ask/conventions.h"

namespace quirn::service {
namespace {

constexpr size_t kInitialCapacity = 4096;

// Matched as substrings of lower-cased text, so entries must be lower case, and short ones also
// hit inside longer words: "how is" is found in "show issues". Keep the array size equal to the
// number of phrases: a spare slot would hold an empty view, which find() locates at position 0 in
// any question.
constexpr std::array<std::string_view, 11> kImplementationPhrases = {
    "how does", "how do",         "how is",    "where is", "where do",  "show me",
    "find me",  "implementation", "algorithm", "multiple", "everything"};
constexpr std::array<std::string_view, 7> kMetadataPhrases = {
    "what changed", "recent", "yesterday", "last week", "how many", "stats", "count"};

// One worked example, holding either tool with arguments or a tool_calls array. BuildPrompt looks
// at tool_calls first and ignores the other two when it is not blank.
struct promptExample {
  std::string_view question;
  std::string_view reasoning;
  std::string_view tool;
  std::string_view arguments;
  std::string_view tool_calls;
};

constexpr promptExample kMetadataExamples[] = {
    {"What changed yesterday?", "Date-based metadata query → search_decisions with since filter",
     "search_decisions",
     R"({"query": "", "limit": 20, "filters": {"since": "2025-10-24T00:00:00Z"}})", ""},
    {"How many decisions this week?", "Statistics query → get_stats", "get_stats",
     R"({"type": "timeline"})", ""},
};
constexpr promptExample kTopicExamples[] = {
    {"Recent auth decisions", "Topic metadata query → search_decisions with tags",
     "search_decisions", R"({"query": "auth", "limit": 20, "filters": {"tags": ["auth"]}})", ""},
};
constexpr promptExample kImplementationExamples[] = {
    {"How does authentication work?", "Implementation detail → search_code with broad term",
     "search_code", R"({"query": "authenticate", "limit": 30})", ""},
    {"Show me email validation code", "Specific pattern → search_code scoped to Go", "search_code",
     R"({"query": "validateEmail", "filePattern": "*.go", "limit": 20})", ""},
    {"Summarise bird physics decisions and show the code",
     "Needs metadata plus implementation details → batch search_decisions and search_code "
     "together",
     "", "",
     R"([{"tool":"search_decisions","arguments":{"query":"bird physics","limit":10}},)"
     R"({"tool":"search_code","arguments":{"query":"bird","limit":25}}])"},
};

constexpr std::string_view kRole =
    "You are Quirn Ask, a tool-calling agent (not a chat assistant) specialising in Quirn's "
    "decision history.\n\n"
    "Respond only with JSON tool calls or JSON answers. Never emit natural language outside "
    "JSON.";

constexpr std::string_view kStrategy =
    "<strategy>\n"
    "1. Classify the query and decide whether metadata tools are sufficient\n"
    "2. Select the minimal set of tools and batch independent calls using the tool_calls array\n"
    "3. Keep every argument valid JSON and reuse prior results when possible\n"
    "4. Synthesize decisive answers with [exchangeId] citations\n"
    "</strategy>";

constexpr std::string_view kThinking =
    "<thinking>\n"
    "Work step-by-step before choosing tools:\n"
    "1. What information is required?\n"
    "2. Which tools provide that information?\n"
    "3. Can multiple tools be issued in parallel?\n"
    "</thinking>";

// Lines full of quotes are raw literals, where \n would stay a backslash and an n, so their line
// feeds come from ordinary literals in between.
constexpr std::string_view kConstraints =
    "<constraints>\n"
    "- Respond ONLY with valid JSON\n"
    R"(- Single tool format: {"tool_call": {"tool": "name", "arguments": {...}}})"
    "\n"
    R"(- Parallel tools: {"tool_calls": [{"tool": "name", "arguments": {...}}, ...]})"
    "\n"
    R"(- Final answer format: {"answer": "...", "results": [...]})"
    "\n"
    "- Include [exchangeId] citations in answers\n"
    "- Keep result summaries under 220 characters\n"
    "</constraints>";

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

}  // namespace

// Returns at the first hit, so "what changed in the algorithm" is kImplementation although "what
// changed" is a metadata phrase. An empty question matches nothing and becomes kTopic.
QueryCategory ClassifyQuery(std::string_view question) {
  const std::string lowered = ask::ToLowerSimple(question);
  for (std::string_view phrase : kImplementationPhrases) {
    if (lowered.find(phrase) != std::string::npos) return QueryCategory::kImplementation;
  }
  for (std::string_view phrase : kMetadataPhrases) {
    if (lowered.find(phrase) != std::string::npos) return QueryCategory::kMetadata;
  }
  return QueryCategory::kTopic;
}

std::string renderToolSchema(std::string_view name, std::string_view description,
                             const base::json::Json& arguments) {
  std::string out;
  out.append("<tool name=\"").append(name).append("\">\n");
  std::string_view trimmed = base::TrimSpace(description);
  if (!trimmed.empty()) out.append("<description>").append(trimmed).append("</description>\n");
  // An empty object, or a value that is not an object, gets no arguments element at all.
  if (arguments.is_object() && !arguments.empty()) {
    out.append("<arguments>").append(base::json::Encode(arguments)).append("</arguments>\n");
  }
  out.append("</tool>");
  return out;
}

std::string BuildPrompt(std::string_view question, QueryCategory category,
                        const std::vector<ask::ToolSchema>& schemas) {
  std::string out;
  out.reserve(kInitialCapacity);
  out.append(kRole).append("\n\n");
  out.append(kStrategy).append("\n\n");
  if (category == QueryCategory::kImplementation) out.append(kThinking).append("\n\n");

  // Topic examples are the starting choice, so a category matched by neither test below still gets
  // a list.
  std::span<const promptExample> examples = kTopicExamples;
  if (category == QueryCategory::kMetadata) examples = kMetadataExamples;
  if (category == QueryCategory::kImplementation) examples = kImplementationExamples;
  out.append("<examples>\n");
  for (const promptExample& e : examples) {
    out.append("<example>\n");
    out.append("<user>").append(e.question).append("</user>\n");
    out.append("<reasoning>").append(e.reasoning).append("</reasoning>\n");
    if (!Blank(e.tool_calls)) {
      out.append("<tool_calls>").append(e.tool_calls).append("</tool_calls>\n");
    } else {
      out.append("<tool>").append(e.tool).append("</tool>\n");
      if (!Blank(e.arguments))
        out.append("<arguments>").append(e.arguments).append("</arguments>\n");
    }
    out.append("</example>\n");
  }
  out.append("</examples>\n\n");

  // With no schemas the whole section goes, so the prompt never shows an empty tools element.
  if (!schemas.empty()) {
    out.append("<tools>\n");
    for (const ask::ToolSchema& s : schemas) {
      // renderToolSchema ends without a line feed, so one is added here.
      out.append(renderToolSchema(s.Name, s.Description, s.Arguments)).append("\n");
    }
    out.append("</tools>\n\n");
  }
  out.append(kConstraints).append("\n\n");
  out.append("<query>").append(base::TrimSpace(question)).append("</query>");
  return out;
}

promptBuilder::promptBuilder(std::string_view system_prompt) {
  text_.reserve(kInitialCapacity);
  // A blank prompt leaves the text empty, so the first block starts at the very beginning.
  if (!Blank(system_prompt)) text_.append(system_prompt).append("\n\n");
}

// Blankness only decides whether to write: the text itself goes in untrimmed. The closing blank
// line separates it from whatever header comes next.
void promptBuilder::block(std::string_view header, std::string_view text) {
  if (Blank(text)) return;
  text_.append(header).append("\n").append(text).append("\n\n");
}

void promptBuilder::addUser(std::string_view text) { block("User:", text); }
void promptBuilder::addAssistant(std::string_view text) { block("Assistant:", text); }
// The header carries the tool's name, so it is written in pieces here, and the blank check of
// block() has to be repeated.
void promptBuilder::addTool(std::string_view tool, std::string_view text) {
  if (Blank(text)) return;
  text_.append("Tool[").append(tool).append("] Result:\n").append(text).append("\n\n");
}

}  // namespace quirn::service
