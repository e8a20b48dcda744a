/*
 * Turns the porcelain text of git blame into one BlameLine per source line. The parser walks the
 * text once: a header line selects a commit and sets the two line numbers, detail lines fill that
 * commit's entry in a map, and the content line, led by a tab, joins both into a result and closes
 * the record. Since git gives the details once per commit, later groups of the same commit draw
 * them from the map.
 */
#include <cctype>
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/git/git.h"

namespace quirn::git {
namespace {

// Details of one commit: git prints them only at the commit's first group.
struct commitInfo {
  std::string sha;
  std::string author;
  std::string authorEmail;
  base::Time timestamp = base::kZeroTime;
  std::string summary;
};

// Forty leading hex digits of either case mark a header. A content line cannot match, since its
// first byte is a tab.
bool IsHeader(std::string_view line) {
  if (line.size() < 40) return false;
  for (size_t i = 0; i < 40; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Text that is not wholly a number in range gives 0: "12x" and "" both do.
int64_t ParseDecimal(std::string_view text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

std::string_view TrimAngles(std::string_view text) {
  while (!text.empty() && (text.front() == '<' || text.front() == '>')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '<' || text.back() == '>')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<BlameResult> ParseBlameOutput(const std::string& file_path, std::string_view output) {
  BlameResult result;
  result.FilePath = file_path;
  // Map nodes keep their address when others are inserted, so `current` stays valid while the map
  // grows.
  std::map<std::string, commitInfo, std::less<>> commits;
  commitInfo* current = nullptr;
  int64_t original_line = 0;
  int64_t line_number = 0;
  bool in_record = false;

  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (IsHeader(line)) {
      std::vector<std::string_view> fields = Fields(line);
      // A usable header has the hash, the original line and the final line. A shorter one leaves
      // in_record as it was, which is false after a finished record, so the lines below it are
      // dropped.
      if (fields.size() < 3) continue;
      auto [it, inserted] = commits.try_emplace(std::string(fields[0]));
      if (inserted) it->second.sha = it->first;
      current = &it->second;
      original_line = ParseDecimal(fields[1]);
      line_number = ParseDecimal(fields[2]);
      in_record = true;
      continue;
    }
    if (!in_record || current == nullptr) continue;
    if (line.starts_with('\t')) {
      BlameLine blame;
      blame.LineNumber = line_number;
      blame.CommitSHA = current->sha;
      blame.OriginalLine = original_line;
      blame.Author = current->author;
      blame.AuthorEmail = current->authorEmail;
      blame.Timestamp = current->timestamp;
      blame.Summary = current->summary;
      blame.Content = std::string(line.substr(1));
      result.Lines.push_back(std::move(blame));
      // Up to the next header, lines are now ignored and cannot alter the commit just used.
      in_record = false;
    } else if (line.starts_with("author-mail ")) {
      current->authorEmail = std::string(TrimAngles(line.substr(12)));
    } else if (line.starts_with("author-time ")) {
      std::string_view digits = line.substr(12);
      int64_t seconds = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      // A value with trailing characters, such as "17x", is refused whole, and the timestamp stays
      // at kZeroTime unless an earlier line set it.
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        current->timestamp = base::FromUnixSeconds(seconds);
      }
    } else if (line.starts_with("author ")) {
      current->author = std::string(line.substr(7));
    } else if (line.starts_with("summary ")) {
      current->summary = std::string(line.substr(8));
    }
  }
  return result;
}

}  // namespace quirn::git
