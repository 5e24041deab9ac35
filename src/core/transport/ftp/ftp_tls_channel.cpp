#include "core/transport/ftp/ftp_tls_channel.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "platform/tls_roots.h"

namespace tavrin::ftp {
namespace {

using platform::Socket;

struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The reasons OpenSSL queued for the last failure, drained from its queue.
std::string openssl_errors() {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    char buffer[256];
    if (reason == nullptr) {
      ERR_error_string_n(code, buffer, sizeof buffer);
      reason = buffer;
    }
    if (!out.empty()) {
      out += "; ";
    }
    out += reason;
  }
  return out;
}

struct BioTarget {
  Socket* socket = nullptr;
  std::string failure;      // the first socket error, for the message
  std::uint64_t moved = 0;  // bytes through the socket either way, TLS records included
};

int bio_write(BIO* bio, const char* data, int size) {
  auto* target = static_cast<BioTarget*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  try {
    const auto sent = target->socket->send_some(data, static_cast<std::size_t>(size));
    if (sent == Socket::WOULD_BLOCK) {
      BIO_set_retry_write(bio);
      return -1;
    }
    target->moved += static_cast<std::uint64_t>(sent);
    return static_cast<int>(sent);
  } catch (const std::exception& e) {
    if (target->failure.empty()) {
      target->failure = e.what();
    }
    return -1;
  }
}

int bio_read(BIO* bio, char* data, int size) {
  auto* target = static_cast<BioTarget*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  try {
    const auto got = target->socket->receive_some(data, static_cast<std::size_t>(size));
    if (got == Socket::WOULD_BLOCK) {
      BIO_set_retry_read(bio);
      return -1;
    }
    target->moved += static_cast<std::uint64_t>(got);
    return static_cast<int>(got);
  } catch (const std::exception& e) {
    if (target->failure.empty()) {
      target->failure = e.what();
    }
    return -1;
  }
}

long bio_ctrl(BIO* /*bio*/, int command, long /*num*/, void* /*ptr*/) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* /*bio*/) {
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin socket");
    if (m == nullptr || BIO_meth_set_write(m, bio_write) != 1 ||
        BIO_meth_set_read(m, bio_read) != 1 || BIO_meth_set_ctrl(m, bio_ctrl) != 1 ||
        BIO_meth_set_create(m, bio_create) != 1 || BIO_meth_set_destroy(m, bio_destroy) != 1) {
      throw Error("TLS kann nicht eingerichtet werden: " + openssl_errors());
    }
    return m;
  }();
  return method;
}

}  // namespace

struct TlsChannel::State {
  Socket socket;
  BioTarget target;
  SslPtr ssl;  // last, so it goes first
};

SslCtxPtr tls_client_context() {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = context.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx) != 1) {
    throw Error("TLS kann nicht eingerichtet werden: " + openssl_errors());
  }
  // Besides the default files (and SSL_CERT_FILE), the roots of a system
  // whose store OpenSSL does not read.
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : platform::system_root_certificates()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* root = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (root != nullptr) {
      (void)X509_STORE_add_cert(trusted, root);  // a duplicate is no failure
      X509_free(root);
    }
  }
  ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

TlsChannel::TlsChannel() = default;

TlsChannel::TlsChannel(Socket socket, std::chrono::seconds timeout, const CancelToken* cancel,
                       std::string timeout_message)
    : state_(std::make_unique<State>()),
      timeout_(timeout),
      cancel_(cancel),
      timeout_message_(std::move(timeout_message)) {
  state_->socket = std::move(socket);
  state_->target.socket = &state_->socket;
}

TlsChannel::~TlsChannel() = default;
TlsChannel::TlsChannel(TlsChannel&&) noexcept = default;
TlsChannel& TlsChannel::operator=(TlsChannel&&) noexcept = default;

bool TlsChannel::is_open() const {
  return state_ && state_->socket.valid();
}

Socket& TlsChannel::socket() {
  return state_->socket;
}

SSL* TlsChannel::ssl() const {
  return state_ ? state_->ssl.get() : nullptr;
}

void TlsChannel::limit_speed(std::string message) {
  low_speed_.emplace(timeout_, state_->target.moved);
  low_speed_message_ = std::move(message);
}

