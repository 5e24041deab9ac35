/*
 * Runs one real sshd per object. The constructor makes a private folder, generates the host keys
 * in it, reads the fingerprint back and hands start() to start_on_free_port as the way to try a
 * port. start() turns the options into a configuration file, spawns the daemon in its own process
 * group and waits for it to listen. dir_ and root_ must exist before start() runs, because it
 * builds its paths from them, and pid_ tells stop() whether a process is left to end.
 */
#include "support/sshd_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/digest.h"
#include "support/process.h"
#include "support/system_test_user.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {

// Root-owned and closed to others: the chroot demands that of every folder
// on its path.
constexpr const char* STATE_DIR = "/var/lib/tavrin-sshd-test";

// sshd names its PAM service after the name it was started under.
constexpr const char* PAM_SSHD = "tavrin-test-sshd";

const SystemTestUser& test_user() {
  return system_test_user();
}

// lchown changes a symbolic link itself, never the file it points to.
void give_to_user(const fs::path& path) {
  if (::lchown(path.c_str(), test_user().uid, test_user().gid) != 0) {
    throw std::runtime_error("chown failed: " + path.string());
  }
}

// Single quotes protect everything in a POSIX shell but the single quote, so each one closes the
// string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'. sshd runs an external
// subsystem through the user's shell, which undoes this quoting.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace

const std::string& SshdServer::user() {
  return test_user().name;
}

const std::string& SshdServer::password() {
  return test_user().password;
}

SshdServer::SshdServer(SshdOptions options) : options_(std::move(options)) {
  (void)test_user();
  // The test_user() call above creates STATE_DIR, without which mkdtemp fails. mkdtemp overwrites
  // the X's, so pattern holds the real name afterwards.
  std::string pattern = std::string(STATE_DIR) + "/server-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // mkdtemp gives mode 0700; without the chroot the test user must pass through this folder to
  // reach data_dir(), which takes 0755.
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  root_ = dir_ / "root";
  fs::create_directory(root_);
  ::chmod(root_.c_str(), 0755);
  fs::create_directory(data_dir());
  // Only this folder changes hands. If root_ belonged to the user, sshd would refuse it as a
  // chroot.
  give_to_user(data_dir());
  fs::create_directories("/run/sshd");

  run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tavrin-test", "-f",
               (dir_ / "host_ed25519").string()});
  if (options_.extra_rsa_key) {
    run_checked({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "tavrin-test", "-f",
                 (dir_ / "host_rsa").string()});
  }
  const ProcessResult listed =
      run_process({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir_ / "host_ed25519.pub").string()});
  // ssh-keygen -l prints the key length, the fingerprint and the comment, so the second word is
  // the one wanted. Failed output leaves a word without the SHA256: prefix.
  std::istringstream words(listed.out);
  std::string bits;
  words >> bits >> fingerprint_;
  if (listed.status != 0 || fingerprint_.rfind("SHA256:", 0) != 0) {
    throw std::runtime_error("ssh-keygen -l failed: " + listed.err);
  }
  // start() can be repeated with another port: it throws when an attempt fails, leaves no process
  // behind and writes its configuration and log afresh.
  port_ = start_on_free_port([this](int port) { start(port); }, options_.first_port);
}

// The server ends first so that it no longer writes into the folder being removed. The error code
// keeps remove_all from throwing out of a destructor.
SshdServer::~SshdServer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string SshdServer::remote_data_dir() const {
  return options_.subsystem_program.empty() ? "/data" : data_dir().string();
}

