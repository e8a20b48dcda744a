// The environment for a quirn child in a test: this process's own, without
// the variables that change colour or where files go or that would let it
// reach a real LLM, then HOME and `extra`.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace quirn::testsupport {

// The settings that name an LLM, its key or its proxy.
inline bool IsLLMSetting(std::string_view entry) {
  return entry.starts_with("ANTHROPIC_") || entry.starts_with("HELICONE_") ||
         entry.starts_with("CLAUDE_BIN=");
}

inline std::vector<std::string> ChildEnv(const std::string& home,
                                         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("NO_COLOR=") ||
        entry.starts_with("TERM=") || entry.starts_with("QUIRN_") ||
        entry.starts_with("TARNWICK_SHARED_ANALYTICS_DIR=") || IsLLMSetting(entry)) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace quirn::testsupport
