#include "pkg/base/duration.h"

#include <string_view>

namespace quirn::base {
namespace {

// Writes the fraction of v / 10^prec (".12345", trailing zeros and a bare
// "." dropped) just before *end and returns v / 10^prec.
uint64_t PutFraction(char*& end, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return v;
}

void PutInt(char*& end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

void AppendDuration(std::string& out, int64_t nanoseconds) {
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (nanoseconds == 0) {
    out += "0s";
    return;
  }
  char buf[40];
  char* end = buf + sizeof buf;
  char* const last = end;
  bool negative = nanoseconds < 0;
  uint64_t u =
      negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  if (u < kSecond) {
    // Below a second the unit shrinks instead: 1.2ms, 3µs, 15ns.
    int prec = 0;
    *--end = 's';
    if (u < kMicro) {
      *--end = 'n';
    } else if (u < kMilli) {
      prec = 3;
      *--end = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      *--end = '\xc2';
    } else {
      prec = 6;
      *--end = 'm';
    }
    u = PutFraction(end, u, prec);
    PutInt(end, u);
  } else {
    *--end = 's';
    u = PutFraction(end, u, 9);
    PutInt(end, u % 60);
    u /= 60;
    if (u > 0) {
      *--end = 'm';
      PutInt(end, u % 60);
      u /= 60;
      if (u > 0) {
        *--end = 'h';
        PutInt(end, u);
      }
    }
  }
  if (negative) *--end = '-';
  out.append(end, static_cast<size_t>(last - end));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d.count());
  return out;
}

}  // namespace quirn::base
