#include "core/transport/sftp/sftp_ssh.h"

#include <libssh/libssh.h>
#include <libssh/libssh_version.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/base/path_resolution.h"
#include "core/base/text.h"
#include "core/transport/low_speed.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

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

constexpr const char* LOGIN_FAILED = "SSH-Anmeldung fehlgeschlagen: ";
constexpr const char* LOGIN_WAIT = "auf die Anmeldung geantwortet";

// A server that keeps asking is not let to go on for ever.
constexpr int MAX_KBDINT_ROUNDS = 10;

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

// The methods of an ssh_userauth_list mask, as the SSH standard names them.
std::string method_names(int methods) {
  std::string out;
  for (const auto& [bit, name] : {std::pair{SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
                                  std::pair{SSH_AUTH_METHOD_PASSWORD, "password"},
                                  std::pair{SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
                                  std::pair{SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
                                  std::pair{SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"}}) {
    if ((methods & bit) != 0) {
      out += out.empty() ? name : std::string(", ") + name;
    }
  }
  return out.empty() ? "nichts" : out;
}

// libssh asks this for a passphrase it lacks: noting that it was asked
// tells an encrypted key from an unreadable one.
int note_passphrase_wanted(const char* /*prompt*/, char* /*buf*/, std::size_t /*len*/, int /*echo*/,
                           int /*verify*/, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

bool contains_nul(const std::string* text) {
  return text != nullptr && text->find('\0') != std::string::npos;
}

std::string endpoint_text(const SshEndpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port);
  return endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]:" + port
                                                      : endpoint.host + ":" + port;
}

}  // namespace

namespace testing_seam {

bool asks_for_password(std::string_view prompt, bool echo, int count) {
  if (echo) {
    return false;
  }
  std::string text(prompt);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // A one-time code is asked as a "one-time password" now and then: the
  // words of a code count first.
  for (const char* code : {"code", "token", "otp", "one-time", "einmal", "verification", "pin"}) {
    if (text.find(code) != std::string::npos) {
      return false;
    }
  }
  return text.find("passw") != std::string::npos || count == 1;
}

}  // namespace testing_seam

using testing_seam::asks_for_password;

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

  // The agent's keys, one after the other, until one is taken. libssh has
  // no agent support on Windows (no ssh_userauth_agent there); the login
  // refuses such a profile before it sends anything.
  int agent_login() {
#ifdef _WIN32
    return SSH_AUTH_DENIED;
#else
    ssh_session s = session.get();
    return until_done([&] { return ssh_userauth_agent(s, nullptr); }, SSH_AUTH_AGAIN, LOGIN_WAIT);
#endif
  }

  // The private key of the login's key file, decrypted.
  [[nodiscard]] static KeyPtr load_key(const SshLogin& login) {
    const std::filesystem::path path = expand_user(login.key_file);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      throw Error("Schlüsseldatei nicht gefunden: " + login.key_file);
    }
    const bool given = login.passphrase != nullptr && !login.passphrase->empty();
    bool wanted = false;
    ssh_key raw = nullptr;
    const int rc = ssh_pki_import_privkey_file(
        platform::utf8_from_path(path).c_str(), given ? login.passphrase->c_str() : nullptr,
        given ? nullptr : note_passphrase_wanted, &wanted, &raw);
    KeyPtr key(raw);
    if (rc == SSH_OK && key) {
      return key;
    }
    if (wanted) {
      throw Error(login.passphrase_missing.empty()
                      ? "Schlüsseldatei " + login.key_file + " braucht eine Passphrase"
                      : login.passphrase_missing);
    }
    if (given) {
      throw Error("Schlüsseldatei " + login.key_file +
                  " lässt sich mit der Passphrase nicht öffnen (Passphrase falsch oder kein "
                  "privater Schlüssel im OpenSSH- oder PEM-Format)");
    }
    throw Error("Schlüsseldatei " + login.key_file +
                " ist kein lesbarer privater Schlüssel im OpenSSH- oder PEM-Format");
  }

  // The answer to one keyboard-interactive question.
  [[nodiscard]] std::string answer(const SshLogin& login, const LoginQuestion& question, int count,
                                   bool& password_given) const {
    if (login.password != nullptr && !password_given &&
        asks_for_password(question.prompt, question.echo, count)) {
      password_given = true;
      return *login.password;
    }
    if (login.prompt == nullptr || !*login.prompt) {
      throw PermanentError(
          std::string(LOGIN_FAILED) + "Der Server fragt „" + question.prompt +
          "“; diese Abfrage lässt sich nur an einem Terminal beantworten, nicht in "
          "'watch', in der Hintergrundüberwachung oder ohne Terminal");
    }
    return (*login.prompt)(question);
  }

  // Keyboard-interactive rounds until the server decides.
  int kbdint_login(const SshLogin& login) {
    ssh_session s = session.get();
    bool password_given = false;
    for (int round = 0; round < MAX_KBDINT_ROUNDS; ++round) {
      const int rc = until_done([&] { return ssh_userauth_kbdint(s, nullptr, nullptr); },
                                SSH_AUTH_AGAIN, LOGIN_WAIT);
      if (rc != SSH_AUTH_INFO) {
        return rc;
      }
      const int count = ssh_userauth_kbdint_getnprompts(s);
      const char* instruction = ssh_userauth_kbdint_getinstruction(s);
      for (int i = 0; i < count; ++i) {
        char echo = 0;
        const char* prompt = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        const LoginQuestion question{endpoint_text(endpoint),
                                     printable(instruction != nullptr ? instruction : ""),
                                     printable(prompt != nullptr ? prompt : ""), echo != 0};
        std::string reply = answer(login, question, count, password_given);
        if (reply.find('\0') != std::string::npos) {
          wipe(reply);
          throw ValueError("Antwort darf kein NUL-Zeichen enthalten");
        }
        const int set = ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), reply.c_str());
        wipe(reply);
        if (set < 0) {
          throw Error(std::string(LOGIN_FAILED) + error_text());
        }
      }
    }
    return SSH_AUTH_DENIED;
  }

  [[nodiscard]] std::string error_text() const {
    const char* text = ssh_get_error(session.get());
    return text != nullptr && *text != '\0' ? text : "unbekannter Fehler";
  }

  [[nodiscard]] Clock::time_point deadline() const {
    return Clock::now() + endpoint.timeout;
  }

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

  void check_cancel() const {
    throw_if_cancelled(endpoint.cancel);
  }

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

