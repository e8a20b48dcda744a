#include "pkg/tui/highlight.h"

#include <gtest/gtest.h>

#include <string>

namespace quirn::tui {
namespace {

TEST(HighlightContent, ChoosesTheLanguageByNameThenByContent) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    const char* word;  // a keyword that must come back coloured
  } cases[] = {
      {"by extension", "src/main.c", "int main(void) { return 0; }\n", "return"},
      {"shell script by its first line", "bin/run", "#!/bin/sh\nif true; then echo hi; fi\n",
       "then"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = highlightContent(c.content, c.file);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_NE(got->find("\x1b[00;38;05;"), std::string::npos) << *got;
    // The word sits right after a colour sequence of its own.
    const size_t at = got->find(std::string("m") + c.word + "\x1b[m");
    EXPECT_NE(at, std::string::npos) << *got;
  }
}

TEST(HighlightContent, UnknownNameAndPlainContentComeBackAsPlainText) {
  const std::string content = "just some words\nand more words\n";
  auto got = highlightContent(content, "notes.zzqq");
  ASSERT_TRUE(got) << got.error().message();
  // Plain text keeps every word; only the formatter's reset sequences may
  // be added around it.
  std::string stripped;
  for (size_t i = 0; i < got->size(); ++i) {
    if ((*got)[i] == '\x1b') {
      while (i < got->size() && (*got)[i] != 'm') ++i;
      continue;
    }
    stripped += (*got)[i];
  }
  EXPECT_EQ(stripped, content);
  EXPECT_EQ(got->find("38;05;"), std::string::npos) << *got;
}

TEST(HighlightContent, CommentsTakeTheMonokaiGrey) {
  auto got = highlightContent("/* note */\nint x;\n", "a.c");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find("38;05;242"), std::string::npos) << *got;
}

}  // namespace
}  // namespace quirn::tui
