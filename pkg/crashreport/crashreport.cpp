#include "pkg/crashreport/crashreport.h"

#include <curl/curl.h>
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
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return;
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string key_header = "X-Report-Key: " + options.Key;
    if (!options.Key.empty()) headers = curl_slist_append(headers, key_header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, options.Endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abandon);
    // A report that cannot be delivered is dropped; nothing to tell anyone.
    (void)curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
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
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return Failf("crash reporter init: {}", curl_easy_strerror(global));
  }
  return std::shared_ptr<Reporter>(new Reporter(options, clock));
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
