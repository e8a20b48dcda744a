/*
 * Turns command-line text into typed flag values, stores the flags of a command and lays out their
 * usage lines. FlagSet creates each Flag around a shared FlagValue, and the alternative that value
 * holds decides how Flag::Set parses its text. Set stores the result and marks it as given, while
 * Reset puts the default back; both act on the shared value, so flags bound together change
 * together. The usage layout reads only names, help and defaults, so its text does not depend on
 * what a run has set.
 */
#include "pkg/cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "pkg/base/format.h"

namespace quirn::cli {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7f may be;
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Letter case is ignored, so "TRUE" and "T" pass. Nothing is trimmed: " true", "yes" and the empty
// text are errors.
Result<bool> ParseBool(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "true" || lower == "t" || lower == "1") return true;
  if (lower == "false" || lower == "f" || lower == "0") return false;
  return Fail("not a boolean");
}

Result<int64_t> ParseInt(std::string_view text) {
  // from_chars takes a minus but no plus; a plus must be followed by a digit.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // Without the digit check "+-5" would pass as -5, since from_chars accepts the minus left
    // after the plus is removed.
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) {
      return Fail("not an integer");
    }
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail("out of range");
  // from_chars stops at the first character it can't use, so "12x" parses as 12 with `end` at the
  // x. Comparing `end` with the end of the text rejects it; empty text fails through `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return Fail("not an integer");
  return value;
}

std::string TypeName(FlagType type) {
  switch (type) {
    case FlagType::kBool:
      return "";
    case FlagType::kText:
      return "string";
    case FlagType::kInt:
      return "int";
  }
  return "";
}

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

}  // namespace

Flag::Flag(std::string name, char shorthand, std::string help, std::shared_ptr<FlagValue> value)
    : name_(std::move(name)),
      shorthand_(shorthand),
      help_(std::move(help)),
      value_(std::move(value)) {}

// The type is not stored separately, so whatever is assigned to the value must keep the
// alternative it was created with.
FlagType Flag::type() const {
  if (std::holds_alternative<bool>(value_->value)) return FlagType::kBool;
  if (std::holds_alternative<std::string>(value_->value)) return FlagType::kText;
  return FlagType::kInt;
}

bool Flag::Bool() const {
  const bool* b = std::get_if<bool>(&value_->value);
  return b != nullptr && *b;
}

const std::string& Flag::Text() const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&value_->value);
  return s != nullptr ? *s : kEmpty;
}

int64_t Flag::Int() const {
  const int64_t* i = std::get_if<int64_t>(&value_->value);
  return i != nullptr ? *i : 0;
}

// A parse error returns before anything is stored, leaving both the old value and its changed mark
// as they were. Text flags accept any input, including the empty text.
Status Flag::Set(std::string_view text, std::string_view given_as) {
  switch (type()) {
    case FlagType::kBool: {
      auto parsed = ParseBool(text);
      if (!parsed) {
        return Failf("invalid value {} for flag {}: {}", base::Quote(text), base::Quote(given_as),
                     parsed.error().message());
      }
      value_->value = *parsed;
      break;
    }
    case FlagType::kText:
      value_->value = std::string(text);
      break;
    case FlagType::kInt: {
      auto parsed = ParseInt(text);
      if (!parsed) {
        return Failf("invalid value {} for flag {}: {}", base::Quote(text), base::Quote(given_as),
                     parsed.error().message());
      }
      value_->value = *parsed;
      break;
    }
  }
  // Set even when the parsed value equals the default, so Changed() means "given", not
  // "different".
  value_->changed = true;
  return Ok();
}

void Flag::Reset() {
  value_->value = value_->initial;
  value_->changed = false;
}

std::string Flag::DefaultText() const {
  const FlagValue::Variant& initial = value_->initial;
  if (const bool* b = std::get_if<bool>(&initial)) return *b ? "true" : "false";
  if (const std::string* s = std::get_if<std::string>(&initial)) return base::Quote(*s);
  return fmt::format("{}", std::get<int64_t>(initial));
}

