#pragma once
// A real OpenSSH sshd on 127.0.0.1 for SFTP tests: its own Ed25519 host key
// and configuration generated into a fresh folder, a free high port, run in
// the foreground and stopped by its process id. Logins use a password test
// user of this machine (created once, with a random password kept in a
// root-only file), never the user's own keys or configuration. Needs root
// and the package openssh-server.
//
// The user is locked into the server folder (ChrootDirectory), which it
// sees as "/"; it may write below "/data" only. A server with a scripted
// subsystem runs without the lock, in `data_dir()` as start folder.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::test {

struct SshdOptions {
  // Whether the server offers the "sftp" subsystem at all.
  bool sftp = true;
  // Extra options of internal-sftp, e.g. {"-P", "posix-rename"}
  // to refuse that request.
  std::vector<std::string> sftp_flags;
  // A program run as the subsystem instead of internal-sftp (and without
  // the chroot); it gets the real sftp-server and the data folder appended
  // to `subsystem_args`, and records every request (scripted_requests()).
  std::string subsystem_program;
  std::vector<std::string> subsystem_args;
  // false: only keyboard-interactive is offered.
  bool password_authentication = true;
  // Keyboard-interactive through PAM (password authentication off) with
  // these authentication modules, e.g. {"pam_unix.so"} for the test user's
  // password; empty: no PAM. sshd runs under a name of its own, whose PAM
  // service holds them.
  std::vector<std::string> pam_auth;
  // An AuthenticationMethods line, e.g. "publickey"; empty: none.
  std::string authentication_methods;
  // A host key of another type in addition, offered too.
  bool extra_rsa_key = false;
  // For benchmarks: where to listen, in which network namespace (made by
  // the caller) to run, and a public key line that may log in too, for
  // peer tools that cannot type a password.
  std::string listen_address = "127.0.0.1";
  std::string network_namespace;
  std::string authorized_key;
  // The port to try first; when it is taken the server goes elsewhere.
  int first_port = 0;
};

class SshdServer {
 public:
  explicit SshdServer(SshdOptions options = {});
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] static const std::string& user();
  [[nodiscard]] static const std::string& password();
  // "SHA256:..." of the Ed25519 host key, as ssh-keygen computes it.
  [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }
  // The folder the user sees as "/".
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // root()/data, owned by the test user.
  [[nodiscard]] std::filesystem::path data_dir() const { return root_ / "data"; }
  // How the client names data_dir(): "/data", or its real path without
  // the chroot.
  [[nodiscard]] std::string remote_data_dir() const;
  // Writes a file below root(), with folders, owned by the test user.
  void put_file(const std::string& relative, const std::string& content) const;
  // The requests the scripted subsystem saw so far, one "TYPE path" each.
  [[nodiscard]] std::vector<std::string> scripted_requests() const;
  // Everything the server logged so far (LogLevel DEBUG1).
  [[nodiscard]] std::string log() const;
  // The listening process, whose children serve one session each.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Stops the listener; the destructor does it too.
  void stop();

 private:
  void start(int port);

  SshdOptions options_;
  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::string fingerprint_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tavrin::test
