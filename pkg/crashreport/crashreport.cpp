#include "pkg/crashreport/crashreport.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"

namespace quirn::crashreport {
namespace {

// libcurl, loaded when a reporter is first made: it brings two dozen shared
// libraries of its own, and a command that reports nothing should not pay
// for loading them at every start.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

template <typename F>
bool Resolve(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

Result<const Curl*> LoadCurl() {
  static const Result<Curl> loaded = []() -> Result<Curl> {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Failf("load libcurl: {}", ::dlerror());
    Curl c{};
    const bool all = Resolve(lib, "curl_global_init", c.global_init) &&
                     Resolve(lib, "curl_easy_strerror", c.easy_strerror) &&
                     Resolve(lib, "curl_easy_init", c.easy_init) &&
                     Resolve(lib, "curl_easy_setopt", c.easy_setopt) &&
                     Resolve(lib, "curl_easy_perform", c.easy_perform) &&
                     Resolve(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                     Resolve(lib, "curl_slist_append", c.slist_append) &&
                     Resolve(lib, "curl_slist_free_all", c.slist_free_all);
    if (!all) return Fail("load libcurl: a function is missing");
    // Once per process, before any transfer.
    if (const CURLcode code = c.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return Failf("init libcurl: {}", c.easy_strerror(code));
    }
    return c;
  }();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

std::string UserName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

size_t DiscardBody(char* /*data*/, size_t size, size_t count, void* /*user*/) {
  return size * count;
}

int AbortWhenCancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

struct Reporter::State {
  const Curl* curl_api = nullptr;
  Options options;
  base::Clock* clock;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::string> queue;  // bodies not yet sent
  bool sending = false;           // one taken from the queue and under way
  bool stopping = false;
  std::vector<base::CancelFunc> drained;  // flushes waiting for an empty queue
  std::atomic<bool> abandon{false};
  std::thread worker;

  void NotifyDrainedLocked() {
    if (!queue.empty() || sending) return;
    for (auto& cancel : drained) cancel();
    drained.clear();
  }

  void Send(const std::string& body) {
    const Curl& api = *curl_api;
    CURL* curl = api.easy_init();
    if (curl == nullptr) return;
    struct curl_slist* headers = nullptr;
    headers = api.slist_append(headers, "Content-Type: application/json");
    const std::string key_header = "X-Report-Key: " + options.Key;
    if (!options.Key.empty()) headers = api.slist_append(headers, key_header.c_str());
    api.easy_setopt(curl, CURLOPT_URL, options.Endpoint.c_str());
    api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, &abandon);
    // A report that cannot be delivered is dropped; nothing to tell anyone.
    (void)api.easy_perform(curl);
    api.slist_free_all(headers);
    api.easy_cleanup(curl);
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping || abandon.load()) {
        queue.clear();
        NotifyDrainedLocked();
        return;
      }
      std::string body = std::move(queue.front());
      queue.pop_front();
      sending = true;
      lock.unlock();
      Send(body);
      lock.lock();
      sending = false;
      NotifyDrainedLocked();
    }
  }
};

Options BuiltInOptions() {
  return {.Endpoint = QUIRN_CRASH_REPORT_ENDPOINT, .Key = QUIRN_CRASH_REPORT_KEY};
}

Result<std::shared_ptr<Reporter>> Reporter::New(const Options& options, base::Clock& clock) {
  const char* disabled = std::getenv("QUIRN_ANALYTICS_DISABLED");
  if (disabled != nullptr && std::string_view(disabled) == "1") return nullptr;
  if (options.Endpoint.empty()) return nullptr;
  const std::string_view endpoint = options.Endpoint;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return Failf("crash reporter init: endpoint {} is not an http or https URL",
                 base::json::EncodeString(endpoint));
  }
  auto curl = LoadCurl();
  if (!curl) return Fail(Wrap(curl.error(), "crash reporter init"));
  auto reporter = std::shared_ptr<Reporter>(new Reporter(options, clock));
  reporter->state_->curl_api = *curl;
  return reporter;
}

Reporter::Reporter(const Options& options, base::Clock& clock) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->clock = &clock;
}

Reporter::~Reporter() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->abandon.store(true);
  state_->wake.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

std::string Reporter::EventBody(const Error& err) const {
  base::json::OrderedJson event = {
      {"event_id", base::NewUuidString()},
      {"timestamp", base::FormatRFC3339Nano(std::chrono::system_clock::now())},
      {"level", "error"},
      {"platform", "native"},
      {"release", state_->options.Release},
      {"exception", {{"values", {{{"type", "error"}, {"value", err.message()}}}}}},
  };
  if (state_->options.SendDefaultPII) event["user"] = {{"username", UserName()}};
  return base::json::Encode(event);
}

void Reporter::CaptureError(const Error& err) {
  std::string body = EventBody(err);
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(body));
  // Started on first use, so a process that reports nothing runs no thread.
  if (!state_->worker.joinable()) {
    state_->worker = std::thread([state = state_.get()] { state->Run(); });
  }
  state_->wake.notify_all();
}

bool Reporter::Flush(std::chrono::nanoseconds limit) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(state_->mu);
    if (state_->queue.empty() && !state_->sending) return true;
    state_->drained.push_back(cancel);
  }
  const auto deadline =
      state_->clock->SteadyNow() + std::chrono::duration_cast<base::Clock::Duration>(limit);
  // An error means the context ended: everything was sent.
  if (!state_->clock->WaitUntil(ctx, deadline)) return true;
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty() && !state_->sending) return true;
  state_->abandon.store(true);
  state_->queue.clear();
  return false;
}

}  // namespace quirn::crashreport
