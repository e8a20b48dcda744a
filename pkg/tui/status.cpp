/*
 * Draws the service status screen from the daemon's status JSON, keeps it fresh, and takes from
 * the same JSON the LLM notice held on the model. A refresh, by key or by tick, sets refreshing
 * and returns a fetch command; handling the answer stores the status and clears the flag, and a
 * refresh asked for in between starts no second fetch. Auto-refresh runs as a chain of ticks, with
 * a count of pending ones to keep a second chain from starting. Sections the JSON lacks are left
 * out, and its text is sanitized before it is drawn.
 */
#include "pkg/tui/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/term/sanitize.h"
#include "pkg/term/style.h"
#include "pkg/tui/ask.h"
#include "pkg/tui/format.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/timeline.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

using base::json::Json;
using term::SanitizeForTerminal;

// The "%v" form of a value of the map, as a generic JSON decoder holds it
// (every number a 64-bit float: 1000000 is 1e+06), made safe to draw.
std::string V(const Json& value) {
  return SanitizeForTerminal(base::FormatValue(value, base::Numbers::kAsFloat64));
}

// Null when the key is missing. The pointer refers into the map, so it must not be used after the
// map changes or goes away.
const Json* Field(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Null also for a value that is not an object, so a section of the wrong shape is passed over like
// a missing one.
const Json* MapField(const Json& map, const char* key) {
  const Json* v = Field(map, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// A line for a value that is present, whatever its type.
void Present(std::string& out, const Json& map, const char* key, const char* format) {
  // The format is a parameter the compiler cannot check, hence fmt::runtime. Callers must pass a
  // format with a single {}; one asking for a second argument would throw while drawing.
  if (const Json* v = Field(map, key)) out += fmt::format(fmt::runtime(format), V(*v));
}

// A line for a boolean.
void Boolean(std::string& out, const Json& map, const char* key, const char* format) {
  const Json* v = Field(map, key);
  // False still gets its line; a number or a text under the key gets none.
  if (v != nullptr && v->is_boolean()) out += fmt::format(fmt::runtime(format), V(*v));
}

// A line for a text that is not empty.
void Text(std::string& out, const Json& map, const char* key, const char* format) {
  const Json* v = Field(map, key);
  if (v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()) {
    out += fmt::format(fmt::runtime(format), SanitizeForTerminal(v->get_ref<const std::string&>()));
  }
}

std::string Body(const Json& status, int box_width, bool unknown) {
  static const term::Style kOk = term::Style().Foreground("42");
  static const term::Style kOkWord = term::Style().Bold().Foreground("42");
  static const term::Style kBad = term::Style().Foreground("196");
  static const term::Style kBadWord = term::Style().Bold().Foreground("196");
  static const term::Style kDim = term::Style().Foreground("240");
  std::string out;
  const Json* running = Field(status, "running");
  // A missing value, or one that is not a boolean, counts as not running.
  const bool up = running != nullptr && running->is_boolean() && running->get<bool>();
  static const term::Style kUnknown = term::Style().Bold().Foreground("244");
  if (unknown) {
    // The last refresh failed: what the daemon said before may be untrue now.
    out += fmt::format("{} Service Status: {}", kUnknown.Render("?"),
                       kUnknown.Render("Unknown (last refresh failed)"));
  } else if (up) {
    out += fmt::format("{} Service Status: {}", kOk.Render("✓"), kOkWord.Render("Running"));
  } else {
    out += fmt::format("{} Service Status: {}", kBad.Render("✗"), kBadWord.Render("Not Running"));
  }
  out += "\n\n";

  // Within each section the lines are independent: a missing field drops its own line and the
  // others stay. Counts are shown whenever present, zero included, so a zero is not mistaken for a
  // count the daemon did not send.
  if (const Json* stats = MapField(status, "stats")) {
    const Json* uptime = Field(*stats, "uptime");
    if (uptime != nullptr && uptime->is_string()) {
      out += fmt::format("⏱  Uptime: {}\n",
                         SanitizeForTerminal(uptime->get_ref<const std::string&>()));
    }
    Present(out, *stats, "filesTracked", "📄 Files tracked: {}\n");
    Present(out, *stats, "filesWatched", "📁 Directories watched: {}\n");
    Present(out, *stats, "changesTracked", "✏️  Changes recorded: {}\n");
  }
  if (const Json* outbox = MapField(status, "outbox")) {
    out += "\n⚡ Outbox\n";
    Boolean(out, *outbox, "enabled", "   • Enabled: {}\n");
    Present(out, *outbox, "workerCount", "   • Workers: {}\n");
    Present(out, *outbox, "activeWorkers", "   • Active workers: {}\n");
    Present(out, *outbox, "pending", "   • Pending messages: {}\n");
    Present(out, *outbox, "lastCursor", "   • Last cursor: {}\n");
    // An empty error text means no line, so the label appears only when there is something to
    // report.
    Text(out, *outbox, "lastError", "   • Last error: {}\n");
  }
  if (const Json* automerge = MapField(status, "automerge")) {
    out += "\n🧶 Automerge\n";
    Boolean(out, *automerge, "enabled", "   • Async enabled: {}\n");
    Present(out, *automerge, "workerCount", "   • Worker pool: {}\n");
    Present(out, *automerge, "running", "   • Running jobs: {}\n");
    Present(out, *automerge, "waiting", "   • Queue depth: {}\n");
    // An empty map is skipped, or its heading would stand with nothing under it.
    if (const Json* pending = MapField(*automerge, "pending"); pending && !pending->empty()) {
      out += "   • Jobs by state:\n";
      for (const auto& [state, count] : pending->items()) {
        // The state names are keys sent by the daemon, so they are sanitized like the values.
        out += fmt::format("       - {}: {}\n", SanitizeForTerminal(state), V(count));
      }
    }
    Text(out, *automerge, "lastError", "   • Last error: {}\n");
  }
  if (const Json* remote = MapField(status, "remote")) {
    out += "\n🌐 Remote Sync\n";
    Boolean(out, *remote, "enabled", "   • Enabled: {}\n");
    Text(out, *remote, "state", "   • State: {}\n");
    Boolean(out, *remote, "connected", "   • Connected: {}\n");
    Text(out, *remote, "url", "   • URL: {}\n");
    Present(out, *remote, "lastCursor", "   • Last cursor: {}\n");
    Text(out, *remote, "lastConnectAt", "   • Last connect at: {}\n");
    Text(out, *remote, "error", "   • Error: {}\n");
    Text(out, *remote, "cursorError", "   • Cursor error: {}\n");
  }
  if (const Json* root = Field(status, "projectRoot"); root != nullptr && root->is_string()) {
    // Cut on a character within the room the line leaves in the box.
    const size_t budget = static_cast<size_t>(std::max(box_width - 24, 0));
    // A box of 70 cells gives a budget of 46 and a keep of 43; the narrowest box the caller makes,
    // 40, gives 16 and 13. Both stop at 0 because a negative difference cast to size_t would
    // become huge.
    const size_t keep = static_cast<size_t>(std::max(box_width - 27, 0));
    const std::string shown =
        ui::CutText(SanitizeForTerminal(root->get_ref<const std::string&>()), budget, keep);
    out += "\n📍 Project root: " + kDim.Render(shown);
  }
  while (out.ends_with('\n')) out.pop_back();
  // The trailing line breaks are gone by now, so FitRows counts no empty line at the end, and the
  // last line it keeps is the project root when there is one.
  return out;
}

// At most `rows` lines of the body: the lines past the room give way to
// "…", and the last line (the project root) stays.
std::string FitRows(const std::string& body, int rows) {
  // The views point into body, which outlives them here. A text without a line break still gives
  // one entry, so back() below has a line to return.
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = body.find('\n', start);
    lines.push_back(
        std::string_view(body).substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The count is cast to int because rows can be negative in a small window; compared as unsigned,
  // a negative value would seem huge and the body would pass uncut.
  if (static_cast<int>(lines.size()) <= rows) return body;
  std::string out;
  // Two rows go to the mark and the last line: 10 lines in 6 rows give the first 4, "…" and the
  // tenth. With one row or fewer only "…" is left.
  const size_t keep = static_cast<size_t>(std::max(rows - 2, 0));
  for (size_t i = 0; i < keep; ++i) out += std::string(lines[i]) + "\n";
  out += "…";
  if (rows >= 2) out += "\n" + std::string(lines.back());
  return out;
}

// The label is padded to 12 cells, so the texts of the two help lines start in the same column.
std::string HelpLine(const char* label, const char* text) {
  static const term::Style kLabel = term::Style().Bold().Foreground("244").Width(12);
  static const term::Style kText = term::Style().Foreground("252");
  return "  " + kLabel.Render(label) + " " + kText.Render(text);
}

}  // namespace

// A failure comes back as errMsg and not as serviceStatusMsg, so the handler of the latter can
// count on a status being there.
Cmd fetchServiceStatusCmd(const Model& m) {
  return [client = m.client](const base::Context& ctx) -> Msg {
    auto status = client->GetStatus(ctx);
    if (!status) return errMsg{status.error()};
    return serviceStatusMsg{std::make_shared<const Json>(std::move(*status))};
  };
}

std::string viewServiceStatus(const Model& m) {
  const std::string title =
      "Service Status" +
      refreshGlyph(m.autoRefresh, m.refreshError.has_value(), m.refreshing, m.pulseFrame);
  std::string out = term::Style()
                        .Bold()
                        .Foreground("42")
                        .Width(m.width)
                        .Align(term::Align::kCenter)
                        .Render(title) +
                    "\n\n";
  // A window 80 wide gives a box of 70; below 50 the box stays at 40, even where that is wider
  // than the window.
  const int box_width = std::max(m.width - 10, 40);
  const term::Style box = term::Style()
                              .Border(term::kRoundedBorder)
                              .BorderForeground("42")
                              .Padding(1, 2)
                              .Width(box_width);
  const Json& status = *m.serviceStatus;
  // Title (2), the box's border and padding (4), the refresh lines, the
  // blank line and the help (3) and the shell's error line stay on screen.
  const int rows = m.height - 2 - 4 - (base::IsZero(m.lastRefresh) ? 0 : 1) -
                   (m.refreshError ? 1 : 0) - 3 - (m.err ? 3 : 0);
  // In a window of 24 rows, after a first refresh and with no error, the body gets 24 - 2 - 4 - 1
  // - 3 = 14 rows. A refresh error takes one more and the shell's error three. A status that is
  // not an object shows the loading text, so Body is only given an object.
  out += box.Render(status.is_object()
                        ? FitRows(Body(status, box_width, m.refreshError.has_value()), rows)
                        : "Loading service status...");
  out += "\n";
  if (!base::IsZero(m.lastRefresh)) {
    static const term::Style kUpdated = term::Style().Foreground("240").Italic();
    out += kUpdated.Render("  Updated " + formatRefreshAge(m.lastRefresh, *m.clock));
  }
  if (m.refreshError) {
    static const term::Style kFailed = term::Style().Foreground("196").Italic();
    out += "\n" + kFailed.Render("  Last refresh failed: " +
                                 SanitizeForTerminal(m.refreshError->message()));
  }
  out += "\n\n" + HelpLine("Navigation:", "b/esc Back  •  B Browse Files  •  q Quit") + "\n" +
         HelpLine("Refresh:", "r Toggle  •  R Now");
  return out;
}

Cmd updateServiceStatus(Model& m, const term::KeyMsg& key) {
  if (key.Key == "R") {
    // The fetch under way will bring the status anyway, so a second press changes nothing.
    if (m.refreshing) return nullptr;
    m.refreshing = true;
    // Dropping the error now lets the box show the last known status again while the retry runs,
    // instead of "Unknown".
    m.refreshError.reset();
    return fetchServiceStatusCmd(m);
  }
  if (key.Key == "r") {
    m.autoRefresh = !m.autoRefresh;
    // Turning it off cancels nothing: a tick already armed still arrives, and serviceStatusTick
    // then ends the chain.
    if (!m.autoRefresh) return nullptr;
    // Both chains start again where they ended while auto-refresh was off;
    // one still on its way carries its chain on by itself.
    Cmd tick = m.pendingTicks == 0 ? armTick(m) : nullptr;
    // Switching off and on again quickly finds the old pulse still pending; arming another would
    // leave two chains running side by side.
    Cmd pulse = m.pendingPulses == 0 ? armPulse(m) : nullptr;
    return term::Batch(std::move(tick), std::move(pulse));
  }
  // "b" is named as a way back in the help line.
  if (term::Matches(key, keyBack, keyLeft) || key.Key == "b") {
    m.view = kMainMenuView;
    m.err.reset();
    // The old status is dropped so that the next visit does not show it as current while its own
    // fetch runs.
    m.serviceStatus.clear();
  }
  return nullptr;
}

Cmd handleServiceStatusMsg(Model& m, const serviceStatusMsg& msg) {
  m.serviceStatus = Shared<Json>(msg.status);
  // The status is dereferenced here, so a message must not carry a null one. The notice follows
  // each full refresh, and need not be fetched apart while this screen refreshes.
  setLLMNotice(m, llmNoticeOf(*msg.status));
  m.refreshing = false;
  // Only a successful answer moves this time, so after a failed refresh the "Updated" line still
  // gives the age of the last good status.
  m.lastRefresh = m.clock->Now();
  m.refreshError.reset();
  return nullptr;
}

// Gives the notice only when the daemon plainly says the feature is off: {"enabled": false,
// "notice": "no model"} gives "no model". If enabled is true, missing or not a boolean, or the
// notice is not a text, the result is empty, which clears an earlier notice once it is set.
std::string llmNoticeOf(const Json& status) {
  const Json* llm = status.is_object() ? MapField(status, "llm") : nullptr;
  if (llm == nullptr) return "";
  const Json* enabled = Field(*llm, "enabled");
  const Json* notice = Field(*llm, "notice");
  if (enabled == nullptr || !enabled->is_boolean() || enabled->get<bool>()) return "";
  if (notice == nullptr || !notice->is_string()) return "";
  return SanitizeForTerminal(notice->get<std::string>());
}

Cmd fetchLLMNoticeCmd(const Model& m) {
  // The command would call through the client, so without one there is nothing to run.
  if (!m.client) return nullptr;
  return [client = m.client](const base::Context& ctx) -> Msg {
    auto status = client->GetStatus(ctx);
    // A failure sends an empty message and not errMsg: this fetch reports no error of its own, and
    // the notice already held stays.
    if (!status) return Msg{};
    return llmNoticeMsg{llmNoticeOf(*status)};
  };
}

void setLLMNotice(Model& m, std::string notice) {
  // The timeline keeps its own copy and may not exist yet. It is assigned before the move, which
  // leaves notice with no text to rely on, and the ask viewport is refitted last, when the model
  // holds the new notice.
  if (m.timelineModel) m.timelineModel->llmNotice = notice;
  m.llmNotice = std::move(notice);
  refitAskViewport(m);
}

Cmd handleLLMNoticeMsg(Model& m, const llmNoticeMsg& msg) {
  setLLMNotice(m, msg.notice);
  return nullptr;
}

// Handles one tick of the auto-refresh chain. When auto-refresh is off it arms no further tick,
// which ends the chain until the "r" key starts it again.
Cmd serviceStatusTick(Model& m) {
  if (!m.autoRefresh) return nullptr;
  // A tick already pending will carry the chain on; arming one more would make two chains and
  // refresh twice as often.
  Cmd next = m.pendingTicks == 0 ? armTick(m) : nullptr;
  // A refresh slower than the tick keeps the chain going, so the screen
  // never stops refreshing for good.
  if (m.refreshing) return next;
  m.refreshing = true;
  m.refreshError.reset();
  // The next tick is armed together with the fetch and not after its answer, so a slow or failing
  // call does not hold up the chain.
  return term::Batch(fetchServiceStatusCmd(m), std::move(next));
}

}  // namespace quirn::tui
