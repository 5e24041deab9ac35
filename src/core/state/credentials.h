#pragma once
// Login data for servers. Passwords live only in the platform's credential
// store, never in Tavrin's own files.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

namespace platform {
class CredentialBackend;
}

struct Profile;

// A question a server asks during a keyboard-interactive login that the
// stored password does not answer, such as a one-time code.
struct LoginQuestion {
  std::string server;       // "host:port"
  std::string instruction;  // the server's text above its questions; may be empty
  std::string prompt;       // the question itself, as the server words it
  bool echo = false;        // whether the answer may be shown as it is typed
};

// Asks a person; returns the answer or throws (Interrupted, or Error with
// the German reason). Called on a transfer thread, from several at once
// when a run uses several connections.
using LoginPrompt = std::function<std::string(const LoginQuestion&)>;

// What a transport logs in with. The user name that counts is the stored
// one, not the profile's (the profile's when the password comes from the
// environment or there is none). Secrets are overwritten when the record
// goes away.
struct Credential {
  std::string username;
  std::string password;
  // False for a profile that logs in by key only and has no password.
  bool has_password = true;
  // The passphrase of the profile's key file; empty when it has none.
  std::string passphrase{};
  // Who answers a server's other questions; absent where nobody can (watch,
  // the background monitor, no terminal).
  LoginPrompt prompt{};

  ~Credential();
  bool operator==(const Credential& other) const {
    return username == other.username && password == other.password &&
           has_password == other.has_password && passphrase == other.passphrase;
  }
};

// The largest password the store takes: the Windows limit for a credential
// blob, counted in UTF-16LE bytes, kept on every system.
inline constexpr std::size_t MAX_PASSWORD_UTF16_BYTES = 2560;

// Overwrites the characters of `text` with zeros in a way the compiler keeps.
void wipe(std::string& text) noexcept;

// "Tavrin/FTP/{credential_id}".
[[nodiscard]] std::string credential_target_name(const std::string& credential_id);

// "Tavrin/SSH-Key/{credential_id}": the key file's passphrase, an entry of
// its own so that the password entry keeps its form.
[[nodiscard]] std::string passphrase_target_name(const std::string& credential_id);

// The environment variables that stand in for the store where it has no
// entry or does not answer (CI runners, servers): `prefix` (e.g.
// "TAVRIN_PASSWORD_") and the credential id in upper case with every
// character other than A-Z and 0-9 as "_".
[[nodiscard]] std::string credential_env_name(std::string_view prefix,
                                              const std::string& credential_id);
inline constexpr std::string_view PASSWORD_ENV_PREFIX = "TAVRIN_PASSWORD_";
inline constexpr std::string_view PASSPHRASE_ENV_PREFIX = "TAVRIN_PASSPHRASE_";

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

  // The key file's passphrase, in its own entry. Refuses an empty id, text
  // that is not valid UTF-8, NUL characters and the store's length limit.
  void set_passphrase(const std::string& credential_id, const std::string& passphrase) const;
  [[nodiscard]] std::optional<std::string> get_passphrase(const std::string& credential_id) const;
  // True when a passphrase is stored; like has(), never reads it.
  [[nodiscard]] bool has_passphrase(const std::string& credential_id) const;

  // What a run of `profile` logs in with: the stored entry, else
  // TAVRIN_PASSWORD_<ID> with the profile's user name when the store has
  // none or does not answer; a key profile (Profile::logs_in_with_key) may
  // go without a password. The passphrase likewise, from its entry or
  // TAVRIN_PASSPHRASE_<ID>. Absent when the profile would have no way to
  // log in. Never writes anything; the store's failure passes on only when
  // the environment has no stand-in either (as `store_error`).
  [[nodiscard]] std::optional<Credential> for_login(const Profile& profile,
                                                    std::string* store_error = nullptr) const;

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
