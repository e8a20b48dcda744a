/*
 * Chooses one clipboard program, builds its argument list and runs it once; a failed xclip run
 * does not fall back to xsel.
 */
#include "pkg/tui/clipboard.h"

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/process.h"

namespace quirn::tui {

Status copyToClipboard(const base::Context& ctx, std::string_view text) {
  using namespace std::chrono_literals;
  std::vector<std::string> argv;
  if (base::LookPath("xclip")) {
    argv = {"xclip", "-selection", "clipboard"};
  } else if (base::LookPath("xsel")) {
    argv = {"xsel", "--clipboard", "--input"};
  } else {
    return Failf("no clipboard command found");
  }
  base::ProcessOptions options;
  options.input = std::string(text);
  options.discard_output = true;
  auto [limited, cancel] = base::WithTimeout(ctx, 5s);
  auto result = base::Run(limited, argv, options);
  // Called before the result is looked at, so the timeout is released on the failure path too.
  cancel();
  if (!result) return Fail(result.error());
  return result->ExitStatus();
}

}  // namespace quirn::tui
