#include "bench_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/process.h"

extern char** environ;

namespace tavrin::bench {

namespace fs = std::filesystem;

void write_random(const fs::path& path, std::size_t size, std::mt19937_64& gen) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(65536 / 8);
  for (std::size_t left = size; left > 0;) {
    for (auto& word : block) {
      word = gen();
    }
    const std::size_t n = std::min(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out.push_back(fs::relative(entry.path(), root).generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool same_tree(const fs::path& a, const fs::path& b) {
  const auto names = files_below(a);
  if (names != files_below(b)) {
    return false;
  }
  for (const auto& name : names) {
    std::ifstream fa(a / name, std::ios::binary);
    std::ifstream fb(b / name, std::ios::binary);
    if (!std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>())) {
      return false;
    }
  }
  return true;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_checked(const std::vector<std::string>& argv, const char* what) {
  tavrin::test::ProcessOptions options;
  options.timeout = std::chrono::minutes(30);
  const auto result = tavrin::test::run_process(argv, options);
  if (result.status != 0) {
    throw std::runtime_error(std::string(what) + " failed: " + result.err + result.out);
  }
}

DelayedLink::DelayedLink(int delay_ms, const std::string& forwarder)
    : server_ns_("tvb-srv-" + std::to_string(::getpid())),
      client_ns_("tvb-cli-" + std::to_string(::getpid())) {
  try {
    // First, so that a mistake below can never route the subnet away.
    run_checked({"ip", "route", "add", "blackhole", SUBNET}, "ip route");
    blackhole_ = true;
    run_checked({"ip", "netns", "add", server_ns_}, "ip netns");
    run_checked({"ip", "netns", "add", client_ns_}, "ip netns");
    start_forwarder(forwarder, delay_ms);
    configure(server_ns_, "tvb0", "10.213.77.1/24");
    configure(client_ns_, "tvb1", "10.213.77.2/24");
  } catch (...) {
    cleanup();
    throw;
  }
}
DelayedLink::~DelayedLink() {
  cleanup();
}

void DelayedLink::enter_client() {
  root_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ns = ::open(("/var/run/netns/" + client_ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (root_ns_ < 0 || ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
    throw std::runtime_error("cannot enter the client namespace");
  }
  ::close(ns);
}

void DelayedLink::start_forwarder(const std::string& program, int delay_ms) {
  int out[2];
  if (::pipe(out) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {program,    server_ns_, "tvb0",
                                   client_ns_, "tvb1",     std::to_string(delay_ms)};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const int rc =
      ::posix_spawn(&forwarder_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char ready[6] = {};
  const bool ok = rc == 0 && ::read(out[0], ready, 5) == 5 && std::string(ready) == "ready";
  ::close(out[0]);
  if (!ok) {
    throw std::runtime_error("the delay forwarder did not start");
  }
}

void DelayedLink::configure(const std::string& ns, const std::string& device,
                            const std::string& address) {
  run_checked({"ip", "-n", ns, "link", "set", "lo", "up"}, "ip link");
  run_checked({"ip", "-n", ns, "addr", "add", address, "dev", device}, "ip addr");
  run_checked({"ip", "-n", ns, "link", "set", device, "mtu", "9000", "up"}, "ip link");
}

void DelayedLink::cleanup() noexcept {
  if (root_ns_ >= 0) {
    (void)::setns(root_ns_, CLONE_NEWNET);
    ::close(root_ns_);
    root_ns_ = -1;
  }
  if (forwarder_ > 0) {
    ::kill(forwarder_, SIGTERM);
    ::waitpid(forwarder_, nullptr, 0);
    forwarder_ = -1;
  }
  for (const auto& ns : {client_ns_, server_ns_}) {
    (void)tavrin::test::run_process({"ip", "netns", "delete", ns});
  }
  if (blackhole_) {
    (void)tavrin::test::run_process({"ip", "route", "delete", "blackhole", SUBNET});
    blackhole_ = false;
  }
}

}  // namespace tavrin::bench
