/*
 * Builds analytics events from process-wide settings and posts them as JSON from one background
 * thread. Init replaces the settings under mu; Track copies what an event needs out of them and
 * hands the finished Event to Sender, so a later Init leaves queued events as they were. The
 * distinct id and the OS facts are found on first need and kept until Init takes new settings,
 * since they may cost a file access or a run of uname. None of the mutexes here is taken while
 * another is held, which rules out a deadlock between them.
 */
#include "pkg/analytics/analytics.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/os_release.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

extern char** environ;

namespace quirn::analytics {
namespace {

// What the build supplies; empty in a build that names no capture service.
constexpr std::string_view kBuiltInKey = QUIRN_ANALYTICS_KEY;
constexpr std::string_view kBuiltInHost = QUIRN_ANALYTICS_HOST;
constexpr std::chrono::milliseconds kDefaultTimeout{1500};
// Events waiting for the sender; more are dropped.
constexpr size_t kQueueLimit = 256;
// How long uname may take before its fallback is used.
constexpr std::chrono::seconds kUnameLimit{5};

// Until the first Init the key is the built-in one but enabled is false, so Track queues nothing.
// An empty distinct_id means the id has not been worked out yet; DistinctID fills it in.
struct Settings {
  bool enabled = false;
  std::string key{kBuiltInKey};
  std::string host;
  std::string cli_command;
  std::string version;
  std::string distinct_id;
  std::string workspace_path;
  std::shared_ptr<const httpclient::Client> client;
};

std::shared_mutex mu;
Settings settings;  // guarded by mu

// Track holds this only to copy the sink and calls the copy afterwards, so a sink may itself call
// SetEventSinkForTest without deadlock.
std::mutex sink_mu;
EventSink sink;  // guarded by sink_mu

// The OS facts, found once per Init when the first event is sent, so a
// command that sends nothing runs no program for them.
struct OSFacts {
  std::string name;
  std::string version;
};
std::mutex os_mu;
std::optional<OSFacts> os_facts;  // guarded by os_mu

bool DisabledByEnvironment() {
  const char* value = std::getenv("QUIRN_ANALYTICS_DISABLED");
  return value != nullptr && ::strcasecmp(value, "1") == 0;
}

// uname with the process environment plus LANG=C; its trimmed output, or
// empty when it fails or prints nothing.
std::string Uname(const char* flag) {
  std::vector<std::string> env;
  // environ itself may be null, as after clearenv, so it is tested before the entry it points to.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("LANG=C");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUnameLimit);
  base::ProcessOptions options;
  options.env = std::move(env);
  auto result = base::Run(ctx, {"uname", flag}, options);
  cancel();
  if (!result || !result->Success()) return "";
  return std::string(base::TrimSpace(result->stdout_text));
}

// The lock stays held while uname runs, so callers arriving together wait for one lookup instead
// of each starting their own.
OSFacts CurrentOSFacts() {
  std::lock_guard lock(os_mu);
  if (!os_facts) os_facts = OSFacts{internal::resolveOSName(), internal::resolveOSVersion()};
  return *os_facts;
}

// With the error_code overload, a working directory that has been removed gives an empty string
// instead of an exception; BuildEvent then leaves workspace_path out.
std::string CurrentDirectory() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? std::string() : cwd;
}

// One event as Track saw it; the sender adds the OS facts.
struct Event {
  // Shared ownership keeps the client alive if Init replaces it while this event waits.
  std::shared_ptr<const httpclient::Client> client;
  std::string url;
  std::string key;
  std::string name;
  std::string distinct_id;
  std::string timestamp;
  std::map<std::string, base::json::OrderedJson> properties;  // sent in key order
};

// The caller's properties with the standard ones (but the OS facts) set
// over them.
Event BuildEvent(const Settings& s, const std::string& name,
                 const base::json::OrderedJson& properties,
                 std::chrono::system_clock::time_point when) {
  Event e{.client = s.client,
          .url = s.host + "/capture/",
          .key = s.key,
          .name = name,
          .distinct_id = s.distinct_id,
          .timestamp = base::FormatRFC3339(when),
          .properties = {}};
  if (properties.is_object()) {
    for (const auto& [k, v] : properties.items()) e.properties[k] = v;
  }
  // Assignment replaces a value the caller gave under the same key, so the caller's properties
  // must be copied in first. When cli_command or version is empty, a caller's own property of that
  // name stays.
  auto set = [&](const char* key, std::string value) {
    e.properties[key] = std::move(value);
  };
  if (!s.cli_command.empty()) set("cli_command", s.cli_command);
  if (!s.version.empty()) set("extension_version", s.version);
  set("$device_id", s.distinct_id);
  set("editor_name", "Quirn CLI");
  set("editor_type", "CLI");
  set("os_arch", "amd64");
  set("os_platform", "linux");
  std::string workspace = s.workspace_path.empty() ? CurrentDirectory() : s.workspace_path;
  if (!workspace.empty()) set("workspace_path", std::move(workspace));
  return e;
}

// For tracked events this runs on the sender thread, so a slow uname does not hold up Track. The
// property values are moved out, so an Event can be encoded only once.
std::string EncodeEvent(Event& e) {
  const OSFacts os = CurrentOSFacts();
  e.properties["os_name"] = os.name;
  e.properties["os_version"] = os.version;
  base::json::OrderedJson props = base::json::OrderedJson::object();
  for (auto& [k, v] : e.properties) props[k] = std::move(v);
  base::json::OrderedJson body;
  body["api_key"] = e.key;
  body["event"] = e.name;
  body["distinct_id"] = e.distinct_id;
  body["timestamp"] = e.timestamp;
  body["properties"] = std::move(props);
  return base::json::Encode(body);
}

// Posts the queued events one at a time on one thread, started with the
// first event.
class Sender {
 public:
  // Destroying a joinable std::thread ends the process, so the worker must be joined before the
  // members go.
  ~Sender() { Stop(); }

