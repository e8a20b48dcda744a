/*
 * Turns errors into JSON events and posts them from one background thread, so the caller does not
 * wait for the network. CaptureError builds the body and queues it, and the worker takes bodies in
 * order and sends each without holding the lock. Flush waits until the queue is empty and no
 * transfer is under way, or gives up at its limit. The destructor discards what is still queued,
 * so a caller who wants delivery must call Flush first.
 */
#include "pkg/crashreport/crashreport.h"

#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "pkg/httpclient/client.h"

namespace quirn::crashreport {
namespace {

// Asks the user database first, because USER may be unset or changed. A missing entry is reported
// as success with a null result, hence the test of `found`. With neither source the name is empty.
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

}  // namespace

struct Reporter::State {
  httpclient::Client client;
  Options options;
  base::Clock* clock;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::string> queue;  // bodies not yet sent
  bool sending = false;           // one taken from the queue and under way
  bool stopping = false;
  std::vector<base::CancelFunc> drained;  // flushes waiting for an empty queue
  // Cancelled to give up: ends the transfer under way.
  std::pair<base::Context, base::CancelFunc> abandon = base::WithCancel(base::Context::Background());
  std::thread worker;

  // The caller holds `mu`. Both conditions are needed: a body being sent has already left the
  // queue.
  void NotifyDrainedLocked() {
    if (!queue.empty() || sending) return;
    for (auto& cancel : drained) cancel();
    drained.clear();
  }

  void Send(const std::string& body) {
    httpclient::Request request{.Method = "POST", .URL = options.Endpoint, .Body = body};
    request.Headers.Set("Content-Type", "application/json");
    if (!options.Key.empty()) request.Headers.Set("X-Report-Key", options.Key);
    // A report that cannot be delivered is dropped; nothing to tell anyone.
    (void)client.Do(abandon.first, request);
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      // The condition is checked before sleeping too, so a body queued before the worker got here
      // is not missed.
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping || abandon.first.Done()) {
        queue.clear();
        NotifyDrainedLocked();
        return;
      }
      std::string body = std::move(queue.front());
      queue.pop_front();
      // Set before the lock is released; otherwise a Flush in the gap would see an empty queue and
      // report the event as sent.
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
  // Just the exact value "1" turns reports off; "true" or "0" leaves them on.
  if (disabled != nullptr && std::string_view(disabled) == "1") return nullptr;
  if (options.Endpoint.empty()) return nullptr;
  const std::string_view endpoint = options.Endpoint;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return Failf("crash reporter init: endpoint {} is not an http or https URL",
                 base::json::EncodeString(endpoint));
  }
  if (Status loaded = httpclient::EnsureLoaded(); !loaded) {
    return Fail(Wrap(loaded.error(), "crash reporter init"));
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
    // Set under the lock so the worker cannot miss it between checking its condition and going to
    // sleep. The cancel that follows ends a transfer under way, which the join would otherwise
    // have to wait for.
    state_->stopping = true;
  }
  state_->abandon.second();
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
  // Built on the caller's thread, so the timestamp is the time of capture and not of sending.
  std::string body = EventBody(err);
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(body));
  // Started on first use, so a process that reports nothing runs no thread.
  if (!state_->worker.joinable()) {
    // The raw pointer stays valid because the destructor joins the thread before `state_` is
    // released.
    state_->worker = std::thread([state = state_.get()] { state->Run(); });
  }
  state_->wake.notify_all();
}

bool Reporter::Flush(std::chrono::nanoseconds limit) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(state_->mu);
    if (state_->queue.empty() && !state_->sending) return true;
    // Registered under the same lock as the test above, so the worker cannot finish the last body
    // in between and leave this wait without a wake-up.
    state_->drained.push_back(cancel);
  }
  const auto deadline =
      state_->clock->SteadyNow() + std::chrono::duration_cast<base::Clock::Duration>(limit);
  // An error means the context ended: everything was sent.
  if (!state_->clock->WaitUntil(ctx, deadline)) return true;
  std::lock_guard lock(state_->mu);
  // The last transfer may have ended just as the limit passed, and that still counts as sent.
  if (state_->queue.empty() && !state_->sending) return true;
  state_->abandon.second();
  state_->queue.clear();
  return false;
}

}  // namespace quirn::crashreport
