// Where the hosted backend (authentication and database of the credits client)
// lives: its base URL and anonymous client key.
#pragma once

#include <string>

namespace quirn::service {

struct SupabaseConfig {
  std::string URL;
  std::string AnonKey;
};

// URL from QUIRN_SUPABASE_URL, else AMBREL_SUPABASE_URL, else the built-in
// default; the key likewise from QUIRN_SUPABASE_ANON_KEY and
// AMBREL_SUPABASE_ANON_KEY. Each is chosen on its own; environment values are
// used unchanged. The built-in defaults are set when building (CMake cache
// variables QUIRN_SUPABASE_DEFAULT_URL and QUIRN_SUPABASE_DEFAULT_ANON_KEY)
// and are empty unless the deployment sets them.
SupabaseConfig GetSupabaseConfig();

}  // namespace quirn::service
