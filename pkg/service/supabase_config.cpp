/*
 * Resolves each backend setting through one helper that takes the first non-empty of two
 * environment variables, else a compile-time default, and reads the environment afresh on every
 * call.
 */
#include "pkg/service/supabase_config.h"

#include <cstdlib>
#include <string_view>

#ifndef QUIRN_SUPABASE_DEFAULT_URL
#define QUIRN_SUPABASE_DEFAULT_URL ""
#endif
#ifndef QUIRN_SUPABASE_DEFAULT_ANON_KEY
#define QUIRN_SUPABASE_DEFAULT_ANON_KEY ""
#endif

namespace quirn::service {
namespace {

// Deployment settings, supplied at build time; no key lives in the source.
constexpr std::string_view kDefaultURL = QUIRN_SUPABASE_DEFAULT_URL;
constexpr std::string_view kDefaultAnonKey = QUIRN_SUPABASE_DEFAULT_ANON_KEY;

std::string FirstSet(const char* name, const char* legacy_name, std::string_view fallback) {
  for (const char* var : {name, legacy_name}) {
    const char* value = std::getenv(var);
    // A variable set to the empty string counts as unset and falls through; the return copies
    // getenv's buffer, which a later setenv could invalidate.
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string(fallback);
}

}  // namespace

SupabaseConfig GetSupabaseConfig() {
  return SupabaseConfig{
      .URL = FirstSet("QUIRN_SUPABASE_URL", "AMBREL_SUPABASE_URL", kDefaultURL),
      .AnonKey = FirstSet("QUIRN_SUPABASE_ANON_KEY", "AMBREL_SUPABASE_ANON_KEY", kDefaultAnonKey),
  };
}

}  // namespace quirn::service
