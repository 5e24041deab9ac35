#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "core/cancel.h"
#include "core/errors.h"
#include "platform/raw_socket.h"

namespace tavrin::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds WAIT_SLICE(100);

std::string reason(int errnum) {
  return std::generic_category().message(errnum);
}

std::string host_port(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                             : host + ":" + std::to_string(port);
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};

// Closes the descriptor unless it was handed out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() { close_descriptor(fd); }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

int connect_tcp_descriptor(const std::string& host, int port, milliseconds timeout,
                           const CancelToken* cancel) {
  const auto deadline = steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  if (rc != 0) {
    throw Error("Server nicht gefunden: " + host + ": " + ::gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  std::string last_failure = "keine Adresse";
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Descriptor sock{
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol)};
    if (sock.fd < 0) {
      last_failure = reason(errno);
      continue;
    }
    if (::connect(sock.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_failure = reason(errno);
        continue;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      if (!wait_descriptor(sock.fd, true, std::max(left, milliseconds(0)), cancel)) {
        throw Error("Zeitüberschreitung beim Verbinden mit " + host_port(host, port));
      }
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = errno;
      }
      if (error != 0) {
        last_failure = reason(error);
        continue;
      }
    }
    // SFTP requests are small and often wait for their answers; Nagle's
    // delay would only add latency.
    const int one = 1;
    (void)::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock.release();
  }
  throw Error("Verbindung zu " + host_port(host, port) + " fehlgeschlagen: " + last_failure);
}

bool wait_descriptor(int descriptor, bool for_sending, milliseconds timeout,
                     const CancelToken* cancel) {
  const auto deadline = steady_clock::now() + timeout;
  pollfd pfd{descriptor, static_cast<short>(for_sending ? POLLOUT : POLLIN), 0};
  for (;;) {
    if (cancel != nullptr) {
      cancel->throw_if_requested();
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      return ::poll(&pfd, 1, 0) > 0;
    }
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min(left, WAIT_SLICE).count()));
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno != EINTR) {
      throw Error("Warten auf die Verbindung fehlgeschlagen: " + reason(errno));
    }
  }
}

void close_descriptor(int descriptor) noexcept {
  if (descriptor >= 0) {
    ::close(descriptor);
  }
}

}  // namespace tavrin::platform
