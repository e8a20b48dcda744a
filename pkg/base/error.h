// Errors as values: quirn::Error carries the full message and its cause chain;
// sentinel conditions are ErrorKind constants compared by identity.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quirn {

// A sentinel condition. Each kind is a named constant; identity is its address,
// so two kinds with the same text are still different conditions.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(const char* message) : message_(message) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr const char* message() const { return message_; }

 private:
  const char* message_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel error itself, with the kind's text as message.
  Error(const ErrorKind& kind) : message_(kind.message()), kind_(&kind) {}  // NOLINT
  // An error of a kind with its own text (the kind stays testable with Is).
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is of the kind.
  bool Is(const ErrorKind& kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == &kind) return true;
    }
    return false;
  }

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapAs(const ErrorKind& kind, const Error& cause, std::string_view context);

  // A typed record carried by this error (an HTTP status and the reply's
  // body, a list of candidates), for callers that act on more than the text.
  // A wrapping error carries none of its own; Find looks through the causes.
  template <typename T>
  Error& Attach(T detail) {
    detail_ = std::make_shared<const T>(std::move(detail));
    detail_type_ = DetailType<T>();
    return *this;
  }
  // This error's own record of type T, or null.
  template <typename T>
  const T* Detail() const {
    return detail_type_ == DetailType<T>() ? static_cast<const T*>(detail_.get()) : nullptr;
  }
  // The first record of type T in this error or the errors it wraps.
  template <typename T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* found = e->Detail<T>()) return found;
    }
    return nullptr;
  }

 private:
  // One address per record type.
  template <typename T>
  static const void* DetailType() {
    static const char tag = 0;
    return &tag;
  }

  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> detail_;
  const void* detail_type_ = nullptr;
};

// "context: <cause message>", keeping the cause testable.
inline Error Wrap(const Error& cause, std::string_view context) {
  Error e(fmt::format("{}: {}", context, cause.message()));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// Like Wrap, but the new error is itself of `kind` too.
inline Error WrapAs(const ErrorKind& kind, const Error& cause, std::string_view context) {
  Error e = Wrap(cause, context);
  e.kind_ = &kind;
  return e;
}

// A new error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrap with a formatted context.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected<Error>(Error(kind)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

}  // namespace quirn

#define QUIRN_CONCAT_INNER_(a, b) a##b
#define QUIRN_CONCAT_(a, b) QUIRN_CONCAT_INNER_(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define QUIRN_RETURN_IF_ERROR(expr)                              \
  do {                                                           \
    auto&& quirn_status_ = (expr);                               \
    if (!quirn_status_) return ::quirn::Fail(quirn_status_.error()); \
  } while (0)

// `QUIRN_ASSIGN_OR_RETURN(auto x, Compute());` binds the value or returns the error.
#define QUIRN_ASSIGN_OR_RETURN(lhs, expr) \
  QUIRN_ASSIGN_OR_RETURN_IMPL_(QUIRN_CONCAT_(quirn_result_, __LINE__), lhs, expr)
#define QUIRN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp) return ::quirn::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