bool key_file_encrypted(const std::string& key_file) {
  bool wanted = false;
  ssh_key raw = nullptr;
  const std::string path = platform::utf8_from_path(expand_user(key_file));
  (void)ssh_pki_import_privkey_file(path.c_str(), nullptr, note_passphrase_wanted, &wanted, &raw);
  const KeyPtr key(raw);
  return wanted;
}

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
  const int quiet = SSH_LOG_NOLOG;
  const bool options_ok =
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, NO_KNOWN_HOSTS) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, NO_KNOWN_HOSTS) == SSH_OK &&
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, SSH_HOST_KEY_ALGORITHMS) == SSH_OK &&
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

void SshConnection::authenticate(const SshLogin& login) {
  if (login.username.empty()) {
    // libssh would put in the local user's name instead.
    throw ValueError("Benutzername fehlt");
  }
  // libssh takes C strings: a NUL would cut the secret and send another one.
  if (login.username.find('\0') != std::string::npos || contains_nul(login.password)) {
    throw ValueError("Kennwort darf kein NUL-Zeichen enthalten");
  }
  if (contains_nul(login.passphrase)) {
    throw ValueError("Passphrase darf kein NUL-Zeichen enthalten");
  }
#ifdef _WIN32
  if (login.agent) {
    throw Error(
        "Die Anmeldung über den SSH-Agenten (ssh_agent) wird unter Windows nicht unterstützt; "
        "bitte stattdessen eine Schlüsseldatei (ssh_key_file) angeben");
  }
#endif
  Impl& impl = *impl_;
  ssh_session s = impl.session.get();
  const int yes = 1;
  if (ssh_options_set(s, SSH_OPTIONS_USER, login.username.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &yes) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KBDINT_AUTH, &yes) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, SSH_PUBLIC_KEY_ALGORITHMS) !=
          SSH_OK) {
    throw Error("SSH-Sitzung konnte nicht eingerichtet werden: " + impl.error_text());
  }
  // "none" first: its refusal lists what the server would accept.
  int rc =
      impl.until_done([&] { return ssh_userauth_none(s, nullptr); }, SSH_AUTH_AGAIN, LOGIN_WAIT);
  int methods = 0;
  // True when the login is complete; a partial success (a server that wants
  // a key and a password) lists what remains and goes on.
  const auto settled = [&](int result) {
    if (result == SSH_AUTH_SUCCESS) {
      return true;
    }
    if (result == SSH_AUTH_ERROR) {
      throw Error(std::string(LOGIN_FAILED) + impl.error_text());
    }
    methods = ssh_userauth_list(s, nullptr);
    return false;
  };
  if (settled(rc)) {
    return;
  }
  const auto offered = [&](int method) { return (methods & method) != 0; };
  std::vector<std::string> tried;
  if (login.agent && offered(SSH_AUTH_METHOD_PUBLICKEY)) {
    if (!platform::get_env("SSH_AUTH_SOCK")) {
      tried.emplace_back("SSH-Agent (SSH_AUTH_SOCK nicht gesetzt)");
    } else {
      tried.emplace_back("SSH-Agent");
      if (settled(impl.agent_login())) {
        return;
      }
    }
  }
  if (!login.key_file.empty() && offered(SSH_AUTH_METHOD_PUBLICKEY)) {
    const KeyPtr key = Impl::load_key(login);
    tried.push_back("Schlüsseldatei " + login.key_file);
    if (settled(impl.until_done([&] { return ssh_userauth_publickey(s, nullptr, key.get()); },
                                SSH_AUTH_AGAIN, LOGIN_WAIT))) {
      return;
    }
  }
  bool password_refused = false;
  if (login.password != nullptr && offered(SSH_AUTH_METHOD_PASSWORD)) {
    tried.emplace_back("Kennwort");
    rc = impl.until_done([&] { return ssh_userauth_password(s, nullptr, login.password->c_str()); },
                         SSH_AUTH_AGAIN, LOGIN_WAIT);
    if (settled(rc)) {
      return;
    }
    password_refused = rc != SSH_AUTH_PARTIAL;
  }
  const bool answerable = login.password != nullptr || (login.prompt != nullptr && *login.prompt);
  if (!password_refused && answerable && offered(SSH_AUTH_METHOD_INTERACTIVE)) {
    tried.emplace_back("Tastaturabfrage (keyboard-interactive)");
    if (settled(impl.kbdint_login(login))) {
      return;
    }
  }
  std::string what;
  for (const auto& each : tried) {
    what += what.empty() ? each : ", " + each;
  }
  throw PermanentError(std::string(LOGIN_FAILED) +
                       "versucht: " + (what.empty() ? "nichts, was der Server anbietet" : what) +
                       "; der Server akzeptiert: " + method_names(methods));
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
