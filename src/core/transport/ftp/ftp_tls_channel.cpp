/*
 * Carries FTP traffic over a socket, in plain form until start_tls() and through OpenSSL from then
 * on. OpenSSL reaches the socket through a custom BIO that reports would-block, counts bytes and
 * keeps socket errors in a BioTarget; the plain path adds to the same byte count. Loops that would
 * block pause in wait(), which applies the deadline, the low-speed limit and the cancel token.
 * During the handshake a verify callback keeps the server's certificates, from which certificate()
 * builds the details for a refusal.
 */
#include "core/transport/ftp/ftp_tls_channel.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>

#include "core/base/digest.h"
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
  // Takes entries off the queue until it is empty, so that none of them can distort a later
  // SSL_get_error.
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

// Shared by the BIO callbacks and the channel. The BIO holds a bare pointer to it, so it has to
// outlive the SSL object; `moved` also feeds the low-speed limit.
struct BioTarget {
  Socket* socket = nullptr;
  std::string failure;      // the first socket error, for the message
  std::uint64_t moved = 0;  // bytes through the socket either way, TLS records included
};

// OpenSSL calls this to send bytes. An exception must not pass through its C code, so a socket
// error is stored as text and -1 without a retry flag marks it as final; start_tls() and
// fail_tls() use the text for their own exception.
int bio_write(BIO* bio, const char* data, int size) {
  auto* target = static_cast<BioTarget*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  try {
    const auto sent = target->socket->send_some(data, static_cast<std::size_t>(size));
    if (sent == Socket::WOULD_BLOCK) {
      // This flag makes SSL_get_error answer WANT_WRITE, on which the callers wait and try again.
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
  // OpenSSL flushes the BIO while sending handshake messages and needs a success for it; this BIO
  // buffers nothing, so there is nothing more to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO whose init flag is not set.
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* /*bio*/) {
  // The socket belongs to the channel's State, so freeing the BIO leaves it alone.
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built on first use and kept for the rest of the process. If the set-up throws, the static
  // stays uninitialised and the next call tries again.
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

struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct ChainFree {
  // Drops one reference on each certificate along with the stack, the counterpart of
  // X509_chain_up_ref.
  void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

// What the verification of the last handshake saw of the server's chain;
// OpenSSL keeps nothing of a certificate it refused.
struct CertificateSeen {
  X509Ptr leaf;
  ChainPtr chain;
  // Set for a probe or a pin: the handshake then goes on whatever OpenSSL thinks of the chain.
  bool accept_any = false;
};

int seen_index() {
  // Reserved once; the same slot number then applies to all SSL objects.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL may call this several times in one handshake, for chain levels and for problems it
// finds. The first call that has a leaf keeps it and the chain the server sent; later ones only
// return the verdict.
int note_certificate(int preverify_ok, X509_STORE_CTX* store) {
  const auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen =
      ssl != nullptr ? static_cast<CertificateSeen*>(SSL_get_ex_data(ssl, seen_index())) : nullptr;
  if (seen == nullptr) {
    return preverify_ok;
  }
  if (!seen->leaf) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // The store merely lends the certificate, so a reference of its own is needed to keep it after
    // verification.
    if (leaf != nullptr && X509_up_ref(leaf) == 1) {
      seen->leaf.reset(leaf);
    }
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
      seen->chain.reset(X509_chain_up_ref(sent));
    }
  }
  return seen->accept_any ? 1 : preverify_ok;
}

// A certificate's text as the user may see it: no control characters that
// could break a line or a terminal.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return text;
}

std::string name_text(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    return {};
  }
  std::string text;
  // Clearing this flag leaves non-ASCII letters as UTF-8, which the RFC 2253 form would escape
  // byte by byte.
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    text.assign(data, static_cast<std::size_t>(std::max(size, 0L)));
  }
  BIO_free(bio);
  return printable(std::move(text));
}

std::string time_text(const ASN1_TIME* time) {
  std::tm tm{};
  // ASN1_TIME_to_tm reads a null time as the present moment, so null is sorted out first. The
  // result is in UTC, hence the fixed "Z" in the format.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    return {};
  }
  char buffer[32];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

std::string ip_text(const ASN1_OCTET_STRING* address) {
  const unsigned char* bytes = ASN1_STRING_get0_data(address);
  const int size = ASN1_STRING_length(address);
  std::string text;
  char part[8];
  if (size == 4) {
    for (int i = 0; i < 4; ++i) {
      std::snprintf(part, sizeof part, i == 0 ? "%u" : ".%u", static_cast<unsigned>(bytes[i]));
      text += part;
    }
  } else if (size == 16) {
    for (int i = 0; i < 16; i += 2) {
      std::snprintf(part, sizeof part, i == 0 ? "%x" : ":%x",
                    static_cast<unsigned>(bytes[i] << 8 | bytes[i + 1]));
      text += part;
    }
  }
  return text;
}

