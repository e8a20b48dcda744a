/*
 * Runs a table of environments through GetSupabaseConfig, giving each row its own scoped set of
 * variables so that neither the caller's shell nor an earlier row can affect the result.
 */
#include "pkg/service/supabase_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quirn::service {
namespace {

constexpr const char* kVars[] = {"QUIRN_SUPABASE_URL", "AMBREL_SUPABASE_URL",
                                 "QUIRN_SUPABASE_ANON_KEY", "AMBREL_SUPABASE_ANON_KEY"};

// Sets exactly the given variables among the four, restoring them afterwards.
class ScopedSupabaseEnv {
 public:
  explicit ScopedSupabaseEnv(const std::map<std::string, std::string>& values) {
    for (const char* var : kVars) {
      // The value is copied before unsetenv, which may invalidate the pointer from getenv.
      if (const char* old = std::getenv(var)) saved_[var] = old;
      unsetenv(var);
    }
    for (const auto& [var, value] : values) setenv(var.c_str(), value.c_str(), 1);
  }
  ~ScopedSupabaseEnv() {
    for (const char* var : kVars) {
      unsetenv(var);
      // A variable that was absent at construction has no entry here and stays unset.
      if (auto it = saved_.find(var); it != saved_.end()) setenv(var, it->second.c_str(), 1);
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(GetSupabaseConfigTest, EnvironmentThenBuiltInDefaults) {
  // There is no fallback for these macros here, so the test's build must define both, with the
  // values the library was built with.
  const std::string default_url = QUIRN_SUPABASE_DEFAULT_URL;
  const std::string default_key = QUIRN_SUPABASE_DEFAULT_ANON_KEY;
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string key;
  };
  // The fourth row sets the first URL name to an empty string and expects the second name's value;
  // the last expects " new-key " with its spaces, so trimming would fail it.
  const std::vector<Case> cases = {
      {{}, default_url, default_key},
      {{{"AMBREL_SUPABASE_URL", "https://old.example"}}, "https://old.example", default_key},
      {{{"QUIRN_SUPABASE_URL", "https://new.example"}, {"AMBREL_SUPABASE_URL", "https://old"}},
       "https://new.example",
       default_key},
      {{{"QUIRN_SUPABASE_URL", ""}, {"AMBREL_SUPABASE_URL", "https://old.example"}},
       "https://old.example",
       default_key},
      {{{"AMBREL_SUPABASE_ANON_KEY", "old-key"}}, default_url, "old-key"},
      {{{"QUIRN_SUPABASE_ANON_KEY", " new-key "}, {"AMBREL_SUPABASE_ANON_KEY", "old-key"}},
       default_url,
       " new-key "},
  };
  for (const Case& c : cases) {
    ScopedSupabaseEnv env(c.env);
    const SupabaseConfig got = GetSupabaseConfig();
    EXPECT_EQ(got.URL, c.url);
    EXPECT_EQ(got.AnonKey, c.key);
  }
}

}  // namespace
}  // namespace quirn::service