  void Push(Event event) {
    std::lock_guard lock(mu_);
    // The event being posted has already left the queue and does not count: with 256 waiting
    // behind it, the next one is dropped.
    if (stopping_ || queue_.size() >= kQueueLimit) return;
    queue_.push_back(std::move(event));
    // Started under mu_ after the stopping_ check, so no worker can appear once Stop has set the
    // flag, and Stop may then read worker_ without the lock.
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    wake_.notify_one();
  }

  // Only the first call does the work; later ones return at once. The join happens after mu_ is
  // released, because Run needs that mutex to wake up and see stopping_.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      queue_.clear();
    }
    // Cancelled before the join, so that Stop need not wait for a post to run into its timeout.
    stop_.second();
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The predicate is tested under the lock before sleeping, so an event pushed before the
      // worker got here is not missed.
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Event event = std::move(queue_.front());
      queue_.pop_front();
      // Released while posting, so that Push, and with it Track, does not wait for the network.
      lock.unlock();
      Send(event);
      lock.lock();
    }
  }

  void Send(Event& event) {
    if (!event.client) return;
    httpclient::Request request{.Method = "POST", .URL = event.url, .Body = EncodeEvent(event)};
    request.Headers.Set("Content-Type", "application/json");
    // The reply and any failure are of no interest.
    (void)event.client->Do(stop_.first, request);
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Event> queue_;
  bool stopping_ = false;
  std::thread worker_;
  // The context handed to each post, and the function that cancels it. It lasts as long as the
  // sender, so cancelling it is final.
  std::pair<base::Context, base::CancelFunc> stop_ = base::WithCancel(base::Context::Background());
};

// Made on first use; calling Shutdown with nothing tracked makes a sender but starts no thread.
Sender& TheSender() {
  static Sender sender;
  return sender;
}

}  // namespace

