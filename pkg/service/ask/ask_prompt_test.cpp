/*
 * Checks question classification, prompt assembly, tool schema rendering and the transcript.
 * Structural tests count tags in the prompt, and a golden comparison pins the full text for one
 * question of each category. The tool section comes from the real registry, so a change to a
 * registered tool's schema also changes what the golden files must hold. Setting
 * QUIRN_UPDATE_GOLDEN rewrites those files before they are compared.
 */
#include "pkg/service/ask/ask_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pkg/base/files.h"
#include "pkg/service/ask/tool.h"

namespace quirn::service {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tool context is left with its defaults, as only the schemas are needed and no tool is run.
// They are copied out before the temporary registry is released.
std::vector<ask::ToolSchema> FiveSchemas() {
  return ask::NewRegistry(std::make_shared<ask::ToolContext>())->Schemas();
}

// Moves on by one byte after a hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ClassifyQueryTest, ImplementationPhrasesComeFirst) {
  struct Case {
    const char* question;
    QueryCategory want;
  } cases[] = {
      {"everything recent", QueryCategory::kImplementation},
      {"my account", QueryCategory::kMetadata},  // it holds "count"
      {"HOW DOES it work", QueryCategory::kImplementation},
      {"Where is the parser?", QueryCategory::kImplementation},
      {"what changed last week", QueryCategory::kMetadata},
      {"Show me the STATS", QueryCategory::kImplementation},
      {"Recent auth decisions", QueryCategory::kMetadata},
      {"auth decisions", QueryCategory::kTopic},
      {"", QueryCategory::kTopic},
      {"WHÈRE IS ÇA", QueryCategory::kTopic},  // "whère" is not "where"
      {"ÉVERYTHING", QueryCategory::kTopic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyQuery(c.question), c.want) << c.question;
  }
}

TEST(BuildPromptTest, SectionsFollowTheCategory) {
  const auto schemas = FiveSchemas();
  const std::string topic = BuildPrompt("auth decisions", QueryCategory::kTopic, schemas);
  EXPECT_THAT(topic, Not(HasSubstr("<thinking>")));
  // The closing bracket in the pattern keeps the enclosing "<examples>" tag out of the count.
  EXPECT_EQ(Count(topic, "<example>"), 1u);
  const std::string metadata = BuildPrompt("how many", QueryCategory::kMetadata, schemas);
  EXPECT_THAT(metadata, Not(HasSubstr("<thinking>")));
  EXPECT_EQ(Count(metadata, "<example>"), 2u);
  const std::string impl = BuildPrompt("how does it work", QueryCategory::kImplementation, schemas);
  EXPECT_EQ(Count(impl, "<thinking>"), 1u);
  EXPECT_EQ(Count(impl, "<example>"), 3u);
  EXPECT_EQ(Count(impl, "<tool_calls>"), 1u);
  // "<tool name=" matches rendered schemas only; the examples write a plain "<tool>".
  EXPECT_EQ(Count(impl, "<tool name="), 5u);

  const std::string bare = BuildPrompt("  why?\n", QueryCategory::kTopic, {});
  EXPECT_THAT(bare, Not(HasSubstr("<tools>")));
  EXPECT_THAT(bare, Not(HasSubstr("<tool name")));
  EXPECT_THAT(bare, EndsWith("</constraints>\n\n<query>why?</query>"));
  EXPECT_THAT(bare, StartsWith("You are Quirn Ask, a tool-calling agent"));
}

TEST(BuildPromptTest, EachCategoryMatchesItsGolden) {
  const auto schemas = FiveSchemas();
  struct Case {
    QueryCategory category;
    const char* question;
    const char* golden;
  } cases[] = {
      {QueryCategory::kMetadata, "What changed yesterday?", "prompt_metadata.txt"},
      {QueryCategory::kTopic, "Auth <decisions> & tokens", "prompt_topic.txt"},
      {QueryCategory::kImplementation, "  How does login work?  ", "prompt_implementation.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string got = BuildPrompt(c.question, c.category, schemas);
    const std::string path = std::string(QUIRN_TESTDATA_DIR) + "/ask/" + c.golden;
    // Only the variable's presence counts, whatever its value. The fresh file is read back and
    // compared below, so an updating run passes unless writing or reading goes wrong.
    if (std::getenv("QUIRN_UPDATE_GOLDEN") != nullptr) {
      ASSERT_TRUE(base::WriteFileAtomic(path, got, 0644));
    }
    auto want = base::ReadFile(path);
    // A missing golden ends the test here, while a mismatch lets the other categories run.
    ASSERT_TRUE(want) << path;
    EXPECT_EQ(got, *want);
  }
}

TEST(RenderToolSchemaTest, BlankDescriptionAndNoArguments) {
  EXPECT_EQ(renderToolSchema("t", "   ", base::json::Json::object()), "<tool name=\"t\">\n</tool>");
  EXPECT_EQ(renderToolSchema("t", " d \n", {{"b", 1}, {"a", {{"z", 1}, {"y", "<"}}}}),
            "<tool name=\"t\">\n<description>d</description>\n"
            "<arguments>{\"a\":{\"y\":\"\\u003c\",\"z\":1},\"b\":1}</arguments>\n</tool>");
}

TEST(PromptBuilderTest, BlocksAreAppendedAndBlankTextsAddNothing) {
  promptBuilder p = newPromptBuilder("SYSTEM");
  p.addUser("  two  spaces  ");
  p.addTool("search_code", " \n\t ");
  p.addAssistant("");
  p.addTool("get_stats", "{}");
  p.addAssistant("thinking");
  // The blank search_code result and the empty assistant text leave no header behind.
  EXPECT_EQ(p.String(),
            "SYSTEM\n\nUser:\n  two  spaces  \n\nTool[get_stats] Result:\n{}\n\n"
            "Assistant:\nthinking\n\n");
  EXPECT_EQ(newPromptBuilder(" \n").String(), "");
  // The question keeps its blanks as a user block, trimmed inside <query>.
  const std::string system = BuildPrompt("  why  ", QueryCategory::kTopic, {});
  promptBuilder q = newPromptBuilder(system);
  q.addUser("  why  ");
  EXPECT_THAT(q.String(), EndsWith("<query>why</query>\n\nUser:\n  why  \n\n"));
}

}  // namespace
}  // namespace quirn::service
