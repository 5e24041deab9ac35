#pragma once
// The system's store of secrets, behind the small interface CredentialStore
// needs. Windows has the Credential Manager; Linux the Secret Service of the
// desktop session (GNOME Keyring, KeePassXC, KWallet) over D-Bus.

#include <memory>
#include <optional>
#include <string>

#include "core/state/credentials.h"

namespace tavrin::platform {

// One entry per target name, holding a user name and a password. The caller
// has validated the texts: target and user name are non-empty, valid UTF-8
// without NUL characters; the password is valid UTF-8 (NUL allowed).
// Implementations are safe to call from several threads at once.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;

  // Creates the entry or replaces the one under the same target, so that
  // afterwards exactly this user name and password are found for it. Throws
  // OsError; a failure leaves the previous entry readable.
  virtual void write(const std::string& target, const std::string& username,
                     const std::string& password) = 0;

  // The entry under `target`, byte for byte as written; absent when there is
  // none. Throws OsError, never for a missing entry.
  [[nodiscard]] virtual std::optional<Credential> read(const std::string& target) = 0;

  // Whether an entry exists under `target`, without reading its secret, so
  // that asking never makes the store prompt the user to unlock it. Throws
  // OsError.
  [[nodiscard]] virtual bool contains(const std::string& target) {
    return read(target).has_value();
  }
};

// The backend of this system. Creating it contacts nothing, so commands that
// never need a password work without the service; the first write or read
// fails with a German message naming the service when it does not answer.
[[nodiscard]] std::shared_ptr<CredentialBackend> system_credential_backend();

}  // namespace tavrin::platform
