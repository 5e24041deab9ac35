#pragma once
// Login data for servers. Passwords live only in the platform's credential
// store, never in Tavrin's own files.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

namespace platform {
class CredentialBackend;
}

// The user name and password a transport logs in with; the user name that
// counts is the stored one, not the profile's. The password's bytes are
// overwritten when the record goes away.
struct Credential {
  std::string username;
  std::string password;

  ~Credential();
  bool operator==(const Credential&) const = default;
};

// The largest password the store takes: the Windows limit for a credential
// blob, counted in UTF-16LE bytes, kept on every system.
inline constexpr std::size_t MAX_PASSWORD_UTF16_BYTES = 2560;

// Overwrites the characters of `text` with zeros in a way the compiler keeps.
void wipe(std::string& text) noexcept;

// "Tavrin/FTP/{credential_id}".
[[nodiscard]] std::string credential_target_name(const std::string& credential_id);

// The program's only access to secrets: one credential per credential id of
// a profile. Holds no state beyond its backend and may be used from several
// threads. Errors name the credential id at most, never the password.
class CredentialStore {
 public:
  // The store of this system (Secret Service on Linux). Contacts nothing yet.
  CredentialStore();
  // A store over another backend, such as an in-memory one in tests.
  explicit CredentialStore(std::shared_ptr<platform::CredentialBackend> backend);

  // Creates or replaces the credential. Refuses, before anything is written:
  // an empty id ("Zugangs-ID fehlt"), an empty user name ("Benutzername
  // fehlt"), a password over 2560 UTF-16LE bytes (the store's length
  // message), texts that are not valid UTF-8, and NUL characters anywhere.
  // Backend failures pass on as OsError.
  void set(const std::string& credential_id, const std::string& username,
           const std::string& password) const;

  // The stored credential; absent when none is stored. A stored password
  // with a NUL character (written elsewhere) throws ValueError instead.
  [[nodiscard]] std::optional<Credential> get(const std::string& credential_id) const;

  // True when a credential is stored, usable or not; never asks the user to
  // unlock the store and never reads the password. Errors pass on.
  [[nodiscard]] bool has(const std::string& credential_id) const;

 private:
  std::shared_ptr<platform::CredentialBackend> backend_;
};

// For the tests: the store applies this count to every password it takes.
namespace testing_seam {

// Bytes of `text` (valid UTF-8) in UTF-16LE without a terminating zero:
// two per character of the Basic Multilingual Plane, four for the others.
[[nodiscard]] std::size_t utf16le_size(std::string_view text);

}  // namespace testing_seam

}  // namespace tavrin
