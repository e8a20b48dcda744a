/*
 * Builds the Slack message for one exchange from its enrichment card and file changes.
 * FormatExchangeEnrichment puts the title line first, then the files, intent, approach and tags,
 * leaving out parts that are empty. formatFileChanges names the files when there are few and gives
 * counts when there are more. Cutting and block building come from the shared formatter.
 */
#include <fmt/format.h>

#include <cctype>

#include "pkg/slack/formatter.h"

namespace quirn::slack {
namespace {

// Types other than create and delete, an empty one included, are shown as edits, matching how
// formatFileChanges counts them.
std::string ChangeEmoji(const std::string& change_type) {
  if (change_type == "create") return "\u2728";
  if (change_type == "delete") return "\U0001F5D1\uFE0F";
  return "\U0001F4DD";
}

std::string ComplexityEmoji(std::string_view complexity) {
  std::string c(complexity);
  for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (c == "low") return "\U0001F7E2";
  if (c == "medium") return "\U0001F7E1";
  if (c == "high") return "\U0001F534";
  return "\u25CB";
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kBullet;
    out += parts[i];
  }
  return out;
}

// The file's name, at most 80 code points.
std::string ShortName(const std::string& path) {
  // Without a slash the whole path is the name.
  const size_t slash = path.rfind('/');
  return CutPlain(slash == std::string::npos ? path : path.substr(slash + 1), 80);
}

}  // namespace

std::string formatFileChanges(const std::vector<enrichment::FileChange>& changes) {
  if (changes.empty()) return "";
  // Three files are still listed by name; from four on there are counts. Two creates, one delete
  // and one edit give "4 files:" with 2 created, 1 modified and 1 deleted. Zero counts are left
  // out.
  if (changes.size() > 3) {
    size_t created = 0, deleted = 0, modified = 0;
    for (const auto& c : changes) {
      if (c.ChangeType == "create") {
        ++created;
      } else if (c.ChangeType == "delete") {
        ++deleted;
      } else {
        ++modified;
      }
    }
    std::vector<std::string> parts;
    if (created > 0) parts.push_back(fmt::format("\u2728 {} created", created));
    if (modified > 0) parts.push_back(fmt::format("\U0001F4DD {} modified", modified));
    if (deleted > 0) parts.push_back(fmt::format("\U0001F5D1\uFE0F {} deleted", deleted));
    return fmt::format("\U0001F4C1 {} files: {}", changes.size(), Join(parts));
  }
  std::vector<std::string> items;
  for (const auto& c : changes) {
    items.push_back(fmt::format("{} `{}`", ChangeEmoji(c.ChangeType), ShortName(c.FilePath)));
  }
  return Join(items);
}

FormattedMessage FormatExchangeEnrichment(const enrichment::DecisionEnrichment& card, int number,
                                          const std::vector<enrichment::FileChange>& changes) {
  FormattedMessage out;
  out.Text = fmt::format("#{}: {}", number, card.Title);
  out.Blocks.push_back(ContextBlock(truncateText(
      fmt::format("*#{}: {}* {}", number, card.Title, ComplexityEmoji(card.Complexity)), 3000)));
  if (!changes.empty()) out.Blocks.push_back(ContextBlock(truncateText(formatFileChanges(changes), 3000)));
  if (!card.Intent.empty()) {
    // The cut applies before the emoji is added, so 2950 plus the two-character prefix stays under
    // the 3000 used for the other blocks.
    out.Blocks.push_back(ContextBlock("\U0001F4A1 " + truncateText(card.Intent, 2950)));
  }
  if (!card.Approach.empty()) {
    out.Blocks.push_back(ContextBlock("\U0001F527 " + truncateText(card.Approach, 2950)));
  }
  if (card.Tags && !card.Tags->empty()) {
    out.Blocks.push_back(ContextBlock(truncateText(Join(*card.Tags), 3000)));
  }
  return out;
}

}  // namespace quirn::slack
