/*
 * Turns four settings into one default handler for records and a matching list of writers for
 * plain lines. Both are built locally, file first and console second, and installed only after the
 * steps that can fail have succeeded. A single process-wide state keeps the open file writer under
 * one lock and the plain list under another. Set-up and closing hold the first lock throughout,
 * while printing takes only the second and briefly, so it does not wait for a set-up that is busy
 * opening files.
 */
#include "pkg/log/setup.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "pkg/log/rotating_file_writer.h"
#include "pkg/log/text_handler.h"
#include "pkg/log/writer.h"

namespace quirn::log {
namespace {

struct SetupState {
  std::mutex mu;
  std::shared_ptr<RotatingFileWriter> file_writer;
  // Destinations of Print; replaced whole, so a copy is safe to use unlocked.
  // Its own lock, not std::atomic<std::shared_ptr>, for the reason the
  // default handler has one.
  std::mutex plain_mu;
  std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> plain{
      std::make_shared<const std::vector<std::shared_ptr<Writer>>>(
          std::vector<std::shared_ptr<Writer>>{StderrWriter()})};

  std::shared_ptr<const std::vector<std::shared_ptr<Writer>>> Plain() {
    std::lock_guard lock(plain_mu);
    return plain;
  }
};

// Allocated once and never deleted, so code that logs while static objects are destroyed still
// finds live mutexes.
SetupState& State() {
  static auto* state = new SetupState();
  return *state;
}

}  // namespace

Status SetupLogger(bool console, bool log_file, bool debug, const std::string& log_path) {
  if (log_file && log_path.empty()) return Fail("log path is required when logFile is true");
  SetupState& state = State();
  std::lock_guard lock(state.mu);
  if (state.file_writer != nullptr) {
    (void)state.file_writer->Close();
    state.file_writer.reset();
  }
  const Level level = debug ? Level::kDebug : Level::kInfo;

  std::vector<std::shared_ptr<const Handler>> handlers;
  std::vector<std::shared_ptr<Writer>> plain;
  if (log_file) {
    std::filesystem::path dir = std::filesystem::path(log_path).parent_path();
    // A bare name such as "service.log" has an empty parent path, which stands for the current
    // folder.
    if (dir.empty()) dir = ".";
    if (auto made = base::MakeDirs(dir.string(), 0755); !made) {
      return Fail(Wrap(made.error(), "failed to create log directory"));
    }
    auto writer = NewRotatingFileWriter(log_path, kLogFileMaxSize, kLogFileMaxBackups);
    if (!writer) return Fail(Wrap(writer.error(), "failed to open log file"));
    state.file_writer = *writer;
    handlers.push_back(std::make_shared<TextHandler>(*writer, level));
    plain.push_back(*writer);
  }
  if (console) {
    handlers.push_back(std::make_shared<TextHandler>(StdoutWriter(), level));
    plain.push_back(StdoutWriter());
  }

  std::shared_ptr<const Handler> handler;
  if (handlers.empty()) {
    handler = std::make_shared<DiscardHandler>();
  } else if (handlers.size() == 1) {
    handler = handlers.front();
  } else {
    handler = std::make_shared<MultiHandler>(std::move(handlers));
  }
  SetDefault(std::move(handler));
  auto next = std::make_shared<const std::vector<std::shared_ptr<Writer>>>(std::move(plain));
  {
    std::lock_guard plain_lock(state.plain_mu);
    // The swap leaves the old list in next, which outlives plain_lock, so writers are not
    // destroyed while Print waits for the lock.
    state.plain.swap(next);
  }
  return Ok();
}

void CloseLogger() {
  SetupState& state = State();
  std::lock_guard lock(state.mu);
  if (state.file_writer == nullptr) return;
  (void)state.file_writer->Close();
  // Drops only this reference: installed handlers and the plain list share the writer and keep it
  // alive, though closed.
  state.file_writer.reset();
}

namespace internal {

void PrintLine(std::string_view line) {
  auto writers = State().Plain();
  if (writers->empty()) return;
  std::string text(line);
  // The newline joins the text before writing, so each writer gets the whole line in one call.
  if (text.empty() || text.back() != '\n') text += '\n';
  for (const auto& w : *writers) {
    if (!w->Write(text)) break;  // as a chain of writers, the first failure ends it
  }
}

}  // namespace internal
}  // namespace quirn::log
