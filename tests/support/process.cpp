#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace tavrin::test {
namespace {

std::vector<std::string> build_env(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) {
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [key, value] : options.env) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : vars) {
    out.push_back(key + "=" + value);
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  if (WIFSIGNALED(raw)) {
    return 128 + WTERMSIG(raw);
  }
  return -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  auto args = argv;
  auto env = build_env(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  const int rc = posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("spawn failed: " + argv[0] + ": " + std::strerror(rc));
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  in_fd_ = in_pipe[1];
  // Small inputs fit the pipe buffer; tests never send more.
  if (!options.input.empty()) {
    (void)::write(in_fd_, options.input.data(), options.input.size());
  }
  ::close(in_fd_);
  in_fd_ = -1;
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  for (int fd : {out_fd_, err_fd_, in_fd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void Child::signal(int sig) const {
  ::kill(pid_, sig);
}

void Child::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) {
    return;
  }
  char buf[65536];
  for (auto& p : fds) {
    if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t got = ::read(p.fd, buf, sizeof buf);
      if (got > 0) {
        (p.fd == out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0) {
        ::close(p.fd);
        if (p.fd == out_fd_) {
          out_fd_ = -1;
        } else {
          err_fd_ = -1;
        }
      }
    }
  }
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) {
      return false;
    }
    pump(50);
  }
  return true;
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ADD_FAILURE() << "process did not end in time";
      break;
    }
    pump(50);
  }
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  reaped_ = true;
  status_ = decode_status(raw);
  return {status_, out_, err_};
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Child child(argv, options);
  return child.wait(options.timeout);
}

void run_checked(const std::vector<std::string>& argv, const std::string& input) {
  ProcessOptions options;
  options.input = input;
  const ProcessResult result = run_process(argv, options);
  if (result.status != 0) {
    throw std::runtime_error(argv[0] + " failed: " + result.err);
  }
}

namespace {

// A TCP socket on 127.0.0.1 at a port the kernel picks; sets `port`.
int bind_loopback(int& port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error(std::string("no loopback port: ") + std::strerror(error));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int free_port() {
  int port = 0;
  ::close(bind_loopback(port, false));
  return port;
}

int listen_loopback(int& port) {
  return bind_loopback(port, true);
}

int start_on_free_port(const std::function<void(int port)>& start, int first_choice) {
  // Each attempt loses only to a server that bound the very port in the
  // moment between picking and binding; twenty in a row do not happen.
  constexpr int ATTEMPTS = 20;
  for (int attempt = 1;; ++attempt) {
    const int port = attempt == 1 && first_choice > 0 ? first_choice : free_port();
    try {
      start(port);
      return port;
    } catch (const PortTaken&) {
      if (attempt == ATTEMPTS) {
        throw;
      }
    }
  }
}

namespace {

// What the descriptors of a process refer to ("socket:[1234]" and the like).
std::set<std::string> descriptor_targets(const std::string& proc) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec) {
      out.insert(target.string());
    }
  }
  return out;
}

}  // namespace

bool listens_on(pid_t pid, int port) {
  // The kernel's socket table of the process's namespace names the
  // listening sockets on the port by inode; the process's descriptors say
  // whether one of them is its own.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> listening;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      constexpr const char* LISTEN = "0A";
      if (state == LISTEN && local.ends_with(wanted) && inode != "0") {
        listening.insert("socket:[" + inode + "]");
      }
    }
  }
  if (listening.empty()) {
    return false;
  }
  // Until its exec a child still holds the sockets of this process, a
  // stranger's server in a test among them: those are not its own.
  const std::set<std::string> ours = descriptor_targets("/proc/self");
  for (const auto& target : descriptor_targets(proc)) {
    if (listening.count(target) != 0 && ours.count(target) == 0) {
      return true;
    }
  }
  return false;
}

void wait_until_listening(pid_t& pid, int port, const std::string& name,
                          const std::function<std::string()>& output,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!listens_on(pid, port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      const std::string text = output();
      // vsftpd says only that it could not bind.
      if (text.find("Address already in use") != std::string::npos ||
          text.find("could not bind listening") != std::string::npos) {
        throw PortTaken(name + ": port " + std::to_string(port) + " taken");
      }
      throw std::runtime_error(name + " ended at start: " + text);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(name + " did not start: " + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop_process_group(pid_t leader, std::chrono::milliseconds grace) {
  if (leader <= 0) {
    return;
  }
  ::kill(-leader, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(leader, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-leader, SIGKILL);
      ::waitpid(leader, &status, 0);
      break;
    }
    ::usleep(10'000);
  }
}

ServerProcess::~ServerProcess() {
  stop();
}

void ServerProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& output,
                          const std::vector<std::string>& environment) {
  stop();
  std::vector<std::string> args = argv;
  std::vector<char*> c_args = c_strings(args);
  std::vector<std::string> env = environment;
  std::vector<char*> c_env = c_strings(env);
  const std::string out = output.string();
  // Between fork and exec (or _exit) only async-signal-safe calls: other
  // threads may hold locks.
  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv.at(0) + ": fork failed");
  }
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Each attempt's own output: it tells whether the port was taken.
    // Standard input too, where vsftpd, made for inetd, reports failures.
    const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
      ::_exit(127);
    }
    ::execve(c_args[0], c_args.data(), environment.empty() ? environ : c_env.data());
    ::_exit(127);
  }
  (void)::setpgid(pid_, pid_);  // the child does it too; whoever comes first
  start_watchdog();
}

void ServerProcess::start_listening(const std::string& name, int port,
                                    const std::vector<std::string>& argv,
                                    const std::filesystem::path& output) {
  start(argv, output);
  // Only our own server listening will do: a server of somebody else who
  // took the port in the meantime would answer a connection just as well.
  try {
    wait_until_listening(pid_, port, name, [&] {
      std::ifstream in(output, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    });
  } catch (...) {
    stop();
    throw;
  }
}

void ServerProcess::start_watchdog() {
  // A killed test process runs no destructor. The watchdog, a second child,
  // waits for the end of a pipe only this process writes to; the kernel
  // closes it when this process ends however it ends, and the watchdog then
  // stops the server. (A parent-death signal would not do: servers change
  // their credentials, which clears it.)
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    stop();
    throw std::runtime_error("cannot start the server watchdog: pipe failed");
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
    watchdog_ = -1;
    ::close(pipe_fds[1]);
    stop();
    throw std::runtime_error("cannot start the server watchdog: fork failed");
  }
  watchdog_fd_ = pipe_fds[1];
}

void ServerProcess::stop() {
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

}  // namespace tavrin::test
