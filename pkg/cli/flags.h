// Command-line flags: boolean, text and integer values with a long name, an
// optional one-letter short name, a default and a help text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"

namespace quirn::cli {

enum class FlagType { kBool, kText, kInt };

// The value behind one or more flags. Two flags share it when a command binds
// its own flag to an inherited one, so setting either sets both.
struct FlagValue {
  using Variant = std::variant<bool, std::string, int64_t>;
  Variant value;
  Variant initial;
  bool changed = false;  // given on the command line in the current run
};

class Flag {
 public:
  Flag(std::string name, char shorthand, std::string help, std::shared_ptr<FlagValue> value);

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }  // 0 when the flag has none
  const std::string& help() const { return help_; }
  bool hidden() const { return hidden_; }
  FlagType type() const;

  // Hidden flags are accepted but left out of usage texts.
  Flag& SetHidden(bool hidden = true) {
    hidden_ = hidden;
    return *this;
  }

  // The current value; the zero value of the asked type when the flag holds
  // another type.
  bool Bool() const;
  const std::string& Text() const;
  int64_t Int() const;
  bool Changed() const { return value_->changed; }

  // Parses `text` as the flag's type and stores it. `given_as` is how the
  // user wrote the flag ("--limit", "-n"), for the error message.
  Status Set(std::string_view text, std::string_view given_as);
  // Back to the default, as not given.
  void Reset();

  // The default as the usage text shows it, and whether it is the zero value
  // of its type (then the usage text shows none).
  std::string DefaultText() const;
  bool DefaultIsZero() const;

  const std::shared_ptr<FlagValue>& value() const { return value_; }

 private:
  std::string name_;
  char shorthand_;
  std::string help_;
  bool hidden_ = false;
  std::shared_ptr<FlagValue> value_;
};

// The flags one command declares in one role (its local or its persistent
// ones), in the order declared. Flags keep their address for the set's life.
class FlagSet {
 public:
  Flag& Bool(std::string name, char shorthand, bool initial, std::string help);
  Flag& Text(std::string name, char shorthand, std::string initial, std::string help);
  Flag& Int(std::string name, char shorthand, int64_t initial, std::string help);
  // A flag of its own name and help that reads and writes the value of
  // `other` (typically an inherited flag of the same name).
  Flag& Shared(std::string name, char shorthand, std::string help, const Flag& other);

  // By long name or by short name; null when not declared here.
  const Flag* Find(std::string_view name) const;
  const Flag* FindShort(char shorthand) const;
  Flag* Find(std::string_view name);

  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  void ResetAll();

 private:
  Flag& Add(std::string name, char shorthand, std::string help, std::shared_ptr<FlagValue> value);

  std::vector<std::unique_ptr<Flag>> flags_;
};

// The usage lines of `flags` in the given order, one per flag and each ending
// in a newline: short and long name, the value type, the help text and a
// non-zero default, the help texts aligned in one column. `show_short` says
// for each flag whether its short name still reaches it (a nearer flag may
// have taken the letter).
struct FlagLine {
  const Flag* flag;
  bool show_short;
};
std::string FormatFlagLines(const std::vector<FlagLine>& lines);

}  // namespace quirn::cli
