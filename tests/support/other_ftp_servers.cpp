#include "support/other_ftp_servers.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/digest.h"
#include "support/proftpd_server.h"
#include "support/system_test_user.h"

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {

// The uid and gid of Pure-FTPd's virtual user (nobody/nogroup).
constexpr uid_t PURE_UID = 65534;
constexpr gid_t PURE_GID = 65534;

// The PAM service of the harness's vsftpd (install_pam_service).
constexpr const char* PAM_SERVICE = "tavrin-test-vsftpd";

fs::path unpacked(const std::string& program) {
  const fs::path path = fs::path(UNPACKED_SERVERS) / program;
  if (!fs::exists(path)) {
    throw std::runtime_error(path.string() + " is missing: run scripts/install-deps");
  }
  return path;
}

// Readable for the sessions, which run as the test user.
void open_for_sessions(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

// --- vsftpd ------------------------------------------------------------------

VsftpdServer::VsftpdServer(OtherFtpOptions options) : options_(options) {
  (void)unpacked("usr/sbin/vsftpd");
  const SystemTestUser& account = system_test_user();
  install_pam_service(PAM_SERVICE);
  open_for_sessions(dir_.path());
  root_ = dir_ / "root";
  fs::create_directory(root_);
  chown_tree(root_, account.uid, account.gid);
  // vsftpd's own empty, root-owned folder for its unprivileged helper.
  fs::create_directory(dir_ / "empty");
  open_for_sessions(dir_ / "empty");
  port_ = start_on_free_port([this](int port) { start(port); }, options_.first_port);
}

VsftpdServer::~VsftpdServer() {
  process_.stop();
}

const std::string& VsftpdServer::user() const {
  return system_test_user().name;
}

const std::string& VsftpdServer::password() const {
  return system_test_user().password;
}

void VsftpdServer::start(int port) {
  port_ = port;
  const fs::path& d = dir_.path();
  std::ostringstream conf;
  conf << "listen=YES\n"
       << "listen_ipv6=NO\n"
       << "listen_address=127.0.0.1\n"
       << "listen_port=" << port_ << "\n"
       << "background=NO\n"
       << "ftpd_banner=Tavrin test vsftpd\n"
       << "anonymous_enable=NO\n"
       << "local_enable=YES\n"
       << "write_enable=YES\n"
       << "local_umask=022\n"
       << "chroot_local_user=YES\n"
       << "allow_writeable_chroot=YES\n"
       << "local_root=" << root_.string() << "\n"
       << "secure_chroot_dir=" << (d / "empty").string() << "\n"
       << "pam_service_name=" << PAM_SERVICE << "\n"
       << "userlist_enable=NO\n"
       << "tcp_wrappers=NO\n"
       << "seccomp_sandbox=NO\n"
       << "pasv_enable=YES\n"
       << "pasv_address=127.0.0.1\n"
       << "pasv_addr_resolve=NO\n"
       << "xferlog_enable=YES\n"
       << "xferlog_std_format=NO\n"
       << "log_ftp_protocol=YES\n"
       << "vsftpd_log_file=" << (d / "vsftpd.log").string() << "\n"
       << "chmod_enable=" << (options_.refuse_chmod ? "NO" : "YES") << "\n";
  if (options_.explicit_tls) {
    const TestPki& pki = TestPki::instance();
    conf << "ssl_enable=YES\n"
         << "rsa_cert_file=" << pki.server_cert.string() << "\n"
         << "rsa_private_key_file=" << pki.server_key.string() << "\n"
         << "ssl_ciphers=HIGH\n"
         << "allow_anon_ssl=NO\n"
         << "force_local_logins_ssl=YES\n"
         << "force_local_data_ssl=YES\n"
         << "require_ssl_reuse=YES\n"
         << "ssl_sslv2=NO\n"
         << "ssl_sslv3=NO\n";
  }
  const fs::path config = d / "vsftpd.conf";
  write_text(config, conf.str());
  ::chmod(config.c_str(), 0600);
  process_.start_listening("vsftpd", port_, {unpacked("usr/sbin/vsftpd").string(), config.string()},
                           d / "vsftpd.out");
}

void VsftpdServer::put_file(const std::string& relative, const std::string& content) const {
  write_owned(root_, relative, content, system_test_user().uid, system_test_user().gid);
}

void VsftpdServer::give_to_server(const fs::path& path) const {
  chown_tree(path, system_test_user().uid, system_test_user().gid);
}

std::vector<std::string> VsftpdServer::commands() const {
  // Lines like: ... FTP command: Client "127.0.0.1", "STOR a.txt"
  constexpr std::string_view MARK = "FTP command: Client \"";
  std::vector<std::string> out;
  std::ifstream log(dir_ / "vsftpd.log");
  std::string line;
  while (std::getline(log, line)) {
    const auto mark = line.find(MARK);
    if (mark == std::string::npos) {
      continue;
    }
    const auto open = line.find(", \"", mark + MARK.size());
    if (open == std::string::npos || line.size() < open + 4 || line.back() != '"') {
      continue;
    }
    std::string command = line.substr(open + 3, line.size() - open - 4);
    out.push_back(command.starts_with("PASS ") ? "PASS ***" : command);
  }
  return out;
}

// --- Pure-FTPd ---------------------------------------------------------------

PureFtpdServer::PureFtpdServer(OtherFtpOptions options)
    : options_(options), password_(random_uuid_hex().substr(0, 16)) {
  (void)unpacked("usr/sbin/pure-ftpd");
  open_for_sessions(dir_.path());
  root_ = dir_ / "root";
  fs::create_directory(root_);
  chown_tree(root_, PURE_UID, PURE_GID);
  const fs::path& d = dir_.path();
  // pure-pw would hash with argon2 tuned to take seconds, and every login
  // would pay that again; Pure-FTPd also takes the crypt(3) SHA-512 form, so
  // the user's line is written here and only the database is left to it.
  ProcessOptions hash_input;
  hash_input.input = password_ + "\n";
  const ProcessResult hashed = run_process({"openssl", "passwd", "-6", "-stdin"}, hash_input);
  std::string hash = hashed.out;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) {
    hash.pop_back();
  }
  if (hashed.status != 0 || !hash.starts_with("$6$")) {
    throw std::runtime_error("openssl passwd failed: " + hashed.err);
  }
  // The fields after the home folder (quotas, limits, allowed addresses)
  // stay empty; "/./" locks the user into its folder.
  write_text(d / "pureftpd.passwd", user_ + ":" + hash + ":" + std::to_string(PURE_UID) + ":" +
                                        std::to_string(PURE_GID) + "::" + root_.string() +
                                        "/./::::::::::::\n");
  const ProcessResult made =
      run_process({unpacked("usr/bin/pure-pw").string(), "mkdb", (d / "pureftpd.pdb").string(),
                   "-f", (d / "pureftpd.passwd").string()});
  if (made.status != 0 || !fs::exists(d / "pureftpd.pdb")) {
    throw std::runtime_error("pure-pw mkdb failed: " + made.out + made.err);
  }
  port_ = start_on_free_port([this](int port) { start(port); }, options_.first_port);
}

PureFtpdServer::~PureFtpdServer() {
  process_.stop();
}

void PureFtpdServer::start(int port) {
  port_ = port;
  const fs::path& d = dir_.path();
  std::vector<std::string> args = {unpacked("usr/sbin/pure-ftpd").string(),
                                   "-l",
                                   "puredb:" + (d / "pureftpd.pdb").string(),
                                   "-S",
                                   "127.0.0.1," + std::to_string(port_),
                                   "-P",
                                   "127.0.0.1",
                                   "-g",
                                   (d / "pure-ftpd.pid").string(),
                                   "-f",
                                   "none",
                                   "-E",
                                   "-A",
                                   "-H",
                                   "-c",
                                   "50",
                                   "-C",
                                   "50"};
  if (options_.refuse_dot_names) {
    args.emplace_back("-x");
  }
  if (options_.refuse_chmod) {
    args.emplace_back("-R");
  }
  if (options_.explicit_tls) {
    const TestPki& pki = TestPki::instance();
    args.insert(args.end(),
                {"-Y", "1", "-2", pki.server_cert.string() + "," + pki.server_key.string()});
  }
  process_.start_listening("pure-ftpd", port_, args, d / "pure-ftpd.out");
}

void PureFtpdServer::put_file(const std::string& relative, const std::string& content) const {
  write_owned(root_, relative, content, PURE_UID, PURE_GID);
}

void PureFtpdServer::give_to_server(const fs::path& path) const {
  chown_tree(path, PURE_UID, PURE_GID);
}

}  // namespace tavrin::test
