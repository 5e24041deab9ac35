/*
 * Runs a real ProFTPD for tests, makes the throwaway certificates it offers and can make OpenSSL
 * in this process trust them. The constructor prepares the folder, the user's root and the
 * password file, then start() turns the options into proftpd.conf and launches the server on the
 * port it is given. TLS servers take their certificate from TestPki, which is built on first use
 * and shared by the process, while TrustTestCa points the environment at that same CA. What the
 * server did is read back from the log files its configuration names.
 */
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

#include "core/base/digest.h"
#include "support/process.h"

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {

// The uid and gid the test user's sessions run as (nobody/nogroup).
constexpr uid_t SERVER_UID = 65534;
constexpr gid_t SERVER_GID = 65534;

// Expects the CA's .crt and .key in the same `dir`, under the name `ca`. `name` is both the common
// name and the stem of the files, so a second leaf of the same name needs another folder.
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
  // The request carries just the subject and the key; the host names and the other extensions
  // enter here, at signing, through -extfile.
  run_checked({"openssl", "x509", "-req", "-in", csr, "-CA", (dir / (ca + ".crt")).string(),
               "-CAkey", (dir / (ca + ".key")).string(), "-set_serial", std::to_string(serial),
               "-days", "2", "-out", crt, "-extfile", ext});
}

// One openssl call makes the key and the self-signed certificate. CA:TRUE and keyCertSign are what
// let a verifier accept this certificate as an issuer.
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

}  // namespace

const TestPki& TestPki::instance() {
  // Built once even when several threads ask at the same time, and kept until the process exits,
  // so the paths handed out stay valid that long.
  static const TestPki pki;
  return pki;
}

// Both CAs have to exist before the first make_leaf() call that names them.
TestPki::TestPki() {
  const fs::path& d = dir_.path();
  make_ca(d, "Tavrin Test CA");
  make_ca(d, "Unknown CA");
  make_leaf(d, "localhost", "Tavrin Test CA", "DNS:localhost,IP:127.0.0.1", 1);
  make_leaf(d, "elsewhere.test", "Tavrin Test CA", "DNS:elsewhere.test", 2);
  // Named like the good one: only the issuer is wrong.
  fs::create_directory(d / "untrusted");
  // make_leaf() looks for its CA beside the leaf, hence the copies. The subfolder keeps this
  // localhost.key and localhost.crt from overwriting the good pair.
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

// Copies the old values before setenv(), which may invalidate the pointers getenv() returned. The
// flags tell a variable that was unset from one that was set but empty. The folder variable is
// redirected too, or OpenSSL would still find the system's CAs there. Environment variables belong
// to the whole process, so nested objects must end in reverse order to restore correctly.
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

// A variable that did not exist before is removed, not set to an empty string, which OpenSSL would
// see as a different setting.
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
  // Owned by the test user, because sessions give up root after login and could not write here
  // otherwise.
  root_ = dir_ / "root";
  fs::create_directory(root_);
  chown_tree(root_, SERVER_UID, SERVER_GID);
  ProcessOptions hash_options;
  // The password goes in through standard input and so stays out of openssl's argument list.
  hash_options.input = password_ + "\n";
  const ProcessResult hashed = run_process({"openssl", "passwd", "-6", "-stdin"}, hash_options);
  if (hashed.status != 0) {
    throw std::runtime_error("openssl passwd failed: " + hashed.err);
  }
  std::string hash = hashed.out;
  // A line break left in the hash would split the password entry in two. If the output is nothing
  // but line breaks, npos + 1 wraps to 0 and the whole string is erased.
  hash.erase(hash.find_last_not_of("\r\n") + 1);
  // Fields in passwd order: name, hash, uid, gid, an empty comment, home and shell. The home
  // folder matters because "DefaultRoot ~" locks the session into it, and /bin/false is accepted
  // because RequireValidShell is off.
  write_text(dir_ / "passwd", user_ + ":" + hash + ":" + std::to_string(SERVER_UID) + ":" +
                                  std::to_string(SERVER_GID) + "::" + root_.string() +
                                  ":/bin/false\n");
  // ProFTPD refuses an AuthUserFile that everybody can read.
  fs::permissions(dir_ / "passwd", fs::perms::owner_read | fs::perms::owner_write);
  port_ = start_on_free_port([this](int port) { start(port); }, options_.first_port);
}

