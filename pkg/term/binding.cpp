/*
 * Tells whether a key name triggers a binding; a disabled one never matches.
 */
#include "pkg/term/binding.h"

#include <algorithm>

namespace quirn::term {

bool BindingMatches(std::string_view key, const Binding& binding) {
  return binding.Enabled() &&
         std::find(binding.Keys.begin(), binding.Keys.end(), key) != binding.Keys.end();
}

}  // namespace quirn::term
