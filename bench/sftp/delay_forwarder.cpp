// Joins two network namespaces with a TUN device in each and holds every
// packet for a fixed time per direction: a long round trip on one machine,
// where the kernel offers no netem. Only the benchmark starts it.
//
//   sftp_delay_forwarder NAMESPACE_A DEVICE_A NAMESPACE_B DEVICE_B DELAY_MS
//
// Prints "ready" once both devices exist, then forwards until killed.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A TUN device created inside the namespace `name` (named as ip-netns does).
int tun_in(const std::string& name, const std::string& device) {
  const std::string path = "/var/run/netns/" + name;
  const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
    std::perror(path.c_str());
    return -1;
  }
  ::close(ns);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::perror("/dev/net/tun");
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    std::perror("TUNSETIFF");
    return -1;
  }
  return fd;
}

struct Held {
  Clock::time_point release;
  std::vector<char> packet;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s NS_A DEV_A NS_B DEV_B DELAY_MS\n", argv[0]);
    return 2;
  }
  const int a = tun_in(argv[1], argv[2]);
  const int b = tun_in(argv[3], argv[4]);
  if (a < 0 || b < 0) {
    return 1;
  }
  const auto delay = std::chrono::milliseconds(std::stoi(argv[5]));
  std::printf("ready\n");
  std::fflush(stdout);

  const int fds[2] = {a, b};
  std::deque<Held> queues[2];  // queues[i]: read from fds[i], to write to the other
  std::vector<char> buffer(70000);
  for (;;) {
    int timeout = -1;
    const auto now = Clock::now();
    for (const auto& queue : queues) {
      if (!queue.empty()) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().release - now)
                .count();
        const int ms = static_cast<int>(std::max<long long>(wait, 0));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    pollfd pfds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    (void)::poll(pfds, 2, timeout);
    for (int i = 0; i < 2; ++i) {
      if ((pfds[i].revents & POLLIN) == 0) {
        continue;
      }
      for (;;) {
        const ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
        if (n <= 0) {
          break;
        }
        queues[i].push_back(
            {Clock::now() + delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
      }
    }
    const auto later = Clock::now();
    for (int i = 0; i < 2; ++i) {
      while (!queues[i].empty() && queues[i].front().release <= later) {
        const auto& packet = queues[i].front().packet;
        // A full device queue drops the packet, as a congested link would.
        (void)::write(fds[1 - i], packet.data(), packet.size());
        queues[i].pop_front();
      }
    }
  }
}
