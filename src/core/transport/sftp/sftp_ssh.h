#pragma once
#include "core/base/internal_only.h"

// The SSH side of SFTP, on libssh: connection, key exchange, the server's
// host key, authentication and the "sftp" subsystem channel. libssh's
// types stay inside sftp_ssh.cpp.
//
// Nothing here consults ~/.ssh or /etc/ssh: no configuration files, no
// known-hosts files, no default keys; the agent and a key file only when
// the login names them. Deciding whether the host key is acceptable is the
// caller's job; it must do so before authenticating, because
// authentication is the first message that carries the user name.
//
// Waits: the server's identification line, the key exchange and every
// authentication answer are each limited by the time-out; so is every wait
// for progress on the channel, and while file content or a listing moves
// (SftpStream::begin_transfer), fewer than 1 KiB within a whole time-out
// times out too. A cancellation request ends any wait within a fraction of
// a second with Interrupted.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/state/credentials.h"
#include "core/transport/sftp/sftp_client.h"

namespace tavrin {

class CancelToken;

struct SshEndpoint {
  std::string host;
  int port = 22;
  std::chrono::seconds timeout{30};
  const CancelToken* cancel = nullptr;
};

// A profile's time-out as the wait limit of an endpoint. No profile makes a
// week-long wait sensible; the cap keeps deadline arithmetic far from
// overflow.
[[nodiscard]] inline std::chrono::seconds ssh_timeout(std::int64_t seconds) {
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 1, 1'000'000));
}

// The host key the server proved it holds during the key exchange.
struct SshHostKey {
  std::string type;  // as named by the SSH standard, e.g. "ssh-ed25519"
  std::string blob;  // the public key in SSH wire encoding
};

// Host-key algorithms in order of preference. The probe and the opening
// share them, so the key a user confirms is the key the opening receives;
// Ed25519 comes first, as the host-key warning asks users to compare an
// ED25519 fingerprint.
inline constexpr const char* SSH_HOST_KEY_ALGORITHMS =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";

// How to log in. Tried in this order, each only when given here and
// offered by the server: the agent, the key file, then the password (the
// "password" method, else keyboard-interactive).
struct SshLogin {
  std::string username;
  bool agent = false;
  // As the profile names it ("~" allowed); empty: none.
  std::string key_file;
  // The key file's passphrase; null or empty: none.
  const std::string* passphrase = nullptr;
  // Said when the key file wants a passphrase and none is given.
  std::string passphrase_missing;
  // Null: no password.
  const std::string* password = nullptr;
  // Answers keyboard-interactive questions the password does not; null or
  // empty: such a question fails the login.
  const LoginPrompt* prompt = nullptr;
};

// Public-key signature algorithms a login may use: RSA keys sign with
// SHA-2 only, never with the SHA-1 of "ssh-rsa".
inline constexpr const char* SSH_PUBLIC_KEY_ALGORITHMS =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";

// See ssh_key_file_encrypted (sftp_host_key.h).
[[nodiscard]] bool key_file_encrypted(const std::string& key_file);

class SshConnection {
 public:
  // Connects over TCP and runs the SSH handshake up to the end of the key
  // exchange. Sends nothing of the user. Throws Error or Interrupted; the
  // socket is closed then.
  [[nodiscard]] static std::unique_ptr<SshConnection> connect(const SshEndpoint& endpoint);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  [[nodiscard]] SshHostKey host_key() const;

  // Logs in as SshLogin says. A refusal throws Error "SSH-Anmeldung
  // fehlgeschlagen: versucht: {what}; der Server akzeptiert: {methods}";
  // a key file that cannot be read, a missing passphrase or a question
  // nobody can answer throw Error with their own German message.
  void authenticate(const SshLogin& login);

  // Opens a session channel with the "sftp" subsystem; the stream lives as
  // long as the connection. Throws Error "SFTP-Kanal konnte nicht geöffnet
  // werden" when the server refuses either.
  [[nodiscard]] SftpStream& open_sftp_channel();

  // Closes the channel (if open) and the connection. Never throws.
  void close() noexcept;

 private:
  struct Impl;
  explicit SshConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// For the tests: which keyboard-interactive questions the login answers
// with the password.
namespace testing_seam {

// Hidden input that says "passw" in any case or is the only hidden
// question of its round, unless it names a code (code, token, otp,
// one-time, einmal, verification, pin). The login gives the password once
// at most; later questions are for a person.
[[nodiscard]] bool asks_for_password(std::string_view prompt, bool echo, int count);

}  // namespace testing_seam

}  // namespace tavrin
