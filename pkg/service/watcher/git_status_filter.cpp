/*
 * Holds back file events during a burst and asks `git status` once per burst which of them are
 * real changes. Add restarts a debounce timer and parks events in a map; timerFired or Flush then
 * takes the whole map and gives it to flush, which sorts, checks and delivers. One mutex guards
 * the map, the timer state and the counters, and it is released before git runs or a handler is
 * called. Git prints paths from the top of the repository, so its output is decoded and cut to the
 * project before it is compared.
 */
#include "pkg/service/watcher/git_status_filter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

extern char** environ;

namespace quirn::service {
namespace {

constexpr std::string_view kComponent = "git_filter";
constexpr std::string_view kOptionalLocks = "GIT_OPTIONAL_LOCKS=0";

std::shared_ptr<base::Clock> OrRealClock(std::shared_ptr<base::Clock> clock) {
  if (clock) return clock;
  // The deleter does nothing, because this pointer does not own the real clock.
  return std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
}

Result<base::ProcessResult> RunGit(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  base::ProcessOptions options;
  options.dir = dir;
  options.env = internal::GitEnvironment();
  return base::Run(base::Context::Background(), argv, options);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An untracked path that is gone leaves no trace in `git status`, so looking up its removal would
// drop it as clean.
bool PassesWithoutLookup(const base::FsEvent& event) {
  return event.Has(base::FsOp::Remove) || event.Has(base::FsOp::Rename);
}

// One name of a porcelain line from `text` on: a quoted name up to its
// closing quote, else the text up to " -> " (or the end). Returns the decoded
// name and moves `text` past it.
std::string TakeName(std::string_view& text) {
  if (text.starts_with('"')) {
    // A backslash takes the next character with it, so an escaped quote does not end the name: in
    // "q\"t" the index goes 1, 2, 4, 5 and stops at the last quote.
    size_t i = 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    // Without a closing quote i + 1 lies past the end; the bound keeps remove_prefix in range.
    const size_t end = std::min(i + 1, text.size());
    std::string name = internal::UnquoteGitPath(text.substr(0, end));
    text.remove_prefix(end);
    return name;
  }
  // Git quotes names with spaces in this format, so in an unquoted name the arrow can only be the
  // separator.
  size_t arrow = text.find(" -> ");
  std::string name(text.substr(0, arrow));
  text.remove_prefix(arrow == std::string_view::npos ? text.size() : arrow);
  return name;
}

}  // namespace

namespace internal {

// A git that cannot be started counts as no repository, which leaves the filter disabled.
bool isGitRepo(const std::string& dir) {
  auto run = RunGit(dir, {"rev-parse", "--git-dir"});
  return run && run->Success();
}

std::string getRepoPrefix(const std::string& dir) {
  auto run = RunGit(dir, {"rev-parse", "--show-prefix"});
  if (!run || !run->Success()) return "";
  return std::string(base::TrimSpace(run->stdout_text));
}

std::vector<std::string> GitEnvironment() {
  std::vector<std::string> env;
  // The key keeps its "=", so a variable whose longer name merely begins the same is not removed.
  const std::string_view key = kOptionalLocks.substr(0, kOptionalLocks.find('=') + 1);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(key)) env.emplace_back(*e);
  }
  env.emplace_back(kOptionalLocks);
  return env;
}

std::string UnquoteGitPath(std::string_view text) {
  if (text.size() < 2 || !text.starts_with('"') || !text.ends_with('"')) return std::string(text);
  std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (body[i] != '\\' || i + 1 == body.size()) {
      out.push_back(body[i]);
      continue;
    }
    const char c = body[++i];
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        // The first digit stops at 3 because \377 is the largest byte. For \303 the sum is 3 * 64
        // + 0 * 8 + 3 = 195, or 0xC3. With fewer than three octal digits only the backslash is
        // dropped.
        if (c >= '0' && c <= '3' && i + 2 < body.size() && body[i + 1] >= '0' &&
            body[i + 1] <= '7' && body[i + 2] >= '0' && body[i + 2] <= '7') {
          // Three octal digits: one byte of a name git does not print raw.
          out.push_back(static_cast<char>(((c - '0') << 6) | ((body[i + 1] - '0') << 3) |
                                          (body[i + 2] - '0')));
          i += 2;
        } else {
          out.push_back(c);  // \" and \\, and anything unknown as it stands
        }
    }
  }
  return out;
}

