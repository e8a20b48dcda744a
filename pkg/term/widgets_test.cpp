/*
 * Drives the widgets without a terminal: messages go into Update, the returned value replaces the
 * old one, and the tests read its state or its drawn view. Key builds the messages, while Rows and
 * StripAnsi turn views into plain text that can be compared. Many tests are chains in which a step
 * starts from the state the step before left, so inserting or reordering steps changes the numbers
 * expected after them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/term/binding.h"
#include "pkg/term/layout.h"
#include "pkg/term/list.h"
#include "pkg/term/textinput.h"
#include "pkg/term/utf8.h"
#include "pkg/term/viewport.h"
#include "pkg/term/width.h"

namespace quirn::term {
namespace {

// A key as the decoder gives it: one character is typed text too.
KeyMsg Key(const std::string& name) { return KeyMsg{name, FromUtf8(name).size() == 1 ? name : ""}; }

// The rows of a view as the eye sees them: no escapes, no trailing blanks.
std::vector<std::string> Rows(std::string_view view) {
  std::vector<std::string> rows;
  for (std::string_view line : SplitLines(view)) {
    std::string row = StripAnsi(line);
    const size_t end = row.find_last_not_of(' ');
    // A blank row becomes an empty string but is still pushed, so an index into the result is the
    // row on the screen.
    row.erase(end == std::string::npos ? 0 : end + 1);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Covers letter case, one binding with several keys, a key tried against several bindings at once,
// and the two bindings that must match nothing: a disabled one, even for its own key, and one
// without keys, even for an empty name.
TEST(BindingTest, MatchesExactEnabledKeys) {
  const Binding key_browse{{"B"}, {"B", "browse files"}};
  const Binding key_left{{"left", "h"}, {"←/h", "previous"}};
  const Binding key_history{{"h"}, {"h", "history"}};
  const Binding disabled{{"x"}, {}, true};
  const Binding empty{{}, {"?", "nothing"}};
  EXPECT_FALSE(Matches("b", key_browse));
  EXPECT_TRUE(Matches(KeyMsg{"B", "B"}, key_browse));
  EXPECT_TRUE(Matches("h", key_left));
  EXPECT_TRUE(Matches("h", key_history));
  EXPECT_TRUE(Matches(KeyMsg{"h", "h"}, key_browse, key_history));
  EXPECT_FALSE(Matches("x", disabled));
  EXPECT_FALSE(Matches("", empty));
  EXPECT_FALSE(Matches("ctrl+h", key_left));
}

Viewport HundredLines() {
  Viewport vp(20, 10);
  std::string content;
  for (int i = 0; i < 100; ++i)
    content += (i ? "\n" : "") + std::string("line ") + std::to_string(i);
  vp.SetContent(content);
  return vp;
}

// Tries the keys from offsets 0, 45 and 90. A page is 10 lines and half a page 5, so pgdown from
// 45 gives 55 and ctrl+u from 90 gives 85; moves past either end stop there. The last case holds
// keys that must leave the vertical offset alone.
TEST(ViewportTest, DefaultKeysAtTopMiddleAndBottom) {
  struct Case {
    std::vector<std::string> keys;
    int top, middle, bottom;
  } cases[] = {
      {{"pgdown", " ", "f"}, 10, 55, 90},
      {{"pgup", "b"}, 0, 35, 80},
      {{"d", "ctrl+d"}, 5, 50, 90},
      {{"u", "ctrl+u"}, 0, 40, 85},
      {{"down", "j"}, 1, 46, 90},
      {{"up", "k"}, 0, 44, 89},
      {{"left", "h", "right", "l", "x", "G"}, 0, 45, 90},
  };
  for (const Case& c : cases) {
    for (const std::string& key : c.keys) {
      SCOPED_TRACE(key);
      int start = 0;
      for (int want : {c.top, c.middle, c.bottom}) {
        // A new viewport for each start, so no offset carries over from the previous key.
        Viewport vp = HundredLines();
        vp.SetYOffset(start);
        auto [next, cmd] = vp.Update(Key(key));
        EXPECT_EQ(next.YOffset(), want) << "from " << start;
        EXPECT_FALSE(cmd);
        // Steps the start through 0, 45 and 90, in line with top, middle and bottom.
        start = start == 0 ? 45 : 90;
      }
    }
  }
}

// The lines are views into the content the viewport keeps, so they must
// outlive the text handed in and survive copies and a new content; short
// contents sit inside the string itself.
TEST(ViewportTest, KeepsItsOwnContent) {
  // The lines shown, without the padding to the width and the height.
  const auto shown = [](const Viewport& vp) {
    // Kept in a named variable because the split lines are views into it.
    const std::string view = StripAnsi(vp.View());
    std::string out;
    for (std::string_view line : SplitLines(view)) {
      const size_t end = line.find_last_not_of(' ');
      // Skips padding rows, so a blank line in the content would be dropped too; the texts used
      // here have none.
      if (end == std::string_view::npos) continue;
      if (!out.empty()) out += '\n';
      out.append(line.substr(0, end + 1));
    }
    return out;
  };
  // One text short enough to sit inside the string object and one of over 200 characters that
  // needs its own buffer; moving a string treats the two differently.
  for (const std::string& text : {std::string("a\nb"), std::string(200, 'x') + "\nend"}) {
    SCOPED_TRACE(text.size());
    Viewport vp(300, 4);
    {
      // Lives only to the end of this block, so lines still pointing into it would dangle by the
      // time the views are checked.
      std::string handed = text;
      vp.SetContent(std::move(handed));
      handed.assign(handed.size(), '?');
    }
    // The copy shares the content block. The next SetContent gives vp another block, and the copy
    // must still show the old text.
    Viewport copy = vp;
    vp.SetContent(std::string("new"));
    EXPECT_EQ(shown(copy), text);
    EXPECT_EQ(copy.TotalLineCount(), 2);
    EXPECT_EQ(shown(vp), "new");
    vp.SetContent(std::string_view(text));
    EXPECT_EQ(shown(vp), text);
  }
}

// Pieces of whole lines read as the content they make when joined.
TEST(ViewportTest, PiecesReadAsTheJoinedContent) {
  // Pieces with newlines inside, empty pieces, a wide character, a piece that ends in a newline
  // and no pieces at all. {"x\n", "y"} joins to "x\n\ny", which is three lines, the middle one
  // empty.
  const std::vector<std::vector<std::string>> cases = {
      {"a\nbb", "", "ccc你"}, {"one"}, {"", ""}, {"x\n", "y"}, {}};
  for (const std::vector<std::string>& pieces : cases) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? "\n" : "") + pieces[i];
    SCOPED_TRACE(joined);
    // Small enough that the first case needs both cutting and scrolling: its longest line, "ccc你",
    // is 5 cells wide, so in 2 columns the offset 5 asked for below is pulled back to 3.
    Viewport whole(2, 3);
    whole.SetContent(std::string_view(joined));
    Viewport parts(2, 3);
    // Passes a copy, since this overload takes the vector over and the cases are const.
    parts.SetContent(std::vector<std::string>(pieces));
    EXPECT_EQ(parts.TotalLineCount(), whole.TotalLineCount());
    for (int x : {0, 1, 5}) {
      whole.SetXOffset(x);
      parts.SetXOffset(x);
      EXPECT_EQ(parts.XOffset(), whole.XOffset());
      EXPECT_EQ(parts.View(), whole.View());
    }
    parts.GotoBottom();
    whole.GotoBottom();
    EXPECT_EQ(parts.View(), whole.View());
  }
}

TEST(ViewportTest, EdgesAndPercent) {
  Viewport vp = HundredLines();
  EXPECT_EQ(vp.TotalLineCount(), 100);
  EXPECT_EQ(vp.MaxYOffset(), 90);
  EXPECT_TRUE(vp.AtTop());
  EXPECT_FALSE(vp.AtBottom());
  EXPECT_DOUBLE_EQ(vp.ScrollPercent(), 0.0);
  vp.SetYOffset(45);
  // 45 of at most 90.
  EXPECT_DOUBLE_EQ(vp.ScrollPercent(), 0.5);
  // Overshooting by far must land exactly on the last page, and the way back exactly on the first
  // line.
  vp.LineDown(1000);
  EXPECT_EQ(vp.YOffset(), 90);
  EXPECT_TRUE(vp.AtBottom());
  EXPECT_DOUBLE_EQ(vp.ScrollPercent(), 1.0);
  vp.LineUp(1000);
  EXPECT_EQ(vp.YOffset(), 0);

  // Two lines in ten rows leave nothing to scroll, so the viewport is at the top and at the
  // bottom, and the percentage is 1 rather than 0.
  Viewport small(20, 10);
  small.SetContent("a\nb");
  EXPECT_TRUE(small.AtTop());
  EXPECT_TRUE(small.AtBottom());
  EXPECT_DOUBLE_EQ(small.ScrollPercent(), 1.0);

  // A frame's rows count, as the largest offset says.
  Viewport framed = HundredLines();
  framed.FrameStyle = Style().Border(kRoundedBorder);
  EXPECT_EQ(framed.VerticalFrameSize(), 2);
  // 100 lines less the 8 rows left inside the border.
  EXPECT_EQ(framed.MaxYOffset(), 92);
}

TEST(ViewportTest, MouseWheelOnlyWhenSwitchedOn) {
  const MouseMsg down{5, 5, MouseButton::kWheelDown, MouseAction::kPress};
  const MouseMsg up{5, 5, MouseButton::kWheelUp, MouseAction::kPress};
  Viewport vp = HundredLines();
  vp = vp.Update(down).first;
  EXPECT_EQ(vp.YOffset(), 3);
  // Down to 6 and back up to 3, at three lines a notch.
  vp = vp.Update(down).first.Update(up).first;
  EXPECT_EQ(vp.YOffset(), 3);
  vp.MouseWheelEnabled = false;
  vp = vp.Update(down).first;
  EXPECT_EQ(vp.YOffset(), 3);
}

TEST(ViewportTest, ResizeKeepsTheOffsetInRange) {
  Viewport bottom = HundredLines();
  bottom.GotoBottom();
  bottom.SetSize(20, 5);  // less room: still the last page
  // 100 lines less 5 rows.
  EXPECT_EQ(bottom.YOffset(), 95);
  EXPECT_EQ(Rows(bottom.View()).back(), "line 99");

  Viewport middle = HundredLines();
  middle.SetYOffset(45);
  // With 50 rows the largest offset is 50, so 45 may stay. With 80 rows it is 20, and the offset
  // has to follow.
  middle.SetSize(20, 50);
  EXPECT_EQ(middle.YOffset(), 45);
  middle.SetSize(20, 80);  // the content's room shrinks below the offset
  EXPECT_EQ(middle.YOffset(), 20);
  EXPECT_EQ(Rows(middle.View()).back(), "line 99");
}

TEST(ViewportTest, ViewCutsPadsAndScrollsSideways) {
  Viewport vp(10, 4);
  vp.SetContent("abc\n0123456789abcdefghij\n你好世界你好");
  // The third line is six characters of two cells each, 12 cells in all, so five of them fill the
  // width of 10. The fourth row is padding, as the content has only three lines.
  EXPECT_EQ(vp.View(), "abc       \n0123456789\n你好世界你\n          ");
  vp = vp.Update(Key("right")).first;
  EXPECT_EQ(vp.XOffset(), 6);
  // Skipping 6 cells uses up "abc" completely and takes three wide characters, not six, from the
  // third line.
  EXPECT_EQ(Rows(vp.View()), (std::vector<std::string>{"", "6789abcdef", "界你好", ""}));
  for (int i = 0; i < 5; ++i) vp = vp.Update(Key("l")).first;
  EXPECT_EQ(vp.XOffset(), 10);  // the longest line's end is in view
  // Two steps of 6 back from 10 would give -2, which is clamped to 0.
  vp = vp.Update(Key("h")).first.Update(Key("left")).first;
  EXPECT_EQ(vp.XOffset(), 0);
}

// One editing run: the starting text, the messages sent in order, and the text and cursor expected
// afterwards. The cursor counts characters, not bytes: "héllo" ends at 5.
struct EditCase {
  const char* name;
  std::string start;
  std::vector<Msg> msgs;
  std::string value;
  int cursor;
};

// SetValue leaves the cursor at the end, which the cases without "home" rely on: in "héllo", two
// lefts go from 5 to 3 and the backspace removes the first "l", leaving 2. ctrl+w takes the
// trailing blanks along with the word. The paste turns newline and tab into spaces, so five
// characters land after "a" and the cursor ends at 1 + 5 = 6.
TEST(TextInputTest, EditingSequences) {
  auto keys = [](std::vector<std::string> names) {
    std::vector<Msg> msgs;
    for (const std::string& n : names) msgs.emplace_back(Key(n));
    return msgs;
  };
  const EditCase cases[] = {
      {"typing", "", keys({"h", "é", "l", "l", "o"}), "héllo", 5},
      {"two lefts and a backspace", "héllo", keys({"left", "left", "backspace"}), "hélo", 2},
      {"ctrl+w takes the last word", "foo bar baz  ", keys({"ctrl+w"}), "foo bar ", 8},
      {"ctrl+k cuts to the end", "hello world",
       keys({"home", "right", "right", "right", "right", "right", "ctrl+k"}), "hello", 5},
      {"home then insert", "world", keys({"home", "h", "i", " "}), "hi world", 3},
      {"ctrl+u cuts to the start", "abc def",
       keys({"ctrl+a", "right", "right", "right", "right", "ctrl+u"}), "def", 0},
      {"delete under the cursor", "abc", keys({"home", "delete", "ctrl+e", "delete"}), "bc", 2},
      {"backspace at the start", "abc", keys({"home", "backspace"}), "abc", 0},
      {"a paste at the cursor, one line",
       "ab",
       {Msg(Key("left")), Msg(PasteMsg{"x\ny\tz"})},
       "ax y zb",
       6},
  };
  for (const EditCase& c : cases) {
    TextInput input;
    // Needed before the keys, since a blurred input ignores them.
    input.Focus();
    input.SetValue(c.start);
    for (const Msg& m : c.msgs) input = input.Update(m).first;
    EXPECT_EQ(input.Value(), c.value) << c.name;
    EXPECT_EQ(input.Position(), c.cursor) << c.name;
  }
}

// The limit applies to pasting, typing and SetValue alike. The excess is cut off the end; the text
// is not refused as a whole.
TEST(TextInputTest, CharLimitCutsAtCharacters) {
  TextInput input;
  input.CharLimit = 100;
  input.Focus();
  input = input.Update(PasteMsg{std::string(150, 'a')}).first;
  EXPECT_EQ(input.Value(), std::string(100, 'a'));
  input = input.Update(Key("b")).first;
  // The field is full, so the key leaves the value alone and must not be reported as a change.
  EXPECT_FALSE(input.Changed());
  EXPECT_EQ(input.Value().size(), 100u);

  TextInput wide;
  wide.CharLimit = 100;
  wide.Focus();
  // "é" takes two bytes in UTF-8, so a limit counted in bytes would keep 50 of them instead of
  // 100.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "é";
  wide = wide.Update(PasteMsg{accents}).first;
  std::string want;
  for (int i = 0; i < 100; ++i) want += "é";
  EXPECT_EQ(wide.Value(), want);

  wide.SetValue(accents);
  EXPECT_EQ(wide.Value(), want);
}

TEST(TextInputTest, ChangedFlagFocusAndPlaceholder) {
  TextInput input;
  input.Placeholder = "Type to filter files...";
  input.Prompt = "/ ";
  // Sends one message, keeps the resulting input and says whether that message changed the value.
  // The calls below therefore build on one another.
  auto changed_after = [&](const Msg& msg) {
    input = input.Update(msg).first;
    return input.Changed();
  };
  // Blurred: keys are ignored.
  EXPECT_FALSE(changed_after(Key("a")));
  EXPECT_EQ(input.Value(), "");
  EXPECT_EQ(StripAnsi(input.View()), "/ Type to filter files...");

  input.Focus();
  // The value grows to "a " here, "left" and "home" bring the cursor to the start, "up" does
  // nothing, and "delete" then takes the "a", leaving one space.
  EXPECT_TRUE(changed_after(Key("a")));
  EXPECT_TRUE(changed_after(Key(" ")));
  EXPECT_FALSE(changed_after(Key("left")));
  EXPECT_FALSE(changed_after(Key("home")));
  EXPECT_FALSE(changed_after(Key("up")));
  EXPECT_TRUE(changed_after(Key("delete")));
  EXPECT_EQ(input.Value(), " ");
  // A single space is still a value, so the placeholder must stay hidden.
  EXPECT_EQ(input.View().find("Type to filter"), std::string::npos);
  input.Reset();
  // Escapes are not stripped here, so the search leaves out the first letter: it still succeeds if
  // cursor styling separates the "T" from the rest.
  EXPECT_NE(input.View().find("ype to filter"), std::string::npos);
  input.Blur();
  EXPECT_FALSE(changed_after(Key("z")));
}

// Width does not count the prompt. With the cursor behind the last character, one of the 5 cells
// goes to the cursor, leaving room for "ghij"; at the start the cursor sits on "a" and five
// letters fit.
TEST(TextInputTest, WidthScrollsToTheCursor) {
  TextInput input;
  input.Width = 5;
  input.Focus();
  for (char c : std::string("abcdefghij")) input = input.Update(Key(std::string(1, c))).first;
  EXPECT_EQ(StripAnsi(input.View()), "> ghij ");
  input = input.Update(Key("home")).first;
  EXPECT_EQ(StripAnsi(input.View()), "> abcde");
  input.CursorEnd();
  input.Width = 3;  // a resize between edits
  EXPECT_EQ(StripAnsi(input.View()), "> ij ");
}

// A delegate that records what it was asked to draw.
struct Recorder : ItemDelegate {
  // Claims three rows while Render writes one line, which separates the page size, worked out from
  // this height, from what is actually drawn.
  int Height() const override { return 3; }
  int Spacing() const override { return 0; }
  Cmd Update(const Msg&, List&) const override { return nullptr; }
  void Render(std::string& writer, const List& list, int index, const Item& item) const override {
    if (index == list.Index()) selected->push_back(index);
    writer += item.Title();
  }
  // Render is const, so it records through a pointer; the test holds the same recorder as the list
  // and can read the result.
  std::shared_ptr<std::vector<int>> selected = std::make_shared<std::vector<int>>();
};

std::vector<ItemPtr> Numbered(int n) {
  std::vector<ItemPtr> items;
  for (int i = 0; i < n; ++i)
    items.push_back(std::make_shared<TextItem>("item " + std::to_string(i)));
  return items;
}

// Title and status line leave 18 of the 20 rows, so six items of three rows fit and 23 items need
// four pages. Pages and cursor count from 0: two pages down and one line down give 2 * 6 + 1 = 13.
TEST(ListTest, PagesAndSelection) {
  auto recorder = std::make_shared<Recorder>();
  List list(Numbered(23), recorder, 40, 20);
  list.Title = "Items";
  const Paginator pages = list.Paginator();
  EXPECT_EQ(pages.PerPage, 6);
  EXPECT_EQ(pages.TotalPages, 4);
  for (const char* key : {"pgdown", "pgdown", "down"}) list = list.Update(Key(key)).first;
  EXPECT_EQ(list.Paginator().Page, 2);
  EXPECT_EQ(list.Cursor(), 1);
  EXPECT_EQ(list.Index(), 13);
  ASSERT_NE(list.SelectedItem(), nullptr);
  EXPECT_EQ(list.SelectedItem()->Title(), "item 13");
  const std::vector<std::string> rows = Rows(list.View());
  EXPECT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0], "Items");
  // One dot a page, with the third filled for page 2.
  EXPECT_EQ(rows[1], "23 items  ○○●○");
  // The six titles of the page and the first of the blank rows that fill the view up to its
  // height.
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 2, rows.begin() + 9),
            (std::vector<std::string>{"item 12", "item 13", "item 14", "item 15", "item 16",
                                      "item 17", ""}));
  // View ran once, so the selected item must have been drawn exactly once.
  EXPECT_EQ(*recorder->selected, std::vector<int>{13});

  // One long walk, each index following from the one before. Page moves keep the row within the
  // page (21 is row 3 of page 3, so "left" gives 15), single steps cross page borders (6 up to 5),
  // and moves beyond either end stay put. "q" is no key of the list and must neither move it nor
  // return a command.
  struct Move {
    const char* key;
    int index;
  } moves[] = {{"down", 1},  {"j", 2},    {"up", 1},    {"k", 0},       {"up", 0},     {"right", 6},
               {"up", 5},    {"down", 6}, {"l", 12},    {"pgdown", 18}, {"right", 18}, {"end", 22},
               {"down", 22}, {"up", 21},  {"left", 15}, {"h", 9},       {"pgup", 3},   {"G", 22},
               {"g", 0},     {"end", 22}, {"home", 0},  {"q", 0}};
  list = List(Numbered(23), recorder, 40, 20);
  for (const Move& m : moves) {
    auto [next, cmd] = list.Update(Key(m.key));
    EXPECT_EQ(next.Index(), m.index) << m.key;
    EXPECT_FALSE(cmd) << m.key;
    list = next;
  }
  list.Select(16);
  // 16 = 2 * 6 + 4.
  EXPECT_EQ(list.Paginator().Page, 2);
  EXPECT_EQ(list.Cursor(), 4);
  list.SetItems(Numbered(5));
  // Index 16 no longer exists among five items, so the selection falls back to the last one.
  EXPECT_EQ(list.Index(), 4);
  EXPECT_EQ(list.SelectedItem()->Title(), "item 4");
}

// The filter finds its text anywhere in a value, ignores case and keeps the items in their order.
// "A B" passes for "A" but drops out at "AB" because of its space, while "CABLE" stays.
TEST(ListTest, FilterNarrowsOnEveryKeystroke) {
  std::vector<ItemPtr> items;
  for (const char* value : {"xAbx", "none", "ab", "A B", "CABLE", "b"}) {
    items.push_back(std::make_shared<TextItem>(value));
  }
  List list(items, std::make_shared<DefaultDelegate>(), 40, 30);
  auto titles = [](const List& l) {
    std::vector<std::string> out;
    for (const ItemPtr& item : l.VisibleItems()) out.push_back(item->Title());
    return out;
  };
  list = list.Update(Key("/")).first;
  EXPECT_EQ(list.FilterState(), FilterState::kFiltering);
  list = list.Update(Key("A")).first;
  EXPECT_EQ(titles(list), (std::vector<std::string>{"xAbx", "ab", "A B", "CABLE"}));
  list = list.Update(Key("B")).first;
  EXPECT_EQ(list.FilterState(), FilterState::kFiltering);
  EXPECT_EQ(titles(list), (std::vector<std::string>{"xAbx", "ab", "CABLE"}));
  // Keys the list would take are typed while the filter is open.
  list = list.Update(Key("q"))
             .first.Update(Key("backspace"))
             .first.Update(Key("j"))
             .first.Update(Key("backspace"))
             .first;
  // Back to "AB" after two backspaces, which proves that "q" and "j" went into the text.
  EXPECT_EQ(list.FilterValue(), "AB");
  EXPECT_EQ(Rows(list.View())[0], "Filter: AB");
  // Enter keeps the narrowed items and gives the keys back to the list, so "down" below moves the
  // selection again.
  list = list.Update(Key("enter")).first;
  EXPECT_EQ(list.FilterState(), FilterState::kFilterApplied);
  EXPECT_EQ(titles(list), (std::vector<std::string>{"xAbx", "ab", "CABLE"}));
  EXPECT_EQ(Rows(list.View())[1], "3 of 6 items");
  list = list.Update(Key("down")).first;
  EXPECT_EQ(list.SelectedItem()->Title(), "ab");
  list = list.Update(Key("esc")).first;
  EXPECT_EQ(list.FilterState(), FilterState::kUnfiltered);
  EXPECT_EQ(titles(list).size(), 6u);

  // esc while typing clears the filter too; a filter without match shows none.
  list = list.Update(Key("/")).first.Update(Key("z")).first;
  EXPECT_TRUE(titles(list).empty());
  // With nothing visible there is no selected item, so callers have to expect null.
  EXPECT_EQ(list.SelectedItem(), nullptr);
  list = list.Update(Key("esc")).first;
  EXPECT_EQ(list.FilterState(), FilterState::kUnfiltered);
  EXPECT_EQ(titles(list).size(), 6u);

  list.FilteringEnabled = false;
  EXPECT_EQ(list.Update(Key("/")).first.FilterState(), FilterState::kUnfiltered);
}

TEST(ListTest, StandardDelegateDrawsTwoLineRows) {
  // Set before drawing, because the colour check below looks for 256-colour escapes.
  SetColorProfile(ColorProfile::kANSI256);
  std::vector<ItemPtr> items = {std::make_shared<TextItem>("main", "active • parent: none"),
                                std::make_shared<TextItem>("feature"),
                                std::make_shared<TextItem>("experiment", "draft")};
  List list(items, std::make_shared<DefaultDelegate>(), 30, 12);
  list.Title = "All Episodes";
  list.ShowStatusBar = false;
  const std::string view = list.View();
  // Three items of two rows with a blank row between them. "feature" has no description, so its
  // second row is empty and two blank rows follow it. The rest fills up to 12 rows.
  EXPECT_EQ(Rows(view),
            (std::vector<std::string>{"All Episodes", "│ main", "│ active • parent: none", "",
                                      "  feature", "", "", "  experiment", "  draft", "", "", ""}));
  // The selected row is marked in the selection colour.
  EXPECT_NE(view.find("\x1b[38;5;42m│\x1b[0m \x1b[38;5;42mmain"), std::string::npos) << view;
  EXPECT_EQ(DefaultDelegate().Height(), 2);
  EXPECT_EQ(DefaultDelegate().Spacing(), 1);

  // Long texts are cut to the width.
  List narrow({std::make_shared<TextItem>("a very long episode name")}, nullptr, 12, 4);
  // The mark and its space take 2 of the 12 cells; nine characters and the ellipsis fill the other
  // 10. The list was given no delegate and still draws the standard mark.
  EXPECT_EQ(Rows(narrow.View())[2], "│ a very lo…");
}

}  // namespace
}  // namespace quirn::term
