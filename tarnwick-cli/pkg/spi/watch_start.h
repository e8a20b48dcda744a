// The moment a caller began watching agents' sessions, carried in the
// watch's context. A provider's own watch is in place only some time after
// that moment; a session file written in between has no event to announce
// it, so the provider reads every file written since the moment once its
// watch is in place.
#pragma once

#include <time.h>

#include <string>

#include "pkg/base/context.h"

namespace tarnwick::spi {

// Now, on the clock the kernel stamps file times with (coarser than the
// fine clock, and so never ahead of a file written after this call).
timespec FileClockNow();

// `ctx` carrying `start` as the watch's start.
quirn::base::Context WithWatchStart(const quirn::base::Context& ctx, timespec start);
// The start `ctx` carries; without one, now.
timespec WatchStartOf(const quirn::base::Context& ctx);

// Whether the file at `path` was last written at or after `since` (a file
// that cannot be looked up was not).
bool WrittenSince(const std::string& path, const timespec& since);

}  // namespace tarnwick::spi