std::set<std::string> ParsePorcelainPaths(
    std::string_view output, const std::function<std::string(std::string)>& strip_prefix) {
  std::set<std::string> paths;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    // Two status letters and a space come before the path, so a line of three characters or fewer
    // names nothing.
    if (line.size() <= 3) continue;
    std::string_view text = line.substr(3);
    // TakeName moves `text` on, so after the first name of a rename it starts at the arrow.
    paths.insert(strip_prefix(TakeName(text)));
    if (text.starts_with(" -> ")) {
      text.remove_prefix(4);
      paths.insert(strip_prefix(TakeName(text)));
    }
  }
  return paths;
}

bool ListedCovers(const std::set<std::string>& listed, const std::string& rel) {
  if (listed.contains(rel)) return true;
  // A new untracked folder is listed once, as "dir/", for all inside it.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    // The slash stays in the looked-up part: "newd/" covers "newd/f" but not "newdx/f".
    if (listed.contains(rel.substr(0, slash + 1))) return true;
  }
  // A folder listed itself ("dir/"), or made during the burst with contents
  // git reports: its create brings the watch and the scan that find them.
  const std::string as_dir = rel + "/";
  // The set is sorted, so if any entry starts with "tracked/", the first one not less than
  // "tracked/" does, and one look is enough.
  auto below = listed.lower_bound(as_dir);
  return below != listed.end() && below->starts_with(as_dir);
}

}  // namespace internal

// Members are initialized in the order of their declaration, so clock_ must stay declared before
// timers_, which dereferences it. The body runs git in the caller's thread.
GitStatusFilter::GitStatusFilter(std::string project_root, base::Clock::Duration debounce_window,
                                 Handler handler, Handler on_clean,
                                 std::shared_ptr<base::Clock> clock)
    : project_root_(std::move(project_root)),
      debounce_window_(debounce_window),
      handler_(std::move(handler)),
      on_clean_(std::move(on_clean)),
      clock_(OrRealClock(std::move(clock))),
      logger_(log::Default().With("component", kComponent)),
      timers_(std::make_unique<base::TimerService>(*clock_)) {
  if (internal::isGitRepo(project_root_)) {
    enabled_ = true;
    repo_prefix_ = internal::getRepoPrefix(project_root_);
  }
}

GitStatusFilter::~GitStatusFilter() { timers_->Stop(); }

std::unique_ptr<GitStatusFilter> NewGitStatusFilter(std::string project_root,
                                                    base::Clock::Duration debounce_window,
                                                    GitStatusFilter::Handler handler,
                                                    GitStatusFilter::Handler on_clean,
                                                    std::shared_ptr<base::Clock> clock) {
  return std::make_unique<GitStatusFilter>(std::move(project_root), debounce_window,
                                           std::move(handler), std::move(on_clean),
                                           std::move(clock));
}

// Leaves a burst already held alone; its timer or Flush still delivers it.
void GitStatusFilter::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

void GitStatusFilter::Add(const base::FsEvent& event) {
  if (!enabled_) {
    handler_(event);
    return;
  }
  std::unique_lock lock(mu_);
  // The opening event is not stored, so an empty map does not mean that no burst is open;
  // timer_set_ tells.
  const bool in_burst = !pending_events_.empty() || timer_set_;
  if (in_burst) {
    // The new sequence number moves the path to its latest arrival: a, b, a is delivered as b, a.
    pending_events_.insert_or_assign(event.name, Held{event, next_seq_++});
    timer_.Stop();
  }
  // Stop may come too late for a callback that is already starting. Such a callback carries an
  // older number and returns without touching the burst.
  const uint64_t generation = ++generation_;
  timer_ = timers_->After(debounce_window_, [this, generation] { timerFired(generation); });
  timer_set_ = true;
  if (in_burst) return;
  // Released first, so that the handler may call Add itself without blocking on mu_.
  lock.unlock();
  // The first event after a quiet spell is never held back.
  handler_(event);
}

void GitStatusFilter::timerFired(uint64_t generation) {
  std::map<std::string, Held> held;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !timer_set_) return;
    held.swap(pending_events_);
    timer_set_ = false;
    // Counted under the same lock that empties the map, so Flush cannot find both the map empty
    // and the count zero while this delivery is still to come.
    ++timer_flushes_;
  }
  flush(std::move(held));
  std::lock_guard lock(mu_);
  if (--timer_flushes_ == 0) flushes_done_.notify_all();
}

