#include "core/state/credentials.h"

#include <openssl/crypto.h>

#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "core/state/paths.h"
#include "platform/credential_backend.h"
#include "platform/credential_texts.h"

namespace tavrin {

using testing_seam::utf16le_size;

Credential::~Credential() {
  wipe(password);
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

namespace {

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

}  // namespace tavrin
