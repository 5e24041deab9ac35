#pragma once
// Running the built binary (or any program) as a real process in tests.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;
  std::filesystem::path cwd;
  std::chrono::milliseconds timeout{60000};
};

// Runs `argv` to completion; kills it and fails the test when it outlives the timeout.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A started process whose output goes to files, for tests that signal or kill it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits until standard output contains `text`; false on time-out or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit and returns the result.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  int status_ = -1;
  void pump(int timeout_ms);
};

// Runs `argv` with `input` on its standard input; throws std::runtime_error
// with its error output when it does not exit with 0.
void run_checked(const std::vector<std::string>& argv, const std::string& input = {});

// A TCP port on 127.0.0.1 that was free a moment ago, for a server to take.
// Anybody may take it before the server does: servers we start as processes
// go through start_on_free_port, servers in this process use listen_loopback.
[[nodiscard]] int free_port();

// A socket listening on 127.0.0.1 at a port the kernel picks, so that
// nobody can take the port in between; sets `port`. For servers in this
// process.
[[nodiscard]] int listen_loopback(int& port);

// A server could not bind its port because somebody else holds it.
class PortTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls `start` with a port that was free a moment ago, and again with
// another one while it throws PortTaken; returns the port it started on.
// `first_choice`, when not 0, is tried first (tests of the harness occupy
// it). Other failures end the attempts at once.
int start_on_free_port(const std::function<void(int port)>& start, int first_choice = 0);

// True when process `pid` holds a listening TCP socket on `port`, in its own
// network namespace, that it did not inherit from this process (so never
// for this process itself). A connection that succeeds proves nothing:
// another server may hold the port.
[[nodiscard]] bool listens_on(pid_t pid, int port);

// Waits until the server process `pid` listens on `port`. When it ends
// first it is reaped, `pid` becomes -1, and PortTaken is thrown if
// `output()` says the address was in use, else std::runtime_error with the
// output. Throws std::runtime_error when `timeout` passes first (the
// process is left running for the caller to stop).
void wait_until_listening(pid_t& pid, int port, const std::string& name,
                          const std::function<std::string()>& output,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Ends the process group led by `leader` (a server started in a group of its
// own, sessions included): SIGTERM, then SIGKILL when the leader outlives
// `grace`; reaps the leader.
void stop_process_group(pid_t leader,
                        std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

// A server run by tests: started as root in a process group of its own
// (so that stopping reaches its sessions too) with its output in a file,
// and stopped with that group when stop() runs or this object goes, or,
// through a watchdog, when the test process ends however it ends.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `argv` (argv[0] an absolute path) in `environment` ("NAME=value"
  // each; this process's own when empty), output truncated into `output`.
  void start(const std::vector<std::string>& argv, const std::filesystem::path& output,
             const std::vector<std::string>& environment = {});
  // start(), then wait_until_listening() on `port` (`name` for messages);
  // stops the server again when that throws.
  void start_listening(const std::string& name, int port, const std::vector<std::string>& argv,
                       const std::filesystem::path& output);
  // The group leader; -1 once it ended (see wait_until_listening).
  [[nodiscard]] pid_t& pid() { return pid_; }
  void stop();

 private:
  void start_watchdog();

  pid_t pid_ = -1;        // the server, leader of its process group
  pid_t watchdog_ = -1;   // stops the server when this process ends
  int watchdog_fd_ = -1;  // its pipe
};

// The `tavrin` binary of this build.
inline std::string tavrin_exe() {
  return TAVRIN_EXE;
}

// The test helper program of this build.
inline std::string helper_exe() {
  return TAVRIN_TEST_HELPER;
}

}  // namespace tavrin::test
