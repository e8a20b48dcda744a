// Key bindings: which key names trigger an action, and how help lines name it.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/term/msg.h"

namespace quirn::term {

struct KeyHelp {
  std::string Key;   // the short key text of help lines, "↑/k"
  std::string Desc;  // what it does, "up"
};

struct Binding {
  std::vector<std::string> Keys;  // key names as KeyMsg::Key gives them
  KeyHelp Help;
  bool Disabled = false;

  // Not disabled and holding at least one key.
  bool Enabled() const { return !Disabled && !Keys.empty(); }
};

// True when the binding is enabled and lists exactly `key` ("B" is not "b").
bool BindingMatches(std::string_view key, const Binding& binding);

// True when any of the bindings matches the key.
template <typename... Bindings>
requires(sizeof...(Bindings) > 0 &&
         (std::same_as<Bindings, Binding> && ...)) bool Matches(std::string_view key,
                                                                const Bindings&... bindings) {
  return (BindingMatches(key, bindings) || ...);
}
template <typename... Bindings>
requires(sizeof...(Bindings) > 0 &&
         (std::same_as<Bindings, Binding> && ...)) bool Matches(const KeyMsg& key,
                                                                const Bindings&... bindings) {
  return (BindingMatches(key.Key, bindings) || ...);
}

}  // namespace quirn::term
