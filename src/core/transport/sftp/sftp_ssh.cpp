#include "core/transport/sftp/sftp_ssh.h"

#include <libssh/libssh.h>
#include <libssh/libssh_version.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/transport/low_speed.h"
#include "platform/socket.h"

// Who closes the socket depends on the libssh version; see Impl::end.
static_assert(LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 10, 0) &&
                  LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0),
              "check socket ownership with SSH_OPTIONS_FD for this libssh version");

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Stands in for every known-hosts file: libssh reorders its host-key
// preferences by what such files hold, and Tavrin's pinning must not depend
// on them.
#ifdef _WIN32
constexpr const char* NO_KNOWN_HOSTS = "NUL";
#else
constexpr const char* NO_KNOWN_HOSTS = "/dev/null";
#endif

// Reads from the channel ask for this much at most; libssh widens the
// window it grants the server to at least the size asked for, and a wide
// window keeps reads flowing when the round trip is long.
constexpr std::size_t RECEIVE_BLOCK = 4 * 1024 * 1024;

constexpr milliseconds MAX_WAIT_SLICE(1000);

constexpr const char* CHANNEL_REFUSED = "SFTP-Kanal konnte nicht geöffnet werden";

struct SessionFree {
  void operator()(ssh_session session) const noexcept { ssh_free(session); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct ChannelFree {
  void operator()(ssh_channel channel) const noexcept { ssh_channel_free(channel); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct KeyFree {
  void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

struct CharFree {
  void operator()(char* text) const noexcept { ssh_string_free_char(text); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0 || text.size() % 4 != 0) {
    throw Error("Ungültiger SSH-Host-Key vom Server");
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(written);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
    --size;
  }
  out.resize(size);
  return out;
}

std::string endpoint_text(const SshEndpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port);
  return endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]:" + port
                                                      : endpoint.host + ":" + port;
}

}  // namespace

struct SshConnection::Impl final : SftpStream {
  SshEndpoint endpoint;
  platform::NativeSocket fd = platform::INVALID_NATIVE_SOCKET;
  SessionPtr session;
  bool connect_called = false;
  ChannelPtr channel;
  std::vector<char> block;
  std::uint64_t received = 0;  // channel bytes that arrived
  std::uint64_t sent = 0;      // channel bytes handed over for sending
  std::size_t transfers = 0;   // open begin_transfer brackets
  bool count_sent = false;     // whether the outer bracket is an upload
  std::optional<LowSpeedLimit> low_speed;

  [[nodiscard]] std::uint64_t progress() const { return received + (count_sent ? sent : 0); }

  ~Impl() { end(); }

  // libssh 0.10 closes a socket given by SSH_OPTIONS_FD only when it fails
  // on it (and then forgets it); otherwise the socket stays ours, also
  // after ssh_disconnect and ssh_free. Before the first ssh_connect libssh
  // has not even looked at it.
  void end() noexcept {
    if (channel) {
      (void)ssh_channel_close(channel.get());
      channel.reset();
    }
    if (session) {
      const bool ours = !connect_called || ssh_get_fd(session.get()) == fd;
      if (connect_called && ssh_is_connected(session.get()) != 0) {
        let_disconnect_out();
      }
      ssh_disconnect(session.get());
      session.reset();
      if (!ours) {
        fd = platform::INVALID_NATIVE_SOCKET;
      }
    }
    platform::close_descriptor(fd);
    fd = platform::INVALID_NATIVE_SOCKET;
  }

  // libssh writes on a non-blocking session only after a poll saw the
  // socket writable again since its last write, and ssh_disconnect closes
  // the socket right after queueing its message: without one poll now the
  // server never hears that the session ended on purpose and logs an
  // error for every connection.
  void let_disconnect_out() noexcept {
    ssh_event event = ssh_event_new();
    if (event == nullptr) {
      return;
    }
    if (ssh_event_add_session(event, session.get()) == SSH_OK) {
      (void)ssh_event_dopoll(event, 0);
      (void)ssh_event_remove_session(event, session.get());
    }
    ssh_event_free(event);
  }

  [[nodiscard]] std::string error_text() const {
    const char* text = ssh_get_error(session.get());
    return text != nullptr && *text != '\0' ? text : "unbekannter Fehler";
  }

  [[nodiscard]] Clock::time_point deadline() const { return Clock::now() + endpoint.timeout; }

  [[nodiscard]] std::string timeout_text(const std::string& what) const {
    return "Zeitüberschreitung: Der SSH-Server " + endpoint_text(endpoint) +
           " hat nicht innerhalb von " + std::to_string(endpoint.timeout.count()) + " Sekunden " +
           what;
  }

  // Waits until the socket can move what libssh is waiting for, at most
  // until `until`. Output that libssh holds comes first: the server always
  // drains its socket, so waiting for room to send never deadlocks.
  void wait(Clock::time_point until) {
    const socket_t socket = ssh_get_fd(session.get());
    if (socket == SSH_INVALID_SOCKET) {
      throw Error("SSH-Verbindung zu " + endpoint_text(endpoint) +
                  " unterbrochen: " + error_text());
    }
    const bool sending = (ssh_get_poll_flags(session.get()) & SSH_WRITE_PENDING) != 0;
    // The caller asks libssh again after every wait; the cap only bounds
    // the cost should libssh ever hold output without saying so.
    const auto left =
        std::min(std::chrono::duration_cast<milliseconds>(until - Clock::now()), MAX_WAIT_SLICE);
    (void)platform::wait_descriptor(socket, sending, std::max(left, milliseconds(0)),
                                    endpoint.cancel);
    if (sending) {
      (void)ssh_blocking_flush(session.get(), 0);
    }
  }

  void check_cancel() const { throw_if_cancelled(endpoint.cancel); }

  void begin_transfer(bool sending) override {
    if (transfers++ == 0) {
      count_sent = sending;
      low_speed.emplace(endpoint.timeout, progress());
    }
  }

  void end_transfer() noexcept override {
    if (transfers > 0 && --transfers == 0) {
      low_speed.reset();
    }
  }

  // `until`, or earlier while a transfer is slower than the low-speed
  // limit; throws once that limit has run out.
  Clock::time_point bounded(Clock::time_point until) {
    if (!low_speed) {
      return until;
    }
    low_speed->observe(progress());
    if (Clock::now() >= low_speed->deadline()) {
      throw Error("Zeitüberschreitung: Der SSH-Server " + endpoint_text(endpoint) + " hat in " +
                  std::to_string(endpoint.timeout.count()) + " Sekunden weniger als " +
                  std::to_string(LowSpeedLimit::LOW_SPEED_BYTES / 1024) + " KiB übertragen");
    }
    return std::min(until, low_speed->deadline());
  }

  // Runs a non-blocking libssh call until it stops answering SSH_AGAIN.
  template <typename Call>
  int until_done(Call call, int again, const std::string& what) {
    const auto until = deadline();
    for (;;) {
      check_cancel();
      const int rc = call();
      if (rc != again) {
        return rc;
      }
      if (Clock::now() >= until) {
        throw Error(timeout_text(what));
      }
      wait(until);
    }
  }

  void send(std::string_view data) override {
    auto until = deadline();
    while (!data.empty()) {
      check_cancel();
      const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 1U << 30));
      const int rc = ssh_channel_write(channel.get(), data.data(), size);
      if (rc == SSH_ERROR) {
        throw Error("SFTP-Verbindung unterbrochen: " + error_text());
      }
      if (rc > 0) {
        data.remove_prefix(static_cast<std::size_t>(rc));
        sent += static_cast<std::uint64_t>(rc);
        until = deadline();
        continue;
      }
      if (Clock::now() >= until) {
        throw Error(timeout_text("Daten angenommen"));
      }
      wait(bounded(until));
    }
  }

