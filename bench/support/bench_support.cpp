#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
    throw std::runtime_error(std::string(what) + " failed (exit status " +
                             std::to_string(result.status) + "): " + result.err + result.out);
  }
}

std::string rclone_obscured(const std::string& password) {
  tavrin::test::ProcessOptions options;
  options.input = password;
  const auto result = tavrin::test::run_process({"rclone", "obscure", "-"}, options);
  const std::string obscured = result.out.substr(0, result.out.find_last_not_of("\r\n") + 1);
  if (result.status != 0 || obscured.empty()) {
    throw std::runtime_error("rclone obscure failed (exit status " + std::to_string(result.status) +
                             "): " + result.err);
  }
  return obscured;
}

namespace {

// Ports a server block may take: above the well-known and registered ports
// most services use, below the ephemeral range.
// A block is one port to listen on and the rest passive: a peer's full
// upload of a few thousand small files opens as many data connections within
// a minute, and a block of a few hundred ran out of them.
constexpr int BLOCKS_FROM = 10000;
constexpr int BLOCK_PORTS = 7500;

int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range >> low;
  return low;
}

// As a server binds: connections of the past, waiting out their time,
// do not count.
bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

ServerPorts server_ports() {
  const int blocks = (ephemeral_low() - BLOCKS_FROM) / BLOCK_PORTS;
  if (blocks < 1) {
    throw std::runtime_error("the ephemeral port range leaves no room for benchmark servers");
  }
  // Another benchmark at the same time most likely took another block.
  std::mt19937 gen(static_cast<unsigned>(::getpid()) ^
                   static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  const int start = std::uniform_int_distribution<int>(0, blocks - 1)(gen);
  static int handed_out = 0;  // blocks this process gave already
  for (int i = 0; i < blocks; ++i) {
    const int first = BLOCKS_FROM + ((start + handed_out + i) % blocks) * BLOCK_PORTS;
    bool free = true;
    for (int port = first; free && port < first + BLOCK_PORTS; ++port) {
      free = port_free(port);
    }
    if (free) {
      ++handed_out;
      return ServerPorts{first, first + 1, first + BLOCK_PORTS - 1};
    }
  }
  throw std::runtime_error("no free block of server ports below " +
                           std::to_string(ephemeral_low()));
}

std::string proftpd_passive_ports(const ServerPorts& ports) {
  return "PassivePorts " + std::to_string(ports.passive_first) + " " +
         std::to_string(ports.passive_last);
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
