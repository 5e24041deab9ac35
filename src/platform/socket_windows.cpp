// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "platform/socket.h"
#include "platform/wide_text.h"
#include "platform/win_util.h"

namespace tavrin::platform {

// libssh takes the socket as its socket_t, which is SOCKET here.
static_assert(std::is_same_v<NativeSocket, SOCKET>);
static_assert(INVALID_NATIVE_SOCKET == INVALID_SOCKET);

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Short enough that Ctrl+C ends any wait well within a second, and that a
// connection given up (an extra one still waiting for its greeting when
// the work is done) lets its owner go on without a noticeable pause.
constexpr milliseconds WAIT_SLICE(20);

// Winsock is started once for the process, by whichever thread needs it
// first, and never stopped: the system cleans up at the end.
int winsock_started() {
  static const int result = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

void require_winsock() {
  if (const int error = winsock_started(); error != 0) {
    throw OsError("Netzwerk nicht verfügbar: " + win::error_text(static_cast<unsigned long>(error)),
                  win::windows_code(static_cast<unsigned long>(error)));
  }
}

std::string reason(int error) {
  return win::error_text(static_cast<unsigned long>(error));
}

// OsError "{what}{reason}" for the Winsock error code `error`.
OsError socket_error(const std::string& what, int error) {
  return OsError(what + reason(error), win::windows_code(static_cast<unsigned long>(error)));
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

// Non-blocking, and not inherited by programs this process starts (the
// counterpart of SOCK_CLOEXEC). False with WSAGetLastError() set.
bool make_nonblocking(SOCKET s) {
  u_long one = 1;
  if (::ioctlsocket(s, FIONBIO, &one) != 0) {
    return false;
  }
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return true;
}

SOCKET new_socket(int family, int type, int protocol) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Windows 7 without SP1 does not know the flag.
    s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  }
  if (s != INVALID_SOCKET && !make_nonblocking(s)) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return s;
}

void set_no_delay(SOCKET s) {
  // Commands and replies (FTP) and requests waiting for answers (SFTP) are
  // small; Nagle's delay would only add latency to every round trip.
  const BOOL one = TRUE;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

struct AddrInfoFree {
  void operator()(ADDRINFOW* info) const noexcept { ::FreeAddrInfoW(info); }
};

int send_size(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  if (winsock_started() != 0) {
    return false;
  }
  const std::string text(host);
  in6_addr buffer{};
  return ::inet_pton(AF_INET, text.c_str(), &buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

Socket::~Socket() {
  close();
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) {
  other.fd_ = INVALID_NATIVE_SOCKET;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = INVALID_NATIVE_SOCKET;
  }
  return *this;
}

Socket Socket::connect(const std::string& host, int port, milliseconds timeout,
                       const CancelToken* cancel) {
  require_winsock();
  const auto deadline = steady_clock::now() + timeout;
  // The wide form of the lookup takes any name, international ones included.
  std::wstring wide_host;
  try {
    wide_host = wide_from_utf8(host);
  } catch (const OsError&) {
    throw UnreachableError("Server nicht gefunden: " + host + ": " + reason(WSAHOST_NOT_FOUND));
  }
  const std::wstring service = std::to_wstring(port);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  ADDRINFOW* raw = nullptr;
  int rc = ::GetAddrInfoW(wide_host.c_str(), service.c_str(), &hints, &raw);
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) {
    // Windows does not count the loopback interface as configured: without
    // a network even "localhost" would not resolve with AI_ADDRCONFIG.
    hints.ai_flags = 0;
    rc = ::GetAddrInfoW(wide_host.c_str(), service.c_str(), &hints, &raw);
  }
  if (rc != 0) {
    throw socket_error("Server nicht gefunden: " + host + ": ", rc);
  }
  const std::unique_ptr<ADDRINFOW, AddrInfoFree> list(raw);
  std::string last_failure = "keine Adresse";
  for (const ADDRINFOW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Socket sock(new_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!sock.valid()) {
      last_failure = reason(::WSAGetLastError());
      continue;
    }
    if (::connect(sock.fd_, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
        last_failure = reason(error);
        continue;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      if (!sock.wait(Direction::send, std::max(left, milliseconds(0)), cancel)) {
        throw UnreachableError("Zeitüberschreitung beim Verbinden mit " + host_port(host, port));
      }
      int failure = 0;
      int len = sizeof failure;
      if (::getsockopt(sock.fd_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &len) !=
          0) {
        failure = ::WSAGetLastError();
      }
      if (failure != 0) {
        last_failure = reason(failure);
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
  require_winsock();
  sockaddr_storage storage{};
  int len = 0;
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
  Socket sock(new_socket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP));
  if (sock.valid()) {
    // No other program may take over the port while it is ours.
    const BOOL one = TRUE;
    (void)::setsockopt(sock.fd_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char*>(&one), sizeof one);
  }
  if (!sock.valid() || ::bind(sock.fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
      ::listen(sock.fd_, 1) != 0) {
    throw socket_error("Datenverbindung kann nicht vorbereitet werden: ", ::WSAGetLastError());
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
    const SOCKET s = ::accept(fd_, nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      Socket accepted(s);
      if (!make_nonblocking(s)) {
        throw socket_error("Datenverbindung konnte nicht angenommen werden: ", ::WSAGetLastError());
      }
      set_no_delay(s);
      return accepted;
    }
    const int error = ::WSAGetLastError();
    // A connection that was reset before it was taken is simply gone.
    if (error != WSAEWOULDBLOCK && error != WSAEINTR && error != WSAECONNRESET) {
      throw socket_error("Datenverbindung konnte nicht angenommen werden: ", error);
    }
  }
}

std::ptrdiff_t Socket::receive_some(void* buffer, std::size_t size) {
  for (;;) {
    const int got = ::recv(fd_, static_cast<char*>(buffer), send_size(size), 0);
    if (got >= 0) {
      return got;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      return WOULD_BLOCK;
    }
    if (error != WSAEINTR) {
      throw socket_error("Verbindung unterbrochen: ", error);
    }
  }
}

std::ptrdiff_t Socket::send_some(const void* data, std::size_t size) {
  for (;;) {
    // Windows knows no SIGPIPE: a peer that went away gives an error.
    const int sent = ::send(fd_, static_cast<const char*>(data), send_size(size), 0);
    if (sent >= 0) {
      return sent;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      return WOULD_BLOCK;
    }
    if (error != WSAEINTR) {
      throw socket_error("Verbindung unterbrochen: ", error);
    }
  }
}

bool Socket::wait(Direction direction, milliseconds timeout, const CancelToken* cancel) const {
  return wait_descriptor(fd_, direction == Direction::send, timeout, cancel);
}

namespace {

// One look with select, which (unlike WSAPoll before Windows 10 2004) also
// reports a connection attempt that failed: in the exception set.
// 1 ready, 0 not yet, SOCKET_ERROR on a failure.
int ready_within(SOCKET s, bool for_sending, milliseconds slice) {
  fd_set wanted;
  fd_set failed;
  FD_ZERO(&wanted);
  FD_ZERO(&failed);
  FD_SET(s, &wanted);
  FD_SET(s, &failed);
  timeval tv{};
  tv.tv_sec = static_cast<long>(slice.count() / 1000);
  tv.tv_usec = static_cast<long>((slice.count() % 1000) * 1000);
  // The first argument is ignored on Windows.
  return ::select(0, for_sending ? nullptr : &wanted, for_sending ? &wanted : nullptr,
                  for_sending ? &failed : nullptr, &tv);
}

}  // namespace

bool wait_descriptor(NativeSocket descriptor, bool for_sending, milliseconds timeout,
                     const CancelToken* cancel) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    throw_if_cancelled(cancel);
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      // One last look, so that a zero time-out still sees what is ready.
      return ready_within(descriptor, for_sending, milliseconds(0)) > 0;
    }
    const int n = ready_within(descriptor, for_sending, std::min(left, WAIT_SLICE));
    if (n > 0) {
      // Errors and hang-ups count as ready: the next call reports them.
      return true;
    }
    if (n == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error != WSAEINTR) {
        throw socket_error("Warten auf die Verbindung fehlgeschlagen: ", error);
      }
    }
  }
}

void close_descriptor(NativeSocket descriptor) noexcept {
  if (descriptor != INVALID_NATIVE_SOCKET) {
    ::closesocket(descriptor);
  }
}

SocketAddress Socket::local_address() const {
  sockaddr_storage storage{};
  int len = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    throw socket_error("Lokale Adresse nicht bestimmbar: ", ::WSAGetLastError());
  }
  return to_address(storage);
}

SocketAddress Socket::peer_address() const {
  sockaddr_storage storage{};
  int len = sizeof storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    throw socket_error("Adresse der Gegenstelle nicht bestimmbar: ", ::WSAGetLastError());
  }
  return to_address(storage);
}

void Socket::acknowledge_at_once() noexcept {
  // Windows has no one-time quick acknowledgement; an acknowledgement
  // frequency of 1 acknowledges every segment from now on, which on the
  // control connection (the only caller) costs nothing. Older systems
  // refuse it: a hint only.
  DWORD frequency = 1;
  DWORD returned = 0;
  (void)::WSAIoctl(fd_, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
                   &returned, nullptr, nullptr);
}

void Socket::shutdown_send() noexcept {
  if (fd_ != INVALID_NATIVE_SOCKET) {
    (void)::shutdown(fd_, SD_SEND);
  }
}

void Socket::close() noexcept {
  close_descriptor(std::exchange(fd_, INVALID_NATIVE_SOCKET));
}

NativeSocket Socket::release() noexcept {
  return std::exchange(fd_, INVALID_NATIVE_SOCKET);
}

}  // namespace tavrin::platform
