#include "core/state/credentials.h"

#include <openssl/crypto.h>

#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "core/model/models.h"
#include "core/state/paths.h"
#include "platform/credential_backend.h"
#include "platform/credential_texts.h"
#include "platform/system.h"

namespace tavrin {

using testing_seam::utf16le_size;

Credential::~Credential() {
  wipe(password);
  wipe(passphrase);
}

void wipe(std::string& text) noexcept {
  if (!text.empty()) {
    OPENSSL_cleanse(text.data(), text.size());
  }
}

namespace testing_seam {

std::size_t utf16le_size(std::string_view text) {
  std::size_t bytes = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) {
      continue;  // continuation byte: counted with its lead byte
    }
    // A four-byte sequence is a character beyond the Basic Multilingual
    // Plane: a surrogate pair of two code units in UTF-16.
    bytes += byte >= 0xF0 ? 4 : 2;
  }
  return bytes;
}

}  // namespace testing_seam

std::string credential_target_name(const std::string& credential_id) {
  return std::string(APP_ID) + "/FTP/" + credential_id;
}

std::string passphrase_target_name(const std::string& credential_id) {
  return std::string(APP_ID) + "/SSH-Key/" + credential_id;
}

std::string credential_env_name(std::string_view prefix, const std::string& credential_id) {
  std::string name(prefix);
  for (const char c : credential_id) {
    if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name.push_back(c);
    } else {
      name.push_back('_');
    }
  }
  return name;
}

namespace {

// The user name the passphrase entry is filed under; the store wants one.
constexpr const char* PASSPHRASE_ENTRY_USER = "ssh-key";

// A secret from the environment; an empty value counts as unset, as it
// does on Windows anyway.
std::optional<std::string> secret_from_env(std::string_view prefix,
                                           const std::string& credential_id) {
  std::optional<std::string> value =
      platform::get_env(credential_env_name(prefix, credential_id).c_str());
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// Ids and user names become C strings and D-Bus strings on their way into
// the system's store; either would cut or reject them silently otherwise.
bool is_plain_text(std::string_view text) {
  return is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
}

void check_credential_id(const std::string& credential_id) {
  if (!is_plain_text(credential_id)) {
    throw ValueError("Zugangs-ID enthält ungültige Zeichen");
  }
}

}  // namespace

CredentialStore::CredentialStore() : CredentialStore(platform::system_credential_backend()) {}

CredentialStore::CredentialStore(std::shared_ptr<platform::CredentialBackend> backend)
    : backend_(std::move(backend)) {}

void CredentialStore::set(const std::string& credential_id, const std::string& username,
                          const std::string& password) const {
  if (credential_id.empty()) {
    throw ValueError("Zugangs-ID fehlt");
  }
  if (username.empty()) {
    throw ValueError("Benutzername fehlt");
  }
  if (utf16le_size(password) > MAX_PASSWORD_UTF16_BYTES) {
    throw ValueError(platform::CREDENTIAL_STORE_TEXTS.password_too_long);
  }
  check_credential_id(credential_id);
  if (!is_plain_text(username)) {
    throw ValueError("Benutzername enthält ungültige Zeichen");
  }
  if (!is_valid_utf8(password)) {
    throw ValueError("Kennwort enthält ungültige Zeichen");
  }
  // Logins pass the password on as a C string: it would arrive cut at the
  // NUL, and a shorter secret would be tried in its place.
  if (password.find('\0') != std::string::npos) {
    throw ValueError("Kennwort darf kein NUL-Zeichen enthalten");
  }
  backend_->write(credential_target_name(credential_id), username, password);
}

std::optional<Credential> CredentialStore::get(const std::string& credential_id) const {
  check_credential_id(credential_id);
  std::optional<Credential> credential = backend_->read(credential_target_name(credential_id));
  // Written by an older version or another program: never send a cut secret.
  if (credential && credential->password.find('\0') != std::string::npos) {
    throw ValueError("Das gespeicherte Kennwort für die Zugangs-ID " + credential_id +
                     " enthält ein NUL-Zeichen und wird nicht gesendet; bitte die Zugangsdaten "
                     "neu speichern.");
  }
  return credential;
}

bool CredentialStore::has(const std::string& credential_id) const {
  check_credential_id(credential_id);
  return backend_->contains(credential_target_name(credential_id));
}

void CredentialStore::set_passphrase(const std::string& credential_id,
                                     const std::string& passphrase) const {
  if (credential_id.empty()) {
    throw ValueError("Zugangs-ID fehlt");
  }
  check_credential_id(credential_id);
  if (utf16le_size(passphrase) > MAX_PASSWORD_UTF16_BYTES) {
    throw ValueError("Passphrase ist zu lang");
  }
  if (!is_plain_text(passphrase)) {
    throw ValueError("Passphrase enthält ungültige Zeichen");
  }
  backend_->write(passphrase_target_name(credential_id), PASSPHRASE_ENTRY_USER, passphrase);
}

std::optional<std::string> CredentialStore::get_passphrase(const std::string& credential_id) const {
  check_credential_id(credential_id);
  std::optional<Credential> entry = backend_->read(passphrase_target_name(credential_id));
  if (!entry || entry->password.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return std::move(entry->password);
}

bool CredentialStore::has_passphrase(const std::string& credential_id) const {
  check_credential_id(credential_id);
  return backend_->contains(passphrase_target_name(credential_id));
}

std::optional<Credential> CredentialStore::for_login(const Profile& profile,
                                                     std::string* store_error) const {
  const std::string& id = profile.credential_id;
  bool reachable = true;
  std::optional<Credential> login;
  try {
    login = get(id);
  } catch (const OsError& e) {
    // No keyring on a CI runner: the environment may stand in.
    reachable = false;
    if (store_error != nullptr) {
      *store_error = e.what();
    }
  }
  if (!login) {
    const bool key = profile.logs_in_with_key();
    std::optional<std::string> password = secret_from_env(PASSWORD_ENV_PREFIX, id);
    if (!password && !key) {
      return std::nullopt;
    }
    if (profile.username.empty()) {
      throw ValueError("Benutzername fehlt im Profil " + profile.id +
                       (password ? ": mit " + credential_env_name(PASSWORD_ENV_PREFIX, id) +
                                       " gilt der Benutzername des Profils"
                                 : ": die Anmeldung mit Schlüssel braucht ihn"));
    }
    login.emplace();
    login->username = profile.username;
    login->has_password = password.has_value();
    if (password) {
      login->password.swap(*password);
      wipe(*password);
    }
  }
  if (profile.logs_in_with_key() && !profile.ssh_key_file.empty()) {
    std::optional<std::string> passphrase;
    if (reachable) {
      try {
        passphrase = get_passphrase(id);
      } catch (const OsError&) {
        passphrase.reset();
      }
    }
    if (!passphrase) {
      passphrase = secret_from_env(PASSPHRASE_ENV_PREFIX, id);
    }
    if (passphrase) {
      login->passphrase.swap(*passphrase);
      wipe(*passphrase);
    }
  }
  return login;
}

}  // namespace tavrin
