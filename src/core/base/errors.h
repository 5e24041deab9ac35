#pragma once
// Every failure the core raises carries the finished message for the user in
// what(); callers show it unchanged. The kinds below exist because callers
// recognise them: the command line maps Interrupted to status 130, the window
// shows a host-key warning for HostKeyMismatchError, and so on.

#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override = default;

  // Where the error arose; the application log prints it with the details.
  [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

  // True where trying again cannot help: the server refused the request for
  // good (a forbidden name, no permission, a refused login, a full disk), or
  // the local file cannot be read. A batch fails such a file at once instead
  // of spending its retries; everything else may pass and is retried.
  [[nodiscard]] virtual bool permanent() const noexcept { return false; }

 private:
  std::source_location where_;
};

// Input that breaks a rule: a malformed record, an invalid profile list.
class ValueError : public Error {
 public:
  using Error::Error;
};

// Something that should exist does not: a profile id, a project file.
class NotFoundError : public Error {
 public:
  using Error::Error;
};

// A refusal that the same request meets again however often it is sent.
class PermanentError : public Error {
 public:
  using Error::Error;
  [[nodiscard]] bool permanent() const noexcept override { return true; }
};

// The server could not be reached at all: its name is unknown, it refused
// the connection or did not answer in time. Worth a retry, but a run whose
// connections all end this way stops trying the rest of its files.
class UnreachableError : public Error {
 public:
  using Error::Error;
};

// A failed system call, with its code kept for callers that tell causes apart.
class OsError : public Error {
 public:
  OsError(const std::string& message, std::error_code code,
          std::source_location where = std::source_location::current())
      : Error(message, where), code_(code) {}

  [[nodiscard]] std::error_code code() const noexcept { return code_; }
  // A permission the system denies stays denied for the next attempt.
  [[nodiscard]] bool permanent() const noexcept override {
    return code_ == std::errc::permission_denied || code_ == std::errc::operation_not_permitted;
  }

 private:
  std::error_code code_;
};

// The lock of a key is held by somebody else.
class LockBusyError : public Error {
 public:
  using Error::Error;
};

// The server presented another SSH host key than the one the user confirmed.
class HostKeyMismatchError : public Error {
 public:
  HostKeyMismatchError(const std::string& message, std::string expected, std::string actual,
                       std::source_location where = std::source_location::current())
      : Error(message, where), expected_(std::move(expected)), actual_(std::move(actual)) {}

  [[nodiscard]] const std::string& expected() const noexcept { return expected_; }
  [[nodiscard]] const std::string& actual() const noexcept { return actual_; }
  [[nodiscard]] bool permanent() const noexcept override { return true; }

 private:
  std::string expected_;
  std::string actual_;
};

// A server's TLS certificate (the leaf) as the user sees it, with how it
// fared: against the system's trusted roots, against the host name, and
// against the fingerprint the user pinned in the profile.
struct CertificateDetails {
  std::string profile_id;
  std::string host;
  std::int64_t port = 0;
  std::string subject;  // RFC 2253 form
  std::string issuer;
  std::vector<std::string> names;  // subjectAltName: DNS names and IP addresses
  std::string not_before;          // ISO 8601, UTC
  std::string not_after;
  std::string fingerprint;  // "SHA256:" + unpadded Base64 of the SHA-256 of the DER
  bool trusted_by_system = false;
  bool name_matches = false;
  std::string stored_fingerprint;  // the profile's pin, empty when none
  std::string reason;              // why the certificate was refused
};

// The server presented a TLS certificate the connection may not trust: not
// trusted by the system (or for another name) and not pinned, or another
// one than the pinned certificate.
class CertificateRejectedError : public Error {
 public:
  CertificateRejectedError(const std::string& message, CertificateDetails details,
                           std::source_location where = std::source_location::current())
      : Error(message, where), details_(std::move(details)) {}

  [[nodiscard]] const CertificateDetails& details() const noexcept { return details_; }
  [[nodiscard]] bool permanent() const noexcept override { return true; }

 private:
  CertificateDetails details_;
};

// Whether `error` is one that trying again cannot help (Error::permanent).
[[nodiscard]] inline bool permanent_failure(const std::exception& error) noexcept {
  const auto* known = dynamic_cast<const Error*>(&error);
  return known != nullptr && known->permanent();
}

// The user asked to stop (Ctrl+C). Not derived from Error, so that handlers
// which turn errors into messages or retries never swallow it by accident.
class Interrupted : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "Abgebrochen."; }
};

// Builds the OsError for errno with a message of the form "{what}: {path}: {reason}".
[[nodiscard]] OsError os_error(int errnum, const std::string& what,
                               std::source_location where = std::source_location::current());

}  // namespace tavrin
