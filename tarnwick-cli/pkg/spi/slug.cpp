/*
 * Makes two kinds of name from a message. The file-name path folds accents and case, spells out
 * three symbols, blanks other characters that are not ASCII letters, digits or whitespace, and
 * joins the first words with hyphens. The readable path keeps the characters and only evens out
 * whitespace and limits the length. Folding has to come before the word filter, which would
 * otherwise split words at capitals and accented letters.
 */
#include "tarnwick-cli/pkg/spi/slug.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "pkg/base/strings.h"

namespace tarnwick::spi {
namespace {

// Four bytes hold the longest UTF-8 sequence. The encoder writes no terminator, so the returned
// length bounds the append.
void AppendUtf8(std::string& out, utf8proc_int32_t codepoint) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(codepoint, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

// NFD, nonspacing marks dropped, NFC, then lower case: "Café" gives "cafe".
// Text that is not valid UTF-8 is only lower-cased in its ASCII letters.
std::string FoldText(std::string_view text) {
  const auto* input = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto length = static_cast<utf8proc_ssize_t>(text.size());
  // This first call has no buffer and only counts the code points; a negative result is an error
  // code, as for invalid UTF-8.
  const utf8proc_ssize_t needed = utf8proc_decompose(input, length, nullptr, 0, UTF8PROC_DECOMPOSE);
  std::string folded;
  if (needed < 0) {
    folded.assign(text);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
  }
  std::vector<utf8proc_int32_t> decomposed(static_cast<size_t>(needed));
  utf8proc_decompose(input, length, decomposed.data(), needed, UTF8PROC_DECOMPOSE);

  std::string stripped;
  for (const utf8proc_int32_t codepoint : decomposed) {
    // "é" has become "e" and a combining accent of category Mn, so only the "e" is kept. "ß" has
    // no such decomposition and stays.
    if (utf8proc_category(codepoint) == UTF8PROC_CATEGORY_MN) continue;
    AppendUtf8(stripped, codepoint);
  }
  utf8proc_uint8_t* composed_bytes = nullptr;
  const utf8proc_ssize_t composed_length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(stripped.data()),
                   static_cast<utf8proc_ssize_t>(stripped.size()), &composed_bytes,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc_map allocates its result with malloc and leaves freeing it to the caller.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(composed_bytes, &std::free);
  // Only a view: the bytes belong to composed or, if composing failed, to stripped, and both must
  // live until the loop below is done.
  const std::string_view recomposed =
      composed_length >= 0 && composed
          ? std::string_view(reinterpret_cast<const char*>(composed.get()),
                             static_cast<size_t>(composed_length))
          : std::string_view(stripped);

  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(recomposed.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(recomposed.size());
  while (pos < size) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t step = utf8proc_iterate(bytes + pos, size - pos, &codepoint);
    // A step of zero or less would keep pos from advancing, so the loop ends with what has been
    // folded so far.
    if (step <= 0) break;
    AppendUtf8(folded, utf8proc_tolower(codepoint));
    pos += step;
  }
  return folded;
}

std::vector<std::string> extractWordsFromMessage(std::string_view message, size_t max_words) {
  std::vector<std::string> words;
  if (message.empty()) return words;
  std::string text = FoldText(message);

  std::string spelled;
  for (const char c : text) {
    switch (c) {
      case '@':
        // The blanks make the symbol a word of its own: "a@b" gives "a at b". This must precede
        // the filter below, which would blank the symbol.
        spelled += " at ";
        break;
      case '&':
        spelled += " and ";
        break;
      case '#':
        spelled += " hash ";
        break;
      default:
        spelled += c;
    }
  }
  // Compiled once, on first use, and kept for the life of the process. A whole run of other
  // characters becomes one blank, so "api_v2" gives the two words "api" and "v2".
  static const RE2* const kNotWord = new RE2(R"([^a-z0-9\s]+)");
  RE2::GlobalReplace(&spelled, *kNotWord, " ");

  size_t pos = 0;
  while (pos < spelled.size() && words.size() < max_words) {
    while (pos < spelled.size() &&
           std::string_view(" \t\n\r\f\v").find(spelled[pos]) != std::string_view::npos) {
      ++pos;
    }
    size_t end = pos;
    while (end < spelled.size() &&
           std::string_view(" \t\n\r\f\v").find(spelled[end]) == std::string_view::npos) {
      ++end;
    }
    // Nothing is left to add when the skipped whitespace reached the end of the text.
    if (end > pos) words.push_back(spelled.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

std::string generateFilenameFromWords(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += '-';
    joined += words[i];
  }
  // Searching from the front again after each replacement also shrinks longer runs: "---" becomes
  // "--" and then "-".
  for (size_t at = joined.find("--"); at != std::string::npos; at = joined.find("--")) {
    joined.replace(at, 2, "-");
  }
  const size_t first = joined.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const size_t last = joined.find_last_not_of('-');
  return joined.substr(first, last - first + 1);
}

}  // namespace

std::string GenerateFilenameFromUserMessage(std::string_view message) {
  return generateFilenameFromWords(extractWordsFromMessage(message, 4));
}

std::string GenerateReadableName(std::string_view message) {
  constexpr size_t kMaxBytes = 100;
  std::string joined;
  size_t i = 0;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (i < message.size()) {
    while (i < message.size() && blank(message[i])) ++i;
    const size_t start = i;
    while (i < message.size() && !blank(message[i])) ++i;
    // Only trailing whitespace was left; going on would append a separating blank with no word
    // after it.
    if (i == start) break;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(message.substr(start, i - start));
  }
  if (joined.size() <= kMaxBytes) return joined;
  // Only offsets 0 to 99 are searched. Sixty bytes, a blank and forty more make 101, so the cut
  // falls at offset 60 and the second word goes entirely. A last word ending exactly at byte 100
  // is dropped too if more text follows it.
  const size_t space = std::string_view(joined).substr(0, kMaxBytes).rfind(' ');
  std::string name(space != std::string_view::npos
                       ? std::string_view(joined).substr(0, space)
                       : quirn::base::CutAtCharBoundary(joined, kMaxBytes));
  // The dots come on top of the limit, so a name can reach 103 bytes.
  return name + "...";
}

}  // namespace tarnwick::spi
