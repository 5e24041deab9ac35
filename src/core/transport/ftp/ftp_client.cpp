#include "core/transport/ftp/ftp_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/transport/ftp/ftp_reply.h"
#include "core/transport/low_speed.h"
#include "platform/socket.h"
#include "platform/tls_roots.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Socket;

// Largest listing of one directory (MLSD or LIST) we hold in memory.
constexpr std::size_t MAX_LISTING_BYTES = 64 * 1024 * 1024;
constexpr std::size_t BLOCK_SIZE = 1024 * 1024;
// Files up to this size go out on a plain data connection as soon as it
// stands, without waiting for the server's go-ahead: a round trip less per
// small file. The bytes fit in what the server's system takes for a
// connection not yet accepted, so a refused STOR never holds us.
constexpr std::uint64_t EAGER_STORE_BYTES = 64 * 1024;

// "Service not available, closing control connection".
constexpr int SERVICE_CLOSING = 421;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct SessionFree {
  void operator()(SSL_SESSION* p) const noexcept { SSL_SESSION_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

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

// --- Text encoding of the control connection --------------------------------

class Codec {
 public:
  explicit Codec(const std::string& name) : name_(name) {
    UErrorCode status = U_ZERO_ERROR;
    if (!name.empty()) {
      converter_ = ucnv_open(name.c_str(), &status);
    }
    if (name.empty() || U_FAILURE(status) || converter_ == nullptr) {
      throw ValueError("Unbekannte Zeichenkodierung: " + name);
    }
    // Commands and reply codes are ASCII: an encoding that maps ASCII to
    // other bytes (UTF-16, EBCDIC) cannot speak FTP.
    std::string ascii;
    for (char c = ' '; c <= '~'; ++c) {
      ascii += c;
    }
    if (encode(ascii) != ascii) {
      ucnv_close(converter_);
      throw ValueError("Zeichenkodierung eignet sich nicht für FTP: " + name);
    }
  }
  ~Codec() { ucnv_close(converter_); }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // UTF-8 to the encoding; nullopt when the text is not valid UTF-8 or holds
  // a character the encoding lacks.
  [[nodiscard]] std::optional<std::string> encode(std::string_view utf8) const {
    std::u16string wide;
    if (!to_utf16(utf8, wide)) {
      return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter_);
    ucnv_setFromUCallBack(converter_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
    const auto length = static_cast<int32_t>(wide.size());
    const int32_t needed = ucnv_fromUChars(converter_, nullptr, 0, wide.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
      return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    ucnv_reset(converter_);
    ucnv_fromUChars(converter_, out.data(), needed, wide.data(), length, &status);
    if (U_FAILURE(status)) {
      return std::nullopt;
    }
    return out;
  }

  // The encoding to UTF-8. Strict: nullopt for bytes the encoding does not
  // define. Lenient: such bytes become replacement characters.
  [[nodiscard]] std::optional<std::string> decode(std::string_view bytes, bool strict) const {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter_);
    ucnv_setToUCallBack(converter_,
                        strict ? UCNV_TO_U_CALLBACK_STOP : UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr,
                        nullptr, nullptr, &status);
    const auto length = static_cast<int32_t>(bytes.size());
    const int32_t needed = ucnv_toUChars(converter_, nullptr, 0, bytes.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
      return std::nullopt;
    }
    std::u16string wide(static_cast<std::size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    ucnv_reset(converter_);
    ucnv_toUChars(converter_, wide.data(), needed, bytes.data(), length, &status);
    if (U_FAILURE(status)) {
      return std::nullopt;
    }
    return from_utf16(wide);
  }

 private:
  static bool to_utf16(std::string_view utf8, std::u16string& out) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    const auto length = static_cast<int32_t>(utf8.size());
    u_strFromUTF8(nullptr, 0, &needed, utf8.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
      return false;
    }
    out.assign(static_cast<std::size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), needed, nullptr, utf8.data(), length, &status);
    return U_SUCCESS(status);
  }

  static std::string from_utf16(const std::u16string& wide) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    const auto length = static_cast<int32_t>(wide.size());
    u_strToUTF8(nullptr, 0, &needed, wide.data(), length, &status);
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), needed, nullptr, wide.data(), length, &status);
    return out;
  }

  std::string name_;
  UConverter* converter_ = nullptr;
};

// --- OpenSSL over our non-blocking sockets ----------------------------------
// A BIO of our own instead of SSL_set_fd: writes go through send() with
// MSG_NOSIGNAL (no SIGPIPE from a vanished peer) and socket failures keep
// their message for the user.

// A wait of a connection that ran out of time.
class TimeoutError final : public Error {
 public:
  using Error::Error;
};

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

struct ChannelState {
  Socket socket;
  BioTarget target;
  SslPtr ssl;  // last, so it goes first
};

// One TCP connection, plain or TLS, with every wait bounded.
class Channel {
 public:
  Channel() = default;
  Channel(Socket socket, std::chrono::seconds timeout, const CancelToken* cancel,
          std::string timeout_message)
      : state_(std::make_unique<ChannelState>()),
        timeout_(timeout),
        cancel_(cancel),
        timeout_message_(std::move(timeout_message)) {
    state_->socket = std::move(socket);
    state_->target.socket = &state_->socket;
  }

