// The crash reporter: errors a command ends with, sent as exception events to
// a report endpoint over HTTP(S) in the background. Off unless an endpoint is
// configured, and off when QUIRN_ANALYTICS_DISABLED is "1".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace quirn::crashreport {

struct Options {
  std::string Endpoint{};       // http:// or https:// URL taking one event per POST
  std::string Key{};            // sent in the "X-Report-Key" header
  bool SendDefaultPII = false;  // adds the user name to each event
  std::string Release{};
};

// The endpoint and key this build was configured with (both empty by
// default).
Options BuiltInOptions();

class Reporter {
 public:
  // Null, with no error, when reports are off (no endpoint, or disabled by
  // the environment). `clock` times the flush limit and must outlive it.
  static Result<std::shared_ptr<Reporter>> New(const Options& options,
                                               base::Clock& clock = base::RealClock());
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Queues one exception event with the error's message; sent in the
  // background.
  void CaptureError(const Error& err);
  // Waits at most `limit` for every queued event to be sent; true when they
  // were. On giving up, the transfer under way is abandoned.
  bool Flush(std::chrono::nanoseconds limit);

  // The JSON body of the event for `err`, as sent.
  std::string EventBody(const Error& err) const;

 private:
  struct State;
  Reporter(const Options& options, base::Clock& clock);
  std::shared_ptr<State> state_;
};

}  // namespace quirn::crashreport
