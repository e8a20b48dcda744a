// The listening-port picker of `quirn sharelocalhost` without a port: the
// TCP ports local processes listen on, found with lsof, and the user's pick.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "cmd/fd_line_reader.h"
#include "cmd/sharelocalhost.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

// Turns lsof text into a menu and one typed line into a port. discoverListeningPorts runs lsof
// once for the listening sockets and once for the working folders of the processes found, and
// joins the two by pid; each run has its own time limit. The parsers work on plain text and start
// nothing. A failing lsof only empties the list or the folders, so pickListeningPort can still
// take a typed port.
constexpr auto kLsofLimit = std::chrono::seconds(10);
// These count bytes. 20 and 29 leave one place for the "…", so a longer ASCII path shows as
// exactly 50 characters.
constexpr size_t kPathLimit = 50;
constexpr size_t kPathHead = 20;
constexpr size_t kPathTail = 29;

// Menu bar helpers, editors, chat and media apps: not what anyone shares.
constexpr std::string_view kNoise[] = {
    "rapportd", "ControlCe", "mDNSResponder", "sharingd", "AirPlayXPCH",
    "Cursor",   "Code",      "com.docker",    "Adobe",    "stable",
    "figma_age", "identityserv", "Slack",      "zoom.us",  "Spotify"};

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 127 can be.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on runs of whitespace, so padding between columns gives no empty fields. The results are
// views into `line` and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at >= line.size()) break;
    size_t end = at;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// A final newline adds no empty last line, while empty lines inside are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The output of one lsof run, or none when it cannot run or fails.
std::optional<std::string> Lsof(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"lsof"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLsofLimit);
  auto result = base::Run(ctx, argv);
  cancel();
  // Text printed by a run that did not succeed is dropped, so callers see either a whole output or
  // none.
  if (!result || !result->Success()) return std::nullopt;
  return std::move(result->stdout_text);
}

// In UTF-8, every byte of a character after its first has the top bits 10.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Takes the whole text or nothing: "80a", " 80", "+" and values beyond 64 bits give none. The plus
// is removed by hand because std::from_chars does not accept one; a minus it does accept, so
// callers check the range.
std::optional<int64_t> parseDecimalInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Matches anywhere in the name and ignores case, so the entry "Code" also covers "vscode-server".
bool isNoise(std::string_view command) {
  const std::string lowered = Lower(command);
  for (std::string_view fragment : kNoise) {
    if (lowered.find(Lower(fragment)) != std::string::npos) return true;
  }
  return false;
}

std::vector<listeningPort> parseListeningPorts(std::string_view lsof_output) {
  std::vector<listeningPort> rows;
  std::set<int64_t> seen;
  const std::vector<std::string_view> lines = Lines(lsof_output);
  for (size_t i = 1; i < lines.size(); ++i) {  // the first is the header
    const std::vector<std::string_view> fields = Fields(lines[i]);
    if (fields.size() < 10) continue;
    const std::string_view address = fields[fields.size() - 2];
    // The last colon is the one before the port; an IPv6 address such as [::1]:3000 holds others.
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view digits = address.substr(colon + 1);
    // Keeps out "*" and signs; parseDecimalInteger alone would let "+80" through.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      continue;
    }
    const std::optional<int64_t> port = parseDecimalInteger(digits);
    if (!port || *port < 1 || *port > 65535) continue;
    // The first line of a port decides, even when it is noise.
    if (!seen.insert(*port).second) continue;
    if (isNoise(fields[0])) continue;
    // A pid that is not a plain number becomes 0, meaning unknown. The row stays, only without a
    // folder.
    const bool numeric = !fields[1].empty() && std::all_of(fields[1].begin(), fields[1].end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
    rows.push_back({.Port = *port,
                    .Process = std::string(fields[0]),
                    .PID = numeric ? parseDecimalInteger(fields[1]).value_or(0) : 0});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const listeningPort& a, const listeningPort& b) { return a.Port < b.Port; });
  return rows;
}

// Reads lsof's field output, where a "p" line opens a process and "n" lines name its files:
// "p42\nfcwd\nn/srv" gives 42 → "/srv". An unreadable pid resets `current` to 0, so the names
// after it are not booked to the process before.
std::map<int64_t, std::string> parseProcessCwds(std::string_view lsof_output) {
  std::map<int64_t, std::string> cwds;
  int64_t current = 0;
  for (std::string_view line : Lines(lsof_output)) {
    if (line.size() < 2) continue;
    if (line[0] == 'p') {
      current = parseDecimalInteger(line.substr(1)).value_or(0);
    } else if (line[0] == 'n' && current > 0) {
      cwds[current] = std::string(line.substr(1));
    }
  }
  return cwds;
}