  [[nodiscard]] bool is_open() const { return state_ && state_->socket.valid(); }
  void follow_cancel(const CancelToken* cancel) noexcept { cancel_ = cancel; }
  [[nodiscard]] Socket& socket() { return state_->socket; }
  [[nodiscard]] SSL* ssl() const { return state_ ? state_->ssl.get() : nullptr; }
  [[nodiscard]] Clock::time_point deadline() const { return Clock::now() + timeout_; }

  // From now on every wait also ends with `message` once fewer than
  // LOW_SPEED_BYTES moved within the time-out; for data connections.
  void limit_speed(std::string message) {
    low_speed_.emplace(timeout_, state_->target.moved);
    low_speed_message_ = std::move(message);
  }

  // Client side of a TLS handshake; `resume` is the session to resume
  // (copied), or null.
  void start_tls(SSL_CTX* context, const std::string& host, SSL_SESSION* resume, bool data) {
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

  // Up to `size` bytes; 0 at the end of the stream.
  std::size_t read_some(char* buffer, std::size_t size, Clock::time_point until) {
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

  // All of `data`; each wait for progress is bounded by the time-out.
  void write_all(std::string_view data) {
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

  // Ends an upload: our close_notify, then the peer's (servers answer 426
  // when the client closes without the full exchange on TLS 1.3).
  void finish_sending() {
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

  // Ends a download whose data all arrived: our close_notify, no waiting.
  void say_goodbye() noexcept {
    if (SSL* ssl = ssl_or_null()) {
      (void)SSL_shutdown(ssl);
      ERR_clear_error();
    }
  }

  void close() noexcept { state_.reset(); }

 private:
  SSL* ssl_or_null() const noexcept { return state_ ? state_->ssl.get() : nullptr; }

  void wait(bool receive, Clock::time_point until) {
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

  [[noreturn]] void fail_tls(int error) {
    if (!state_->target.failure.empty()) {
      throw Error(state_->target.failure);
    }
    const std::string reasons = openssl_errors();
    if (error == SSL_ERROR_SYSCALL || reasons.empty()) {
      throw Error("Verbindung unerwartet beendet");
    }
    throw Error("TLS-Fehler: " + reasons);
  }

  std::unique_ptr<ChannelState> state_;
  std::chrono::seconds timeout_{30};
  const CancelToken* cancel_ = nullptr;
  std::string timeout_message_;
  std::optional<LowSpeedLimit> low_speed_;
  std::string low_speed_message_;
};

std::string first_word(std::string_view line) {
  return std::string(line.substr(0, line.find(' ')));
}

}  // namespace

// --- The client --------------------------------------------------------------

struct FtpClient::Impl {
  explicit Impl(FtpClientOptions o) : options(std::move(o)), codec(options.encoding) {
    options.timeout = std::max(options.timeout, std::chrono::seconds(1));
  }

  FtpClientOptions options;
  Codec codec;
  SslCtxPtr context;
  Channel control;
  ftp::ReplyParser parser;
  SessionPtr control_session;
  platform::SocketAddress peer;
  platform::SocketAddress local;
  bool protect = false;
  bool binary = false;
  bool epsv_refused = false;
  bool unix_mode_listed = false;
  bool utf8_listed = false;
  // The server's 421, once it sent one: the reason the session ends.
  std::optional<FtpReply> closing;
  // An EPSV went out ahead of the next transfer; its reply is still due.
  bool passive_ahead = false;
  // The passive port of the last data connection, and one that a transfer
  // filled before the server refused it: a server that offered that port
  // again could hand those bytes to the next transfer.
  int data_port = 0;
  std::optional<int> stale_port;
  std::string broken;  // why the control connection is out of step
  std::vector<char> block;

  [[nodiscard]] Clock::time_point deadline() const { return Clock::now() + options.timeout; }

  std::string control_timeout_message() const {
    return "Zeitüberschreitung: Der FTP-Server " + options.host + " hat nicht innerhalb von " +
           std::to_string(options.timeout.count()) + " Sekunden geantwortet";
  }

  std::string data_timeout_message() const {
    return "Zeitüberschreitung bei der FTP-Datenverbindung nach " +
           std::to_string(options.timeout.count()) + " Sekunden";
  }

  std::string low_speed_message() const {
    return "Zeitüberschreitung bei der FTP-Datenverbindung: weniger als " +
           std::to_string(LowSpeedLimit::LOW_SPEED_BYTES / 1024) + " KiB in " +
           std::to_string(options.timeout.count()) + " Sekunden übertragen";
  }

  void mark_broken(const std::string& why) {
    if (broken.empty()) {
      broken = why;
    }
  }

  void ensure_usable() const {
    if (!control.is_open()) {
      throw Error("Keine FTP-Verbindung");
    }
    if (!broken.empty()) {
      throw Error("FTP-Verbindung nach einem Fehler nicht mehr benutzbar: " + broken);
    }
  }

  void build_context() {
    context.reset(SSL_CTX_new(TLS_client_method()));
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
  }

  // Runs `step`; any failure but a server's reply leaves the control
  // connection out of step.
  template <class Step>
  auto guarded(Step&& step) {
    try {
      return step();
    } catch (const FtpReplyError&) {
      throw;
    } catch (const Interrupted&) {
      mark_broken("Abgebrochen.");
      throw;
    } catch (const std::exception& e) {
      mark_broken(e.what());
      throw;
    }
  }

  // `line` in the connection's encoding, checked for what a command may
  // not carry.
  std::string encode_command(std::string_view line) const {
    // Only the verb goes into messages: the rest may be a password.
    const auto bytes = codec.encode(line);
    if (!bytes) {
      throw ValueError("FTP-Befehl " + first_word(line) +
                       " lässt sich nicht in der Zeichenkodierung " + codec.name() + " darstellen");
    }
    if (bytes->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw ValueError("Unzulässiges Steuerzeichen in FTP-Befehl " + first_word(line));
    }
    return *bytes;
  }

  void send_line(std::string_view line) { send_lines({std::string(line)}); }

  // Several commands in one write; none goes out unless all can.
  void send_lines(const std::vector<std::string>& lines) {
    ensure_usable();
    std::string bytes;
    for (const auto& line : lines) {
      bytes += encode_command(line);
      bytes += "\r\n";
    }
    guarded([&] { control.write_all(bytes); });
    if (passive_ahead) {
      // No transfer came for the EPSV sent ahead: its reply comes first,
      // read now that the next command is on its way.
      passive_ahead = false;
      try {
        (void)final_reply();
      } catch (const FtpReplyError& e) {
        epsv_refused = epsv_refused || e.refusal();
      }
    }
  }

  FtpReply to_reply(const ftp::RawReply& raw) const {
    FtpReply reply{raw.code, {}};
    for (const auto& line : raw.lines) {
      if (!reply.text.empty()) {
        reply.text += '\n';
      }
      reply.text += ftp::printable_line(codec.decode(line, false).value_or(line), 2000);
    }
    return reply;
  }

  std::pair<FtpReply, ftp::RawReply> read_raw_reply(Clock::time_point until) {
    ensure_usable();
    return guarded([&] {
      char buffer[16384];
      for (;;) {
        if (auto raw = parser.next()) {
          FtpReply reply = to_reply(*raw);
          if (reply.code == SERVICE_CLOSING) {
            closing = reply;
          }
          return std::make_pair(std::move(reply), std::move(*raw));
        }
        const std::size_t got = control.read_some(buffer, sizeof buffer, until);
        if (got == 0) {
          // A server that said why it ends the session (421, answering the
          // first of several requests sent together) is quoted, not the
          // closed connection the later ones meet.
          if (closing) {
            throw Error(closing->text);
          }
          throw Error("Der FTP-Server " + options.host + " hat die Verbindung geschlossen");
        }
        parser.feed(std::string_view(buffer, got));
      }
    });
  }

  FtpReply read_reply(Clock::time_point until) { return read_raw_reply(until).first; }

  // The final reply to a command, preliminary replies skipped; the time-out
  // covers them all.
  std::pair<FtpReply, ftp::RawReply> final_reply() { return final_reply(deadline()); }

  std::pair<FtpReply, ftp::RawReply> final_reply(Clock::time_point until) {
    auto reply = read_raw_reply(until);
    while (reply.first.code < 200) {
      reply = read_raw_reply(until);
    }
    if (reply.first.code >= 400) {
      throw FtpReplyError(reply.first);
    }
    return reply;
  }

  FtpReply command(std::string_view line) {
    send_line(line);
    return final_reply().first;
  }

  FtpReply void_command(std::string_view line) {
    FtpReply reply = command(line);
    if (reply.code / 100 != 2) {
      throw FtpReplyError(reply);
    }
    return reply;
  }

  // --- data connections ---

  std::pair<std::string, int> passive_endpoint() {
    auto endpoint = announced_endpoint();
    if (stale_port == endpoint.second) {
      const std::string why =
          "Der FTP-Server bietet den Datenport einer abgelehnten Übertragung erneut an";
      mark_broken(why);
      throw Error(why);
    }
    stale_port.reset();
    data_port = endpoint.second;
    return endpoint;
  }

  std::pair<std::string, int> announced_endpoint() {
    // The address a server announces is never used: connecting where the
    // control connection goes keeps a server (or a NAT in between) from
    // sending us to a third host.
    if (passive_ahead) {
      passive_ahead = false;
      try {
        const FtpReply reply = final_reply().first;
        if (const auto port = reply.code == 229 ? ftp::parse_epsv_port(reply.text) : std::nullopt) {
          return {peer.ip, *port};
        }
      } catch (const FtpReplyError& e) {
        epsv_refused = epsv_refused || e.refusal();
      }
      // Anything else: asked once more below, where it counts.
    }
    if (!epsv_refused) {
      try {
        const FtpReply reply = void_command("EPSV");
        const auto port = reply.code == 229 ? ftp::parse_epsv_port(reply.text) : std::nullopt;
        if (!port) {
          throw Error("Ungültige EPSV-Antwort des FTP-Servers: " + reply.text);
        }
        return {peer.ip, *port};
      } catch (const FtpReplyError& e) {
        if (!e.refusal()) {
          throw;
        }
        epsv_refused = true;
      }
    }
    const FtpReply reply = void_command("PASV");
    const auto address = reply.code == 227 ? ftp::parse_pasv_address(reply.text) : std::nullopt;
    if (!address) {
      throw Error("Ungültige PASV-Antwort des FTP-Servers: " + reply.text);
    }
    return {peer.ip, address->port};
  }

  // Sends a transfer command and takes its preliminary reply.
  void start_transfer(std::string_view line) {
    send_line(line);
    await_transfer_start();
  }

  // The server's first reply to a transfer command already sent.
  void await_transfer_start() {
    const FtpReply reply = read_reply(deadline());
    if (reply.code >= 400) {
      throw FtpReplyError(reply);
    }
    if (reply.code >= 200) {
      mark_broken(reply.text);
      throw FtpReplyError(reply);
    }
  }

  // Called from a handler while the final reply of a transfer is due: drops
  // the data connection and reads that reply so the control connection stays
  // in step. A negative reply is the better message; otherwise the original
  // failure passes on.
  [[noreturn]] void fail_transfer(Channel& data, bool start_due = false) {
    data.close();
    const std::exception_ptr original = std::current_exception();
    try {
      throw;
    } catch (const Interrupted&) {
      mark_broken("Abgebrochen.");
      throw;
    } catch (const TimeoutError& e) {
      // A server too slow for the data connection is not waited for a
      // second time for its reply: the run ends within one time-out.
      mark_broken(e.what());
      throw;
    } catch (...) {
    }
    if (broken.empty()) {
      std::optional<FtpReply> late;
      try {
        late = read_reply(deadline());
      } catch (const Error&) {
      }
      if (late && start_due) {
        late = final_after_eager_data(*late);
      }
      if (late && late->code >= 400) {
        throw FtpReplyError(*late);
      }
      if (late && late->code < 200) {
        mark_broken(late->text);
      }
    }
    std::rethrow_exception(original);
  }

  // The final reply of a transfer whose data went out before its
  // preliminary reply was read, given the first reply read after it.
  std::optional<FtpReply> final_after_eager_data(FtpReply reply) {
    if (reply.code < 200) {
      try {
        return read_reply(deadline());
      } catch (const Error&) {
        return std::nullopt;
      }
    }
    if (reply.code >= 400) {
      // Refused before the server took the connection: it may still sit
      // in the server's queue with our bytes.
      stale_port = data_port;
    }
    return reply;
  }

  // With `eager` and a plain passive connection, `start_due` tells that the
  // server's preliminary reply is left unread, so that the data can go out
  // at once.
  Channel open_data(std::string_view line, bool eager, bool& start_due) {
    ensure_usable();
    Channel data;
    start_due = false;
    if (options.passive) {
      const auto [ip, port] = passive_endpoint();
      // The command travels while the data connection is made: the server
      // answers once it has both, a round trip sooner than one after the
      // other.
      send_line(line);
      try {
        data = Channel(Socket::connect(ip, port, options.timeout, options.cancel), options.timeout,
                       options.cancel, data_timeout_message());
      } catch (...) {
        // A server that refused the command may have closed its port
        // already; its reply then says more than the failed connection.
        fail_transfer(data);
      }
      if (eager && !protect) {
        start_due = true;
        data.limit_speed(low_speed_message());
        return data;
      }
      try {
        await_transfer_start();
      } catch (...) {
        data.close();
        throw;
      }
    } else {
      Socket listener = Socket::listen_on({local.ipv6, local.ip, 0});
      const auto address = listener.local_address();
      if (address.ipv6) {
        void_command("EPRT |2|" + address.ip + "|" + std::to_string(address.port) + "|");
      } else {
        std::string host = address.ip;
        std::replace(host.begin(), host.end(), '.', ',');
        void_command("PORT " + host + "," + std::to_string(address.port / 256) + "," +
                     std::to_string(address.port % 256));
      }
      start_transfer(line);
      try {
        data = accept_from_server(listener);
      } catch (...) {
        fail_transfer(data);
      }
    }
    if (protect) {
      try {
        data.start_tls(context.get(), options.host, session_for_data(), true);
      } catch (...) {
        fail_transfer(data);
      }
    }
    // After the handshake, which has a time-out of its own as a whole.
    data.limit_speed(low_speed_message());
    return data;
  }

  Channel accept_from_server(Socket& listener) {
    const auto until = deadline();
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      Socket socket = listener.accept(std::max(left, std::chrono::milliseconds(0)), options.cancel);
      if (!socket.valid()) {
        throw Error("Der FTP-Server hat die Datenverbindung nicht rechtzeitig aufgebaut");
      }
      // Only the server may deliver or take the data; anybody else who
      // finds the port is turned away.
      if (socket.peer_address().ip == peer.ip) {
        return Channel(std::move(socket), options.timeout, options.cancel, data_timeout_message());
      }
    }
  }

  SSL_SESSION* session_for_data() {
    // Taken at the first data connection, long after the login's replies
    // were read: TLS 1.3 session tickets arrive only after the handshake.
    if (!control_session) {
      control_session.reset(SSL_get1_session(control.ssl()));
    }
    return control_session.get();
  }

  template <class Body>
  void transfer(std::string_view line, bool binary_data, Body&& body, bool eager = false) {
    if (binary_data && !binary) {
      // The type stays for the session; one TYPE I serves every transfer.
      void_command("TYPE I");
      binary = true;
    }
    bool start_due = false;
    Channel data = open_data(line, eager, start_due);
    try {
      body(data);
    } catch (...) {
      fail_transfer(data, start_due);
    }
    data.close();
    if (start_due) {
      // The server's go-ahead and its final reply now come close together.
      // A server that holds a reply back until the last one is
      // acknowledged (Nagle's algorithm) would otherwise wait for our
      // delayed acknowledgement.
      control.socket().acknowledge_at_once();
    }
    FtpReply reply = read_reply(deadline());
    if (start_due) {
      if (reply.code < 200) {
        reply = read_reply(deadline());
      } else if (reply.code >= 400) {
        (void)final_after_eager_data(reply);
      }
    }
    if (reply.code / 100 != 2) {
      if (reply.code < 400) {
        mark_broken(reply.text);
      }
      throw FtpReplyError(reply);
    }
  }

  void check_cancel() const {
    if (options.cancel != nullptr) {
      options.cancel->throw_if_requested();
    }
  }

  std::vector<char>& transfer_block() {
    block.resize(BLOCK_SIZE);
    return block;
  }

  // The non-empty lines of a listing that `line` (MLSD, LIST) asks for.
  std::vector<std::string> listing_lines(std::string_view line);
  // A listed name in UTF-8; nullopt for a name the encoding cannot read.
  std::optional<std::string> listed_name(std::string_view raw) const;
  // The doubt about a listing line whose name the encoding cannot read.
  std::string undecodable(std::string_view line) const;
  // The entry of a LIST line; UNREADABLE for a line of another form.
  FtpListEntry unix_entry(std::string_view line) const;
  // The entries of a STAT reply for `directory`, nullopt for a reply of
  // another form than ProFTPD's.
  std::optional<std::vector<FtpListEntry>> stat_entries(const ftp::RawReply& raw,
                                                        const std::string& directory) const;
};

FtpClient::FtpClient(FtpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FtpClient::~FtpClient() = default;

bool FtpClient::broken() const noexcept {
  return !impl_->broken.empty();
}

FtpReply FtpClient::connect() {
  Impl& s = *impl_;
  if (s.options.security != FtpSecurity::plain) {
    s.build_context();
  }
  s.control =
      Channel(Socket::connect(s.options.host, s.options.port, s.options.timeout, s.options.cancel),
              s.options.timeout, s.options.cancel, s.control_timeout_message());
  s.peer = s.control.socket().peer_address();
  s.local = s.control.socket().local_address();
  if (s.options.security == FtpSecurity::implicit_tls) {
    s.guarded([&] { s.control.start_tls(s.context.get(), s.options.host, nullptr, false); });
  }
  const auto until = s.deadline();
  FtpReply greeting = s.read_reply(until);
  while (greeting.code < 200) {
    greeting = s.read_reply(until);
  }
  if (greeting.code / 100 != 2) {
    throw FtpReplyError(greeting);
  }
  return greeting;
}

void FtpClient::login(const std::string& user, const std::string& password) {
  Impl& s = *impl_;
  if (s.options.security == FtpSecurity::explicit_tls) {
    s.void_command("AUTH TLS");
    if (s.parser.has_partial()) {
      // Plain-text bytes after the go-ahead would be taken as if they had
      // come over TLS.
      s.mark_broken("Daten vor dem TLS-Handshake");
      throw Error("Der FTP-Server hat vor dem TLS-Handshake weitere Daten gesendet");
    }
    s.guarded([&] { s.control.start_tls(s.context.get(), s.options.host, nullptr, false); });
  }
  FtpReply reply = s.command("USER " + user);
  if (reply.code / 100 == 3) {
    reply = s.command("PASS " + password);
  }
  if (reply.code / 100 != 2) {
    throw FtpReplyError(reply);
  }
}

void FtpClient::protect_data() {
  impl_->void_command("PBSZ 0");
  impl_->void_command("PROT P");
  impl_->protect = true;
}

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The UNIX.mode fact of an MLST reply's entry line (" fact=value;...; name")
// when the entry is a plain file; octal digits only.
std::optional<std::string> unix_mode_of(const ftp::RawReply& raw) {
  for (const auto& line : raw.lines) {
    if (line.empty() || line.front() != ' ') {
      continue;
    }
    const std::string entry = line.substr(1);
    const auto facts_end = entry.find(' ');
    const std::string facts = lower_ascii(entry.substr(0, facts_end));
    std::optional<std::string> mode;
    bool file = false;
    std::size_t start = 0;
    while (start < facts.size()) {
      const auto end = std::min(facts.find(';', start), facts.size());
      const std::string fact = facts.substr(start, end - start);
      start = end + 1;
      const auto equals = fact.find('=');
      if (equals == std::string::npos) {
        continue;
      }
      const std::string key = fact.substr(0, equals);
      const std::string value = fact.substr(equals + 1);
      if (key == "type") {
        file = value == "file";
      } else if (key == "unix.mode" && !value.empty() && value.size() <= 5 &&
                 value.find_first_not_of("01234567") == std::string::npos) {
        mode = value;
      }
    }
    return file ? mode : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void FtpClient::negotiate_features() {
  Impl& s = *impl_;
  s.send_line("FEAT");
  ftp::RawReply raw;
  try {
    auto answer = s.final_reply();
    if (answer.first.code != 211) {
      return;
    }
    raw = std::move(answer.second);
  } catch (const FtpReplyError&) {
    return;  // no FEAT: none of what it would tell
  }
  bool& utf8 = s.utf8_listed;
  for (const auto& line : raw.lines) {
    const std::string feature = lower_ascii(trimmed(line));
    utf8 = utf8 || feature == "utf8";
    if (feature.starts_with("mlst") && feature.find("unix.mode") != std::string::npos) {
      s.unix_mode_listed = true;
    }
  }
  if (utf8 && sends_utf8()) {
    try {
      (void)s.command("OPTS UTF8 ON");
    } catch (const FtpReplyError&) {
      // Servers that always speak UTF-8 may refuse to be told.
    }
  }
}

bool FtpClient::lists_utf8() const noexcept {
  return impl_->utf8_listed;
}

bool FtpClient::sends_utf8() const {
  const std::string encoding = lower_ascii(impl_->codec.name());
  return encoding == "utf-8" || encoding == "utf8";
}

bool FtpClient::lists_unix_mode() const noexcept {
  return impl_->unix_mode_listed;
}

std::vector<std::optional<std::string>> FtpClient::unix_modes(
    const std::vector<std::string>& names) {
  Impl& s = *impl_;
  std::vector<std::string> lines;
  lines.reserve(names.size());
  for (const auto& name : names) {
    lines.push_back("MLST " + name);
  }
  s.send_lines(lines);
  const auto until = s.deadline();
  std::vector<std::optional<std::string>> modes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      const auto [reply, raw] = s.final_reply(until);
      modes.push_back(reply.code / 100 == 2 ? unix_mode_of(raw) : std::nullopt);
    } catch (const FtpReplyError&) {
      modes.emplace_back();  // absent, or not to be looked at
    }
  }
  return modes;
}

FtpReply FtpClient::command(std::string_view line) {
  return impl_->command(line);
}

FtpReply FtpClient::void_command(std::string_view line) {
  return impl_->void_command(line);
}

std::optional<std::string> FtpClient::pwd() {
  Impl& s = *impl_;
  s.send_line("PWD");
  const auto [reply, raw] = s.final_reply();
  if (reply.code != 257) {
    return std::nullopt;
  }
  const auto quoted = ftp::parse_257_path(raw.lines.front());
  if (!quoted) {
    return std::nullopt;
  }
  return s.codec.decode(*quoted, true);
}

void FtpClient::cwd(std::string_view directory) {
  impl_->void_command("CWD " + std::string(directory));
}

void FtpClient::mkd(std::string_view directory) {
  impl_->void_command("MKD " + std::string(directory));
}

namespace {

// The size of a positive reply to SIZE; nullopt for one that is no 213.
std::optional<std::int64_t> size_of(const FtpReply& reply, const ftp::RawReply& raw) {
  if (reply.code != 213) {
    return std::nullopt;
  }
  const auto value = ftp::parse_213_size(raw.lines.back());
  if (!value) {
    throw Error("Ungültige Größenangabe des FTP-Servers: " + reply.text);
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> FtpClient::size(std::string_view name) {
  Impl& s = *impl_;
  s.send_line("SIZE " + std::string(name));
  const auto [reply, raw] = s.final_reply();
  return size_of(reply, raw);
}

FtpClient::SizeAndRenameFrom FtpClient::size_and_rename_from(std::string_view name) {
  Impl& s = *impl_;
  s.send_lines({"SIZE " + std::string(name), "RNFR " + std::string(name)});
  SizeAndRenameFrom out;
  const auto until = s.deadline();
  try {
    const auto [reply, raw] = s.final_reply(until);
    out.size = size_of(reply, raw);
  } catch (const FtpReplyError&) {
    out.size_failure = std::current_exception();
  } catch (const Error&) {
    if (broken()) {
      throw;
    }
    out.size_failure = std::current_exception();
  }
  try {
    const FtpReply reply = s.final_reply(until).first;
    if (reply.code / 100 != 3) {
      throw FtpReplyError(reply);
    }
  } catch (const FtpReplyError&) {
    out.rename_failure = std::current_exception();
  }
  return out;
}

void FtpClient::rename_to(std::string_view name) {
  Impl& s = *impl_;
  // Uploads come in series: the next one's EPSV travels with this RNTO
  // instead of costing a round trip of its own.
  if (s.options.passive && !s.epsv_refused) {
    s.send_lines({"RNTO " + std::string(name), "EPSV"});
    s.passive_ahead = true;
  } else {
    s.send_line("RNTO " + std::string(name));
  }
  const FtpReply reply = s.final_reply().first;
  if (reply.code / 100 != 2) {
    throw FtpReplyError(reply);
  }
}

void FtpClient::mkd_and_cwd(const std::vector<std::string>& folders) {
  Impl& s = *impl_;
  if (folders.empty()) {
    return;
  }
  std::vector<std::string> lines;
  lines.reserve(folders.size() + 1);
  for (const auto& folder : folders) {
    lines.push_back("MKD " + folder);
  }
  lines.push_back("CWD " + folders.back());
  s.send_lines(lines);
  const auto until = s.deadline();
  // Any failure of an MKD other than a refusal counts first; every reply is
  // read before anything is thrown.
  std::exception_ptr failure;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool is_cwd = i + 1 == lines.size();
    try {
      const FtpReply reply = s.final_reply(until).first;
      if (reply.code / 100 != 2) {
        throw FtpReplyError(reply);
      }
    } catch (const FtpReplyError& e) {
      if ((is_cwd || !e.refusal()) && !failure) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void FtpClient::rename(std::string_view from, std::string_view to) {
  const FtpReply reply = impl_->command("RNFR " + std::string(from));
  if (reply.code / 100 != 3) {
    throw FtpReplyError(reply);
  }
  impl_->void_command("RNTO " + std::string(to));
}

void FtpClient::dele(std::string_view name) {
  const FtpReply reply = impl_->command("DELE " + std::string(name));
  if (reply.code != 250 && reply.code != 200) {
    throw FtpReplyError(reply);
  }
}

void FtpClient::store(std::string_view name, SourceFile& source,
                      const std::function<void(std::uint64_t sent)>& on_sent) {
  Impl& s = *impl_;
  std::error_code size_error;
  const auto size = std::filesystem::file_size(source.path(), size_error);
  const bool eager = !size_error && size <= EAGER_STORE_BYTES;
  auto& block = s.transfer_block();
  s.transfer(
      "STOR " + std::string(name), true,
      [&](Channel& data) {
        std::uint64_t sent = 0;
        for (;;) {
          s.check_cancel();
          const std::size_t got = source.read(block.data(), block.size());
          if (got == 0) {
            break;
          }
          data.write_all(std::string_view(block.data(), got));
          sent += got;
          if (on_sent) {
            on_sent(sent);
          }
        }
        data.finish_sending();
      },
      eager);
}

void FtpClient::retrieve(std::string_view name,
                         const std::function<void(const char*, std::size_t)>& sink) {
  Impl& s = *impl_;
  auto& block = s.transfer_block();
  s.transfer("RETR " + std::string(name), true, [&](Channel& data) {
    for (;;) {
      s.check_cancel();
      const std::size_t got = data.read_some(block.data(), block.size(), data.deadline());
      if (got == 0) {
        break;
      }
      sink(block.data(), got);
    }
    data.say_goodbye();
  });
}

std::vector<std::string> FtpClient::Impl::listing_lines(std::string_view line) {
  std::string listing;
  transfer(line, false, [&](Channel& data) {
    char buffer[65536];
    for (;;) {
      check_cancel();
      const std::size_t got = data.read_some(buffer, sizeof buffer, data.deadline());
      if (got == 0) {
        break;
      }
      listing.append(buffer, got);
      if (listing.size() > MAX_LISTING_BYTES) {
        throw Error("Verzeichnisliste des FTP-Servers ist zu groß (über " +
                    std::to_string(MAX_LISTING_BYTES / (1024 * 1024)) + " MiB)");
      }
    }
    data.say_goodbye();
  });
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    std::string_view one = std::string_view(listing).substr(start, end - start);
    start = end + 1;
    if (!one.empty() && one.back() == '\r') {
      one.remove_suffix(1);
    }
    if (!one.empty()) {
      lines.emplace_back(one);
    }
  }
  return lines;
}

std::optional<std::string> FtpClient::Impl::listed_name(std::string_view raw) const {
  return codec.decode(raw, true);
}

namespace {

// How much of an odd listing line a note shows.
constexpr std::size_t SHOWN_LINE = 160;

}  // namespace

std::string FtpClient::Impl::undecodable(std::string_view line) const {
  return "Name in der FTP-Auflistung passt nicht zur Zeichenkodierung " + codec.name() +
         ", übergangen: " + ftp::printable_line(line, SHOWN_LINE);
}

namespace {

FtpListEntry unreadable(std::string doubt) {
  return {std::string(FtpListEntry::UNREADABLE), {}, {}, std::move(doubt), std::nullopt};
}

FtpListEntry unreadable_line(std::string_view line) {
  if (line.size() > ftp::MAX_LIST_LINE) {
    return unreadable("Zeile der FTP-Auflistung ist zu lang (" + std::to_string(line.size()) +
                      " Bytes), übergangen: " + ftp::printable_line(line, SHOWN_LINE));
  }
  return unreadable("Zeile der FTP-Auflistung hat keine bekannte Form, übergangen: " +
                    ftp::printable_line(line, SHOWN_LINE));
}

// Whether an MLSD type names a device, socket or fifo: servers spell them
// in the OS.unix namespace ("OS.unix=chr-13/29", "OS.unix=socket").
bool special_mlsd_type(std::string_view type) {
  if (!type.starts_with("os.unix=")) {
    return false;
  }
  type.remove_prefix(8);
  for (const std::string_view special : {"chr", "blk"}) {
    if (type == special || (type.starts_with(special) && type.size() > special.size() &&
                            (type[special.size()] == '-' || type[special.size()] == ':'))) {
      return true;
    }
  }
  return type == "socket" || type == "fifo" || type == "pipe";
}

}  // namespace

std::vector<FtpListEntry> FtpClient::mlsd(std::string_view directory) {
  Impl& s = *impl_;
  std::vector<FtpListEntry> entries;
  for (const auto& line : s.listing_lines(directory.empty() ? std::string("MLSD")
                                                            : "MLSD " + std::string(directory))) {
    const auto entry = ftp::parse_mlsd_line(line);
    if (!entry) {
      entries.push_back(unreadable_line(line));
      continue;
    }
    auto name = s.listed_name(entry->name);
    if (!name) {
      entries.push_back(unreadable(s.undecodable(line)));
      continue;
    }
    std::string type = ftp::mlsd_type(*entry);
    if (special_mlsd_type(type)) {
      type = FtpListEntry::SPECIAL;
    }
    const auto unique = entry->facts.find("unique");
    const auto size = type == "file" ? ftp::mlsd_size(*entry) : std::nullopt;
    entries.push_back({std::move(type),
                       unique == entry->facts.end() ? std::string() : unique->second,
                       std::move(*name),
                       {},
                       size});
  }
  return entries;
}

FtpListEntry FtpClient::Impl::unix_entry(std::string_view line) const {
  const auto entry = ftp::parse_list_line(line);
  if (!entry) {
    return unreadable_line(line);
  }
  auto name = listed_name(entry->name);
  if (!name) {
    return unreadable(undecodable(line));
  }
  std::string type = entry->kind == 'd'   ? "dir"
                     : entry->kind == 'l' ? "os.unix=symlink"
                     : entry->kind == '-' ? "file"
                                          : std::string(FtpListEntry::SPECIAL);
  if (entry->kind == 'd' && (*name == "." || *name == "..")) {
    type = *name == "." ? "cdir" : "pdir";
  }
  return {std::move(type), std::string(), std::move(*name), {}, entry->size};
}

std::vector<FtpListEntry> FtpClient::list_unix() {
  Impl& s = *impl_;
  std::vector<FtpListEntry> entries;
  for (const auto& line : s.listing_lines("LIST -a")) {
    if (!ftp::is_list_total_line(line)) {
      entries.push_back(s.unix_entry(line));
    }
  }
  return entries;
}

std::optional<std::vector<FtpListEntry>> FtpClient::Impl::stat_entries(
    const ftp::RawReply& raw, const std::string& directory) const {
  const std::string code = std::to_string(raw.code);
  // The header names the path asked for: a reply that belongs to another
  // request, or a server that answers in its own way, does not pass.
  if (raw.code < 211 || raw.code > 213 || raw.lines.size() < 2 ||
      raw.lines.front() != code + "-Status of " + encode_command(directory) + ":" ||
      raw.lines.back() != code + " End of status") {
    return std::nullopt;
  }
  std::vector<FtpListEntry> entries;
  for (std::size_t i = 1; i + 1 < raw.lines.size(); ++i) {
    const std::string_view line = raw.lines[i];
    if (!line.starts_with(' ')) {
      return std::nullopt;
    }
    if (!ftp::is_list_total_line(line.substr(1))) {
      entries.push_back(unix_entry(line.substr(1)));
    }
  }
  return entries;
}

std::vector<std::optional<std::vector<FtpListEntry>>> FtpClient::stat_listings(
    const std::vector<std::string>& directories, bool confirm_order) {
  Impl& s = *impl_;
  std::vector<std::string> lines;
  lines.reserve(directories.size() + 1);
  for (const auto& directory : directories) {
    lines.push_back("STAT " + directory);
  }
  const std::string marker = confirm_order ? "/.tavrin-" + random_uuid_hex() : std::string();
  if (confirm_order) {
    lines.push_back("STAT " + marker);
  }
  s.send_lines(lines);
  // A whole listing arrives as one reply.
  s.parser.set_reply_limit(MAX_LISTING_BYTES);
  struct RestoreLimit {
    ftp::ReplyParser& parser;
    ~RestoreLimit() { parser.set_reply_limit(ftp::MAX_REPLY_BYTES); }
  } restore{s.parser};
  std::vector<std::optional<std::vector<FtpListEntry>>> listings;
  listings.reserve(directories.size());
  std::exception_ptr first_failure;
  for (const auto& directory : directories) {
    const auto until = s.deadline();
    auto reply = s.read_raw_reply(until);
    while (reply.first.code < 200) {
      reply = s.read_raw_reply(until);
    }
    try {
      if (reply.first.code >= 400) {
        throw FtpReplyError(reply.first);
      }
      listings.push_back(s.stat_entries(reply.second, directory));
    } catch (const Error&) {
      if (!first_failure) {
        first_failure = std::current_exception();
      }
      listings.emplace_back();
    }
  }
  if (confirm_order) {
    const auto reply = s.read_raw_reply(s.deadline());
    if (reply.first.code < 400 || reply.second.lines.front().find(marker) == std::string::npos) {
      s.mark_broken("STAT-Antworten außer der Reihe");
      throw Error("Die Antworten des FTP-Servers passen nicht zu den STAT-Anfragen: " +
                  ftp::printable_line(reply.second.lines.front()));
    }
  }
  if (first_failure) {
    std::rethrow_exception(first_failure);
  }
  return listings;
}

void FtpClient::quit() {
  Impl& s = *impl_;
  if (!s.control.is_open()) {
    return;
  }
  s.command("QUIT");
  s.control.say_goodbye();
  abandon();
}

void FtpClient::abandon() noexcept {
  impl_->control.close();
  impl_->control_session.reset();
}

void FtpClient::follow_cancel(const CancelToken* cancel) noexcept {
  impl_->options.cancel = cancel;
  impl_->control.follow_cancel(cancel);
}

}  // namespace tavrin
