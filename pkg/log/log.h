// The process-wide structured logger: levelled records with a message and
// ordered key=value attributes, handed to a Handler.
//
//   log::Info("Replaying journal files", {{"component", "rebuilder"}, {"fileCount", n}});
//
//   auto logger = log::Default().With("component", "journal");
//   logger.Error("Transaction rollback failed", {{"error", err}});
//
// Attribute values are views: they are valid for the duration of the call,
// which is all a log call needs. A level that is off costs one atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::log {

// Levels keep the numeric spacing of the usual structured loggers, so that a
// level between two named ones prints as "INFO+2".
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest lower name with an offset.
std::string LevelName(Level level);

// One attribute value. Strings and error messages are viewed, not copied.
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration, kTime };

  // A null const char* is the empty string, not a view of null.
  Value() : kind_(Kind::kString) {}
  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}                   // NOLINT
  Value(const char* s) : kind_(Kind::kString), str_(s != nullptr ? s : "") {}    // NOLINT
  Value(const std::string& s) : kind_(Kind::kString), str_(s) {}                 // NOLINT
  Value(const std::filesystem::path& p) : Value(p.native()) {}                   // NOLINT
  Value(const quirn::Error& err) : kind_(Kind::kString), str_(err.message()) {}  // NOLINT
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}                                // NOLINT
  // Other pointers would silently become bools.
  template <typename T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>) Value(T*)
  = delete;
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(v);
    }
  }
  template <typename T>
  requires std::is_floating_point_v<T> Value(T v)
      : kind_(Kind::kFloat), float_(static_cast<double>(v)) {}  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(base::Time t) : kind_(Kind::kTime), int_(t.time_since_epoch().count()) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int_value() const { return int_; }  // also the duration in nanoseconds
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  bool bool_value() const { return bool_; }
  base::Time time_value() const { return base::Time(base::Time::duration(int_)); }

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t int_ = 0;
    uint64_t uint_;
    double float_;
    bool bool_;
  };
};

struct Attr {
  std::string_view key;
  Value value;
};

struct Record {
  base::Time time;
  Level level;
  std::string_view message;
  std::span<const Attr> attrs;
};

// Receives the records of a logger. Handlers are immutable once built, so
// one may be shared by any number of threads.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual Status Handle(const Record& record) const = 0;
  // A handler that adds the attributes to every record it handles.
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
  // A handler that puts the keys of later attributes under "name.".
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

class Logger {
 public:
  // A logger that always writes to the process-wide default, whatever handler
  // is installed at the time of the call.
  Logger();
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  bool Enabled(Level level) const { return handler_->Enabled(level); }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(level)) Emit(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
    if (Enabled(level)) Emit(level, msg, attrs);
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // A logger whose records all carry these attributes (copied).
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::string_view key, Value value) const { return With({Attr{key, value}}); }
  Logger WithGroup(std::string_view name) const;

  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  void Emit(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  std::shared_ptr<const Handler> handler_;
};

// The process-wide default logger (it follows SetDefault).
const Logger& Default();

// Installs the handler behind the default logger and every logger derived
// from it. Null installs a handler that discards everything.
void SetDefault(std::shared_ptr<const Handler> handler);
// The handler installed now.
std::shared_ptr<const Handler> DefaultHandler();

namespace internal {
// The lowest level the default handler accepts, kept beside it for a check
// that costs one relaxed load.
extern std::atomic<int> default_min_level;
void EmitDefault(Level level, std::string_view msg, std::span<const Attr> attrs);
}  // namespace internal

inline bool Enabled(Level level) {
  return static_cast<int>(level) >= internal::default_min_level.load(std::memory_order_relaxed);
}
inline void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(level)) {
    internal::EmitDefault(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
}
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, msg, attrs);
}

}  // namespace quirn::log
