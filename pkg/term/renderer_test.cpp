/*
 * Checks the renderer by what a screen shows after its bytes are written, and in places by the
 * bytes themselves. Draw feeds each frame to a fake terminal of ten by four cells, so successive
 * draws in a test build on the same screen, just as the renderer builds on its last frame.
 */
#include "pkg/term/renderer.h"

#include <gtest/gtest.h>

#include "pkg/term/fake_terminal.h"

namespace quirn::term {
namespace {

using Rows = std::vector<std::string>;

Rows Top(const Rows& rows, size_t n) { return Rows(rows.begin(), rows.begin() + n); }

class RendererTest : public ::testing::Test {
 protected:
  // The assertion ends only this helper when a write fails; the calling test goes on. The bytes
  // stay in last_ for checks on what was sent.
  void Draw(Renderer& renderer, std::string_view view) {
    last_ = renderer.Frame(view);
    ASSERT_TRUE(screen_.Write(last_));
  }

  FakeTerminal screen_{{10, 4}};
  std::string last_;
};

TEST_F(RendererTest, RewritesOnlyChangedLines) {
  Renderer renderer(true, {10, 4});
  Draw(renderer, "alpha\nbeta\ngamma");
  EXPECT_EQ(screen_.Screen(), (Rows{"alpha", "beta", "gamma", ""}));

  Draw(renderer, "alpha\nBETA\ngamma");
  EXPECT_EQ(screen_.Screen(), (Rows{"alpha", "BETA", "gamma", ""}));
  EXPECT_EQ(last_.find("alpha"), std::string::npos);
  EXPECT_EQ(last_.find("gamma"), std::string::npos);

  // The same frame again writes nothing.
  EXPECT_EQ(renderer.Frame("alpha\nBETA\ngamma"), "");
}

TEST_F(RendererTest, ShorterFrameClearsBelowAndShorterLineClearsItsEnd) {
  Renderer renderer(true, {10, 4});
  Draw(renderer, "one long\ntwo\nthree\nfour");
  Draw(renderer, "one");
  EXPECT_EQ(screen_.Screen(), (Rows{"one", "", "", ""}));
  // The empty frame (the last one after a quit) leaves a blank screen.
  Draw(renderer, "");
  EXPECT_EQ(screen_.Screen(), (Rows{"", "", "", ""}));
}

TEST_F(RendererTest, CutsWideLinesByDisplayWidthAndKeepsTopLines) {
  Renderer renderer(true, {10, 4});
  Draw(renderer, "你好你好你好\n\x1b[31mabcdefghijkl\x1b[0m\nx\ty\n3\n4\n5");
  // Five two-cell characters fill the ten cells, so the sixth is dropped. The view has six lines,
  // and the last two fall off the four-row screen.
  EXPECT_EQ(screen_.Screen(), (Rows{"你好你好你", "abcdefghij", "x    y", "3"}));
  // The colour opened before the cut is still closed after it.
  EXPECT_NE(last_.find("abcdefghij\x1b[0m"), std::string::npos);
}

TEST_F(RendererTest, FullWidthLineKeepsItsLastCell) {
  Renderer renderer(true, {10, 4});
  Draw(renderer, "==========\nnext");
  EXPECT_EQ(screen_.Screen(), (Rows{"==========", "next", "", ""}));
  Draw(renderer, "=========#\nnext");
  EXPECT_EQ(Top(screen_.Screen(), 2), (Rows{"=========#", "next"}));
}

TEST_F(RendererTest, ResizeRepaintsEverything) {
  Renderer renderer(true, {10, 4});
  Draw(renderer, "a\nb");
  screen_.Resize({6, 3});
  renderer.Resize({6, 3});
  // The text is the same as before, so only the pending repaint makes this frame write anything.
  Draw(renderer, "a\nb");
  EXPECT_NE(last_.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(screen_.Screen(), (Rows{"a", "b", ""}));
}

TEST_F(RendererTest, InlineFramesRedrawInPlace) {
  ASSERT_TRUE(screen_.Write("$ run\n"));
  Renderer renderer(false, {10, 4});
  Draw(renderer, "one\ntwo");
  // The frame starts on row 1, below the command line, and its new third line takes the last free
  // row.
  Draw(renderer, "one\nTWO\nthree");
  EXPECT_EQ(screen_.Screen(), (Rows{"$ run", "one", "TWO", "three"}));
  ASSERT_TRUE(screen_.Write(renderer.Finish() + "$"));
  // The screen scrolled by one row for the prompt after the frame.
  EXPECT_EQ(screen_.Screen(), (Rows{"one", "TWO", "three", "$"}));
}

}  // namespace
}  // namespace quirn::term