// Without "-a", lsof would join the pid and cwd filters by "or" and list far more than these
// processes. When no positive pid is left, it is not run at all.
std::map<int64_t, std::string> fetchProcessCwds(const std::vector<int64_t>& pids) {
  std::string joined;
  for (int64_t pid : pids) {
    if (pid <= 0) continue;
    if (!joined.empty()) joined += ",";
    joined += std::to_string(pid);
  }
  if (joined.empty()) return {};
  // -O: lsof would otherwise stat each working folder in a forked helper
  // that first closes every descriptor up to the open-file limit, which
  // doubles its time where that limit is high; kLsofLimit bounds a mount
  // that blocks instead.
  const std::optional<std::string> output = Lsof({"-p", joined, "-a", "-d", "cwd", "-Fn", "-O"});
  if (!output) return {};
  return parseProcessCwds(*output);
}

// "-P" keeps ports numeric, which parseListeningPorts needs, "-n" avoids host lookups, and "+c0"
// stops lsof from cutting command names short.
std::vector<listeningPort> discoverListeningPorts() {
  const std::optional<std::string> output = Lsof({"-iTCP", "-sTCP:LISTEN", "-nP", "+c0"});
  if (!output) return {};
  std::vector<listeningPort> rows = parseListeningPorts(*output);
  std::vector<int64_t> pids;
  for (const listeningPort& row : rows) pids.push_back(row.PID);
  const std::map<int64_t, std::string> cwds = fetchProcessCwds(pids);
  for (listeningPort& row : rows) {
    if (auto it = cwds.find(row.PID); it != cwds.end()) row.Cwd = it->second;
  }
  return rows;
}

std::string shortenPath(std::string_view path) {
  if (path.empty()) return "";
  std::string shown(path);
  // Only whole folders of the path are the home: "/home/al" is no prefix of
  // "/home/alice".
  std::string home = base::HomeDir().value_or("");
  while (!home.empty() && home.back() == '/') home.pop_back();
  if (!home.empty() && shown.starts_with(home) &&
      (shown.size() == home.size() || shown[home.size()] == '/')) {
    // With the home "/home/al", "/home/al/x" becomes "~/x". The length is measured after this
    // step.
    shown = "~" + shown.substr(home.size());
  }
  if (shown.size() <= kPathLimit) return shown;
  // Both cuts keep whole characters.
  const std::string_view head = base::CutAtCharBoundary(shown, kPathHead);
  // The path has at least 51 bytes here, so the subtraction cannot wrap and the two parts, 49
  // bytes together, do not overlap. Moving forward to a character start can only shorten the tail.
  size_t tail = shown.size() - kPathTail;
  while (tail < shown.size() && IsContinuation(shown[tail])) ++tail;
  return std::string(head) + "…" + shown.substr(tail);
}

Result<int64_t> pickListeningPort(const base::Context& ctx, int fd) {
  const std::vector<listeningPort> rows = discoverListeningPorts();
  ui::Println();
  if (!rows.empty()) {
    ui::Println(ui::SectionHeader("Listening ports", "⚡"));
    ui::Println();
    for (size_t i = 0; i < rows.size(); ++i) {
      // Numbers are padded before they are made bold, so that escape codes do not count toward the
      // column width.
      ui::Printf("  {}  {}  {:<12}  {}\n", ui::BoldText(fmt::format("{:2}", i + 1)),
                 ui::BoldText(fmt::format("{:<6}", rows[i].Port)),
                 ui::RecordedCell(rows[i].Process),
                 ui::Muted(ui::RecordedCell(shortenPath(rows[i].Cwd))));
    }
  } else {
    ui::Println(ui::Muted("  Could not auto-detect listening ports."));
  }
  ui::Println();
  ui::Print(rows.empty() ? "  Type a port number to share: " : "  Pick a number or type a port: ");
  FdLineReader reader(fd);
  auto line = reader.ReadLine(ctx);
  if (!line) return Fail(Wrap(line.error(), "failed to read input"));
  const std::string_view typed = base::TrimSpace(*line);
  if (typed.empty()) return Fail("no port selected");
  const std::optional<int64_t> n = parseDecimalInteger(typed);
  if (!n) return Failf("invalid input: {}", base::Quote(typed));
  // The list index wins over the port: with five rows, "3" picks the third row, while "8" means
  // port 8.
  if (*n >= 1 && *n <= static_cast<int64_t>(rows.size())) return rows[*n - 1].Port;
  if (*n >= 1 && *n <= 65535) return *n;
  return Failf("not a valid list index or port: {}", *n);
}

}  // namespace quirn::cmd
