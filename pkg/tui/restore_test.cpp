// The restore screen over an in-memory daemon: what the confirmation
// shows (the version, the working file as it is on disk), the keys, the
// restore's answers, the history re-poll that follows a restore, and the
// summary of an exchange restore.
#include "pkg/tui/restore.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/show.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"

namespace quirn::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::Not;
using testing::Press;
using testing::Step;

// Drives the restore screen's model by keys and messages against a fake daemon client, then
// compares the drawn text, the recorded calls and the armed timers. Versions fills the fake, and
// Open builds a settled model and clears the call list, so a test sees just the calls its own
// steps make. Step returns the next model with what the command produced; a daemon answer changes
// nothing until the test feeds ran.msgs[0] back in, which lets a test stop between request and
// answer. Plain and Box reduce a styled frame to text that can be compared exactly.
std::string Plain(const std::string& text) {
  const std::string stripped = term::StripAnsi(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nl = stripped.find('\n', start);
    std::string line = stripped.substr(start, nl == std::string::npos ? nl : nl - start);
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    if (nl == std::string::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

// The lines inside the box, without its border and padding.
std::string Box(const Model& m) {
  // Built from the stripped frame, so colours and trailing blanks play no part in the comparison.
  std::string out;
  // The lambda returns the vector by value, and the range-for keeps that temporary alive for the
  // whole loop.
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         const std::string plain = Plain(viewRestore(m));
         size_t start = 0;
         for (;;) {
           const size_t nl = plain.find('\n', start);
           lines.push_back(plain.substr(start, nl == std::string::npos ? nl : nl - start));
           if (nl == std::string::npos) break;
           start = nl + 1;
         }
         return lines;
       }()) {
    // Rows without a left border, such as the title above the box and the key help below it, are
    // skipped.
    if (!line.starts_with("│")) continue;
    // The border character takes several bytes in UTF-8, so its width comes from the string's size
    // and not from a count of one.
    std::string inner = line.substr(std::string("│").size());
    if (inner.ends_with("│")) inner.resize(inner.size() - std::string("│").size());
    // Goes before the left padding so that a blank row, which is padding alone, becomes an empty
    // line.
    inner.erase(inner.find_last_not_of(' ') + 1);
    // Two leading blanks are the box's padding and are dropped; deeper indentation is content and
    // stays. A row of four blanks and "Size: 3 bytes" comes out as "  Size: 3 bytes".
    out += (inner.starts_with("  ") ? inner.substr(2) : inner) + "\n";
  }
  return out;
}

// Holds the clock and the fake daemon that the models of one test share.
class RestoreTest : public ::testing::Test {
 protected:
  // Fixes the colour profile, so that the styling does not depend on the terminal the tests run
  // in.
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }

  // `versions` versions of `file`; version v holds "v<v>\n".
  void Versions(int versions, const std::string& file = "a.txt") {
    // Entries go in newest first while documents are keyed by version less one. With three
    // versions, History[0] is v3, one hour old, History[2] is v1, three hours old, and the text of
    // v1 is under index 0. Tests that edit an entry or a document must keep to both orders.
    client::HistoryResponse history;
    for (int v = versions; v >= 1; --v) {
      client::HistoryEntry e;
      e.ExchangeID = "ex" + std::to_string(v);
      e.ChangeType = v == 1 ? "create" : "modify";
      e.Message = "change " + std::to_string(v);
      e.Timestamp = clock_.Now() - std::chrono::hours(versions - v + 1);
      history.History.push_back(e);
      client::DocumentResponse doc;
      doc.Content = "v" + std::to_string(v) + "\n";
      fake_->documents[{file, v - 1}] = doc;
    }
    // Replaces an earlier history of the same file, so a loop that calls this again starts without
    // the edits of the case before.
    fake_->histories[file] = history;
  }

  // The restore screen on `version` once its history and content came.
  Model Open(int version, const std::string& file = "a.txt", const std::string& root = "") {
    // The clock must be in place before the first message, since the ages on the screen are
    // measured against it. Settling on Init then brings in the history and the document, and
    // clearing the calls hides those fetches from the test.
    Model m =
        NewModel(fake_, base::Context::Background(),
                 {.View = kRestoreView, .FilePath = file, .Version = version, .ProjectRoot = root});
    m.clock = &clock_;
    m = Step(m, term::WindowSizeMsg{100, 40}).first;
    m = testing::Settle(m, m.Init());
    fake_->ClearCalls();
    return m;
  }

  // A successful answer for a.txt. Tests about another path must replace both FilePath and
  // TargetPath.
  client::RestoreFileResponse Restored(int64_t version, std::string backup = "") {
    client::RestoreFileResponse r;
    r.Success = true;
    r.FilePath = "a.txt";
    r.TargetPath = "a.txt";
    r.RestoreVersion = version;
    r.BackupPath = std::move(backup);
    return r;
  }

  // Models keep a pointer to this clock, so a model from Open must not outlive the fixture.
  base::FakeClock clock_;
  // Shared with the models, so answers changed after Open are seen by a model that is already
  // open.
  std::shared_ptr<testing::FakeDaemonClient> fake_ = std::make_shared<testing::FakeDaemonClient>();
};

