// A test-only program for the terminal end-to-end tests: it runs the message
// loop on the process's terminal, shows the terminal's size and the names of
// the keys typed, and quits on "q". Its first argument names a file that
// gets its process id, so a test can signal it.
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <string>

#include "pkg/term/program.h"

namespace {

using quirn::term::Cmd;
using quirn::term::KeyMsg;
using quirn::term::Msg;
using quirn::term::WindowSizeMsg;

struct EchoModel {
  int width = 0;
  int height = 0;
  std::deque<std::string> keys;
  bool quitting = false;

  Cmd Init() { return nullptr; }

  std::pair<EchoModel, Cmd> Update(const Msg& msg) const {
    EchoModel next = *this;
    if (const auto* size = msg.As<WindowSizeMsg>()) {
      next.width = size->Width;
      next.height = size->Height;
    } else if (const auto* key = msg.As<KeyMsg>()) {
      if (key->Key == "q") {
        next.quitting = true;
        return {next, quirn::term::Quit()};
      }
      next.keys.push_back(key->Key);
      if (next.keys.size() > 12) next.keys.pop_front();
    }
    return {next, nullptr};
  }

  std::string View() const {
    if (quitting) return "";
    std::string out = "size " + std::to_string(width) + "x" + std::to_string(height) + "\nkeys ";
    for (const std::string& key : keys) out += "[" + key + "]";
    // A rule as wide as the terminal, so a redraw at a new width shows.
    out += "\n" + std::string(static_cast<size_t>(width > 0 ? width : 0), '=');
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) std::ofstream(argv[1]) << getpid() << "\n";
  auto done = quirn::term::Run(quirn::base::Context::Background(), EchoModel{},
                               {.AltScreen = true, .MouseCellMotion = true});
  if (!done) {
    std::fprintf(stderr, "Error: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