bool Flag::DefaultIsZero() const {
  const FlagValue::Variant& initial = value_->initial;
  if (const bool* b = std::get_if<bool>(&initial)) return !*b;
  if (const std::string* s = std::get_if<std::string>(&initial)) return s->empty();
  return std::get<int64_t>(initial) == 0;
}

Flag& FlagSet::Add(std::string name, char shorthand, std::string help,
                   std::shared_ptr<FlagValue> value) {
  // The vector holds pointers, so the returned reference stays good when later additions make it
  // grow. Names are not checked for duplicates; the lookups return the flag declared first.
  flags_.push_back(
      std::make_unique<Flag>(std::move(name), shorthand, std::move(help), std::move(value)));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool initial, std::string help) {
  auto value = std::make_shared<FlagValue>(FlagValue{initial, initial});
  return Add(std::move(name), shorthand, std::move(help), std::move(value));
}

Flag& FlagSet::Text(std::string name, char shorthand, std::string initial, std::string help) {
  auto value = std::make_shared<FlagValue>(FlagValue{initial, initial});
  return Add(std::move(name), shorthand, std::move(help), std::move(value));
}

Flag& FlagSet::Int(std::string name, char shorthand, int64_t initial, std::string help) {
  auto value = std::make_shared<FlagValue>(FlagValue{initial, initial});
  return Add(std::move(name), shorthand, std::move(help), std::move(value));
}

// Default and changed mark are shared along with the value, so resetting either flag resets both.
Flag& FlagSet::Shared(std::string name, char shorthand, std::string help, const Flag& other) {
  return Add(std::move(name), shorthand, std::move(help), other.value());
}

const Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name() == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::Find(std::string_view name) {
  // as_const selects the const overload; without it this function would call itself. Casting const
  // away is valid because the set owns its flags as non-const objects.
  return const_cast<Flag*>(std::as_const(*this).Find(name));
}

const Flag* FlagSet::FindShort(char shorthand) const {
  // Zero marks a flag without a short name, so searching for it would wrongly match the first such
  // flag.
  if (shorthand == 0) return nullptr;
  for (const auto& flag : flags_) {
    if (flag->shorthand() == shorthand) return flag.get();
  }
  return nullptr;
}

void FlagSet::ResetAll() {
  for (const auto& flag : flags_) flag->Reset();
}

// Works in two passes: the first builds the left column and finds its widest entry, the second
// pads each entry to that width and adds the help.
std::string FormatFlagLines(const std::vector<FlagLine>& lines) {
  std::vector<std::string> names;
  names.reserve(lines.size());
  size_t width = 0;
  for (const FlagLine& line : lines) {
    const Flag& flag = *line.flag;
    // Both forms put the long name at the same column: "  -n, " and the blank prefix are six
    // characters each.
    std::string name = line.show_short && flag.shorthand() != 0
                           ? fmt::format("  -{}, --{}", flag.shorthand(), flag.name())
                           : fmt::format("      --{}", flag.name());
    const std::string type = TypeName(flag.type());
    if (!type.empty()) name += " " + type;
    width = std::max(width, name.size());
    names.push_back(std::move(name));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Flag& flag = *lines[i].flag;
    std::string line = names[i];
    // The widest entry gets three spaces. With "  -n, --limit int" (17) as the widest, "
    // --log" (11) gets 17 - 11 + 3 = 9.
    line.append(width - names[i].size() + 3, ' ');
    line += flag.help();
    if (!flag.DefaultIsZero()) line += fmt::format(" (default {})", flag.DefaultText());
    // A flag with no help and a zero default would otherwise end in padding.
    out += TrimRight(std::move(line));
    out += '\n';
  }
  return out;
}

}  // namespace quirn::cli
