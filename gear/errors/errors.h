#pragma once

// Error results that carry the call stack where they were made.
//
// An `Error` is a cheap, immutable, nullable value: a default-constructed one is "no error", and
// `if (err)` tests for a present one. Context is added by wrapping: `Wrapf(err, "dial {}", target)`
// reads "dial x: <cause text>", and the cause stays attached so that `Is(err, kEOF)` still finds it.
// Formats use fmt syntax ("{}"). Safe to copy and share between threads.

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace gear::errors {

struct StackFrame {
  std::uintptr_t pc = 0;
  std::string function;  // demangled name, empty when unknown
  std::string file;      // source file, empty when unknown
  int line = 0;
};

namespace detail {
struct ErrorData;
}

class Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const { return data_ != nullptr; }

  // The full text: prefixes in front of the cause's text, each followed by ": ".
  std::string Message() const;
  // Message() followed by a newline and the formatted stack, one frame per line.
  std::string ErrorStack() const;
  std::vector<StackFrame> StackFrames() const;
  // Raw return addresses of the stack captured where the error was made (innermost first).
  std::vector<std::uintptr_t> Callers() const;

  // The wrapped cause, or no error. Joined errors have no single cause (see Is).
  Error Unwrap() const;
  // The errors that Join combined into this one, in order; empty for any other error.
  std::vector<Error> Joined() const;

  // Same underlying error object (identity, not text): how sentinels are compared.
  bool operator==(const Error& other) const { return data_ == other.data_; }

 private:
  friend struct detail::ErrorData;
  friend Error Sentinel(std::string_view text);
  friend Error NewWithStack(std::string text, Error cause, std::vector<Error> joined, int skip);
  friend bool Is(const Error& err, const Error& target);
  explicit Error(std::shared_ptr<const detail::ErrorData> data) : data_(std::move(data)) {}

  std::shared_ptr<const detail::ErrorData> data_;
};

// A fixed error without a stack, compared by identity with Is: for sentinels such as kEOF.
Error Sentinel(std::string_view text);

// Low-level constructor used by the helpers below. `skip` frames are dropped from the captured
// stack besides NewWithStack itself, so that the stack starts at the helper's caller.
// With a cause, the text is "<text>: <cause text>", or the cause's text alone when `text` is empty
// (the cause re-wrapped with a new stack). With joined errors, the text is theirs joined by "\n".
Error NewWithStack(std::string text, Error cause, std::vector<Error> joined, int skip);

// True when target is err or any error in err's chain of causes (joined errors are searched too).
bool Is(const Error& err, const Error& target);

// Sentinels shared by the whole tree.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"
extern const Error kEOF;               // "EOF"
extern const Error kClosed;            // "closed"

// New: an Error is returned unchanged; an exception becomes an error with its what() text; any
// other value becomes an error whose text is its fmt text form. All with the caller's stack.
Error New(const Error& err);
Error New(const std::exception& e);
Error New(std::string_view text);
// The helpers below are kept out of line so that the frame count `skip` stays exact under inlining.
template <typename T>
  requires(!std::is_convertible_v<const T&, std::string_view> &&
           !std::is_base_of_v<std::exception, T> && !std::is_same_v<T, Error>)
[[gnu::noinline]] Error New(const T& value) {
  return NewWithStack(fmt::format("{}", value), {}, {}, 1);
}

template <typename... Args>
[[gnu::noinline]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewWithStack(fmt::format(format, std::forward<Args>(args)...), {}, {}, 1);
}

// err (which must be present) with the formatted text as prefix: "<text>: <err text>". An absent
// err is not turned into success: the result is then an error with the text alone.
template <typename... Args>
[[gnu::noinline]] Error Wrapf(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
  return NewWithStack(fmt::format(format, std::forward<Args>(args)...), err, {}, 1);
}

// Absent entries are dropped; none left: no error; one left: that error with the caller's stack;
// more: one error whose text is theirs joined by "\n".
Error Join(const std::vector<Error>& errs);
Error Join(std::initializer_list<Error> errs);

// True for an absent value: a null pointer (raw or smart), an empty optional, a null function, a
// no-error Error. False for every other value, including empty containers.
template <typename T>
bool IsNil(const T& value) {
  if constexpr (std::is_null_pointer_v<T>) {
    return true;
  } else if constexpr (std::is_pointer_v<T>) {
    return value == nullptr;
  } else if constexpr (std::is_same_v<T, Error>) {
    return !value;
  } else if constexpr (requires { value == nullptr; }) {
    return value == nullptr;
  } else if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else {
    return false;
  }
}

// A value or an error. Check ok() (or err()) before taking the value.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}                 // NOLINT(runtime/explicit)
  Result(Error err) : err_(std::move(err)) {}                   // NOLINT(runtime/explicit)

  bool ok() const { return !err_; }
  const Error& err() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace gear::errors

// Lets errors be formatted with fmt: fmt::format("{}", err) gives Message(), or "<nil>".
template <>
struct fmt::formatter<gear::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const gear::errors::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err ? err.Message() : std::string("<nil>"), ctx);
  }
};
