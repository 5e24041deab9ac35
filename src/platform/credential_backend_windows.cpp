// The credential backend on Windows: one generic credential per target name
// in the Credential Manager of the current user, the password as its blob in
// UTF-16LE. The store's own length limit (2560 bytes) is checked by
// CredentialStore before anything gets here, with the store's message.

#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

#include <cstring>
#include <memory>

#include "core/base/errors.h"
#include "platform/credential_backend.h"
#include "platform/wide_text.h"
#include "platform/win_util.h"

namespace tavrin::platform {
namespace {

constexpr wchar_t kComment[] = L"Tavrin";

struct CredentialFree {
  void operator()(CREDENTIALW* credential) const {
    // The blob is this process's copy of the secret; it does not outlive the
    // record in readable form.
    if (credential->CredentialBlob != nullptr && credential->CredentialBlobSize > 0) {
      SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    CredFree(credential);
  }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialFree>;

// A wide copy of the password that is wiped when it goes.
class WideSecret {
 public:
  explicit WideSecret(std::wstring text) : text_(std::move(text)) {}
  ~WideSecret() {
    if (!text_.empty()) {
      SecureZeroMemory(text_.data(), text_.size() * sizeof(wchar_t));
    }
  }
  WideSecret(const WideSecret&) = delete;
  WideSecret& operator=(const WideSecret&) = delete;

  [[nodiscard]] std::wstring& text() noexcept { return text_; }

 private:
  std::wstring text_;
};

// The record under `target`; absent when there is none.
CredentialPtr read_record(const std::string& target) {
  const std::wstring name = wide_from_utf8(target);
  CREDENTIALW* record = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &record)) {
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_FOUND) {
      return nullptr;
    }
    throw win::windows_error(
        error,
        "Zugangsdaten können nicht aus der Windows-Anmeldeinformationsverwaltung gelesen "
        "werden");
  }
  return CredentialPtr(record);
}

class CredentialManagerBackend final : public CredentialBackend {
 public:
  void write(const std::string& target, const std::string& username,
             const std::string& password) override {
    const std::wstring name = wide_from_utf8(target);
    std::wstring user = wide_from_utf8(username);
    WideSecret secret(wide_from_utf8(password));
    std::wstring comment = kComment;
    // An empty password still points at a terminator, as the record of a
    // non-empty one would, with nothing counted.
    static wchar_t empty_blob[1] = {L'\0'};

    CREDENTIALW record{};
    record.Flags = 0;
    record.Type = CRED_TYPE_GENERIC;
    record.TargetName = const_cast<wchar_t*>(name.c_str());
    record.Comment = comment.data();
    record.CredentialBlobSize = static_cast<DWORD>(secret.text().size() * sizeof(wchar_t));
    record.CredentialBlob =
        reinterpret_cast<BYTE*>(secret.text().empty() ? empty_blob : secret.text().data());
    record.Persist = CRED_PERSIST_LOCAL_MACHINE;
    record.AttributeCount = 0;
    record.Attributes = nullptr;
    record.TargetAlias = nullptr;
    record.UserName = user.data();
    // Replaces a credential of the same target and type in one step, so the
    // previous one stays readable when this fails.
    if (!CredWriteW(&record, 0)) {
      throw win::windows_error(GetLastError(),
                               "Zugangsdaten können nicht in der "
                               "Windows-Anmeldeinformationsverwaltung gespeichert werden");
    }
  }

  std::optional<Credential> read(const std::string& target) override {
    const CredentialPtr record = read_record(target);
    if (!record) {
      return std::nullopt;
    }
    Credential credential;
    if (record->UserName != nullptr) {
      credential.username = utf8_from_wide(record->UserName);
    }
    const DWORD size = record->CredentialBlobSize;
    if (size == 0 || record->CredentialBlob == nullptr) {
      return credential;
    }
    if (size % sizeof(wchar_t) != 0) {
      throw OsError("Das gespeicherte Kennwort für " + target + " ist kein gültiges UTF-16LE",
                    std::make_error_code(std::errc::illegal_byte_sequence));
    }
    // Copied out rather than read in place: the blob's alignment is not
    // promised.
    WideSecret secret(std::wstring(size / sizeof(wchar_t), L'\0'));
    std::memcpy(secret.text().data(), record->CredentialBlob, size);
    try {
      credential.password = utf8_from_wide(secret.text());
    } catch (const OsError&) {
      throw OsError("Das gespeicherte Kennwort für " + target + " ist kein gültiges UTF-16LE",
                    std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return credential;
  }

  bool contains(const std::string& target) override {
    // The Credential Manager never prompts; reading the record is the only
    // way to ask for one target, and its secret is wiped at once.
    return read_record(target) != nullptr;
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> system_credential_backend() {
  return std::make_shared<CredentialManagerBackend>();
}

}  // namespace tavrin::platform