  void receive(std::string& buffer) override {
    const auto until = deadline();
    for (;;) {
      check_cancel();
      const int rc = ssh_channel_read_timeout(channel.get(), block.data(),
                                              static_cast<std::uint32_t>(block.size()), 0, 0);
      if (rc > 0) {
        buffer.append(block.data(), static_cast<std::size_t>(rc));
        received += static_cast<std::uint64_t>(rc);
        return;
      }
      if (rc == SSH_ERROR) {
        throw Error("SFTP-Verbindung unterbrochen: " + error_text());
      }
      if (ssh_channel_is_eof(channel.get()) != 0 || ssh_channel_is_closed(channel.get()) != 0) {
        throw Error("Der SFTP-Server " + endpoint_text(endpoint) + " hat den Kanal geschlossen");
      }
      if (Clock::now() >= until) {
        throw Error(timeout_text("geantwortet"));
      }
      wait(bounded(until));
    }
  }
};

SshConnection::SshConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SshConnection::~SshConnection() {
  close();
}

std::unique_ptr<SshConnection> SshConnection::connect(const SshEndpoint& endpoint) {
  if (endpoint.port < 1 || endpoint.port > 65535) {
    throw ValueError("Port liegt nicht zwischen 1 und 65535");
  }
  auto impl = std::make_unique<Impl>();
  impl->endpoint = endpoint;
  // libssh drives the socket from here on; end() decides who closes it.
  impl->fd = platform::Socket::connect(endpoint.host, endpoint.port,
                                       std::chrono::duration_cast<milliseconds>(endpoint.timeout),
                                       endpoint.cancel)
                 .release();
  impl->session.reset(ssh_new());
  if (!impl->session) {
    throw Error("SSH-Sitzung konnte nicht angelegt werden");
  }
  ssh_session s = impl->session.get();
  const int no = 0;
  const int yes = 1;
  const int quiet = SSH_LOG_NOLOG;
  const bool options_ok =
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, NO_KNOWN_HOSTS) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, NO_KNOWN_HOSTS) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, SSH_HOST_KEY_ALGORITHMS) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_PASSWORD_AUTH, &yes) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &no) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_KBDINT_AUTH, &no) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &no) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_FD, &impl->fd) == SSH_OK;
  if (!options_ok) {
    throw Error("SSH-Sitzung konnte nicht eingerichtet werden: " + impl->error_text());
  }
  ssh_set_blocking(s, 0);

  // The identification line first, then the key exchange, each with the
  // full time-out.
  auto until = impl->deadline();
  bool banner_seen = false;
  for (;;) {
    impl->check_cancel();
    impl->connect_called = true;
    const int rc = ssh_connect(s);
    if (rc == SSH_OK) {
      break;
    }
    if (rc == SSH_ERROR) {
      throw Error("SSH-Verbindung zu " + endpoint_text(endpoint) +
                  " fehlgeschlagen: " + impl->error_text());
    }
    if (!banner_seen && ssh_get_serverbanner(s) != nullptr) {
      banner_seen = true;
      until = impl->deadline();
    }
    if (Clock::now() >= until) {
      throw Error(impl->timeout_text(banner_seen ? "den Schlüsselaustausch abgeschlossen"
                                                 : "seine Kennung gesendet"));
    }
    impl->wait(until);
  }
  impl->block.resize(RECEIVE_BLOCK);
  return std::unique_ptr<SshConnection>(new SshConnection(std::move(impl)));
}