// Opens the same path twice, first while the fake knows just "a.txt", then with a history of its
// own.
TEST_F(RestoreTest, TheConfirmation) {
  Versions(3);
  const Model m = Open(2, "src/lib/a.txt");
  // Without a history there is no version to select, even though version 2 was asked for.
  ASSERT_EQ(m.showVersion, 0) << "no history for src/lib/a.txt";
  Versions(3, "src/lib/a.txt");
  const Model shown = Open(2, "src/lib/a.txt");
  const std::string frame = Plain(shown.View());
  EXPECT_THAT(frame, HasSubstr("⚠️  Restore Confirmation"));
  // Version 2 of 3 was stamped two hours back and holds "v2\n", hence "2 hours ago" and 3 bytes.
  // The directory gets a row of its own, and with no working file found there is no "Current
  // file:" part.
  EXPECT_EQ(Box(shown),
            "\n"
            "This will restore:\n"
            "\n"
            "📄 a.txt\n"
            "   in src/lib\n"
            "   to version v2\n"
            "\n"
            "Will restore to:\n"
            "  Created: 2 hours ago\n"
            "  Change: change 2\n"
            "  Size: 3 bytes\n"
            "\n"
            "💡 A backup will be created before restoring\n"
            "\n");
  EXPECT_THAT(frame, HasSubstr("Are you sure you want to restore this file?"));
  EXPECT_THAT(frame,
              HasSubstr("y/Enter Confirm restore   •   n/b/Esc Cancel   •   B browse files"));
  // Nothing to show without a file or a version.
  struct Case {
    std::string file;
    int version;
  } none[] = {{"", 2}, {"a.txt", 0}};
  for (const Case& c : none) {
    // Starts from a complete screen, so that the one cleared field alone accounts for the text.
    Model empty = shown;
    empty.currentFile = c.file;
    empty.showVersion = c.version;
    EXPECT_EQ(empty.View(), "No version selected");
  }
}

