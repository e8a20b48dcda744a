/*
 * Builds text trees and tables as strings and prints nothing itself. A tree is flattened by
 * recursion when it is rendered, while a table measures its columns as rows come in, so that its
 * Render only pads to widths already known. Rows must go in through AddRow, because Render reads
 * one cell per header from each row without checking.
 */
#include "pkg/ui/ui.h"

namespace quirn::ui {
namespace {

void RenderItems(const std::vector<TreeItem>& items, std::string& out) {
  for (const TreeItem& item : items) {
    out += item.Text;
    out += '\n';
    RenderItems(item.Children, out);
  }
}

}  // namespace

void Tree::AddItem(std::string text) { Items.push_back({.Text = std::move(text)}); }

void Tree::AddItemWithChildren(std::string text, const std::vector<std::string>& children) {
  TreeItem item{.Text = std::move(text)};
  for (const std::string& child : children) item.Children.push_back({.Text = child});
  if (!item.Children.empty()) item.Children.back().IsLast = true;
  Items.push_back(std::move(item));
}

std::string Tree::Render() const {
  std::string out;
  RenderItems(Items, out);
  if (!out.empty()) out.pop_back();
  return out;
}

Table::Table(std::vector<std::string> headers)
    : Headers(std::move(headers)), Widths(Headers.size(), 0) {}

void Table::AddRow(std::vector<std::string> cells) {
  // Comes first so that i is a valid index into Headers and Widths below.
  cells.resize(Headers.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    Widths[i] = std::max(Widths[i], DisplayWidth(cells[i]));
    // The header's characters, as written (it carries no colour).
    size_t header_chars = 0;
    for (char c : Headers[i]) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++header_chars;
    }
    Widths[i] = std::max(Widths[i], header_chars);
  }
  Rows.push_back(std::move(cells));
}

std::string Table::Render() const {
  std::string out;
  auto line = [&](auto cell_of) {
    for (size_t i = 0; i < Headers.size(); ++i) {
      if (i > 0) out += "  ";
      out += cell_of(i);
    }
    out += '\n';
  };
  // Pad counts what is displayed, so the bold codes do not shift the columns.
  line([&](size_t i) { return Pad(BoldText(Headers[i]), Widths[i]); });
  line([&](size_t i) { return HorizontalLine(static_cast<int>(Widths[i])); });
  for (const auto& row : Rows) {
    line([&](size_t i) { return Pad(row[i], Widths[i]); });
  }
  // Needs no check for empty: the header line ends in a newline even with no headers.
  out.pop_back();
  return out;
}

}  // namespace quirn::ui
