#pragma once
#include "core/base/internal_only.h"

// The SSH side of SFTP, on libssh: connection, key exchange, the server's
// host key, password authentication and the "sftp" subsystem channel.
// libssh's types stay inside sftp_ssh.cpp.
//
// Nothing here consults ~/.ssh or /etc/ssh: no configuration files, no
// known-hosts files, no agent, no key files. Deciding whether the host key
// is acceptable is the caller's job; it must do so before authenticating,
// because authentication is the first message that carries the user name.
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

  // The "password" method and nothing else. A refusal throws Error with
  // libssh's text, which lists the methods the server would accept.
  void authenticate_password(const std::string& username, const std::string& password);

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

}  // namespace tavrin