void SshdServer::start(int port) {
  port_ = port;
  std::ostringstream conf;
  conf << "Port " << port_ << "\n"
       << "ListenAddress " << options_.listen_address << "\n"
       << "AddressFamily inet\n"
       << "HostKey " << (dir_ / "host_ed25519").string() << "\n";
  if (options_.extra_rsa_key) {
    conf << "HostKey " << (dir_ / "host_rsa").string() << "\n";
  }
  // Exactly one of password and keyboard-interactive login is on. The default options give yes and
  // no; password_authentication = false or a non-empty pam_auth gives no and yes.
  conf << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
       << "LogLevel DEBUG1\n"
       << "UsePAM " << (!options_.pam_auth.empty() ? "yes" : "no") << "\n"
       << "UseDNS no\n"
       << "PermitRootLogin no\n"
       << "AllowUsers " << user() << "\n"
       << "PubkeyAuthentication " << (options_.authorized_key.empty() ? "no" : "yes") << "\n"
       << "AuthorizedKeysFile "
       << (options_.authorized_key.empty() ? "none" : (dir_ / "authorized_keys").string()) << "\n"
       << "HostbasedAuthentication no\n"
       << "PasswordAuthentication "
       << (options_.password_authentication && options_.pam_auth.empty() ? "yes" : "no") << "\n"
       << "KbdInteractiveAuthentication "
       << (options_.password_authentication && options_.pam_auth.empty() ? "no" : "yes") << "\n"
       << "PermitEmptyPasswords no\n"
       << "MaxStartups 100\n"
       << "MaxSessions 50\n"
       << "X11Forwarding no\n"
       << "AllowTcpForwarding no\n"
       << "AllowAgentForwarding no\n"
       << "PermitTTY no\n";
  if (options_.sftp) {
    if (options_.subsystem_program.empty()) {
      conf << "Subsystem sftp internal-sftp";
      for (const auto& flag : options_.sftp_flags) {
        conf << ' ' << flag;
      }
      conf << "\nChrootDirectory " << root_.string() << "\n";
    } else {
      // The subsystem runs as the test user, who cannot create files in the root-owned root_, so
      // its log has to exist and belong to that user beforehand.
      const fs::path requests = root_ / "requests.log";
      write_text(requests, "");
      give_to_user(requests);
      // This branch sets no ChrootDirectory, since neither the program nor sftp-server exists
      // below root_.
      conf << "Subsystem sftp " << shell_quote(options_.subsystem_program) << ' '
           << shell_quote("--log=" + requests.string());
      for (const auto& arg : options_.subsystem_args) {
        conf << ' ' << shell_quote(arg);
      }
      conf << ' ' << "/usr/lib/openssh/sftp-server " << shell_quote(data_dir().string()) << "\n";
    }
  }
  if (!options_.authentication_methods.empty()) {
    conf << "AuthenticationMethods " << options_.authentication_methods << "\n";
  }
  if (!options_.authorized_key.empty()) {
    write_text(dir_ / "authorized_keys", options_.authorized_key + "\n");
  }
  std::string program = "/usr/sbin/sshd";
  if (!options_.pam_auth.empty()) {
    // One service per list of modules, so that servers of other tests
    // keep theirs.
    std::string service = PAM_SSHD;
    // For example, {"pam_unix.so", "pam_permit.so"} gives the service tavrin-test-sshd-pam_permit.
    for (std::size_t i = 1; i < options_.pam_auth.size(); ++i) {
      service += "-" + options_.pam_auth[i].substr(0, options_.pam_auth[i].find('.'));
    }
    install_pam_service(service, options_.pam_auth);
    const fs::path named = dir_ / service;
    std::error_code ec;
    // On a second attempt with another port the link is already there, so that error is ignored.
    fs::create_symlink(program, named, ec);
    program = named.string();
  }
  const fs::path config = dir_ / "sshd_config";
  write_text(config, conf.str());
  const fs::path log_file = dir_ / "sshd.log";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Each attempt's own log: it tells whether the port was taken.
  posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order added: descriptor 2 must be the log before 1 is made a copy of
  // it.
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is why stop() can pass pid_ as
  // the group.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args;
  if (!options_.network_namespace.empty()) {
    args = {"/usr/sbin/ip", "netns", "exec", options_.network_namespace};
  }
  // -D keeps sshd in the foreground, so pid_ stays the listening process; -e sends its messages to
  // stderr and thereby into the log file.
  for (const std::string& arg :
       {program, std::string("-D"), std::string("-e"), std::string("-f")}) {
    args.push_back(arg);
  }
  args.push_back(config.string());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error instead of setting errno, and pid_ is unspecified then; -1 keeps
  // stop() from signalling a stray process.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start sshd (is openssh-server installed?)");
  }
  // Only our own server listening will do: a server of somebody else who
  // took the port in the meantime would answer a connection just as well.
  try {
    wait_until_listening(pid_, port_, "sshd", [this] { return log(); });
  } catch (...) {
    // When this throws out of the constructor no destructor runs, so the process has to be ended
    // here.
    stop();
    throw;
  }
}

void SshdServer::stop() {
  if (pid_ <= 0) {
    return;
  }
  stop_process_group(pid_);
  pid_ = -1;
}

void SshdServer::put_file(const std::string& relative, const std::string& content) const {
  const fs::path path = root_ / relative;
  write_text(path, content);
  // Walks up from the file and stops below data_dir() or root_: data/a/b.txt hands over b.txt and
  // a. The path must lie below root_ for the walk to end.
  for (fs::path p = path; p != root_ && p != data_dir(); p = p.parent_path()) {
    give_to_user(p);
  }
}

std::vector<std::string> SshdServer::scripted_requests() const {
  std::ifstream file(root_ / "requests.log");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(file, line)) {
    out.push_back(line);
  }
  return out;
}

std::string SshdServer::log() const {
  std::ifstream file(dir_ / "sshd.log", std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

}  // namespace tavrin::test
