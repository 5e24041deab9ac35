#pragma once
// TCP sockets for the network clients of the core. Every socket is
// non-blocking; waiting happens only in wait(), in short slices, so that a
// cancellation request ends any wait within a fraction of a second and no
// call blocks longer than the time-out its caller gives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {
class CancelToken;
}

namespace tavrin::platform {

// The system's own handle of a socket: a file descriptor on Linux, a SOCKET
// (an unsigned number as wide as a pointer) on Windows, where libssh's
// socket_t is the same type.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket INVALID_NATIVE_SOCKET = ~NativeSocket{0};  // INVALID_SOCKET
#else
using NativeSocket = int;
inline constexpr NativeSocket INVALID_NATIVE_SOCKET = -1;
#endif

// A numeric address with its port, as the FTP commands need it.
struct SocketAddress {
  bool ipv6 = false;
  std::string ip;
  int port = 0;
};

// True when `host` is a numeric IPv4 or IPv6 address rather than a name.
[[nodiscard]] bool is_ip_literal(std::string_view host);

class Socket {
 public:
  enum class Direction { receive, send };

  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves `host` and connects to the first of its addresses that accepts
  // within the time left of `timeout`. Throws Error with a German message
  // naming host and port, or Interrupted.
  [[nodiscard]] static Socket connect(const std::string& host, int port,
                                      std::chrono::milliseconds timeout, const CancelToken* cancel);

  // A socket listening on `ip` (numeric) at a port the system picks, taking
  // one connection at a time. Throws Error.
  [[nodiscard]] static Socket listen_on(const SocketAddress& ip);

  // The next incoming connection, or an invalid socket when none arrives in
  // `timeout`. Throws Error or Interrupted.
  [[nodiscard]] Socket accept(std::chrono::milliseconds timeout, const CancelToken* cancel);

  [[nodiscard]] bool valid() const noexcept { return fd_ != INVALID_NATIVE_SOCKET; }

  // Moves what is possible without waiting: the byte count, 0 for the end of
  // the stream (receive only), or WOULD_BLOCK. Throws Error for a broken
  // connection.
  static constexpr std::ptrdiff_t WOULD_BLOCK = -1;
  [[nodiscard]] std::ptrdiff_t receive_some(void* buffer, std::size_t size);
  [[nodiscard]] std::ptrdiff_t send_some(const void* data, std::size_t size);

  // Waits until the socket can move data in `direction`; false when
  // `timeout` passed first. Throws Interrupted on cancellation.
  [[nodiscard]] bool wait(Direction direction, std::chrono::milliseconds timeout,
                          const CancelToken* cancel) const;

  [[nodiscard]] SocketAddress local_address() const;
  [[nodiscard]] SocketAddress peer_address() const;

  // Acknowledges what arrives next at once instead of waiting to send the
  // acknowledgement along with data of our own; a hint, never an error.
  void acknowledge_at_once() noexcept;

  // Ends the sending direction; the peer reads the end of the stream.
  void shutdown_send() noexcept;
  void close() noexcept;

  // Gives up ownership: the caller closes the returned socket
  // (INVALID_NATIVE_SOCKET, -1 on Linux, when there was none). For protocol
  // libraries that drive the socket themselves.
  [[nodiscard]] NativeSocket release() noexcept;

 private:
  explicit Socket(NativeSocket fd) : fd_(fd) {}
  NativeSocket fd_ = INVALID_NATIVE_SOCKET;
};

// Waits until `descriptor` can be read (or written, with `for_sending`), in
// the same slices as Socket::wait; false when `timeout` passed first. Errors
// and hang-ups count as ready. Throws Interrupted on cancellation.
[[nodiscard]] bool wait_descriptor(NativeSocket descriptor, bool for_sending,
                                   std::chrono::milliseconds timeout, const CancelToken* cancel);

// Closes `descriptor`; INVALID_NATIVE_SOCKET is left alone.
void close_descriptor(NativeSocket descriptor) noexcept;

}  // namespace tavrin::platform