namespace internal {

Result<std::string> sharedAnalyticsPath() {
  const char* dir = std::getenv("TARNWICK_SHARED_ANALYTICS_DIR");
  const std::string_view trimmed = base::TrimSpace(dir != nullptr ? dir : "");
  if (!trimmed.empty()) return base::path::Join(std::string(trimmed), "analytics-id.json");
  auto home = base::HomeDir();
  if (!home) return Fail(Wrap(home.error(), "resolve user home"));
  return base::path::Join(*home, ".tarnwick/analytics-id.json");
}

Result<std::string> loadOrCreateSharedAnalyticsID() {
  QUIRN_ASSIGN_OR_RETURN(const std::string path, sharedAnalyticsPath());
  // Accepts only an object with a non-empty text id. A missing or null analytics_id fails as a
  // missing value, while a number such as 5 fails as not a text.
  auto read_id = [](const std::string& text) -> Result<std::string> {
    auto parsed = base::json::Parse(text);
    if (!parsed) return Fail(Wrap(parsed.error(), "parse shared analytics id"));
    if (!parsed->is_object()) {
      return Fail("parse shared analytics id: the file does not hold an object");
    }
    auto it = parsed->find("analytics_id");
    if (it != parsed->end() && !it->is_string() && !it->is_null()) {
      return Fail("parse shared analytics id: analytics_id is not a text");
    }
    std::string id = it != parsed->end() && it->is_string() ? it->get<std::string>() : "";
    if (id.empty()) return Fail("shared analytics id missing value");
    return id;
  };
  auto existing = base::ReadFile(path);
  if (existing) return read_id(*existing);
  // Only a missing file leads on to creation. A file that exists but cannot be read must not be
  // replaced, as other programs may share its id.
  if (!existing.error().Is(base::ErrNotExist)) {
    return Fail(Wrap(existing.error(), "read shared analytics id"));
  }
  if (Status made = base::MakeDirs(std::filesystem::path(path).parent_path().string(), 0755); !made) {
    return Fail(Wrap(made.error(), "create analytics dir"));
  }
  const std::string id = generateUUID();
  base::json::OrderedJson payload;
  payload["analytics_id"] = id;
  payload["created_at"] = base::FormatRFC3339Nano(base::Now());
  payload["source"] = "quirn-cli";
  const std::string text = base::json::EncodeIndent(payload, "  ");
  // Created only when missing: a file another process made meanwhile wins.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    // The file appeared between the read above and this open, so the id in it is used and the one
    // just generated is discarded.
    if (errno == EEXIST) {
      QUIRN_ASSIGN_OR_RETURN(const std::string other, base::ReadFile(path));
      return read_id(other);
    }
    return Fail(Wrap(base::PathError("open", path, errno), "write shared analytics id"));
  }
  // The umask cuts the mode given to open: under 077 the file would start as 0600. Setting it
  // again makes it 0644 whatever the umask.
  if (::fchmod(fd.get(), 0644) != 0) {
    return Fail(Wrap(base::PathError("chmod", path, errno), "write shared analytics id"));
  }
  if (Status written = base::WriteFull(fd.get(), text, path); !written) {
    return Fail(Wrap(written.error(), "write shared analytics id"));
  }
  return id;
}

// Gives an id even when the shared file cannot be used. The fallback stays the same from run to
// run while the host name and USER do; with host "box" and no USER it hashes "box-".
std::string initDistinctID() {
  if (auto shared = loadOrCreateSharedAnalyticsID(); shared) return *shared;
  char host[256] = {0};
  // One byte is held back so that a name cut short still ends in a zero.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const char* user = std::getenv("USER");
  return base::Sha256Hex(std::string(host) + "-" + (user != nullptr ? user : ""));
}

std::string generateUUID() {
  std::string b;
  if (auto random = base::RandomBytes(16); random && random->size() == 16) {
    b = std::move(*random);
  } else {
    // Without random bytes, the first 16 bytes of a hash of the current time stand in.
    b = base::Sha256(base::FormatRFC3339Nano(base::Now())).substr(0, 16);
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, 10. For example 0xb7 turns into 0x47 and 0xff into 0xbf.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(b);
  // Sixteen bytes make 32 hex digits, cut at 8, 12, 16 and 20 into groups of 8-4-4-4-12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string resolveOSName() {
  std::string name = Uname("-s");
  return name.empty() ? "Linux" : name;
}

// Takes the first non-empty VERSION_ID and runs uname for the kernel release only when there is
// none.
std::string resolveOSVersion() {
  if (auto values = base::OSReleaseValues("/etc/os-release", "VERSION_ID")) {
    for (const std::string& value : *values) {
      if (!value.empty()) return value;
    }
  }
  std::string release = Uname("-r");
  return release.empty() ? "unknown" : release;
}

// Ignores whether sending is enabled. DistinctID comes first so that the settings copied below
// already hold the id.
std::string captureBody(const std::string& event_name, const base::json::OrderedJson& properties,
                        std::chrono::system_clock::time_point when) {
  (void)DistinctID();
  Settings s;
  {
    std::shared_lock lock(mu);
    s = settings;
  }
  Event e = BuildEvent(s, event_name, properties, when);
  return EncodeEvent(e);
}

}  // namespace internal