// Runs before the members are destroyed, so the server is told to stop while its folder still
// exists.
ProftpdServer::~ProftpdServer() {
  stop();
}

// Writes the complete configuration anew for `port`, so it can be called again with another port.
void ProftpdServer::start(int port) {
  port_ = port;
  const fs::path& d = dir_.path();
  std::ostringstream conf;
  conf << "ServerType standalone\n"
       << "ServerName \"Tavrin test\"\n"
       << "Port " << port_ << "\n"
       << "DefaultAddress " << options_.listen_address << "\n"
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
       << "AllowOverwrite " << (options_.allow_overwrite ? "on" : "off") << "\n"
       << "MaxInstances 50\n"
       << "SystemLog \"" << (d / "system.log").string() << "\"\n"
       << "TransferLog none\n"
       << "LogFormat commands \"%m %J\"\n"
       << "ExtendedLog \"" << (d / "commands.log").string() << "\" ALL commands\n"
       << "<IfModule mod_delay.c>\nDelayEngine off\n</IfModule>\n";
  // Each command gets a <Limit> block of its own, which applies to the whole server.
  for (const auto& command : options_.denied_commands) {
    conf << "<Limit " << command << ">\nDenyAll\n</Limit>\n";
  }
  for (const auto& line : options_.extra_config) {
    conf << line << "\n";
  }
  if (options_.tls != ProftpdOptions::Tls::none) {
    const TestPki& pki = TestPki::instance();
    // The test's own certificate file wins over the `certificate` choice. The branches build pairs
    // of copied paths, and binding the result to a const reference keeps that temporary alive to
    // the end of the block.
    const auto& [cert, key] = !options_.certificate_file.empty()
                                  ? std::pair(options_.certificate_file, options_.key_file)
                              : options_.certificate == ProftpdOptions::Certificate::good
                                  ? std::pair(pki.server_cert, pki.server_key)
                              : options_.certificate == ProftpdOptions::Certificate::other_host
                                  ? std::pair(pki.other_host_cert, pki.other_host_key)
                                  : std::pair(pki.untrusted_cert, pki.untrusted_key);
    // mod_tls has to be loaded before the directives that belong to it, or ProFTPD rejects them as
    // unknown. The EC variants of the certificate directives fit the prime256v1 keys made above.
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
    // Without this option the client starts in plain text and asks for TLS with AUTH; with it the
    // handshake comes before the greeting.
    if (options_.tls == ProftpdOptions::Tls::implicit_tls) {
      conf << "TLSOptions UseImplicitSSL\n";
    }
  }
  write_text(d / "proftpd.conf", conf.str());

  // -n keeps ProFTPD in the foreground, so it does not detach from the process started here. "ip
  // netns exec" replaces itself with the command that follows it, so the prefix adds no extra
  // parent.
  std::vector<std::string> argv;
  if (!options_.network_namespace.empty()) {
    argv = {"/usr/sbin/ip", "netns", "exec", options_.network_namespace};
  }
  argv.insert(argv.end(), {"/usr/sbin/proftpd", "-n", "-c", (d / "proftpd.conf").string()});
  process_.start_listening("proftpd", port_, argv, d / "proftpd.out");
}

void ProftpdServer::stop() {
  process_.stop();
}

void ProftpdServer::put_file(const std::string& relative, const std::string& content) const {
  write_owned(root_, relative, content, SERVER_UID, SERVER_GID);
}

void ProftpdServer::give_to_server(const fs::path& path) const {
  chown_tree(path, SERVER_UID, SERVER_GID);
}

// Reads the log from the start on each call, so the result grows while the server runs. A log that
// cannot be opened gives an empty list.
std::vector<std::string> ProftpdServer::commands() const {
  std::vector<std::string> out;
  std::ifstream log(dir_ / "commands.log");
  std::string line;
  while (std::getline(log, line)) {
    // The log format "%m %J" leaves a blank behind a command without arguments: "PWD " becomes
    // "PWD".
    line.erase(line.find_last_not_of(' ') + 1);
    out.push_back(line);
  }
  return out;
}

// The log is configured just for servers with TLS.
std::string ProftpdServer::tls_log() const {
  return read_text(dir_ / "tls.log");
}

}  // namespace tavrin::test
