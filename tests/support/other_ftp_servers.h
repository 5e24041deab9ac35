#pragma once
// Real vsftpd and Pure-FTPd on 127.0.0.1 beside ProFTPD, for the servers
// people have: vsftpd offers no MLSD and words its refusals its own way;
// Pure-FTPd can refuse names that begin with a dot (-x). Both conflict with
// proftpd-basic as Debian packages, so scripts/install-deps only unpacks them
// below UNPACKED_SERVERS; a missing one fails the test instead of skipping
// it. Configuration, users and certificates go into a temporary folder;
// each runs in the foreground on a free high port and is stopped by its
// process id. Needs root.

#include <filesystem>
#include <string>
#include <vector>

#include "support/ftp_test_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin::test {

// Where scripts/install-deps unpacks the two servers' packages.
inline constexpr const char* UNPACKED_SERVERS = "/var/cache/tavrin-test-servers/root";

struct OtherFtpOptions {
  // Explicit TLS (AUTH TLS) with the test PKI's localhost certificate,
  // required for logins and data; plain FTP otherwise.
  bool explicit_tls = false;
  // Pure-FTPd only: refuse names that begin with a dot (-x).
  bool refuse_dot_names = false;
  // Refuse SITE CHMOD: vsftpd's chmod_enable=NO, Pure-FTPd's -R.
  bool refuse_chmod = false;
  // The port to try first; when it is taken the server goes elsewhere.
  int first_port = 0;
};

// vsftpd 3 in listen mode. Logs in the system test user (through a PAM
// service file of the harness's own), locked into root().
class VsftpdServer final : public FtpTestServer {
 public:
  explicit VsftpdServer(OtherFtpOptions options = {});
  ~VsftpdServer() override;
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;

  [[nodiscard]] int port() const override { return port_; }
  [[nodiscard]] const std::string& user() const override;
  [[nodiscard]] const std::string& password() const override;
  [[nodiscard]] const std::filesystem::path& root() const override { return root_; }
  void put_file(const std::string& relative, const std::string& content) const override;
  void give_to_server(const std::filesystem::path& path) const override;
  [[nodiscard]] std::vector<std::string> commands() const override;
  void stop() override { process_.stop(); }

 private:
  void start(int port);

  OtherFtpOptions options_;
  TempDir dir_;
  std::filesystem::path root_;
  int port_ = 0;
  ServerProcess process_;
};

// Pure-FTPd with a virtual user of its own user database (pure-pw), which
// runs as nobody and is locked into root().
class PureFtpdServer final : public FtpTestServer {
 public:
  explicit PureFtpdServer(OtherFtpOptions options = {});
  ~PureFtpdServer() override;
  PureFtpdServer(const PureFtpdServer&) = delete;
  PureFtpdServer& operator=(const PureFtpdServer&) = delete;

  [[nodiscard]] int port() const override { return port_; }
  [[nodiscard]] const std::string& user() const override { return user_; }
  [[nodiscard]] const std::string& password() const override { return password_; }
  [[nodiscard]] const std::filesystem::path& root() const override { return root_; }
  void put_file(const std::string& relative, const std::string& content) const override;
  void give_to_server(const std::filesystem::path& path) const override;
  [[nodiscard]] bool logs_commands() const override { return false; }
  [[nodiscard]] std::vector<std::string> commands() const override { return {}; }
  void stop() override { process_.stop(); }

 private:
  void start(int port);

  OtherFtpOptions options_;
  TempDir dir_;
  std::filesystem::path root_;
  std::string user_ = "tester";
  std::string password_;
  int port_ = 0;
  ServerProcess process_;
};

}  // namespace tavrin::test
