#pragma once
// Stands in for src/core/base/errors.h in the fuzz builds only. Clang 14, the
// compiler that has libFuzzer here, lacks std::source_location, which the
// real header and the SFTP client's own error type name; the code under test
// needs nothing of the real header but the error types below.

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <version>

#if !defined(__cpp_lib_source_location)
namespace std {
// Enough for a default argument: nothing here reads where an error arose.
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
};
}  // namespace std
#else
#include <source_location>
#endif

namespace tavrin {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message,
                 std::source_location /*where*/ = std::source_location::current())
      : std::runtime_error(message) {}
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override = default;
  [[nodiscard]] virtual bool permanent() const noexcept { return false; }
};


class ValueError : public Error {
 public:
  using Error::Error;
};

class OsError : public Error {
 public:
  OsError(const std::string& message, std::error_code code) : Error(message), code_(code) {}
  [[nodiscard]] std::error_code code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

inline OsError os_error(int errnum, const std::string& what) {
  return {what + ": " + std::strerror(errnum), std::error_code(errnum, std::generic_category())};
}

}  // namespace tavrin
