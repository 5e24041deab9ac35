#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "platform/socket.h"

namespace tavrin::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Short enough that Ctrl+C ends any wait well within a second, and that a
// connection given up (an extra one still waiting for its greeting when
// the work is done) lets its owner go on without a noticeable pause.
constexpr milliseconds WAIT_SLICE(20);

std::string reason(int errnum) {
  return std::generic_category().message(errnum);
}

std::string host_port(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                             : host + ":" + std::to_string(port);
}

SocketAddress to_address(const sockaddr_storage& storage) {
  SocketAddress out;
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    out.ipv6 = true;
    out.port = ntohs(in6->sin6_port);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  } else if (storage.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    out.port = ntohs(in4->sin_port);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  }
  out.ip = text;
  return out;
}

void set_no_delay(int fd) {
  // Commands and replies (FTP) and requests waiting for answers (SFTP) are
  // small; Nagle's delay would only add latency to every round trip.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};

}  // namespace

bool is_ip_literal(std::string_view host) {
  const std::string text(host);
  in6_addr buffer{};
  return ::inet_pton(AF_INET, text.c_str(), &buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

Socket::~Socket() {
  close();
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket Socket::connect(const std::string& host, int port, milliseconds timeout,
                       const CancelToken* cancel) {
  const auto deadline = steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0) {
    throw UnreachableError("Server nicht gefunden: " + host + ": " + ::gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  std::string last_failure = "keine Adresse";
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Socket sock(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock.valid()) {
      last_failure = reason(errno);
      continue;
    }
    if (::connect(sock.fd_, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_failure = reason(errno);
        continue;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      if (!sock.wait(Direction::send, std::max(left, milliseconds(0)), cancel)) {
        throw UnreachableError("Zeitüberschreitung beim Verbinden mit " + host_port(host, port));
      }
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(sock.fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = errno;
      }
      if (error != 0) {
        last_failure = reason(error);
        continue;
      }
    }
    set_no_delay(sock.fd_);
    return sock;
  }
  throw UnreachableError("Verbindung zu " + host_port(host, port) +
                         " fehlgeschlagen: " + last_failure);
}

Socket Socket::listen_on(const SocketAddress& ip) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (ip.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, ip.ip.c_str(), &in6->sin6_addr) != 1) {
      throw Error("Ungültige lokale Adresse: " + ip.ip);
    }
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.ip.c_str(), &in4->sin_addr) != 1) {
      throw Error("Ungültige lokale Adresse: " + ip.ip);
    }
    len = sizeof *in4;
  }
  Socket sock(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid() || ::bind(sock.fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
      ::listen(sock.fd_, 1) != 0) {
    throw Error("Datenverbindung kann nicht vorbereitet werden: " + reason(errno));
  }
  return sock;
}

Socket Socket::accept(milliseconds timeout, const CancelToken* cancel) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (!wait(Direction::receive, std::max(left, milliseconds(0)), cancel)) {
      return Socket();
    }
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      set_no_delay(fd);
      return Socket(fd);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      throw Error("Datenverbindung konnte nicht angenommen werden: " + reason(errno));
    }
  }
}

std::ptrdiff_t Socket::receive_some(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got >= 0) {
      return got;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return WOULD_BLOCK;
    }
    if (errno != EINTR) {
      throw Error("Verbindung unterbrochen: " + reason(errno));
    }
  }
}

std::ptrdiff_t Socket::send_some(const void* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away must give an error, not SIGPIPE.
    const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      return sent;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return WOULD_BLOCK;
    }
    if (errno != EINTR) {
      throw Error("Verbindung unterbrochen: " + reason(errno));
    }
  }
}

bool Socket::wait(Direction direction, milliseconds timeout, const CancelToken* cancel) const {
  return wait_descriptor(fd_, direction == Direction::send, timeout, cancel);
}

bool wait_descriptor(int descriptor, bool for_sending, milliseconds timeout,
                     const CancelToken* cancel) {
  const auto deadline = steady_clock::now() + timeout;
  pollfd pfd{descriptor, static_cast<short>(for_sending ? POLLOUT : POLLIN), 0};
  for (;;) {
    throw_if_cancelled(cancel);
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      // One last look, so that a zero time-out still sees what is ready.
      return ::poll(&pfd, 1, 0) > 0;
    }
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min(left, WAIT_SLICE).count()));
    if (n > 0) {
      // Errors and hang-ups count as ready: the next call reports them.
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

SocketAddress Socket::local_address() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    throw Error("Lokale Adresse nicht bestimmbar: " + reason(errno));
  }
  return to_address(storage);
}

SocketAddress Socket::peer_address() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    throw Error("Adresse der Gegenstelle nicht bestimmbar: " + reason(errno));
  }
  return to_address(storage);
}

void Socket::acknowledge_at_once() noexcept {
  const int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void Socket::shutdown_send() noexcept {
  if (fd_ >= 0) {
    (void)::shutdown(fd_, SHUT_WR);
  }
}

void Socket::close() noexcept {
  close_descriptor(std::exchange(fd_, -1));
}

int Socket::release() noexcept {
  return std::exchange(fd_, -1);
}

}  // namespace tavrin::platform
