/*
 * Turns an SSH host key into its "SHA256:" fingerprint and checks one fingerprint against another.
 * Both sides of a check pass through normalize_fingerprint first, so surrounding blanks and "="
 * padding do not count as a difference. The probe connects, takes the key and hangs up; its result
 * has the form that the check accepts. The functions share no state.
 */
#include "core/transport/sftp/sftp_host_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "core/base/errors.h"
#include "core/model/models.h"
#include "core/transport/sftp/sftp_ssh.h"

namespace tavrin {
namespace {

constexpr const char* FINGERPRINT_FORMAT =
    "SSH-Fingerprint muss das Format SHA256:<43 Base64-Zeichen> haben";

}  // namespace

std::string host_key_fingerprint(std::string_view key_blob) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size(), digest.data());
  // The 32 digest bytes encode to 4 * 11 = 44 characters; the extra one holds the NUL that
  // EVP_EncodeBlock writes but leaves out of its returned size. The 44th character is "=", so 43
  // remain after the erase.
  std::array<char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest.data(),
                                   static_cast<int>(digest.size()));
  std::string text(encoded.data(), static_cast<std::size_t>(size));
  text.erase(text.find_last_not_of('=') + 1);
  return "SHA256:" + text;
}

std::string normalize_fingerprint(std::string_view value) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = value.find_first_not_of(BLANKS);
  std::string text(first == std::string_view::npos
                       ? std::string_view()
                       : value.substr(first, value.find_last_not_of(BLANKS) - first + 1));
  const auto last = text.find_last_not_of('=');
  // A text of nothing but "=" gives npos and is cleared whole.
  text.erase(last == std::string::npos ? 0 : last + 1);
  if (!matches_fingerprint_pattern(text)) {
    throw ValueError(FINGERPRINT_FORMAT);
  }
  return text;
}

void verify_host_key_fingerprint(std::string_view expected, std::string_view actual) {
  // Either value can raise the format error, the expected one first.
  const std::string want = normalize_fingerprint(expected);
  const std::string got = normalize_fingerprint(actual);
  // Both have the pattern's fixed length; CRYPTO_memcmp takes the same
  // time wherever they differ.
  if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), want.size()) != 0) {
    throw HostKeyMismatchError(
        "SSH-Host-Key stimmt nicht mit dem gespeicherten Fingerprint überein: erwartet " + want +
            ", empfangen " + got,
        want, got);
  }
}

HostKeyInfo probe_host_key(const std::string& host, std::int64_t port, std::int64_t timeout_seconds,
                           const CancelToken* cancel) {
  // Checked in 64 bits, before the cast to int: 4294967318 could otherwise narrow to port 22.
  if (port < 1 || port > 65535) {
    throw ValueError("Port liegt nicht zwischen 1 und 65535");
  }
  const auto connection =
      SshConnection::connect({host, static_cast<int>(port), ssh_timeout(timeout_seconds), cancel});
  const SshHostKey key = connection->host_key();
  connection->close();
  return {key.type, host_key_fingerprint(key.blob)};
}

bool ssh_key_file_encrypted(const std::string& key_file) {
  return key_file_encrypted(key_file);
}

}  // namespace tavrin
