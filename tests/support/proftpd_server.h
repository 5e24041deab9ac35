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

#include "support/ftp_test_server.h"
#include "support/process.h"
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
  // A certificate and (EC) key of the test's own, instead of `certificate`.
  std::filesystem::path certificate_file, key_file;
  // Commands refused with a 550 reply, e.g. {"SIZE"} or {"RNFR", "RNTO"}.
  std::vector<std::string> denied_commands;
  // false: ProFTPD refuses to write or rename onto an existing file
  // (AllowOverwrite off; RNTO then answers "550 ...: Rename permission
  // denied").
  bool allow_overwrite = true;
  // The TLS versions offered, as ProFTPD's TLSProtocol names them.
  std::string tls_protocols = "TLSv1.2 TLSv1.3";
  // The port to try first; when it is taken the server goes elsewhere.
  int first_port = 0;
  // Where it listens, and in which network namespace (benchmarks of a
  // delayed link run it on the far side of one).
  std::string listen_address = "127.0.0.1";
  std::string network_namespace;
  // Further configuration lines, e.g. "MaxClientsPerHost 2".
  std::vector<std::string> extra_config;
};

class ProftpdServer final : public FtpTestServer {
 public:
  explicit ProftpdServer(ProftpdOptions options = {});
  ~ProftpdServer() override;
  ProftpdServer(const ProftpdServer&) = delete;
  ProftpdServer& operator=(const ProftpdServer&) = delete;

  [[nodiscard]] int port() const override { return port_; }
  [[nodiscard]] const std::string& user() const override { return user_; }
  [[nodiscard]] const std::string& password() const override { return password_; }
  [[nodiscard]] const std::filesystem::path& root() const override { return root_; }
  void put_file(const std::string& relative, const std::string& content) const override;
  void give_to_server(const std::filesystem::path& path) const override;
  [[nodiscard]] std::vector<std::string> commands() const override;
  // What mod_tls logged so far (handshakes, session reuse).
  [[nodiscard]] std::string tls_log() const;
  // The listening process, whose children serve one session each.
  [[nodiscard]] pid_t pid() { return process_.pid(); }
  void stop() override;

 private:
  void start(int port);

  ProftpdOptions options_;
  TempDir dir_;
  std::filesystem::path root_;
  std::string user_ = "tester";
  std::string password_;
  int port_ = 0;
  ServerProcess process_;
};

}  // namespace tavrin::test
