// Test helpers: a temporary HOME with a Codex CLI session store in it, and
// session files written line by line.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"

namespace tarnwick::codexcli::testing {

// A fresh temporary folder used as HOME for the test's lifetime.
class TempHome {
 public:
  // Copies the old HOME before it is overwritten. old_home_ stays empty when HOME was not set,
  // which lets the destructor unset it again instead of leaving an empty value behind.
  TempHome() {
    if (const char* old = ::getenv("HOME")) old_home_ = old;
    auto dir = quirn::base::MakeTempDir("", "codexcli-home-");
    EXPECT_TRUE(dir.has_value());
    // A failed MakeTempDir is recorded by EXPECT_TRUE but does not stop the constructor, so home_
    // still needs some value here.
    home_ = dir.value_or("/nonexistent");
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    (void)quirn::base::RemoveAll(home_);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return home_; }
  std::string Root() const { return quirn::base::path::Join(home_, ".codex/sessions"); }
  // <root>/<date>, e.g. Day("2026/01/02").
  std::string Day(const std::string& date) const { return quirn::base::path::Join(Root(), date); }

 private:
  std::string home_;
  std::optional<std::string> old_home_;
};

// Writes `text` to `file` after making its folders; without `append` the old content is replaced.
// `file` needs a folder part. The ASSERT checks end this helper alone, so the calling test goes on
// after a failure here.
inline void WriteText(const std::string& file, const std::string& text, bool append = false) {
  const std::string dir = file.substr(0, file.rfind('/'));
  ASSERT_TRUE(quirn::base::MakeDirs(dir, 0755).has_value());
  std::ofstream out(file, append ? std::ios::app | std::ios::binary : std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good());
}

// `id`, `cwd` and `ts` are pasted into the JSON unescaped, so a quote, a backslash or a line break
// in them has to come already escaped. The same holds for the message lines below.
inline std::string HeaderLine(const std::string& id, const std::string& cwd,
                              const std::string& ts = "2026-01-02T10:00:00Z") {
  return R"({"timestamp":")" + ts + R"(","type":"session_meta","payload":{"id":")" + id +
         R"(","timestamp":")" + ts + R"(","cwd":")" + cwd + "\"}}\n";
}

// The default times run one second apart (10:00:00 header, 10:00:01 prompt, 10:00:02 answer), so
// lines written in that order are also in time order.
inline std::string UserLine(const std::string& message,
                            const std::string& ts = "2026-01-02T10:00:01Z") {
  return R"({"timestamp":")" + ts +
         R"(","type":"event_msg","payload":{"type":"user_message","message":")" + message +
         "\"}}\n";
}

inline std::string AgentLine(const std::string& message,
                             const std::string& ts = "2026-01-02T10:00:02Z") {
  return R"({"timestamp":")" + ts +
         R"(","type":"event_msg","payload":{"type":"agent_message","message":")" + message +
         "\"}}\n";
}

// A session file of `cwd` with one prompt.
inline void WriteSession(const std::string& file, const std::string& id, const std::string& cwd,
                         const std::string& prompt = "hello there") {
  WriteText(file, HeaderLine(id, cwd) + UserLine(prompt));
}

}  // namespace tarnwick::codexcli::testing
