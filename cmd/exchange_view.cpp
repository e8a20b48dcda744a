#include "cmd/exchange_view.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "pkg/base/time.h"
#include "pkg/ui/recorded_text.h"
#include "pkg/ui/ui.h"

namespace quirn::cmd {
namespace {

constexpr size_t kWrapWidth = 80;
// Replies longer than this are cut, keeping kReplyKeep bytes and "...".
constexpr size_t kReplyLimit = 500;
constexpr size_t kReplyKeep = 497;

// The byte length of the UTF-8 character at `i`; a byte that does not start
// a well-formed sequence counts as a character of its own.
size_t CharLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
  }
  if (len == 1 || i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// The longest prefix of at most `width` bytes that ends on a whole
// character; at least one character, so that wrapping always moves on.
size_t BoundaryWithin(std::string_view s, size_t width) {
  size_t end = 0;
  while (end < s.size()) {
    const size_t len = CharLength(s, end);
    if (end + len > width) break;
    end += len;
  }
  return end == 0 && !s.empty() ? CharLength(s, 0) : end;
}

// end - start without overflow: a zero start time is far in the past.
std::chrono::nanoseconds Between(base::Time start, base::Time end) {
  const __int128 diff = static_cast<__int128>(end.time_since_epoch().count()) -
                        static_cast<__int128>(start.time_since_epoch().count());
  const __int128 hi = std::numeric_limits<int64_t>::max();
  const __int128 lo = std::numeric_limits<int64_t>::min();
  const __int128 clamped = diff > hi ? hi : (diff < lo ? lo : diff);
  const auto ticks = std::chrono::system_clock::duration(static_cast<int64_t>(clamped));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ticks);
}

// The daemon sends UTC; the user reads the local zone.
std::string LocalDateTime(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, true);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}
std::string LocalClock(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, true);
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}
std::string LocalMonthDay(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, true);
  return fmt::format("{:02d}/{:02d} {:02d}:{:02d}", c.month, c.day, c.hour, c.minute);
}

// A prompt or reply: wrapped on the recorded bytes (so an escaped control
// is never broken across lines), then made safe to print, then indented.
void PrintBody(std::string_view title, std::string_view text) {
  ui::Outf("{} {}\n", "💡", ui::BoldText(title));
  ui::Outln(ui::Indent(ui::RecordedLines(wrapText(text, kWrapWidth)), 2));
  ui::Outln();
}

}  // namespace

std::string getChangeIcon(std::string_view change_type) {
  if (change_type == "create") return ui::Success("+");
  if (change_type == "delete") return ui::Error("-");
  if (change_type == "modify") return ui::Warning("~");
  return ui::Muted("?");
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  if (duration < std::chrono::minutes(1)) return fmt::format("{:.1f}s", seconds);
  if (duration >= std::chrono::hours(1)) return fmt::format("{:.1f}h", seconds / 3600);
  return fmt::format("{:.1f}m", seconds / 60);
}

std::string wrapText(std::string_view text, size_t width) {
  if (text.size() <= width) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / (width + 1) + 1);
  std::string_view rest = text;
  while (rest.size() > width) {
    const size_t blank = rest.substr(0, width).rfind(' ');
    if (blank != std::string_view::npos) {
      out.append(rest.substr(0, blank));
      out += '\n';
      rest.remove_prefix(blank + 1);
      continue;
    }
    const size_t cut = BoundaryWithin(rest, width);
    // Only a width below one character takes all that is left.
    if (cut == rest.size()) break;
    out.append(rest.substr(0, cut));
    out += '\n';
    rest.remove_prefix(cut);
  }
  out.append(rest);
  return out;
}

std::string exchangeActor(const client::Exchange& e) {
  if (!e.ActorUsername.empty() && !e.ActorHost.empty()) {
    return e.ActorUsername + "@" + e.ActorHost;
  }
  return e.ActorUsername.empty() ? e.ActorHost : e.ActorUsername;
}

std::vector<std::string> exchangeListCells(const client::Exchange& e) {
  const std::string actor = exchangeActor(e);
  return {
      ui::Info(ui::RecordedCell(e.ExchangeID)),
      ui::Muted(ui::RecordedCell(e.SessionID)),
      ui::RecordedCell(e.AgentType),
      ui::Muted(actor.empty() ? "-" : ui::RecordedCell(actor)),
      LocalMonthDay(e.StartTime),
      fmt::format("{}", e.FileCount),
  };
}

void displayExchange(const client::Exchange& e, const std::vector<client::ExchangeFile>& files) {
  const std::string shown_id = ui::RecordedText(e.ExchangeID);
  ui::Outf("{} {} {}\n\n", "📜", ui::BoldText("Exchange Details:"), ui::Info(shown_id));
  ui::Table table = ui::NewTable("Property", "Value");
  if (!e.SessionID.empty()) table.AddRow({"Session ID", ui::Muted(ui::RecordedCell(e.SessionID))});
  if (!e.AgentType.empty())
    table.AddRow({"Agent Type", ui::Success(ui::RecordedCell(e.AgentType))});
  const std::string actor = exchangeActor(e);
  if (!actor.empty()) table.AddRow({"Actor", ui::Muted(ui::RecordedCell(actor))});
  table.AddRow({"Start Time", LocalDateTime(e.StartTime)});
  if (!base::IsZero(e.EndTime)) {
    table.AddRow(
        {"End Time", fmt::format("{} ({})", LocalClock(e.EndTime),
                                 ui::Muted(formatDuration(Between(e.StartTime, e.EndTime))))});
  }
  table.AddRow({"Files Modified", fmt::format("{}", files.size())});
  ui::Outln(table.Render());
  ui::Outln();

  if (!e.UserPrompt.empty()) PrintBody("User Prompt:", e.UserPrompt);
  if (!e.AgentReply.empty()) {
    PrintBody("AI Response:", ui::CutText(e.AgentReply, kReplyLimit, kReplyKeep));
  }
  if (files.empty()) return;

  ui::Outf("{} {}\n\n", "📜", ui::BoldText("Files Modified:"));
  ui::Table file_table = ui::NewTable("File", "Change Type", "Version");
  for (const client::ExchangeFile& f : files) {
    file_table.AddRow({
        ui::Info(ui::RecordedCell(f.FilePath)),
        fmt::format("{} {}", getChangeIcon(f.ChangeType), ui::RecordedCell(f.ChangeType)),
        fmt::format("v{}", f.Version),
    });
  }
  ui::Outln(file_table.Render());
  ui::Outln();
  // The tips are hints, so messages on standard error. `exchange` alone only
  // prints its usage; the tip names the command that opens this exchange.
  ui::Printf("{} {}\n", "💡",
             ui::Muted("Tip: Use 'quirn show <file>@<version>' to view any specific version"));
  ui::Printf("{} {}\n", "💡",
             ui::Muted(fmt::format("     Use 'quirn exchange show {} -i' for interactive mode",
                                   shown_id)));
}

}  // namespace quirn::cmd
