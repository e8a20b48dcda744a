/*
 * Reports the state of the project's daemon, as text for a terminal or as a JSON object. runStatus
 * checks the pid file, tries to fetch one JSON reply from the daemon, then hands that reply to
 * statusOutputJSON or to renderStatusView. Both read it through small lookup helpers that accept a
 * null parent and wrong types, so a daemon that is down, silent or sends fewer fields still gives
 * a report. The renderers return values and leave the writing to runStatus.
 */
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "cmd/cmd.h"
#include "cmd/daemon_control.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/service/daemon.h"

namespace quirn::cmd {
namespace {

using base::json::Json;

// Only values of the expected type count; anything else is absent.
const Json* Object(const Json* parent, std::string_view key) {
  // A null parent is allowed so that lookups chain: with no reply, Object(status, "stats") is
  // null, and reading a field from that gives an empty result instead of a crash.
  if (parent == nullptr || !parent->is_object()) return nullptr;
  auto it = parent->find(key);
  if (it == parent->end() || !it->is_object()) return nullptr;
  // Points into the parent's own tree, so it must not outlive the parsed reply or be kept across a
  // change to it.
  return &*it;
}

// Absent, wrongly typed and empty text all come back as "", which is why callers test for empty
// before they add a line or a key.
std::string TextOf(const Json* parent, std::string_view key) {
  if (parent == nullptr || !parent->is_object()) return "";
  auto it = parent->find(key);
  if (it == parent->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Keeps absent apart from false: the text sections drop the line when there is no value and show
// "no" for false, while the JSON output folds both into false.
std::optional<bool> BoolOf(const Json* parent, std::string_view key) {
  if (parent == nullptr || !parent->is_object()) return std::nullopt;
  auto it = parent->find(key);
  if (it == parent->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A count, integer or floating point, truncated to a whole number.
int64_t CountOf(const Json* parent, std::string_view key) {
  if (parent == nullptr || !parent->is_object()) return 0;
  auto it = parent->find(key);
  if (it == parent->end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // NaN and the infinities have no whole-number form, so they count as 0. A finite value loses
    // its fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::trunc(v));
  }
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return it->get<int64_t>();
}

// The value in its default text form, numbers as the generic decoder holds
// them; none when the key is absent.
std::optional<std::string> ValueOf(const Json* parent, std::string_view key, bool non_null) {
  if (parent == nullptr || !parent->is_object()) return std::nullopt;
  auto it = parent->find(key);
  if (it == parent->end()) return std::nullopt;
  // With non_null set, an explicit null is treated like a missing key. Without it, null is
  // formatted as a value and its line is shown.
  if (non_null && it->is_null()) return std::nullopt;
  return base::FormatValue(*it, base::Numbers::kAsFloat64);
}

// The files the daemon lists as merged from edits made on two machines to
// the same lines; entries without a path are left out.
std::vector<const Json*> SameLineEdits(const Json* status) {
  std::vector<const Json*> out;
  if (status == nullptr || !status->is_object()) return out;
  auto it = status->find("sameLineEdits");
  if (it == status->end() || !it->is_array()) return out;
  for (const Json& entry : *it) {
    // Stores the address of the element inside the reply, not a copy, so the list is valid just as
    // long as status is.
    if (!TextOf(&entry, "filePath").empty()) out.push_back(&entry);
  }
  return out;
}

std::string formatBool(bool value) { return value ? ui::Success("yes") : ui::Muted("no"); }

// A section: header, the lines as a flat tree indented by two, a newline.
std::string Section(std::string_view title, std::string_view icon,
                    const std::vector<std::string>& lines) {
  // An empty list of lines still gives the header, so a section whose object is present but has no
  // usable fields remains visible.
  ui::Tree tree = ui::NewTree();
  for (const std::string& line : lines) tree.AddItem(line);
  return ui::SectionHeader(title, icon) + ui::Indent(tree.Render(), 2) + "\n";
}

// Each section depends on its object being present, not on its contents: an empty "outbox" object
// prints a bare header, a missing one prints nothing. Within a section, every line is dropped on
// its own when its field is absent.
std::string renderStreamingSections(const Json* status) {
  if (status == nullptr) return "";
  std::string out;
  if (const Json* outbox = Object(status, "outbox")) {
    std::vector<std::string> lines;
    if (auto enabled = BoolOf(outbox, "enabled")) {
      lines.push_back("Enabled: " + formatBool(*enabled));
    }
    if (auto v = ValueOf(outbox, "workerCount", false)) lines.push_back("Workers: " + ui::Info(*v));
    if (auto v = ValueOf(outbox, "activeWorkers", false)) {
      lines.push_back("Active workers: " + ui::Info(*v));
    }
    if (auto v = ValueOf(outbox, "pending", false)) {
      lines.push_back("Pending messages: " + ui::Info(*v));
    }
    if (std::string err = TextOf(outbox, "lastError"); !err.empty()) {
      // The time is looked at only once there is an error text, so a leftover lastErrorAt without
      // lastError shows nothing.
      if (std::string at = TextOf(outbox, "lastErrorAt"); !at.empty()) {
        lines.push_back(
            fmt::format("Last error: {} {} {}", ui::Error(err), ui::kIconBullet, ui::Muted(at)));
      } else {
        lines.push_back(fmt::format("Last error: {}", ui::Error(err)));
      }
    }
    out += Section("Outbox", "⚡", lines);
  }
  if (const Json* automerge = Object(status, "automerge")) {
    std::vector<std::string> lines;
    if (auto enabled = BoolOf(automerge, "enabled")) {
      lines.push_back("Async saves: " + formatBool(*enabled));
    }
    out += Section("Automerge Jobs", "\u23f1\ufe0f", lines);
  }
  if (const Json* remote = Object(status, "remote")) {
    std::vector<std::string> lines;
    if (auto b = BoolOf(remote, "enabled")) lines.push_back("Enabled: " + formatBool(*b));
    if (auto s = TextOf(remote, "state"); !s.empty()) lines.push_back("State: " + ui::Info(s));
    if (auto b = BoolOf(remote, "connected")) lines.push_back("Connected: " + formatBool(*b));
    if (auto s = TextOf(remote, "url"); !s.empty()) lines.push_back("URL: " + ui::Muted(s));
    if (auto v = ValueOf(remote, "lastCursor", false)) {
      lines.push_back("Last cursor: " + ui::Info(*v));
    }
    if (auto s = TextOf(remote, "lastConnectAt"); !s.empty()) {
      lines.push_back("Last connect: " + ui::Muted(s));
    }
    if (auto s = TextOf(remote, "error"); !s.empty()) lines.push_back("Error: " + ui::Error(s));
    if (auto s = TextOf(remote, "cursorError"); !s.empty()) {
      lines.push_back("Cursor error: " + ui::Error(s));
    }
    out += Section("Remote Sync", "🔄", lines);
  }
  return out;
}

Status runStatus(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const std::string work_dir, RequireProjectHere());
  // From a subfolder, the project above it.
  const std::string cwd = findProjectRoot(work_dir).value_or(work_dir);

  // The pid file is looked up under the project root found above, so running the command from a
  // subfolder reports on the same daemon.
  const service::DaemonStatus local =
      service::GetDaemonStatus(base::path::Join(cwd, ".quirn/service.pid"));
  const bool running = local.Running;
  // A pid is passed on just for a running daemon; 0 tells renderStatusView to leave out the pid
  // and uptime.
  const int64_t pid = running ? local.PID : 0;

  // These fill in step by step: daemon found, connected, reply received. A failure at any step
  // leaves data empty and is not an error for the command, which then reports what the pid file
  // alone shows.
  std::optional<FoundDaemon> found;
  std::optional<Json> data;
  std::unique_ptr<client::RPCClient> client;
  if (running) {
    if (auto daemon = findRunningDaemon(cwd)) {
      found = *daemon;
      client = std::make_unique<client::RPCClient>(daemon->SocketPath);
      if (client->Connect()) {
        if (auto reply = client->Call("getStatus")) data = std::move(*reply);
      } else {
        // Dropping the unconnected client here means Closer finds null and makes no Close call.
        // After a failed getStatus the client stays set and is still closed.
        client.reset();
      }
    }
  }
  // Closed on every way out.
  struct Closer {
    // Refers to the pointer itself, so closer has to be declared after client: locals are
    // destroyed in reverse order, and Close must run before the client is freed.
    std::unique_ptr<client::RPCClient>& c;
    ~Closer() {
      if (c) (void)c->Close();
    }
  } closer{client};

  // Borrowed from data, which lives until the function returns; both output paths read through
  // this pointer.
  const Json* status = data ? &*data : nullptr;

  // Returns before any of the terminal text is written, so standard output holds the JSON and its
  // newline with nothing around it.
  if (inv.Bool("json")) {
    inv.streams.out << base::json::Encode(statusOutputJSON(running, cwd, status)) << '\n';
    // Flushing comes before the check because a buffered write can appear to succeed and fail only
    // when the bytes are pushed out.
    inv.streams.out.flush();
    if (!inv.streams.out) return Fail("write status: output failed");
    return Ok();
  }

  // Left empty when the daemon serves this very directory, so the "Connected to" line appears only
  // when the two paths differ.
  const std::string connected_dir = found && found->Dir != cwd ? found->Dir : "";
  ui::Out(renderStatusView(running, pid, connected_dir, status));
  // The tip is a hint: standard error.
  ui::Print(statusTip(running));
  return Ok();
}

}  // namespace

// The first four keys are always written; the others appear only when they carry something. With a
// null status the result is running, connected false, synced false and projectRoot.
base::json::OrderedJson statusOutputJSON(bool running, const std::string& project_root,
                                         const Json* status) {
  const Json* stats = Object(status, "stats");
  const Json* remote = Object(status, "remote");
  const bool connected = BoolOf(remote, "connected").value_or(false);
  const int64_t pending = CountOf(Object(status, "outbox"), "pending");
  const std::string remote_error = TextOf(remote, "error");
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["running"] = running;
  j["connected"] = connected;
  // All three conditions must hold. Connected with 3 pending messages gives synced false and
  // pendingCount 3; a missing outbox counts as 0 pending and does not prevent synced.
  j["synced"] = connected && pending == 0 && remote_error.empty();
  j["projectRoot"] = project_root;
  if (auto s = TextOf(Object(status, "episode"), "active"); !s.empty()) j["episodeName"] = s;
  // Zero is left out just like a missing count, so a reader should take an absent documentCount as
  // none or unknown.
  if (int64_t n = CountOf(stats, "filesTracked"); n != 0) j["documentCount"] = n;
  if (auto s = TextOf(remote, "lastConnectAt"); !s.empty()) j["lastSyncAt"] = s;
  if (auto s = TextOf(remote, "state"); !s.empty()) j["remoteState"] = s;
  if (!remote_error.empty()) j["remoteError"] = remote_error;
  if (pending != 0) j["pendingCount"] = pending;
  if (auto listed = SameLineEdits(status); !listed.empty()) {
    base::json::OrderedJson files = base::json::OrderedJson::array();
    for (const Json* entry : listed) {
      base::json::OrderedJson file = base::json::OrderedJson::object();
      file["filePath"] = TextOf(entry, "filePath");
      if (auto s = TextOf(entry, "detectedAt"); !s.empty()) file["detectedAt"] = s;
      files.push_back(std::move(file));
    }
    j["sameLineEdits"] = std::move(files);
  }
  return j;
}

// Builds the whole report as one string, each block guarded by its own data. With a null status
// what remains is the optional directory line, the service state and the closing blank line.
std::string renderStatusView(bool running, int64_t pid, const std::string& connected_dir,
                             const Json* status) {
  auto line = [](const std::string& text) { return text + "\n"; };
  const Json* stats = Object(status, "stats");
  std::string out;
  if (!connected_dir.empty()) {
    out += ui::Info(fmt::format("Connected to Quirn daemon at: {}", connected_dir)) + "\n\n";
  }
  if (running) {
    std::string suffix = pid >= 1 ? ui::Muted(fmt::format(" (PID: {})", pid)) : "";
    out += line(fmt::format("{} Quirn Service {} {}", ui::Success(ui::kIconSuccess),
                            ui::kIconBullet, ui::Success("Running")) +
                suffix);
  } else {
    out += line(fmt::format("{} Quirn Service {} {}", ui::Error(ui::kIconError), ui::kIconBullet,
                            ui::Error("Not Running")));
    out +=
        line(ui::Indent(ui::Muted("Run 'quirn service start' to enable automatic versioning"), 2));
  }
  if (running && stats != nullptr && pid >= 1) {
    std::string uptime = TextOf(stats, "uptime");
    // A daemon that sends stats without an uptime text is shown as "just started" rather than with
    // a blank after the label.
    if (uptime.empty()) uptime = "just started";
    ui::Tree tree = ui::NewTree();
    // The item is nested under an empty parent to sit one level deeper. It is built by hand
    // instead of through AddItem, so IsLast is set here.
    tree.Items.push_back(
        ui::TreeItem{.Text = "",
                     .Children = {ui::TreeItem{
                         .Text = fmt::format("PID: {} {} Uptime: {}", pid, ui::kIconBullet, uptime),
                         .IsLast = true}}});
    out += (ui::Indent(tree.Render(), 2));
  }
  if (running && status != nullptr) {
    out += "\n";
    out += (renderStreamingSections(status));
  }
  // Unlike the streaming sections, an empty stats object prints no header. The values below are
  // read with non_null set, so a null count loses its line.
  if (stats != nullptr && !stats->empty()) {
    out += (ui::SectionHeader("Project Overview", "📊"));
    ui::Tree tree = ui::NewTree();
    if (auto v = ValueOf(stats, "filesTracked", true)) {
      tree.AddItem("Files tracked: " + ui::Info(*v));
    }
    if (auto v = ValueOf(stats, "filesWatched", true)) {
      tree.AddItem("Directories watched: " + ui::Info(*v));
    }
    if (auto v = ValueOf(stats, "changesTracked", true)) {
      tree.AddItem("Changes recorded: " + ui::Info(*v));
    }
    // Presence decides, not size: a count of 0 is still listed. The reason is added in parentheses
    // only when the daemon gives one.
    if (auto v = ValueOf(stats, "filesNotRecorded", true)) {
      const std::string why = TextOf(stats, "filesNotRecordedReason");
      tree.AddItem("Not recorded: " + ui::Warning(*v) + (why.empty() ? "" : " (" + why + ")"));
    }
    out += (ui::Indent(tree.Render(), 2));
  }
  if (auto listed = SameLineEdits(status); !listed.empty()) {
    std::vector<std::string> lines;
    for (const Json* entry : listed) {
      std::string at = TextOf(entry, "detectedAt");
      lines.push_back(ui::Warning(TextOf(entry, "filePath")) +
                      (at.empty() ? "" : fmt::format(" {} {}", ui::kIconBullet, ui::Muted(at))));
    }
    // Added after the loop so that the advice closes the list, below the last file.
    lines.push_back(ui::Muted(
        "Edited on two machines at once and merged: check these files. Editing one clears it."));
    out += "\n" + Section("Same-Line Edits", "⚠️", lines);
  }
  if (std::string notice = TextOf(Object(status, "llm"), "notice"); !notice.empty()) {
    out += "\n" + ui::Indent(ui::Warning(notice), 2);
  }
  if (const Json* build = Object(status, "build")) {
    out += "\n";
    out += (ui::SectionHeader("Build Info", "📜"));
    ui::Tree tree = ui::NewTree();
    if (auto s = TextOf(build, "version"); !s.empty()) tree.AddItem("Version: " + ui::Info(s));
    if (auto s = TextOf(build, "gitSHA"); !s.empty()) tree.AddItem("Git SHA: " + ui::Muted(s));
    if (auto s = TextOf(build, "buildDate"); !s.empty()) tree.AddItem("Built: " + ui::Info(s));
    if (auto s = TextOf(build, "binaryPathHint"); !s.empty()) {
      tree.AddItem("Binary: " + ui::Muted(s));
    }
    out += (ui::Indent(tree.Render(), 2));
  }
  out += "\n";
  return out;
}

// Chosen from running alone, so a daemon that is up but did not answer still gets the tip about
// viewing versions.
std::string statusTip(bool running) {
  return "\n💡 " +
         (running ? ui::Muted("Tip: Use 'quirn show <file>' to view any version")
                  : ui::Muted("Tip: Run 'quirn service start' to begin tracking changes")) +
         "\n";
}

// Takes both times as arguments, so the result does not depend on the clock. For 93784 seconds,
// hours is about 26.05 and minutes about 1563.07, which gives 1 day, 26 % 24 = 2 hours and 1563 %
// 60 = 3 minutes: "1d 2h 3m".
std::string formatUptime(base::Time start, base::Time now) {
  // In floating point: a zero start time is far enough back to overflow.
  using Seconds = std::chrono::duration<double>;
  const double elapsed = std::chrono::duration_cast<Seconds>(now.time_since_epoch()).count() -
                         std::chrono::duration_cast<Seconds>(start.time_since_epoch()).count();
  const double hours = elapsed / 3600;
  const double minutes = elapsed / 60;
  const int64_t days = static_cast<int64_t>(hours / 24);
  const int64_t h = static_cast<int64_t>(hours) % 24;
  const int64_t m = static_cast<int64_t>(minutes) % 60;
  // The largest unit above zero picks the format, and smaller units stay even at zero: 3600
  // seconds gives "1h 0m". Anything under a minute, and a start later than now, whose parts are
  // all zero or negative, falls through to "< 1m".
  if (days > 0) return fmt::format("{}d {}h {}m", days, h, m);
  if (h > 0) return fmt::format("{}h {}m", h, m);
  if (m > 0) return fmt::format("{}m", m);
  return "< 1m";
}

std::string formatUptime(base::Time start) { return formatUptime(start, base::Now()); }

void AddStatusCommand(cli::Command& root) {
  cli::Command& status = root.AddCommand({
      .use = "status",
      .short_help = "Show the current versioning status",
      .run = runStatus,
  });
  // The flag goes on the reference AddCommand returned, and its name must match the one runStatus
  // asks for with inv.Bool.
  status.Flags().Bool("json", 0, false, "output as JSON");
}

}  // namespace quirn::cmd