// Must not be called from a handler that a timer delivery is running: that delivery stays counted
// until the handler returns, so the wait would not end.
void GitStatusFilter::Flush() {
  std::map<std::string, Held> held;
  {
    std::lock_guard lock(mu_);
    timer_.Stop();
    timer_set_ = false;
    // Makes a callback that has started but not yet taken the lock stale.
    ++generation_;
    held.swap(pending_events_);
  }
  flush(std::move(held));
  std::unique_lock lock(mu_);
  flushes_done_.wait(lock, [&] { return timer_flushes_ == 0; });
}

void GitStatusFilter::flush(std::map<std::string, Held> held) {
  if (held.empty()) return;
  std::vector<const Held*> ordered;
  ordered.reserve(held.size());
  // These pointers stay valid because `held` is this call's own copy and is not changed below.
  for (const auto& [path, h] : held) ordered.push_back(&h);
  // The map is ordered by path; the sequence numbers bring back the order of arrival.
  std::sort(ordered.begin(), ordered.end(),
            [](const Held* a, const Held* b) { return a->seq < b->seq; });

  std::vector<base::FsEvent> unchecked;  // removals and renames
  std::vector<base::FsEvent> to_look_up;
  for (const Held* h : ordered) {
    (PassesWithoutLookup(h->event) ? unchecked : to_look_up).push_back(h->event);
  }

  std::vector<base::FsEvent> looked_up_passed;
  std::vector<base::FsEvent> clean;
  if (!to_look_up.empty()) {
    const std::set<std::string> listed = getModifiedFiles(to_look_up);
    for (const base::FsEvent& event : to_look_up) {
      auto rel = base::path::Rel(project_root_, event.name);
      // An event without a relative path cannot be looked up and passes. differs_ is asked last,
      // only about paths git does not report.
      if (!rel || internal::ListedCovers(listed, *rel) || (differs_ && differs_(event))) {
        looked_up_passed.push_back(event);
        continue;
      }
      logger_.Debug("Filtered out clean file",
                    {{"path", *rel}, {"op", base::FsOpString(event.op)}});
      clean.push_back(event);
    }
  }
  if (!clean.empty()) {
    logger_.Info("Filtered git operation changes", {{"total", held.size()},
                                                    {"filtered", clean.size()},
                                                    {"passed", held.size() - clean.size()}});
  }

  // Ignore-file changes first, so the rest is judged by the new rules.
  for (bool ignore_files : {true, false}) {
    // Within each round removals and renames go before the looked-up events, whichever came first;
    // inside a group the order of arrival holds.
    for (const auto* group : {&unchecked, &looked_up_passed}) {
      for (const base::FsEvent& event : *group) {
        if ((BaseName(event.name) == ".quirnignore") == ignore_files) handler_(event);
      }
    }
  }
  if (on_clean_) {
    for (const base::FsEvent& event : clean) on_clean_(event);
  }
}

std::set<std::string> GitStatusFilter::getModifiedFiles(
    const std::vector<base::FsEvent>& events) const {
  // After "--" git takes a name that begins with a dash as a path, not as an option.
  std::vector<std::string> args{"status", "--porcelain", "--"};
  std::set<std::string> all;
  for (const base::FsEvent& event : events) {
    auto rel = base::path::Rel(project_root_, event.name);
    if (!rel) continue;
    args.push_back(*rel);
    all.insert(std::move(*rel));
  }
  // Without any path `git status` would report on the whole repository.
  if (all.empty()) return {};
  // Leaves out the three fixed arguments; read here because args is moved away on the next line.
  const size_t file_count = args.size() - 3;
  auto run = RunGit(project_root_, std::move(args));
  if (!run || !run->Success()) {
    Error cause = !run ? run.error() : run->ExitStatus().error();
    logger_.Debug("git status failed, passing all events",
                  {{"error", cause}, {"fileCount", file_count}});
    // Returning every asked path as if listed makes ListedCovers accept each of them in flush.
    return all;
  }
  return internal::ParsePorcelainPaths(
      run->stdout_text, [this](std::string path) { return stripRepoPrefix(std::move(path)); });
}

std::string GitStatusFilter::stripRepoPrefix(std::string path) const {
  // With the prefix "sub/dir/", "sub/dir/a.c" becomes "a.c"; a path outside the project keeps its
  // full form.
  if (!repo_prefix_.empty() && path.starts_with(repo_prefix_)) {
    return path.substr(repo_prefix_.size());
  }
  return path;
}

}  // namespace quirn::service