std::vector<std::string> alt_names(const X509* certificate) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without this extension yields a null list, which skips the loop;
  // GENERAL_NAMES_free accepts null.
  for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // An ASN.1 string may contain NUL bytes, so it is taken by length; printable() then shows
      // them as "?".
      names.push_back(
          printable(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                static_cast<std::size_t>(ASN1_STRING_length(dns)))));
    } else if (name->type == GEN_IPADD) {
      names.push_back(ip_text(name->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

std::string fingerprint_of(const X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) {
    throw Error("TLS-Zertifikat kann nicht ausgewertet werden: " + openssl_errors());
  }
  std::string text = base64_encode(digest, size);
  // Cuts the Base64 padding: 32 digest bytes take 44 characters with one "=", which leaves 43.
  // Pins are compared with this text byte by byte, so a change of its form would make existing
  // pins fail.
  text.erase(text.find_last_not_of('=') + 1);
  return "SHA256:" + text;
}

// Whether the chain leads to a root the system trusts, for a TLS server,
// with the host name left aside.
bool trusted_by(SSL_CTX* context, X509* leaf, STACK_OF(X509) * chain) {
  // Verifies anew against the context's roots, because a handshake with a pin or a probe goes on
  // even with an untrusted chain. A failure at any step counts as not trusted, and the queue is
  // cleared so that its errors do not turn up in a later message.
  X509_STORE_CTX* store = X509_STORE_CTX_new();
  const bool trusted =
      store != nullptr &&
      X509_STORE_CTX_init(store, SSL_CTX_get_cert_store(context), leaf, chain) == 1 &&
      X509_STORE_CTX_set_default(store, "ssl_server") == 1 && X509_verify_cert(store) == 1;
  X509_STORE_CTX_free(store);
  ERR_clear_error();
  return trusted;
}

bool names_host(X509* leaf, const std::string& host) {
  // Addresses are matched against the certificate's IP entries, which X509_check_host does not
  // consult.
  if (platform::is_ip_literal(host)) {
    return X509_check_ip_asc(leaf, host.c_str(), 0) == 1;
  }
  return X509_check_host(leaf, host.data(), host.size(), 0, nullptr) == 1;
}

// Why a certificate without a pin was refused, in the user's words.
std::string refusal_reason(const CertificateDetails& details, const std::string& host) {
  std::string why;
  if (!details.trusted_by_system) {
    why = "Das System vertraut dem Aussteller nicht";
  }
  if (!details.name_matches) {
    why += (why.empty() ? "Das" : "; das") + std::string(" Zertifikat gilt nicht für ") + host;
  }
  // Neither reason may apply, so a general text keeps the result from being empty.
  return why.empty() ? "Zertifikat abgelehnt" : why;
}

}  // namespace

// Lives on the heap so that moving a TlsChannel leaves its addresses unchanged: the BIO points to
// `target`, `target` to `socket`, and the SSL's extra data to `seen`.
struct TlsChannel::State {
  Socket socket;
  BioTarget target;
  CertificateSeen seen;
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
    // d2i_X509 advances the pointer it is given, hence the separate `bytes`. An entry that does
    // not parse is skipped.
    X509* root = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (root != nullptr) {
      (void)X509_STORE_add_cert(trusted, root);  // a duplicate is no failure
      // The store takes its own reference, so this one is released whether or not the certificate
      // was added.
      X509_free(root);
    }
  }
  ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Allows a write to be retried with the same bytes at another address, which OpenSSL otherwise
  // rejects.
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
  // Points at the socket inside State, not at the parameter, which is gone after construction.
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
  // From here on wait() also applies the low-speed deadline, with the bytes moved so far as the
  // starting count. The channel must be open, since `state_` is read.
  low_speed_.emplace(timeout_, state_->target.moved);
  low_speed_message_ = std::move(message);
}

