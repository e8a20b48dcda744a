// The UI on the real message loop over a fake terminal: commands run on the
// loop's worker threads on their own copies of the model, their answers
// come back as messages, and the run ends with the terminal restored.
#include "pkg/term/program.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "pkg/term/fake_terminal.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/fake_daemon_client.h"

namespace quirn::tui {
namespace {

bool Shows(const term::FakeTerminal& terminal, const std::vector<std::string>& texts) {
  return terminal.WaitForScreen([&](const std::vector<std::string>& rows) {
    for (const std::string& text : texts) {
      bool found = false;
      for (const std::string& row : rows) found = found || row.find(text) != std::string::npos;
      if (!found) return false;
    }
    return true;
  });
}

TEST(ProgramTest, TheShowScreenOnTheLoop) {
  auto fake = std::make_shared<testing::FakeDaemonClient>();
  client::HistoryResponse history;
  for (int v = 3; v >= 1; --v) {
    client::HistoryEntry entry;
    entry.ChangeType = "modify";
    history.History.push_back(entry);
    client::DocumentResponse doc;
    doc.Content = "text " + std::to_string(v) + "\n";
    fake->documents[{"a.txt", v - 1}] = doc;
  }
  fake->histories["a.txt"] = history;
  term::FakeTerminal terminal({100, 30});
  Model model =
      NewModel(fake, base::Context::Background(), {.View = kShowView, .FilePath = "a.txt"});
  auto run = std::async(std::launch::async, [&] {
    term::ProgramOptions options;
    options.terminal = &terminal;
    options.AltScreen = true;
    options.MouseCellMotion = true;
    return term::Run(base::Context::Background(), std::move(model), options);
  });
  ASSERT_TRUE(Shows(terminal, {"a.txt @ v3", "   1 │ text 3"}));
  terminal.Type("\x1b[D");  // left
  ASSERT_TRUE(Shows(terminal, {"a.txt @ v2", "   1 │ text 2"}));
  terminal.Type("M");
  ASSERT_TRUE(Shows(terminal, {"a.txt @ v2 [marks]"}));
  terminal.Type("q");
  auto done = run.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->quitting);
  EXPECT_FALSE(terminal.Raw());
  EXPECT_FALSE(terminal.AltScreenActive());
}

}  // namespace
}  // namespace quirn::tui
