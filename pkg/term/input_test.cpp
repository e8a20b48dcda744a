#include "pkg/term/input.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quirn::term {
namespace {

std::string Describe(const Msg& msg) {
  if (const auto* key = msg.As<KeyMsg>()) return key->Key;
  if (const auto* paste = msg.As<PasteMsg>()) return "paste:" + paste->Text;
  if (const auto* m = msg.As<MouseMsg>()) {
    static const char* kButtons[] = {"none",    "left",      "middle",    "right",
                                     "wheelup", "wheeldown", "wheelleft", "wheelright"};
    static const char* kActions[] = {"press", "release", "motion"};
    return fmt::format("mouse:{}:{}:{},{}{}{}{}", kButtons[static_cast<int>(m->Button)],
                       kActions[static_cast<int>(m->Action)], m->X, m->Y, m->Shift ? ":shift" : "",
                       m->Alt ? ":alt" : "", m->Ctrl ? ":ctrl" : "");
  }
  return "?";
}

std::vector<std::string> Decode(const std::vector<std::string>& reads, bool flush = false) {
  InputDecoder decoder;
  std::vector<Msg> msgs;
  for (const std::string& bytes : reads) decoder.Feed(bytes, msgs);
  if (flush) decoder.Flush(msgs);
  std::vector<std::string> out;
  for (const Msg& m : msgs) out.push_back(Describe(m));
  return out;
}

using Names = std::vector<std::string>;

TEST(InputDecoderTest, KeysFromBytes) {
  struct Case {
    std::string bytes;
    Names want;
  } cases[] = {
      {"\x1b[A", {"up"}},
      {"\x1bOA", {"up"}},
      {"\x1b[B\x1bOB", {"down", "down"}},
      {"\x1b[C\x1bOD", {"right", "left"}},
      {"\x1b[1;2D\x1b[1;2C", {"shift+left", "shift+right"}},
      {"\x1b[1;5C\x1b[1;3A", {"ctrl+right", "alt+up"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1b[H\x1bOH\x1b[1~\x1b[7~", {"home", "home", "home", "home"}},
      {"\x1b[F\x1bOF\x1b[4~\x1b[8~", {"end", "end", "end", "end"}},
      {"\x1b[5~\x1b[6~\x1b[3~\x1b[2~", {"pgup", "pgdown", "delete", "insert"}},
      {"\x01\x03\x11\x13\x1a", {"ctrl+a", "ctrl+c", "ctrl+q", "ctrl+s", "ctrl+z"}},
      {"\x09\x0d\x7f\x08", {"tab", "enter", "backspace", "backspace"}},
      {"\x1bx\x1b\x0d\x1b\x7f", {"alt+x", "alt+enter", "alt+backspace"}},
      {"\x1b[27;5;53~", {"ctrl+5"}},
      {"\x1b[53;5u", {"ctrl+5"}},
      {"\x1b[99;5u\x1b[13;2u", {"ctrl+c", "shift+enter"}},
      {" Gg", {" ", "G", "g"}},
      {"é你", {"é", "你"}},
      // Unknown sequences are dropped, never typed.
      {"\x1b[99~a\x1b[?1;2c\x1bO5b", {"a", "b"}},
      // Two presses of esc together are two keys, not alt+esc.
      {"\x1b\x1b[A", {"esc", "up"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode({c.bytes}), c.want) << fmt::format("{:?}", c.bytes);
}

TEST(InputDecoderTest, TypedTextIsOnlyForPlainCharacters) {
  InputDecoder decoder;
  std::vector<Msg> msgs;
  decoder.Feed(" é\x1bx\x1b[A", msgs);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].As<KeyMsg>()->Text, " ");
  EXPECT_EQ(msgs[1].As<KeyMsg>()->Text, "é");
  EXPECT_EQ(msgs[2].As<KeyMsg>()->Text, "");
  EXPECT_EQ(msgs[3].As<KeyMsg>()->Text, "");
}

TEST(InputDecoderTest, SplitReads) {
  // A character split over two reads arrives once it is whole.
  EXPECT_EQ(Decode({"\xc3", "\xa9"}), Names{"é"});
  EXPECT_EQ(Decode({"\xe4\xbd", "\xa0x"}), (Names{"你", "x"}));
  // A sequence split over two reads is still one key.
  EXPECT_EQ(Decode({"\x1b", "[A"}), Names{"up"});
  EXPECT_EQ(Decode({"\x1b[1;", "2C"}), Names{"shift+right"});
  // A lead byte whose sequence is broken off is dropped.
  EXPECT_EQ(Decode({"\xc3", "a"}), Names{"a"});
}

TEST(InputDecoderTest, LoneEscapeWaitsForTheFlush) {
  InputDecoder decoder;
  std::vector<Msg> msgs;
  decoder.Feed("\x1b", msgs);
  EXPECT_TRUE(msgs.empty());
  EXPECT_TRUE(decoder.Pending());
  decoder.Flush(msgs);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].As<KeyMsg>()->Key, "esc");
  EXPECT_FALSE(decoder.Pending());

  EXPECT_EQ(Decode({"\x1b["}, true), Names{"alt+["});
  // An unfinished sequence is dropped at the flush, not typed.
  EXPECT_EQ(Decode({"\x1b[1;"}, true), Names{});
}

TEST(InputDecoderTest, MouseReports) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"\x1b[<0;10;5M", "mouse:left:press:9,4"},
      {"\x1b[<0;10;5m", "mouse:left:release:9,4"},
      {"\x1b[<2;1;1M", "mouse:right:press:0,0"},
      {"\x1b[<1;3;3M", "mouse:middle:press:2,2"},
      {"\x1b[<32;11;5M", "mouse:left:motion:10,4"},
      {"\x1b[<35;11;5M", "mouse:none:motion:10,4"},
      {"\x1b[<64;3;4M", "mouse:wheelup:press:2,3"},
      {"\x1b[<65;3;4M", "mouse:wheeldown:press:2,3"},
      {"\x1b[<20;7;8M", "mouse:left:press:6,7:shift:ctrl"},
      {"\x1b[<8;120;40M", "mouse:left:press:119,39:alt"},
      // The old encoding: three bytes offset by 32.
      {"\x1b[M !\"", "mouse:left:press:0,1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Decode({c.bytes}), Names{c.want}) << fmt::format("{:?}", c.bytes);
}

TEST(InputDecoderTest, PasteIsOneMessageOfText) {
  // Pasted escape sequences are not keys, controls other than tabs and line
  // breaks are dropped, CR LF and CR become line breaks.
  EXPECT_EQ(Decode({"\x1b[200~hi \x1b[31mred\x07\x1b[A\tx\r\ny\rz\xc2\x9b!\x1b[201~q"}),
            (Names{"paste:hi [31mred[A\tx\ny\nz!", "q"}));
  // The end marker split over reads.
  EXPECT_EQ(Decode({"\x1b[200~ab\x1b[2", "01~c"}), (Names{"paste:ab", "c"}));
  EXPECT_EQ(Decode({"\x1b[200~a", "b", "\x1b", "[201~"}), Names{"paste:ab"});
  // A paste waits for its end; a flush does not cut it.
  InputDecoder decoder;
  std::vector<Msg> msgs;
  decoder.Feed("\x1b[200~\x1b", msgs);
  decoder.Flush(msgs);
  decoder.Feed("x\x1b[201~", msgs);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].As<PasteMsg>()->Text, "x");
}

TEST(SanitizePasteTest, DropsControlsAndBrokenBytes) {
  using namespace std::literals;
  EXPECT_EQ(SanitizePaste("a\x00"
                          "b\x7f\xff\xc3\xa9\x1b]52;c;eA==\x07"sv),
            "abé]52;c;eA==");
}

}  // namespace
}  // namespace quirn::term
