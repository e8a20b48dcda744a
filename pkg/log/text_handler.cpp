/*
 * Turns a record into one line of key=value text and passes it to a writer in a single call.
 * Attributes known in advance are formatted once, when a handler is derived, and later lines just
 * copy that text. Deriving returns another handler and leaves the original as it was, so loggers
 * can branch from a common parent. The fan-out handler derives by deriving each of its children,
 * and the discarding one has nothing to carry over.
 */
#include "pkg/log/text_handler.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "pkg/base/duration.h"
#include "pkg/base/format.h"
#include "pkg/base/time.h"

namespace quirn::log {
namespace {

bool NeedsQuoting(std::string_view s) {
  // Quoting shows an empty value as key="" and not as a key with nothing after it.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // What a JSON string would escape (but a backslash), space and '='.
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    // Bad bytes decode as U+FFFD; non-ASCII spaces are not printable either.
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    // A correctly encoded U+FFFD is quoted as well, since the rune alone does not tell it from a
    // bad byte.
    if (d.rune == base::kRuneError || !base::IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

// Writes the nearest named level at or below the given one, plus the distance to it. A level one
// above kInfo but still below kWarn gives "INFO+1"; one below kDebug has no lower name and gives
// "DEBUG-1".
void AppendLevel(std::string& out, Level level) {
  int l = static_cast<int>(level);
  std::string_view name;
  int offset;
  if (l < static_cast<int>(Level::kInfo)) {
    name = "DEBUG", offset = l - static_cast<int>(Level::kDebug);
  } else if (l < static_cast<int>(Level::kWarn)) {
    name = "INFO", offset = l - static_cast<int>(Level::kInfo);
  } else if (l < static_cast<int>(Level::kError)) {
    name = "WARN", offset = l - static_cast<int>(Level::kWarn);
  } else {
    name = "ERROR", offset = l - static_cast<int>(Level::kError);
  }
  out += name;
  if (offset != 0) fmt::format_to(std::back_inserter(out), "{:+d}", offset);
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      AppendTextString(out, v.str());
      break;
    case Value::Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", v.int_value());
      break;
    case Value::Kind::kUint:
      fmt::format_to(std::back_inserter(out), "{}", v.uint_value());
      break;
    case Value::Kind::kFloat:
      out += base::FormatFloat(v.float_value());
      break;
    case Value::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      break;
    case Value::Kind::kDuration:
      // A duration shares the integer slot of the value; only the kind tells the two apart.
      base::AppendDuration(out, v.int_value());
      break;
    case Value::Kind::kTime:
      out += base::FormatRFC3339MillisLocal(v.time_value());
      break;
  }
}

void AppendAttr(std::string& out, std::string_view group_prefix, const Attr& attr) {
  out += ' ';
  if (group_prefix.empty()) {
    AppendTextString(out, attr.key);
  } else {
    // Prefix and key are joined before the quoting test, so the quotes enclose the whole name:
    // prefix "http." and key "a b" give "http.a b" in one pair of quotes.
    std::string key(group_prefix);
    key += attr.key;
    AppendTextString(out, key);
  }
  out += '=';
  AppendValue(out, attr.value);
}

// Records are formatted into one buffer per thread; a handler called while
// that buffer is in use (a writer that logs) gets a fresh one.
thread_local std::string tls_line;
thread_local bool tls_line_busy = false;

class LineBuffer {
 public:
  // Ownership is settled here for the object's whole life. A nested buffer on the same thread
  // finds the flag set, uses local_ and leaves the outer line untouched. Clearing keeps the
  // capacity, so later lines can reuse the memory.
  LineBuffer() : owner_(!tls_line_busy) {
    if (owner_) {
      tls_line_busy = true;
      tls_line.clear();
    }
  }
  // Only the owner may reset the flag; a nested buffer doing so would open the outer line to being
  // overwritten. Swapping with an empty string gives the memory back, which clear() need not do.
  ~LineBuffer() {
    if (!owner_) return;
    tls_line_busy = false;
    // One huge record must not pin its memory for the thread's lifetime.
    if (tls_line.capacity() > kKeepCapacity) std::string().swap(tls_line);
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string& get() { return owner_ ? tls_line : local_; }

 private:
  static constexpr size_t kKeepCapacity = 64 * 1024;
  bool owner_;
  std::string local_;
};

}  // namespace

std::string LevelName(Level level) {
  std::string out;
  AppendLevel(out, level);
  return out;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

Status TextHandler::Handle(const Record& record) const {
  LineBuffer line;
  std::string& out = line.get();
  // A record with a zero time gets no time field, and its line starts at "level=".
  if (!base::IsZero(record.time)) {
    out += "time=";
    out += base::FormatRFC3339MillisLocal(record.time);
    out += ' ';
  }
  out += "level=";
  AppendLevel(out, record.level);
  out += " msg=";
  AppendTextString(out, record.message);
  // Needs no separator, because each attribute is written with its own leading space.
  out += preset_;
  for (const Attr& attr : record.attrs) AppendAttr(out, group_prefix_, attr);
  out += '\n';
  auto written = writer_->Write(out);
  if (!written) return Fail(written.error());
  return Ok();
}

// Uses the group prefix in force now, so groups opened later do not rename these keys. With a=1,
// then group "g", then b=2, the preset is " a=1 g.b=2", and a record's c=3 follows as g.c=3.
std::shared_ptr<const Handler> TextHandler::WithAttrs(std::span<const Attr> attrs) const {
  auto copy = std::make_shared<TextHandler>(*this);
  for (const Attr& attr : attrs) AppendAttr(copy->preset_, group_prefix_, attr);
  return copy;
}

std::shared_ptr<const Handler> TextHandler::WithGroup(std::string_view name) const {
  auto copy = std::make_shared<TextHandler>(*this);
  // An empty name adds no prefix, which avoids keys that begin with a dot.
  if (!name.empty()) {
    copy->group_prefix_ += name;
    copy->group_prefix_ += '.';
  }
  return copy;
}

bool MultiHandler::Enabled(Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

Status MultiHandler::Handle(const Record& record) const {
  for (const auto& h : handlers_) {
    // Enabled is true as soon as one child accepts the level, so each child has to be asked again
    // here.
    if (!h->Enabled(record.level)) continue;
    QUIRN_RETURN_IF_ERROR(h->Handle(record));
  }
  return Ok();
}

std::shared_ptr<const Handler> MultiHandler::WithAttrs(std::span<const Attr> attrs) const {
  std::vector<std::shared_ptr<const Handler>> derived;
  derived.reserve(handlers_.size());
  for (const auto& h : handlers_) derived.push_back(h->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(derived));
}

std::shared_ptr<const Handler> MultiHandler::WithGroup(std::string_view name) const {
  std::vector<std::shared_ptr<const Handler>> derived;
  derived.reserve(handlers_.size());
  for (const auto& h : handlers_) derived.push_back(h->WithGroup(name));
  return std::make_shared<MultiHandler>(std::move(derived));
}

std::shared_ptr<const Handler> DiscardHandler::WithAttrs(std::span<const Attr>) const {
  return std::make_shared<DiscardHandler>();
}

std::shared_ptr<const Handler> DiscardHandler::WithGroup(std::string_view) const {
  return std::make_shared<DiscardHandler>();
}

}  // namespace quirn::log
