#pragma once
// The host-key pinning that guards the SFTP transport: the fingerprint form,
// its normalisation and comparison, and the probe that reads a server's host
// key without logging in. The command line and the window need no more of
// SFTP than this to show a key or to pin one, and to tell whether a login
// key wants a passphrase.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

class CancelToken;

// A server's host key as the user sees it: the key type named by the SSH
// standard (e.g. "ssh-ed25519") and its fingerprint "SHA256:" + 43 Base64
// characters.
struct HostKeyInfo {
  std::string algorithm;
  std::string fingerprint;

  bool operator==(const HostKeyInfo&) const = default;
};

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the public
// key blob in SSH wire encoding, as `ssh-keygen -l` prints it.
[[nodiscard]] std::string host_key_fingerprint(std::string_view key_blob);

// Blanks at both ends and trailing "=" removed; what remains must match
// SFTP_FINGERPRINT_PATTERN whole, else ValueError "SSH-Fingerprint muss das
// Format SHA256:<43 Base64-Zeichen> haben". Nothing else is changed: the
// prefix is case-sensitive.
[[nodiscard]] std::string normalize_fingerprint(std::string_view value);

// Normalises both and compares them in constant time. Throws the format
// error, or HostKeyMismatchError with both normalised values.
void verify_host_key_fingerprint(std::string_view expected, std::string_view actual);

// Connects, runs the key exchange (identification line and key exchange
// each limited by `timeout_seconds`) and returns the host key. Sends no
// user name, opens no channel, reads and writes nothing of Tavrin's.
[[nodiscard]] HostKeyInfo probe_host_key(const std::string& host, std::int64_t port = 22,
                                         std::int64_t timeout_seconds = 30,
                                         const CancelToken* cancel = nullptr);

// Whether the private key file `key_file` ("~" allowed) is protected by a
// passphrase. False for an unprotected key and for a file that is missing
// or holds no key: the login names those.
[[nodiscard]] bool ssh_key_file_encrypted(const std::string& key_file);

}  // namespace tavrin