TEST_F(RestoreTest, TheVersionsLines) {
  struct Case {
    std::string what;
    std::string user, host, content;
    bool blob;
    // Substrings of the box. The newline after "  Actor: ann" pins the end of the row, so a
    // leftover "@" with no host would fail the case.
    std::vector<std::string> present, absent;
  } cases[] = {
      {"both", "ann", "box", "text\n", false, {"  Actor: ann@box", "  Size: 5 bytes"}, {}},
      {"user only", "ann", "", "text\n", false, {"  Actor: ann\n"}, {}},
      {"host only", "", "box", "text\n", false, {"  Actor: box\n"}, {}},
      {"neither", "", "", "text\n", false, {}, {"Actor:"}},
      {"empty version", "", "", "", false, {"Will restore to:"}, {"  Size:"}},
      {"blob", "", "", "", true, {"📦 a.txt"}, {"📄"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Versions(2);
    // Index 1 of a history of two is version 1, the same version as the document under index 0
    // below. Versions ran just before, so neither carries values from the last case.
    auto& e = fake_->histories["a.txt"]->History[1];
    e.ActorUsername = c.user;
    e.ActorHost = c.host;
    client::DocumentResponse& doc = *fake_->documents[{"a.txt", 0}];
    doc.Content = c.content;
    if (c.blob) doc.DocType = "blob";
    // Opened after the edits, because the screen takes the entry and the document from the fake
    // while it settles.
    const std::string box = Box(Open(1));
    for (const std::string& text : c.present) EXPECT_THAT(box, HasSubstr(text));
    for (const std::string& text : c.absent) EXPECT_THAT(box, Not(HasSubstr(text)));
  }
}

TEST_F(RestoreTest, RecordedTextIsShownNotObeyed) {
  // The slash splits this name so that both the directory and the base name carry a control
  // sequence, and the two are drawn on separate rows.
  Versions(1, "d\x1b]0;x\x07/a\x1b[2J.txt");
  auto& e = fake_->histories["d\x1b]0;x\x07/a\x1b[2J.txt"]->History[0];
  e.Message = "msg \x1b]52;c;aGk=\x07";
  e.ActorUsername = "u\x9b";
  const Model m = Open(1, "d\x1b]0;x\x07/a\x1b[2J.txt");
  const std::string frame = m.View();
  // Looks at the frame before stripping, since stripping would remove the very sequences in
  // question. Specific sequences are listed because the frame's own styling also uses escapes.
  for (const char* raw : {"\x1b]0;", "\x1b[2J", "\x1b]52", "\x07"}) {
    EXPECT_THAT(frame, Not(HasSubstr(raw))) << raw;
  }
  // Control bytes come out as the visible text \x1b, \x07 or \x9b, with the characters after them
  // left as they were.
  const std::string box = Box(m);
  EXPECT_THAT(box, HasSubstr("📄 a\\x1b[2J.txt"));
  EXPECT_THAT(box, HasSubstr("   in d\\x1b]0;x\\x07"));
  EXPECT_THAT(box, HasSubstr("  Change: msg \\x1b]52;c;aGk=\\x07"));
  EXPECT_THAT(box, HasSubstr("  Actor: u\\x9b"));
}

TEST_F(RestoreTest, TheWorkingFileIsReadAtTheProjectRoot) {
  // Made canonical so that a symlink in the temporary directory's own path takes no part in what
  // counts as inside the root.
  const std::string tmp = fs::canonical(*base::MakeTempDir("", "quirn-restore-")).string();
  const std::string root = tmp + "/project";
  ASSERT_TRUE(base::MakeDirs(root + "/sub", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/sub/a.txt", "twelve bytes", 0644));
  // Fourteen bytes against twelve for the file inside, so a size on the screen tells which file
  // was read.
  ASSERT_TRUE(base::WriteFileAtomic(tmp + "/outside.txt", "secret outside", 0644));
  fs::create_symlink(root + "/sub/a.txt", root + "/inside-link.txt");
  fs::create_symlink(tmp + "/outside.txt", root + "/outside-link.txt");
  // Leaves the access time alone and sets the modification time three hours before the fake clock,
  // in whole seconds. With the real time of writing, the "3 hours ago" below would not hold.
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {base::UnixMicros(clock_.Now() - 3h) / 1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/sub/a.txt").c_str(), times, 0), 0);
  struct Case {
    std::string file;
    bool shown;
  } cases[] = {
      {"sub/a.txt", true},
      {"inside-link.txt", true},
      {"outside-link.txt", false},
      {"sub/missing.txt", false},
      {"sub", false},
      {"../outside.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Gives the odd paths a history too, so a missing "Current file:" part comes from the file
    // check and not from an empty screen.
    Versions(1, c.file);
    const std::string box = Box(Open(1, c.file, root));
    if (c.shown) {
      // The inner link gives the same size and age as sub/a.txt, because the link is followed to
      // its target.
      EXPECT_THAT(box, HasSubstr("Current file:\n  Size: 12 bytes\n  Modified: 3 hours ago\n"));
    } else {
      EXPECT_THAT(box, Not(HasSubstr("Current file:")));
      EXPECT_THAT(box, Not(HasSubstr("Size: 14 bytes")));
    }
  }
  (void)base::RemoveAll(tmp);
}

TEST_F(RestoreTest, Keys) {
  Versions(2);
  const Model m = Open(1);
  // Cancelling goes back to the show screen without a command, so the daemon is not asked for
  // anything.
  for (const char* cancel : {"esc", "n", "b"}) {
    SCOPED_TRACE(cancel);
    Model with_err = m;
    // An old error is planted to prove that leaving the screen also clears it.
    with_err.err = Error("old");
    auto [out, cmd] = with_err.Update(Key(cancel));
    EXPECT_EQ(out.view, kShowView);
    EXPECT_FALSE(out.err);
    EXPECT_FALSE(cmd);
  }
  // Restores are keyed by the index from zero, so version 1 is under 0.
  fake_->restores[{"a.txt", 0}] = Restored(1);
  for (const char* confirm : {"enter", "y"}) {
    SCOPED_TRACE(confirm);
    fake_->ClearCalls();
    // Both confirm keys start from the same m. Update hands back a new model, so the first key's
    // restoring flag does not block the second.
    auto [out, ran] = Step(m, Key(confirm));
    // The answer is still in ran.msgs, so the screen has not changed yet and shows the restore as
    // under way.
    EXPECT_EQ(out.view, kRestoreView);
    EXPECT_TRUE(out.restoring);
    EXPECT_EQ(out.status, "Restoring a.txt to version 1...");
    // The call carries the file, the zero-based version index and the path to write.
    EXPECT_THAT(fake_->Calls(), ElementsAre("RestoreFile a.txt 0 a.txt"));
    ASSERT_EQ(ran.msgs.size(), 1u);
    EXPECT_TRUE(ran.msgs[0].Is<restoreSuccessMsg>());
  }
  EXPECT_FALSE(m.Update(Key("x")).second);
  // "r" on the show screen opens this screen and asks for nothing.
  Model show = m;
  show.view = kShowView;
  auto [restore, cmd] = show.Update(Key("r"));
  EXPECT_EQ(restore.view, kRestoreView);
  EXPECT_FALSE(cmd);
}

TEST_F(RestoreTest, TheRestoreWritesThePathAskedFor) {
  // A file renamed and then deleted: its document began under the old
  // name, and an empty target would let the daemon write that one.
  Versions(2, "web/r2_new.css");
  // Version 2 is index 1 in the call, and the answer names the same path as both source and
  // target.
  client::RestoreFileResponse r = Restored(2);
  r.FilePath = r.TargetPath = "web/r2_new.css";
  fake_->restores[{"web/r2_new.css", 1}] = r;
  const Model m = Open(2, "web/r2_new.css");
  const Model after = testing::Press(m, {"y"});
  // Checks the first call alone, since Press also lets the answer take effect and history fetches
  // follow it.
  EXPECT_EQ(fake_->Calls().front(), "RestoreFile web/r2_new.css 1 web/r2_new.css");
  EXPECT_EQ(after.currentFile, "web/r2_new.css");
  EXPECT_EQ(after.status, "✓ Successfully restored web/r2_new.css to version 2");
}

TEST_F(RestoreTest, TheKeysStayOnALowScreen) {
  Versions(3);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{40, 12}, {80, 24}, {100, 30}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Model m = Step(Open(2), term::WindowSizeMsg{w, h}).first;
    // The error takes rows as well, so the box has to give way for both it and the key help to
    // fit.
    m.err = Error("restore failed");
    const std::string frame = Plain(m.View());
    // Newlines plus one is the number of rows drawn, which must not exceed the window's height.
    EXPECT_LE(std::count(frame.begin(), frame.end(), '\n') + 1, h) << frame;
    EXPECT_THAT(frame, HasSubstr("y/Enter Confirm restore"));
    EXPECT_THAT(frame, HasSubstr("Error: restore failed"));
  }
}

TEST_F(RestoreTest, TheChangeLineTellsTheChangeNotItsRecord) {
  struct Case {
    // A message that is a JSON record gives way to the first line of the prompt, with an ellipsis
    // when more lines follow, and without a prompt to the change type. Text that merely starts
    // with a brace, like "{not json", is shown as it is.
    std::string message, prompt, change, shown;
  } cases[] = {
      {"change 2", "", "modify", "change 2"},
      {R"({"exchangeId":"ex2","changeType":"modify"})", "Fix the header\nand the footer", "modify",
       "Fix the header…"},
      {R"({"exchangeId":"ex2","changeType":"modify"})", "Fix the header", "modify",
       "Fix the header"},
      {R"({"exchangeId":"ex2"})", "", "modify", "modify"},
      {"{not json", "", "modify", "{not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Versions(2);
    // Index 0 is the newest entry, version 2, which Open selects below.
    auto& e = fake_->histories["a.txt"]->History[0];
    e.Message = c.message;
    e.UserPrompt = c.prompt;
    e.ChangeType = c.change;
    EXPECT_THAT(Box(Open(2)), HasSubstr("  Change: " + c.shown + "\n"));
  }
}

TEST_F(RestoreTest, OneConfirmationMakesOneRestore) {
  Versions(2);
  fake_->restores[{"a.txt", 0}] = Restored(1);
  const Model m = Open(1);
  auto [first, first_ran] = Step(m, Key("y"));
  // The second confirmation meets a model whose restoring flag is set, because the first answer
  // was not delivered. It must reach the daemon no second time.
  auto [second, second_ran] = Step(first, Key("enter"));
  EXPECT_THAT(second_ran.msgs, IsEmpty());
  EXPECT_THAT(fake_->Calls(), ElementsAre("RestoreFile a.txt 0 a.txt"));
  EXPECT_THAT(Plain(second.View()), HasSubstr("Restoring a.txt to version 1..."));
  // A failure takes confirmations again.
  fake_->restores[{"a.txt", 0}] = Failf("RPC error: disk full");
  // Starts again from m, which has no restore under way.
  auto [failing, failing_ran] = Step(m, Key("y"));
  // Delivering the failure is what clears the flag and the status line; until then confirmations
  // stay blocked.
  const Model failed = Step(failing, failing_ran.msgs[0]).first;
  EXPECT_FALSE(failed.restoring);
  EXPECT_EQ(failed.status, "");
  EXPECT_EQ(failed.view, kRestoreView);
  fake_->ClearCalls();
  EXPECT_TRUE(Step(failed, Key("y")).second.msgs.size() == 1);
  EXPECT_THAT(fake_->Calls(), ElementsAre("RestoreFile a.txt 0 a.txt"));
}

TEST_F(RestoreTest, TheRestoresAnswers) {
  struct Case {
    std::string what;
    int version;
    // Empty where no call should reach the daemon; the fake then gets no entry for that version.
    std::optional<Result<client::RestoreFileResponse>> answer;
    std::string error;  // empty: success
    std::string status;
  } cases[] = {
      {"beyond the history", 5, std::nullopt, "invalid version index", ""},
      {"a daemon error", 1, Failf("RPC error: file path is required"),
       "restore failed: RPC error: file path is required", ""},
      {"no success", 1, client::RestoreFileResponse{}, "restore failed", ""},
      {"success", 1, Restored(1), "", "✓ Successfully restored a.txt to version 1"},
      {"success with a backup", 2, Restored(2, ".quirn/backups/a.txt.1700000000.bak"), "",
       "✓ Successfully restored a.txt to version 2\nBackup saved to: "
       ".quirn/backups/a.txt.1700000000.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Versions(3);
    if (c.answer) fake_->restores[{"a.txt", c.version - 1}] = *c.answer;
    Model m = Open(c.version);
    if (c.version > 3) {
      // Set by hand, since Open has already replaced the version asked for. Version 5 is index 4,
      // beyond the three entries, and fails before a call is made.
      m.showVersion = c.version;  // the start version fell back to the newest
      EXPECT_THAT(Box(m), Not(HasSubstr("Will restore to:")));
      EXPECT_THAT(Box(m), HasSubstr("   to version v5"));
    }
    auto [asked, ran] = Step(m, Key("y"));
    ASSERT_EQ(ran.msgs.size(), 1u);
    // Delivers just the restore's answer. The history fetch that a success starts is left alone,
    // so the status and the view are seen as the handler set them.
    const Model after = Step(asked, ran.msgs[0]).first;
    if (c.version > 3) {
      EXPECT_THAT(fake_->Calls(), IsEmpty());
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(after.err);
      EXPECT_EQ(after.err->message(), c.error);
      EXPECT_EQ(after.view, kRestoreView);
      EXPECT_THAT(Plain(after.View()), HasSubstr("Error: " + c.error));
    } else {
      EXPECT_FALSE(after.err);
      EXPECT_EQ(after.view, kShowView);
      EXPECT_EQ(after.status, c.status);
    }
  }
}

TEST_F(RestoreTest, TheHistoryIsPolledUntilTheRestoreIsRecorded) {
  Versions(4);
  // Keyed by index 1, the version being restored, while the 4 inside is the version the daemon
  // reports back.
  fake_->restores[{"a.txt", 1}] = Restored(4);
  Model m = Open(2);
  auto [asked, ran] = Step(m, Key("y"));
  // The daemon reports the restore as version 4 of a file of 4 versions.
  auto [polling, poll_ran] = Step(asked, ran.msgs[0]);
  EXPECT_TRUE(polling.pendingHistory);
  // Four entries are there already, and the restore's own makes five; a shorter history keeps the
  // re-poll going.
  EXPECT_EQ(polling.targetHistoryLen, 5);
  EXPECT_EQ(polling.view, kShowView);
  // The success arms the timer and also fetches the history at once; that first answer is
  // poll_ran.msgs[0], used in the loop.
  EXPECT_EQ(poll_ran.TickMillis(), std::vector<long>{200});
  // Two short histories: each shows the restored version and arms a timer.
  Model now = polling;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(poll_ran.msgs.size(), 1u);
    auto [next, next_ran] = Step(now, poll_ran.msgs[0]);
    // A history may bring a document fetch with it, whose answer is settled here; otherwise an
    // empty message goes in.
    now = testing::Settle(next, term::Emit(next_ran.msgs.empty() ? Msg() : next_ran.msgs[0]));
    EXPECT_EQ(next_ran.TickMillis(), std::vector<long>{200});
    EXPECT_EQ(now.showVersion, 4);
    EXPECT_TRUE(now.pendingHistory);
    // Takes just what the tick fetched, which is the short history delivered in the next round.
    poll_ran = Step(now, historyRefreshTick{}).second;
  }
  // The restore's own entry arrives: the newest version shows and stays.
  client::HistoryEntry restore_entry;
  restore_entry.ChangeType = "restore";
  auto& history = fake_->histories["a.txt"]->History;
  // Goes to the front, as newest come first. The file now has five versions, and the newest has
  // document index 4.
  history.insert(history.begin(), restore_entry);
  client::DocumentResponse restored;
  restored.Content = "v4\n";
  fake_->documents[{"a.txt", 4}] = restored;
  fake_->ClearCalls();
  now = testing::Settle(now, term::Emit(Step(now, historyRefreshTick{}).second.msgs[0]));
  EXPECT_FALSE(now.pendingHistory);
  // The requested version is cleared with the end of the re-poll, and the newest, 5, is selected
  // in place of the reported 4.
  EXPECT_EQ(now.options.Version, 0);
  EXPECT_EQ(now.showVersion, 5);
  EXPECT_THAT(Plain(now.View()), HasSubstr("a.txt @ v5"));
  EXPECT_THAT(Plain(now.View()), HasSubstr("Change Type: restore"));
  // A tick that comes after the end fetches nothing.
  fake_->ClearCalls();
  // A timer already armed cannot be called back, so the handler has to ignore its tick.
  EXPECT_FALSE(now.Update(historyRefreshTick{}).second);
}

TEST_F(RestoreTest, ARepollThatNeverSucceedsEnds) {
  struct Case {
    std::string what;
    bool fail;
  } cases[] = {{"the history never grows", false}, {"every fetch fails", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Versions(2);
    Model m = Open(2);
    // Changed after Open, so the screen opened on a good history and just the re-poll fails.
    if (c.fail) fake_->histories["a.txt"] = Failf("request timeout");
    auto [polling, ran] = Step(m, restoreSuccessMsg{"a.txt", 1, ""});
    // Deliver each answer and fire each timer in turn, one chain.
    Msg next = ran.msgs[0];
    // Counts the fetch that came with the success message, before a timer fired.
    int fetches = 1;
    while (true) {
      auto [after, after_ran] = Step(polling, next);
      polling = std::move(after);
      // An answer that arms no new timer is the end of the chain.
      if (after_ran.ticks.empty()) break;
      auto tick_ran = Step(polling, historyRefreshTick{}).second;
      ASSERT_EQ(tick_ran.msgs.size(), 1u);
      next = tick_ran.msgs[0];
      ++fetches;
      // Turns an endless re-poll into a failed test instead of a hang.
      ASSERT_LT(fetches, 20) << "the re-poll did not end";
    }
    EXPECT_FALSE(polling.pendingHistory);
    // One fetch at once and ten more after timers. Failed fetches use up tries just as short
    // histories do, so both cases stop at the same count.
    EXPECT_EQ(fetches, 11);
    EXPECT_EQ(polling.options.Version, 0);
    if (c.fail) {
      ASSERT_TRUE(polling.err);
      // The error of the failed fetches remains on the screen once the tries are used up.
      EXPECT_EQ(polling.err->message(), "request timeout");
    } else {
      EXPECT_EQ(polling.showVersion, 2);
    }
  }
}

TEST_F(RestoreTest, OpeningAnotherFileEndsTheRepoll) {
  Versions(2);
  Versions(1, "b.txt");
  Model m = Open(2);
  auto [polling, ran] = Step(m, restoreSuccessMsg{"a.txt", 1, ""});
  ASSERT_TRUE(polling.pendingHistory);
  // The request arrives while a timer of the old file is still pending, so the state must be reset
  // here and not when that timer fires.
  auto [other, other_ran] = Step(polling, FileViewRequestMsg{"b.txt", 1, ""});
  EXPECT_FALSE(other.pendingHistory);
  // The fetches already on their way continue nothing.
  const Model after = testing::Settle(other, term::Emit(other_ran.msgs[0]));
  // The old file's tick finds no re-poll to continue and brings no message, so b.txt stays open.
  EXPECT_FALSE(Step(after, historyRefreshTick{}).second.msgs.size());
  EXPECT_EQ(after.currentFile, "b.txt");
}

TEST_F(RestoreTest, TheExchangeRestoreSummary) {
  // Makes one file result for each string; an empty string stands for a file that was restored.
  auto response = [](std::string id, std::vector<std::string> errors) {
    auto r = std::make_shared<client::RestoreExchangeResponse>();
    r->ExchangeID = std::move(id);
    for (std::string& e : errors) {
      client::RestoreExchangeFileResult file;
      file.Error = std::move(e);
      r->Files.push_back(file);
    }
    return std::shared_ptr<const client::RestoreExchangeResponse>(r);
  };
  struct Case {
    std::string what;
    std::shared_ptr<const client::RestoreExchangeResponse> response;
    // The id is cut to eight characters, and a shorter one such as "abc" is kept whole. Errors of
    // "", "write failed" and "" count as two files restored and one failure.
    std::string status, error;
  } cases[] = {
      {"one failure", response("0123456789abcdef", {"", "write failed", ""}),
       "Restored exchange 01234567 (2 file(s))", "1 file restore failure(s)"},
      {"a short id", response("abc", {""}), "Restored exchange abc (1 file(s))", ""},
      {"all failed", response("abcdefghij", {"x", "y"}), "Restored exchange abcdefgh (0 file(s))",
       "2 file restore failure(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m = NewModel(fake_, base::Context::Background(), {});
    // Must be gone afterwards: replaced by the failure count, or cleared when no file failed.
    m.err = Error("old");
    m.browseModel = std::make_shared<BrowseModel>();
    auto [out, cmd] = m.Update(exchangeRestoreMsg{c.response});
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.err ? out.err->message() : "", c.error);
    // Elsewhere than screen 2 the browser is dropped.
    EXPECT_EQ(out.browseModel, nullptr);
    EXPECT_FALSE(cmd);
  }
  // On screen 2 the global history is fetched again, and the error cleared.
  Model shown = NewModel(fake_, base::Context::Background(), {.View = kGlobalHistoryView});
  shown.browseModel = std::make_shared<BrowseModel>();
  fake_->ClearCalls();
  // One of the two files failed, yet on this screen the count goes to the status alone and the
  // error stays empty, unlike in the cases above.
  auto [refetched, ran] = Step(shown, exchangeRestoreMsg{response("abc", {"", "bad"})});
  EXPECT_NE(refetched.browseModel, nullptr);
  EXPECT_FALSE(refetched.err);
  EXPECT_EQ(refetched.status, "Restored exchange abc (1 file(s))");
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetGlobalHistory 50"));
  // Without a response nothing happens.
  auto [same, none] = shown.Update(exchangeRestoreMsg{});
  // A null response must be caught before its fields are read; the status and the command stay
  // empty.
  EXPECT_FALSE(none);
  EXPECT_EQ(same.status, "");
}

}  // namespace
}  // namespace quirn::tui
