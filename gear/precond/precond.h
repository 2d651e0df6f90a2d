#pragma once

// Precondition checks: they return only when the condition holds. Otherwise they write a
// panic-level record (field "precondition" = "CheckNoErr" or "CheckNotNil", "error" with the
// error's text for CheckNoErr, "caller" = base name of the calling file and its line, and the
// formatted message) and abort the flow by raising gear::Panic with the message.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "gear/errors/errors.h"
#include "gear/errors/panic.h"

namespace gear::precond {

// Where a check was written. The compiler builtins stand in for std::source_location, which
// clang before 15 cannot build with this standard library.
struct CallSite {
  const char* file = "";
  int line = 0;
  const char* file_name() const { return file; }
  int line_number() const { return line; }
};

// A format string that also records where it was written (the caller of the check).
template <typename... Args>
struct LocatedFormat {
  template <typename S>
  consteval LocatedFormat(const S& s,  // NOLINT(google-explicit-constructor)
                          const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : format(s), location{file, line} {}
  fmt::format_string<Args...> format;
  CallSite location;
};

// Writes the panic record and raises gear::Panic(message). `err` may be absent (CheckNotNil).
[[noreturn]] void Fail(const char* check, const errors::Error& err, const std::string& message,
                       const CallSite& where);

template <typename... Args>
void CheckNoErr(const errors::Error& err, LocatedFormat<std::type_identity_t<Args>...> format,
                Args&&... args) {
  if (!err) return;
  Fail("CheckNoErr", err, fmt::format(format.format, std::forward<Args>(args)...), format.location);
}

template <typename T, typename... Args>
void CheckNotNilf(const T& value, LocatedFormat<std::type_identity_t<Args>...> format,
                  Args&&... args) {
  if (!errors::IsNil(value)) return;
  Fail("CheckNotNil", {}, fmt::format(format.format, std::forward<Args>(args)...), format.location);
}

}  // namespace gear::precond