SshHostKey SshConnection::host_key() const {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(impl_->session.get(), &raw) != SSH_OK || raw == nullptr) {
    throw Error("SSH-Server hat keinen Host-Key vorgelegt: " + impl_->error_text());
  }
  const KeyPtr key(raw);
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  char* encoded = nullptr;
  if (type == nullptr || ssh_pki_export_pubkey_base64(key.get(), &encoded) != SSH_OK ||
      encoded == nullptr) {
    throw Error("SSH-Host-Key des Servers ist nicht lesbar");
  }
  const CharPtr owned(encoded);
  return {type, base64_decode(encoded)};
}

void SshConnection::authenticate_password(const std::string& username,
                                          const std::string& password) {
  if (username.empty()) {
    // libssh would put in the local user's name instead.
    throw ValueError("Benutzername fehlt");
  }
  // libssh takes C strings: a NUL would cut the secret and send another one.
  if (username.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    throw ValueError("Kennwort darf kein NUL-Zeichen enthalten");
  }
  ssh_session s = impl_->session.get();
  const int rc = impl_->until_done(
      [&] { return ssh_userauth_password(s, username.c_str(), password.c_str()); }, SSH_AUTH_AGAIN,
      "auf die Anmeldung geantwortet");
  if (rc != SSH_AUTH_SUCCESS) {
    throw Error("SSH-Anmeldung fehlgeschlagen: " + impl_->error_text());
  }
}

SftpStream& SshConnection::open_sftp_channel() {
  Impl& impl = *impl_;
  impl.channel.reset(ssh_channel_new(impl.session.get()));
  if (!impl.channel) {
    throw Error(CHANNEL_REFUSED);
  }
  ssh_channel channel = impl.channel.get();
  if (impl.until_done([&] { return ssh_channel_open_session(channel); }, SSH_AGAIN,
                      "den Kanal geöffnet") != SSH_OK ||
      impl.until_done([&] { return ssh_channel_request_subsystem(channel, "sftp"); }, SSH_AGAIN,
                      "den SFTP-Dienst gestartet") != SSH_OK) {
    throw Error(CHANNEL_REFUSED);
  }
  return impl;
}

void SshConnection::close() noexcept {
  if (impl_) {
    impl_->end();
  }
}

}  // namespace tavrin
