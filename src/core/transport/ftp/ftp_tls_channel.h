#pragma once
#include "core/base/internal_only.h"

// One TCP connection of an FTP session, plain or TLS, over our non-blocking
// sockets, with every wait bounded by the time-out and ended by a request of
// the cancel token. OpenSSL runs over a BIO of our own instead of
// SSL_set_fd: writes go through send() with MSG_NOSIGNAL (no SIGPIPE from a
// vanished peer) and socket failures keep their message for the user.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/errors.h"
#include "core/transport/low_speed.h"
#include "platform/socket.h"

namespace tavrin {
class CancelToken;
}

namespace tavrin::ftp {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SessionFree {
  void operator()(SSL_SESSION* p) const noexcept { SSL_SESSION_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// The context of every TLS connection of a session: TLS 1.2 at least, the
// peer's certificate verified against the system's trusted roots.
[[nodiscard]] SslCtxPtr tls_client_context();

// How a handshake judges the server's certificate.
struct CertificateCheck {
  // The canonical fingerprint of the one certificate the user confirmed:
  // accepted whatever its issuer, names or dates, and nothing else is.
  // Empty: the system's roots and the host name decide.
  std::string pinned;
  // Takes any certificate, only to show it; nothing of the session may
  // follow such a handshake.
  bool probe = false;
};

// A wait of a connection that ran out of time.
class TimeoutError final : public Error {
 public:
  using Error::Error;
};

// One TCP connection, plain or TLS, with every wait bounded.
class TlsChannel {
 public:
  TlsChannel();
  TlsChannel(platform::Socket socket, std::chrono::seconds timeout, const CancelToken* cancel,
             std::string timeout_message);
  ~TlsChannel();
  TlsChannel(TlsChannel&&) noexcept;
  TlsChannel& operator=(TlsChannel&&) noexcept;

  [[nodiscard]] bool is_open() const;
  void follow_cancel(const CancelToken* cancel) noexcept { cancel_ = cancel; }
  [[nodiscard]] platform::Socket& socket();
  [[nodiscard]] SSL* ssl() const;
  [[nodiscard]] Clock::time_point deadline() const { return Clock::now() + timeout_; }

  // From now on every wait also ends with `message` once fewer than
  // LOW_SPEED_BYTES moved within the time-out; for data connections.
  void limit_speed(std::string message);

  // Client side of a TLS handshake; `resume` is the session to resume
  // (copied), or null. A certificate the check refuses ends it with
  // CertificateRejectedError (profile id and port left for the caller),
  // before a byte of ours goes over the connection.
  void start_tls(SSL_CTX* context, const std::string& host, SSL_SESSION* resume, bool data,
                 const CertificateCheck& check);

  // The server's certificate as the last handshake showed it, judged
  // against `context`'s roots and `host`; no profile id, port or pin.
  // Empty when the server showed none.
  [[nodiscard]] CertificateDetails certificate(SSL_CTX* context, const std::string& host) const;

  // Up to `size` bytes; 0 at the end of the stream.
  std::size_t read_some(char* buffer, std::size_t size, Clock::time_point until);

  // All of `data`; each wait for progress is bounded by the time-out.
  void write_all(std::string_view data);

  // Ends an upload: our close_notify, then the peer's (servers answer 426
  // when the client closes without the full exchange on TLS 1.3).
  void finish_sending();

  // Ends a download whose data all arrived: our close_notify, no waiting.
  void say_goodbye() noexcept;

  void close() noexcept;

 private:
  struct State;

  SSL* ssl_or_null() const noexcept;
  void wait(bool receive, Clock::time_point until);
  [[noreturn]] void fail_tls(int error);

  std::unique_ptr<State> state_;
  std::chrono::seconds timeout_{30};
  const CancelToken* cancel_ = nullptr;
  std::string timeout_message_;
  std::optional<LowSpeedLimit> low_speed_;
  std::string low_speed_message_;
};

}  // namespace tavrin::ftp
