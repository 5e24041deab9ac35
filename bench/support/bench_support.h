#pragma once
// What the end-to-end benchmarks share: generated files, tree comparison,
// running peers, and a delayed link between two network namespaces.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

// Fills `path` (folders made as needed) with `size` random bytes.
void write_random(const std::filesystem::path& path, std::size_t size, std::mt19937_64& gen);

// The regular files below `root`, relative and sorted.
std::vector<std::string> files_below(const std::filesystem::path& root);

// The same names with the same bytes.
bool same_tree(const std::filesystem::path& a, const std::filesystem::path& b);

double seconds_since(Clock::time_point start);

// Runs `argv` to its end (30 minutes at most); throws with its exit status
// and output when it fails.
void run_checked(const std::vector<std::string>& argv, const char* what);

// The password as rclone's --*-pass options take it (rclone obscure).
[[nodiscard]] std::string rclone_obscured(const std::string& password);

// Where a benchmark's server listens, and the passive ports of an FTP
// server, all below the kernel's ephemeral range: no outgoing connection of
// a peer (rclone opens up to 16 at once) or of Tavrin can then hold a port
// a server needs, and the passive ports are enough for every data
// connection the peers open at once. Free in this network namespace when
// chosen; a fresh namespace has them all free.
struct ServerPorts {
  int listen = 0;
  int passive_first = 0;
  int passive_last = 0;
};
[[nodiscard]] ServerPorts server_ports();

// ProFTPD's configuration line for the passive ports of `ports`.
[[nodiscard]] std::string proftpd_passive_ports(const ServerPorts& ports);

// Two namespaces with a delaying link between them, gone again with this
// object. A blackhole route for their subnet sits in the root namespace
// while they exist, so nothing meant for them can leave the machine. The
// calling thread works in the client namespace after enter_client().
class DelayedLink {
 public:
  static constexpr const char* SUBNET = "10.213.77.0/24";
  static constexpr const char* SERVER_ADDRESS = "10.213.77.1";

  // `forwarder`: the sftp_delay_forwarder program; `delay_ms` per direction.
  DelayedLink(int delay_ms, const std::string& forwarder);
  ~DelayedLink();
  DelayedLink(const DelayedLink&) = delete;
  DelayedLink& operator=(const DelayedLink&) = delete;

  [[nodiscard]] const std::string& server_namespace() const { return server_ns_; }

  // Moves this thread, and the programs it starts, into the client side.
  void enter_client();

 private:
  void start_forwarder(const std::string& program, int delay_ms);
  static void configure(const std::string& ns, const std::string& device,
                        const std::string& address);
  void cleanup() noexcept;

  std::string server_ns_;
  std::string client_ns_;
  pid_t forwarder_ = -1;
  int root_ns_ = -1;
  bool blackhole_ = false;
};

}  // namespace tavrin::bench
