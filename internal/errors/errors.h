// Error values and results.
//
// An Error is a message, nothing more: failures are reported by returning one,
// never by throwing across a module boundary. A layer that adds context wraps
// the inner error as "context: inner", so a chain reads
// "outer: inner: innermost". Nothing inspects a chain; it is only printed or
// logged. The one exception is the system error code that a failing system
// call leaves behind: `code()` keeps it on the error made at that call (so a
// caller can tell a time-out from a vanished device), and wrapping drops it.
//
// Result<T> is a value or an Error, marked [[nodiscard]]. The standard
// <expected> is not used because clang 14 cannot compile libstdc++ 12's.
//
// Thread safety: values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tervane::errors {

class Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  // The errno of the failing system call, 0 when the error did not come from one.
  int code() const { return code_; }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  int code_;
};

// New error with the message as given.
inline Error New(std::string message) { return Error(std::move(message)); }

// "context: inner". The system error code is not carried over.
Error Wrap(std::string_view context, const Error& inner);

// The system's description of an errno value in the lower-case form used in
// messages ("no such file or directory", "connection refused").
std::string errnoText(int errnum);

// "op: description of errnum", keeping errnum as the error's code. Call it
// right after the failing call, before anything can change errno.
Error FromErrno(std::string_view op, int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Precondition: !ok().
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace tervane::errors
