#include "support/proftpd_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/digest.h"
#include "support/process.h"

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {

// The uid and gid the test user's sessions run as (nobody/nogroup).
constexpr uid_t SERVER_UID = 65534;
constexpr gid_t SERVER_GID = 65534;

void make_leaf(const fs::path& dir, const std::string& name, const std::string& ca,
               const std::string& san, int serial) {
  const auto key = (dir / (name + ".key")).string();
  const auto csr = (dir / (name + ".csr")).string();
  const auto crt = (dir / (name + ".crt")).string();
  const auto ext = (dir / (name + ".ext")).string();
  write_text(
      ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run_checked({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr, "-subj",
               "/CN=" + name});
  run_checked({"openssl", "x509", "-req", "-in", csr, "-CA", (dir / (ca + ".crt")).string(),
               "-CAkey", (dir / (ca + ".key")).string(), "-set_serial", std::to_string(serial),
               "-days", "2", "-out", crt, "-extfile", ext});
}

void make_ca(const fs::path& dir, const std::string& name) {
  run_checked({"openssl",
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:prime256v1",
               "-nodes",
               "-keyout",
               (dir / (name + ".key")).string(),
               "-out",
               (dir / (name + ".crt")).string(),
               "-days",
               "2",
               "-subj",
               "/CN=" + name,
               "-addext",
               "basicConstraints=critical,CA:TRUE",
               "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
}

void chown_tree(const fs::path& path) {
  if (::lchown(path.c_str(), SERVER_UID, SERVER_GID) != 0) {
    throw std::runtime_error("chown failed: " + path.string());
  }
  if (fs::is_directory(path) && !fs::is_symlink(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      (void)::lchown(entry.path().c_str(), SERVER_UID, SERVER_GID);
    }
  }
}

}  // namespace

const TestPki& TestPki::instance() {
  static const TestPki pki;
  return pki;
}

TestPki::TestPki() {
  const fs::path& d = dir_.path();
  make_ca(d, "Tavrin Test CA");
  make_ca(d, "Unknown CA");
  make_leaf(d, "localhost", "Tavrin Test CA", "DNS:localhost,IP:127.0.0.1", 1);
  make_leaf(d, "elsewhere.test", "Tavrin Test CA", "DNS:elsewhere.test", 2);
  // Named like the good one: only the issuer is wrong.
  fs::create_directory(d / "untrusted");
  fs::copy_file(d / "Unknown CA.crt", d / "untrusted" / "Unknown CA.crt");
  fs::copy_file(d / "Unknown CA.key", d / "untrusted" / "Unknown CA.key");
  make_leaf(d / "untrusted", "localhost", "Unknown CA", "DNS:localhost,IP:127.0.0.1", 3);
  ca_cert = d / "Tavrin Test CA.crt";
  server_cert = d / "localhost.crt";
  server_key = d / "localhost.key";
  other_host_cert = d / "elsewhere.test.crt";
  other_host_key = d / "elsewhere.test.key";
  untrusted_cert = d / "untrusted" / "localhost.crt";
  untrusted_key = d / "untrusted" / "localhost.key";
}

TrustTestCa::TrustTestCa() {
  if (const char* file = std::getenv("SSL_CERT_FILE")) {
    had_file_ = true;
    old_file_ = file;
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR")) {
    had_dir_ = true;
    old_dir_ = dir;
  }
  ::setenv("SSL_CERT_FILE", TestPki::instance().ca_cert.c_str(), 1);
  ::setenv("SSL_CERT_DIR", empty_dir_.path().c_str(), 1);
}

TrustTestCa::~TrustTestCa() {
  if (had_file_) {
    ::setenv("SSL_CERT_FILE", old_file_.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  if (had_dir_) {
    ::setenv("SSL_CERT_DIR", old_dir_.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_DIR");
  }
}

ProftpdServer::ProftpdServer(ProftpdOptions options)
    : options_(std::move(options)), password_(random_uuid_hex().substr(0, 16)) {
  // The sessions run as the test user and must reach the folder.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  root_ = dir_ / "root";
  fs::create_directory(root_);
  chown_tree(root_);
  ProcessOptions hash_options;
  hash_options.input = password_ + "\n";
  const ProcessResult hashed = run_process({"openssl", "passwd", "-6", "-stdin"}, hash_options);
  if (hashed.status != 0) {
    throw std::runtime_error("openssl passwd failed: " + hashed.err);
  }
  std::string hash = hashed.out;
  hash.erase(hash.find_last_not_of("\r\n") + 1);
  write_text(dir_ / "passwd", user_ + ":" + hash + ":" + std::to_string(SERVER_UID) + ":" +
                                  std::to_string(SERVER_GID) + "::" + root_.string() +
                                  ":/bin/false\n");
  fs::permissions(dir_ / "passwd", fs::perms::owner_read | fs::perms::owner_write);
  port_ = start_on_free_port([this](int port) { start(port); }, options_.first_port);
}

ProftpdServer::~ProftpdServer() {
  stop();
}

void ProftpdServer::start(int port) {
  port_ = port;
  const fs::path& d = dir_.path();
  std::ostringstream conf;
  conf << "ServerType standalone\n"
       << "ServerName \"Tavrin test\"\n"
       << "Port " << port_ << "\n"
       << "DefaultAddress 127.0.0.1\n"
       << "SocketBindTight on\n"
       << "UseIPv6 off\n"
       << "PidFile \"" << (d / "proftpd.pid").string() << "\"\n"
       << "ScoreboardFile \"" << (d / "proftpd.scoreboard").string() << "\"\n"
       << "DelayTable none\n"
       << "WtmpLog off\n"
       << "UseReverseDNS off\n"
       << "User nobody\nGroup nogroup\n"
       << "AuthUserFile \"" << (d / "passwd").string() << "\"\n"
       << "AuthOrder mod_auth_file.c\n"
       << "RequireValidShell off\n"
       << "DefaultRoot ~\n"
       << "Umask 022\n"
       << "AllowOverwrite on\n"
       << "MaxInstances 50\n"
       << "SystemLog \"" << (d / "system.log").string() << "\"\n"
       << "TransferLog none\n"
       << "LogFormat commands \"%m %J\"\n"
       << "ExtendedLog \"" << (d / "commands.log").string() << "\" ALL commands\n"
       << "<IfModule mod_delay.c>\nDelayEngine off\n</IfModule>\n";
  for (const auto& command : options_.denied_commands) {
    conf << "<Limit " << command << ">\nDenyAll\n</Limit>\n";
  }
  for (const auto& line : options_.extra_config) {
    conf << line << "\n";
  }
  if (options_.tls != ProftpdOptions::Tls::none) {
    const TestPki& pki = TestPki::instance();
    const auto& [cert, key] = options_.certificate == ProftpdOptions::Certificate::good
                                  ? std::pair(pki.server_cert, pki.server_key)
                              : options_.certificate == ProftpdOptions::Certificate::other_host
                                  ? std::pair(pki.other_host_cert, pki.other_host_key)
                                  : std::pair(pki.untrusted_cert, pki.untrusted_key);
    conf << "ModulePath /usr/lib/proftpd\n"
         << "LoadModule mod_tls.c\n"
         << "TLSEngine on\n"
         << "TLSLog \"" << (d / "tls.log").string() << "\"\n"
         << "TLSProtocol " << options_.tls_protocols << "\n"
         << "TLSECCertificateFile \"" << cert.string() << "\"\n"
         << "TLSECCertificateKeyFile \"" << key.string() << "\"\n"
         << "TLSVerifyClient off\n"
         << "TLSRequired on\n"
         << "TLSRenegotiate none\n";
    if (options_.tls == ProftpdOptions::Tls::implicit_tls) {
      conf << "TLSOptions UseImplicitSSL\n";
    }
  }
  write_text(d / "proftpd.conf", conf.str());

  const std::string out = (d / "proftpd.out").string();
  const std::string config = (d / "proftpd.conf").string();
  // Between fork and exec (or _exit) only async-signal-safe calls: other
  // threads may hold locks.
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("cannot start proftpd: fork failed");
  }
  if (pid_ == 0) {
    // Its own process group, so that stopping reaches the sessions too.
    ::setpgid(0, 0);
    // Each attempt's own output: it tells whether the port was taken.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
      ::_exit(127);
    }
    ::execl("/usr/sbin/proftpd", "proftpd", "-n", "-c", config.c_str(), nullptr);
    ::_exit(127);
  }
  (void)::setpgid(pid_, pid_);  // the child does it too; whoever comes first
  start_watchdog();
  // Only our own server listening will do: a server of somebody else who
  // took the port in the meantime would answer a connection just as well.
  try {
    wait_until_listening(pid_, port_, "proftpd", [&] { return read_text(out); });
  } catch (...) {
    stop();
    throw;
  }
}

void ProftpdServer::start_watchdog() {
  // A killed test process runs no destructor. The watchdog, a second child,
  // waits for the end of a pipe only this process writes to; the kernel
  // closes it when this process ends however it ends, and the watchdog then
  // stops the server. (A parent-death signal would not do: ProFTPD changes
  // its credentials, which clears it.)
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    stop();
    throw std::runtime_error("cannot start the proftpd watchdog: pipe failed");
  }
  const pid_t server_group = pid_;
  watchdog_ = ::fork();
  if (watchdog_ == 0) {
    ::close(pipe_fds[1]);
    // Nobody waiting for the test's output must wait for the watchdog.
    ::close(0);
    ::close(1);
    ::close(2);
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::kill(-server_group, SIGTERM);
    ::sleep(3);
    ::kill(-server_group, SIGKILL);
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  if (watchdog_ < 0) {
    ::close(pipe_fds[1]);
    stop();
    throw std::runtime_error("cannot start the proftpd watchdog: fork failed");
  }
  watchdog_fd_ = pipe_fds[1];
}

void ProftpdServer::stop() {
  if (watchdog_ > 0) {
    // Later watchdogs may hold this pipe too, so end it directly.
    ::kill(watchdog_, SIGKILL);
    ::waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
  }
  if (watchdog_fd_ >= 0) {
    ::close(watchdog_fd_);
    watchdog_fd_ = -1;
  }
  if (pid_ <= 0) {
    return;
  }
  stop_process_group(pid_);
  // Sessions still winding down belong to the same group.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

void ProftpdServer::put_file(const std::string& relative, const std::string& content) const {
  const fs::path path = root_ / relative;
  write_text(path, content);
  for (fs::path p = path; p != root_; p = p.parent_path()) {
    (void)::lchown(p.c_str(), SERVER_UID, SERVER_GID);
  }
}

void ProftpdServer::give_to_server(const fs::path& path) const {
  chown_tree(path);
}

std::vector<std::string> ProftpdServer::commands() const {
  std::vector<std::string> out;
  std::ifstream log(dir_ / "commands.log");
  std::string line;
  while (std::getline(log, line)) {
    line.erase(line.find_last_not_of(' ') + 1);
    out.push_back(line);
  }
  return out;
}

std::string ProftpdServer::tls_log() const {
  return read_text(dir_ / "tls.log");
}

}  // namespace tavrin::test
