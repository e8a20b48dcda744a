#include "pkg/tui/delegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/term/layout.h"
#include "pkg/term/list.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"

namespace quirn::tui {
namespace {

class Row final : public rowItem {
 public:
  Row(std::string title, std::string desc) : title_(std::move(title)), desc_(std::move(desc)) {}
  std::string Title() const override { return title_; }
  std::string Description() const override { return desc_; }
  std::string FilterValue() const override { return title_; }

 private:
  std::string title_, desc_;
};

std::string Draw(const term::List& list, int index, const term::Item& item) {
  std::string out;
  itemDelegate().Render(out, list, index, item);
  return out;
}

// The row without escapes and without the blanks that fill its lines.
std::string Shown(const std::string& row) {
  const std::string plain = term::StripAnsi(row);
  std::string out;
  for (std::string_view line : term::SplitLines(plain)) {
    if (!out.empty()) out += "\n";
    line.remove_suffix(line.size() - (line.find_last_not_of(' ') + 1));
    out += line;
  }
  return out;
}

TEST(ItemDelegateTest, Rows) {
  term::SetColorProfile(term::ColorProfile::kANSI256);
  std::vector<term::ItemPtr> items;
  for (int i = 0; i < 7; ++i) {
    items.push_back(std::make_shared<Row>("title " + std::to_string(i),
                                          i == 1 ? "" : "desc " + std::to_string(i)));
  }
  // A height that holds two items a page, after the title and status lines.
  term::List list(items, std::make_shared<itemDelegate>(), 40, 8);
  itemDelegate d;
  EXPECT_EQ(d.Height(), 3);
  EXPECT_EQ(d.Spacing(), 0);

  EXPECT_EQ(Shown(Draw(list, 0, *items[0])), " → title 0\n   desc 0");
  EXPECT_EQ(Shown(Draw(list, 2, *items[2])), "  title 2\n    desc 2");
  // An empty description gives one line.
  EXPECT_EQ(Shown(Draw(list, 1, *items[1])), "  title 1");
  // The selected row is green, the description grey inside it.
  const std::string selected = Draw(list, 0, *items[0]);
  EXPECT_THAT(selected, ::testing::HasSubstr("38;5;42"));
  EXPECT_THAT(selected, ::testing::HasSubstr("38;5;240"));

  // After paging the selection is page × per page + cursor.
  list.Select(5);
  ASSERT_EQ(list.Index(), 5);
  ASSERT_GT(list.Paginator().Page, 0);
  EXPECT_EQ(Shown(Draw(list, 5, *items[5])), " → title 5\n   desc 5");
  EXPECT_EQ(Shown(Draw(list, 4, *items[4])), "  title 4\n    desc 4");

  // An item of another kind draws nothing.
  EXPECT_EQ(Draw(list, 5, term::TextItem("other")), "");
}

}  // namespace
}  // namespace quirn::tui