void TlsChannel::start_tls(SSL_CTX* context, const std::string& host, SSL_SESSION* resume,
                           bool data) {
  state_->ssl.reset(SSL_new(context));
  SSL* ssl = state_->ssl.get();
  BIO* bio = ssl != nullptr ? BIO_new(socket_bio_method()) : nullptr;
  if (bio == nullptr) {
    throw Error("TLS kann nicht eingerichtet werden: " + openssl_errors());
  }
  BIO_set_data(bio, &state_->target);
  SSL_set_bio(ssl, bio, bio);
  // An IP literal is no server name (RFC 6066); the host check below still
  // compares it with the certificate's IP addresses.
  if (!platform::is_ip_literal(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    throw Error("TLS kann nicht eingerichtet werden: " + openssl_errors());
  }
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    throw Error("TLS kann nicht eingerichtet werden: " + openssl_errors());
  }
  if (resume != nullptr) {
    // A TLS 1.3 session may be resumed only once: every data connection
    // gets its own copy of the control connection's session.
    const SessionPtr copy(SSL_SESSION_dup(resume));
    if (!copy || SSL_set_session(ssl, copy.get()) != 1) {
      throw Error("TLS-Sitzung kann nicht übernommen werden: " + openssl_errors());
    }
  }
  if (data) {
    // The end of a data transfer is confirmed by the server's reply on the
    // protected control connection, so an EOF without close_notify
    // cannot truncate a file unnoticed.
    SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  const auto until = deadline();
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) {
      return;
    }
    const int error = SSL_get_error(ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      wait(error == SSL_ERROR_WANT_READ, until);
      continue;
    }
    const long verify = SSL_get_verify_result(ssl);
    std::string why;
    if (verify != X509_V_OK) {
      why = std::string("Zertifikat abgelehnt: ") + X509_verify_cert_error_string(verify);
    } else if (!state_->target.failure.empty()) {
      why = state_->target.failure;
    } else {
      why = openssl_errors();
    }
    if (why.empty()) {
      why = "Verbindung während des Handshakes beendet";
    }
    throw Error("TLS-Handshake mit " + host + " fehlgeschlagen: " + why);
  }
}

std::size_t TlsChannel::read_some(char* buffer, std::size_t size, Clock::time_point until) {
  if (SSL* ssl = state_->ssl.get()) {
    for (;;) {
      ERR_clear_error();
      std::size_t got = 0;
      const int rc = SSL_read_ex(ssl, buffer, size, &got);
      if (rc == 1) {
        return got;
      }
      const int error = SSL_get_error(ssl, rc);
      if (error == SSL_ERROR_ZERO_RETURN) {
        return 0;
      }
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        wait(error == SSL_ERROR_WANT_READ, until);
        continue;
      }
      if (error == SSL_ERROR_SSL &&
          ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
      }
      fail_tls(error);
    }
  }
  for (;;) {
    const auto got = state_->socket.receive_some(buffer, size);
    if (got != Socket::WOULD_BLOCK) {
      state_->target.moved += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    wait(true, until);
  }
}

void TlsChannel::write_all(std::string_view data) {
  while (!data.empty()) {
    if (SSL* ssl = state_->ssl.get()) {
      ERR_clear_error();
      std::size_t sent = 0;
      const int rc = SSL_write_ex(ssl, data.data(), data.size(), &sent);
      if (rc == 1) {
        data.remove_prefix(sent);
        continue;
      }
      const int error = SSL_get_error(ssl, rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        wait(error == SSL_ERROR_WANT_READ, deadline());
        continue;
      }
      fail_tls(error);
    }
    const auto sent = state_->socket.send_some(data.data(), data.size());
    if (sent == Socket::WOULD_BLOCK) {
      wait(false, deadline());
    } else {
      state_->target.moved += static_cast<std::uint64_t>(sent);
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
}

void TlsChannel::finish_sending() {
  SSL* ssl = state_->ssl.get();
  if (ssl == nullptr) {
    return;
  }
  const auto until = deadline();
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_shutdown(ssl);
    if (rc == 1) {
      return;
    }
    if (rc == 0) {
      break;
    }
    const int error = SSL_get_error(ssl, rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      fail_tls(error);
    }
    wait(error == SSL_ERROR_WANT_READ, until);
  }
  char scratch[4096];
  while (read_some(scratch, sizeof scratch, until) != 0) {
  }
}

void TlsChannel::say_goodbye() noexcept {
  if (SSL* ssl = ssl_or_null()) {
    (void)SSL_shutdown(ssl);
    ERR_clear_error();
  }
}

void TlsChannel::close() noexcept {
  state_.reset();
}

SSL* TlsChannel::ssl_or_null() const noexcept {
  return state_ ? state_->ssl.get() : nullptr;
}

void TlsChannel::wait(bool receive, Clock::time_point until) {
  const std::string* message = &timeout_message_;
  if (low_speed_) {
    low_speed_->observe(state_->target.moved);
    if (low_speed_->deadline() <= until) {
      until = low_speed_->deadline();
      message = &low_speed_message_;
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (!state_->socket.wait(receive ? Socket::Direction::receive : Socket::Direction::send,
                           std::max(left, std::chrono::milliseconds(0)), cancel_)) {
    throw TimeoutError(*message);
  }
}

void TlsChannel::fail_tls(int error) {
  if (!state_->target.failure.empty()) {
    throw Error(state_->target.failure);
  }
  const std::string reasons = openssl_errors();
  if (error == SSL_ERROR_SYSCALL || reasons.empty()) {
    throw Error("Verbindung unerwartet beendet");
  }
  throw Error("TLS-Fehler: " + reasons);
}

}  // namespace tavrin::ftp
