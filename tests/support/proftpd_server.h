#pragma once
// A real ProFTPD on 127.0.0.1 for transport tests: configuration, test user
// and certificates generated into a temporary folder, a free high port
// (another one when somebody takes it first),
// started in the foreground and stopped by its process id. Needs root (for
// the chroot of the test user) and the packages proftpd-basic and openssl.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavrin::test {

// A test CA and certificates signed by it, made with openssl for this
// process only. Private keys never leave the temporary folder.
class TestPki {
 public:
  // The certificates of this process, made on first use.
  static const TestPki& instance();

  std::filesystem::path ca_cert;
  // For localhost and 127.0.0.1.
  std::filesystem::path server_cert, server_key;
  // Signed by the CA, but for another host name.
  std::filesystem::path other_host_cert, other_host_key;
  // For localhost, but from a CA nobody trusts.
  std::filesystem::path untrusted_cert, untrusted_key;

 private:
  TestPki();
  TempDir dir_;
};

// Makes OpenSSL trust only the test CA (SSL_CERT_FILE and SSL_CERT_DIR)
// while it lives.
class TrustTestCa {
 public:
  TrustTestCa();
  ~TrustTestCa();
  TrustTestCa(const TrustTestCa&) = delete;
  TrustTestCa& operator=(const TrustTestCa&) = delete;

 private:
  std::string old_file_, old_dir_;
  bool had_file_ = false, had_dir_ = false;
  TempDir empty_dir_;
};

struct ProftpdOptions {
  enum class Tls { none, explicit_tls, implicit_tls };
  enum class Certificate { good, other_host, untrusted };
  Tls tls = Tls::none;
  Certificate certificate = Certificate::good;
  // Commands refused with a 550 reply, e.g. {"SIZE"} or {"RNFR", "RNTO"}.
  std::vector<std::string> denied_commands;
  // The TLS versions offered, as ProFTPD's TLSProtocol names them.
  std::string tls_protocols = "TLSv1.2 TLSv1.3";
  // The port to try first; when it is taken the server goes elsewhere.
  int first_port = 0;
  // Further configuration lines, e.g. "MaxClientsPerHost 2".
  std::vector<std::string> extra_config;
};

class ProftpdServer {
 public:
  explicit ProftpdServer(ProftpdOptions options = {});
  ~ProftpdServer();
  ProftpdServer(const ProftpdServer&) = delete;
  ProftpdServer& operator=(const ProftpdServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& user() const { return user_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  // The test user's folder, which the user sees as "/".
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // Writes a file into the user's folder, owned by the user.
  void put_file(const std::string& relative, const std::string& content) const;
  // Creates folders and files below the root with the server's owner.
  void give_to_server(const std::filesystem::path& path) const;
  // Every command the server received so far, one per line, PASS hidden.
  [[nodiscard]] std::vector<std::string> commands() const;
  // What mod_tls logged so far (handshakes, session reuse).
  [[nodiscard]] std::string tls_log() const;
  // Stops the server and all its sessions; the destructor does it too.
  void stop();

 private:
  void start(int port);
  void start_watchdog();

  ProftpdOptions options_;
  TempDir dir_;
  std::filesystem::path root_;
  std::string user_ = "tester";
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;        // the server, leader of its process group
  pid_t watchdog_ = -1;   // stops the server when this process ends
  int watchdog_fd_ = -1;  // its pipe
};

}  // namespace tavrin::test
