/*
 * Carries a watch's start time in a context and compares file modification times with it. Both
 * sides must use the clock of file times, so WatchStartOf falls back to FileClockNow.
 */
#include "tarnwick-cli/pkg/spi/watch_start.h"

#include <sys/stat.h>

namespace tarnwick::spi {
namespace {

const quirn::base::ContextKey<timespec> kWatchStart("tarnwick.watch-start");

}  // namespace

timespec FileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

quirn::base::Context WithWatchStart(const quirn::base::Context& ctx, timespec start) {
  return quirn::base::WithValue(ctx, kWatchStart, start);
}

timespec WatchStartOf(const quirn::base::Context& ctx) {
  if (const timespec* start = ctx.Value(kWatchStart)) return *start;
  return FileClockNow();
}

bool WrittenSince(const std::string& path, const timespec& since) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const timespec& m = st.st_mtim;
  // Nanoseconds count only within the same second: against a start of 1700000000 s and 500 ns, a
  // time of 1700000001 s and 0 ns is later. Equality counts because a coarse tick can cover both
  // moments.
  return m.tv_sec > since.tv_sec || (m.tv_sec == since.tv_sec && m.tv_nsec >= since.tv_nsec);
}

}  // namespace tarnwick::spi