// Prepares a new SSL on the existing socket, runs the handshake and then checks the pin. Once
// `ssl` is set, read_some() and write_all() go through TLS, so plain traffic must be finished
// before this call.
void TlsChannel::start_tls(SSL_CTX* context, const std::string& host, SSL_SESSION* resume,
                           bool data, const CertificateCheck& check) {
  state_->ssl.reset(SSL_new(context));
  SSL* ssl = state_->ssl.get();
  BIO* bio = ssl != nullptr ? BIO_new(socket_bio_method()) : nullptr;
  if (bio == nullptr) {
    throw Error("TLS kann nicht eingerichtet werden: " + openssl_errors());
  }
  // Forgets the certificates of an earlier handshake, so that certificate() cannot report them for
  // this one.
  state_->seen = CertificateSeen{};
  // A pinned certificate is judged by its fingerprint alone, right after
  // the handshake; without a pin OpenSSL's verdict stands as it is.
  state_->seen.accept_any = check.probe || !check.pinned.empty();
  if (SSL_set_ex_data(ssl, seen_index(), &state_->seen) != 1) {
    throw Error("TLS kann nicht eingerichtet werden: " + openssl_errors());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, note_certificate);
  BIO_set_data(bio, &state_->target);
  // Passes ownership of the BIO to the SSL, which releases it in SSL_free.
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
  // One deadline covers the whole handshake, however many waits it takes.
  const auto until = deadline();
  for (;;) {
    // SSL_get_error also consults this thread's error queue, so leftovers have to go before each
    // attempt.
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) {
      break;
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
      // When verification stopped the handshake, the session may hold no certificate, and
      // certificate() falls back on what note_certificate kept.
      CertificateDetails details = certificate(context, host);
      if (!details.fingerprint.empty()) {
        details.reason =
            refusal_reason(details, host) + " (" + X509_verify_cert_error_string(verify) + ")";
        throw CertificateRejectedError("TLS-Handshake mit " + host + " fehlgeschlagen: " + why,
                                       std::move(details));
      }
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
  if (!check.pinned.empty()) {
    // Resumed sessions (the data connections) show the certificate of the
    // handshake they resume; it is checked all the same.
    CertificateDetails details = certificate(context, host);
    const std::string actual = details.fingerprint;
    // CRYPTO_memcmp reads equally many bytes from both sides, so the sizes must match first. An
    // empty `actual` can never match, as the pin is not empty here.
    if (actual.size() != check.pinned.size() ||
        CRYPTO_memcmp(actual.data(), check.pinned.data(), actual.size()) != 0) {
      details.stored_fingerprint = check.pinned;
      details.reason = "Das Zertifikat ist nicht das bestätigte";
      throw CertificateRejectedError("TLS-Zertifikat von " + host +
                                         " stimmt nicht mit dem gespeicherten Fingerprint "
                                         "überein: erwartet " +
                                         check.pinned + ", empfangen " +
                                         (actual.empty() ? "keines" : actual),
                                     std::move(details));
    }
  }
}

CertificateDetails TlsChannel::certificate(SSL_CTX* context, const std::string& host) const {
  CertificateDetails details;
  details.host = host;
  // What the session holds once a handshake succeeded (a resumed one
  // included); what the verification saw when it failed.
  SSL* ssl = ssl_or_null();
  X509* leaf = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
  STACK_OF(X509)* chain = ssl != nullptr ? SSL_get_peer_cert_chain(ssl) : nullptr;
  // Leaf and chain are borrowed from the SSL or from `seen`, so nothing is freed here.
  if (leaf == nullptr && state_) {
    leaf = state_->seen.leaf.get();
    chain = state_->seen.chain.get();
  }
  // Without a certificate only `host` is filled in; start_tls() recognises this by the empty
  // fingerprint.
  if (leaf == nullptr) {
    return details;
  }
  details.subject = name_text(X509_get_subject_name(leaf));
  details.issuer = name_text(X509_get_issuer_name(leaf));
  details.names = alt_names(leaf);
  details.not_before = time_text(X509_get0_notBefore(leaf));
  details.not_after = time_text(X509_get0_notAfter(leaf));
  details.fingerprint = fingerprint_of(leaf);
  details.trusted_by_system = trusted_by(context, leaf, chain);
  details.name_matches = names_host(leaf, host);
  return details;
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
      // The peer sent close_notify, the regular end of a TLS stream; it is reported as 0.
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
      // Plain bytes are counted here; under TLS the BIO callbacks count them, so nothing is
      // counted twice.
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
        // The direction comes from OpenSSL, because a TLS write may first need to read. Each wait
        // gets a new deadline, so a long write may exceed `timeout_` in total. `data` stays
        // unchanged, since OpenSSL expects the same bytes on the retry.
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
    // 0 means that this side's close_notify is sent and the peer's is still to come; 1 means both
    // are done.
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
  // Discards what still arrives until the peer ends its side, under the deadline the shutdown
  // began with.
  while (read_some(scratch, sizeof scratch, until) != 0) {
  }
}

// Tries once to send close_notify and ignores the outcome; it does not wait, so a full socket
// buffer cannot hold up the caller.
void TlsChannel::say_goodbye() noexcept {
  if (SSL* ssl = ssl_or_null()) {
    (void)SSL_shutdown(ssl);
    ERR_clear_error();
  }
}

void TlsChannel::close() noexcept {
  // Ends SSL, BIO and socket together. Afterwards is_open() is false, and methods that use
  // `state_` unchecked, such as read_some(), must not be called.
  state_.reset();
}

SSL* TlsChannel::ssl_or_null() const noexcept {
  return state_ ? state_->ssl.get() : nullptr;
}

void TlsChannel::wait(bool receive, Clock::time_point until) {
  const std::string* message = &timeout_message_;
  if (low_speed_) {
    low_speed_->observe(state_->target.moved);
    // The nearer deadline wins and brings its own message, so the exception tells a stalled
    // transfer from a plain time-out.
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

// Throws in every case, so callers need no return after it. The stored socket error comes first,
// since OpenSSL knows only that the BIO failed, not why.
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
