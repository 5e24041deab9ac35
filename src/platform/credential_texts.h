#pragma once
// The texts that name the system's credential store. On Windows the store is
// the Credential Manager and the texts say "Windows"; elsewhere they name the
// keyring the credential backend talks to. Every such text lives here, so a
// build for either system shows the right words without touching the callers.

namespace tavrin::platform {

struct CredentialStoreTexts {
  // Help text of the command `set-credentials`.
  const char* command_help;
  // Printed after `set-credentials` stored a credential.
  const char* saved;
  // A password longer than the store takes (2560 bytes in UTF-16LE).
  const char* password_too_long;
  // The window: tooltip of the button "Zugangsdaten".
  const char* window_button_tip;
  // The window: the detail pane's value when a credential exists.
  const char* window_stored;
  // The window: the question before a profile is removed.
  const char* window_not_deleted;
  // The window: the password prompt's note.
  const char* window_password_note;
  // The window: the help text's sentence on where passwords live.
  const char* window_security_note;
};

#ifdef _WIN32
inline constexpr CredentialStoreTexts CREDENTIAL_STORE_TEXTS{
    .command_help = "Upload-Zugang sicher in Windows speichern",
    .saved = "Zugangsdaten wurden sicher in Windows gespeichert.",
    .password_too_long = "Kennwort ist für den Windows-Speicher zu lang",
    .window_button_tip = "Benutzername und Kennwort sicher in Windows speichern.",
    .window_stored = "sicher in Windows gespeichert",
    .window_not_deleted = "Dateien und Windows-Zugangsdaten werden nicht gelöscht.",
    .window_password_note = "Das Kennwort wird ausschließlich in Windows gespeichert.",
    .window_security_note =
        "Kennwörter liegen ausschließlich in der Windows-Anmeldeinformationsverwaltung.",
};
#else
inline constexpr CredentialStoreTexts CREDENTIAL_STORE_TEXTS{
    .command_help = "Upload-Zugang sicher im Schlüsselbund speichern",
    .saved = "Zugangsdaten wurden sicher im Schlüsselbund gespeichert.",
    .password_too_long = "Kennwort ist für den Schlüsselbund zu lang",
    .window_button_tip = "Benutzername und Kennwort sicher im Schlüsselbund speichern.",
    .window_stored = "sicher im Schlüsselbund gespeichert",
    .window_not_deleted = "Dateien und Schlüsselbund-Zugangsdaten werden nicht gelöscht.",
    .window_password_note = "Das Kennwort wird ausschließlich im Schlüsselbund gespeichert.",
    .window_security_note = "Kennwörter liegen ausschließlich im Schlüsselbund des Systems.",
};
#endif

}  // namespace tavrin::platform