Status Init(const Options& options) {
  if (DisabledByEnvironment()) {
    std::unique_lock lock(mu);
    settings.enabled = false;
    return Ok();
  }
  // Worked out before the lock: the id may need a file read or written.
  Settings next;
  next.client = options.HTTPClient;
  if (!next.client) {
    const auto timeout = options.Timeout.count() > 0 ? options.Timeout
                                                     : std::chrono::nanoseconds(kDefaultTimeout);
    next.client = std::make_shared<const httpclient::Client>(httpclient::ClientOptions{.Timeout = timeout});
  }
  next.key = std::string(base::TrimSpace(options.APIKey));
  if (next.key.empty()) next.key = std::string(kBuiltInKey);
  std::string_view host = options.Host;
  while (host.ends_with('/')) host.remove_suffix(1);
  // This tests the option as given, not the stripped text: a Host of "/" strips to nothing, does
  // not fall back to the built-in one, and leaves sending off.
  if (options.Host.empty()) host = kBuiltInHost;
  while (host.ends_with('/')) host.remove_suffix(1);
  next.host = std::string(host);
  next.cli_command = std::string(base::TrimSpace(options.CLICommand));
  next.version = std::string(base::TrimSpace(options.Version));
  // The id (and the shared file it may create) waits for the first event
  // sent: a build that cannot send leaves no file behind.
  // Without a capture address there is nowhere to send to.
  next.enabled = !next.key.empty() && !next.host.empty() && next.client != nullptr;
  {
    std::lock_guard os_lock(os_mu);
    os_facts.reset();
  }
  std::unique_lock lock(mu);
  // Options has no workspace path, so the recorded one is carried over, under the same lock as the
  // swap so that a concurrent SetWorkspacePath is not lost. The distinct id is not carried over
  // and is looked up again.
  next.workspace_path = std::move(settings.workspace_path);
  settings = std::move(next);
  return Ok();
}

void SetWorkspacePath(const std::string& path) {
  std::unique_lock lock(mu);
  settings.workspace_path = path;
}

std::string APIKey() {
  std::shared_lock lock(mu);
  return settings.key;
}

bool Enabled() {
  std::shared_lock lock(mu);
  return settings.enabled;
}

std::string DistinctID() {
  {
    std::shared_lock lock(mu);
    if (!settings.distinct_id.empty()) return settings.distinct_id;
  }
  // Worked out outside the lock: it may read or write the shared file.
  std::string id = internal::initDistinctID();
  std::unique_lock lock(mu);
  // Two callers may both have worked out an id. The first one stored wins, and both return the
  // stored one.
  if (settings.distinct_id.empty()) settings.distinct_id = std::move(id);
  return settings.distinct_id;
}

// Reads all fields under one lock, so they belong together. It does not work out the id:
// DistinctID is empty here until something has asked for it.
Snapshot Current() {
  std::shared_lock lock(mu);
  return Snapshot{.Enabled = settings.enabled,
                  .APIKey = settings.key,
                  .Host = settings.host,
                  .CLICommand = settings.cli_command,
                  .Version = settings.version,
                  .DistinctID = settings.distinct_id,
                  .WorkspacePath = settings.workspace_path,
                  .HTTPClient = settings.client};
}

void Track(const base::Context& ctx, const std::string& event_name,
           const base::json::OrderedJson& properties) {
  {
    EventSink to_call;
    {
      std::lock_guard lock(sink_mu);
      to_call = sink;
    }
    // Called before the enabled and context checks, so a test sees events that are not sent; an
    // empty name does not reach it.
    if (to_call && !event_name.empty()) to_call(event_name, properties);
  }
  if (event_name.empty() || ctx.Done()) return;
  // Taken before DistinctID, whose file access would otherwise delay the timestamp.
  const auto now = std::chrono::system_clock::now();
  // Checked before DistinctID, so that a process with sending off creates no id file.
  if (!Enabled()) return;
  (void)DistinctID();
  Event event;
  {
    std::shared_lock lock(mu);
    // Init may have switched sending off since the first check, so the flag is read again under
    // the lock the event is built with.
    if (!settings.enabled) return;
    event = BuildEvent(settings, event_name, properties, now);
  }
  TheSender().Push(std::move(event));
}

// Cannot be undone: a later Init does not start the sender again.
void Shutdown() { TheSender().Stop(); }

void SetEventSinkForTest(EventSink s) {
  std::lock_guard lock(sink_mu);
  sink = std::move(s);
}

}  // namespace quirn::analytics
