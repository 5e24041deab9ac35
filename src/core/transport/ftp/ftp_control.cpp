#include "core/transport/ftp/ftp_control.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>

#include "core/base/cancel.h"
#include "core/transport/low_speed.h"

namespace tavrin {

bool FtpReplyError::permanent() const noexcept {
  if (!refusal()) {
    return false;
  }
  if (code_ == 530) {
    std::string text = what();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text.find("maximum number") != std::string::npos ||
        text.find("too many") != std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace tavrin

namespace tavrin::ftp {
namespace {

using platform::Socket;

// "Service not available, closing control connection".
constexpr int SERVICE_CLOSING = 421;

std::string first_word(std::string_view line) {
  return std::string(line.substr(0, line.find(' ')));
}

// Whether a command asks for, uses or ends a data connection, or starts the
// session anew: a passive port answered before it serves no later transfer.
bool touches_data_connection(const std::string& line) {
  std::string verb = first_word(line);
  std::transform(verb.begin(), verb.end(), verb.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::set<std::string, std::less<>> verbs = {
      "PASV", "EPSV", "PORT", "EPRT", "LPSV", "LPRT", "STOR", "STOU", "APPE", "RETR", "LIST",
      "NLST", "MLSD", "ABOR", "REIN", "USER", "PASS", "AUTH", "PBSZ", "PROT", "CCC",  "QUIT"};
  return verbs.contains(verb);
}

}  // namespace

template <class Step>
auto ControlConnection::guarded(Step&& step) {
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

ControlConnection::ControlConnection(FtpClientOptions options)
    : options_(std::move(options)), codec_(options_.encoding) {
  options_.timeout = std::max(options_.timeout, std::chrono::seconds(1));
}

void ControlConnection::open() {
  if (options_.security != FtpSecurity::plain) {
    context_ = tls_client_context();
  }
  channel_ =
      TlsChannel(Socket::connect(options_.host, options_.port, options_.timeout, options_.cancel),
                 options_.timeout, options_.cancel, control_timeout_message());
  peer_ = channel_.socket().peer_address();
  local_ = channel_.socket().local_address();
  if (options_.security == FtpSecurity::implicit_tls) {
    guarded([&] { handshake(channel_, nullptr, false); });
  }
}

void ControlConnection::start_tls() {
  if (parser_.has_partial()) {
    // Plain-text bytes after the go-ahead would be taken as if they had
    // come over TLS.
    mark_broken("Daten vor dem TLS-Handshake");
    throw Error("Der FTP-Server hat vor dem TLS-Handshake weitere Daten gesendet");
  }
  guarded([&] { handshake(channel_, nullptr, false); });
}

void ControlConnection::handshake(TlsChannel& channel, SSL_SESSION* resume, bool data) {
  try {
    channel.start_tls(context_.get(), options_.host, resume, data,
                      {options_.pinned_certificate, options_.certificate_probe});
  } catch (const CertificateRejectedError& e) {
    CertificateDetails details = e.details();
    details.profile_id = options_.profile_id;
    details.port = options_.port;
    details.stored_fingerprint = options_.pinned_certificate;
    const std::string id = options_.profile_id.empty() ? "ID" : options_.profile_id;
    throw CertificateRejectedError(std::string(e.what()) +
                                       "; prüfen Sie den Fingerprint mit 'tavrin certificate "
                                       "--profile " +
                                       id +
                                       "' und bestätigen Sie ihn mit 'tavrin trust-certificate'.",
                                   std::move(details));
  }
}

CertificateDetails ControlConnection::certificate() const {
  CertificateDetails details = channel_.certificate(context_.get(), options_.host);
  details.profile_id = options_.profile_id;
  details.port = options_.port;
  details.stored_fingerprint = options_.pinned_certificate;
  return details;
}

std::string ControlConnection::control_timeout_message() const {
  return "Zeitüberschreitung: Der FTP-Server " + options_.host + " hat nicht innerhalb von " +
         std::to_string(options_.timeout.count()) + " Sekunden geantwortet";
}

std::string ControlConnection::data_timeout_message() const {
  return "Zeitüberschreitung bei der FTP-Datenverbindung nach " +
         std::to_string(options_.timeout.count()) + " Sekunden";
}

std::string ControlConnection::low_speed_message() const {
  return "Zeitüberschreitung bei der FTP-Datenverbindung: weniger als " +
         std::to_string(LowSpeedLimit::LOW_SPEED_BYTES / 1024) + " KiB in " +
         std::to_string(options_.timeout.count()) + " Sekunden übertragen";
}

void ControlConnection::mark_broken(const std::string& why) {
  if (broken_.empty()) {
    broken_ = why;
  }
}

void ControlConnection::ensure_usable() const {
  if (!channel_.is_open()) {
    throw Error("Keine FTP-Verbindung");
  }
  if (!broken_.empty()) {
    throw Error("FTP-Verbindung nach einem Fehler nicht mehr benutzbar: " + broken_);
  }
}

std::string ControlConnection::encode_command(std::string_view line) const {
  // Only the verb goes into messages: the rest may be a password.
  const auto bytes = codec_.encode(line);
  if (!bytes) {
    throw ValueError("FTP-Befehl " + first_word(line) +
                     " lässt sich nicht in der Zeichenkodierung " + codec_.name() + " darstellen");
  }
  if (bytes->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw ValueError("Unzulässiges Steuerzeichen in FTP-Befehl " + first_word(line));
  }
  return *bytes;
}

void ControlConnection::send_line(std::string_view line) {
  send_lines({std::string(line)});
}

void ControlConnection::send_lines(const std::vector<std::string>& lines) {
  write_lines(lines, /*defer=*/false);
}

void ControlConnection::write_lines(const std::vector<std::string>& lines, bool defer) {
  ensure_usable();
  if (transfer_ahead_) {
    // Its replies come first: whatever went out now would be read as them.
    const std::string why = "FTP-Befehl vor einer vorausgeschickten Übertragung";
    mark_broken(why);
    throw Error(why);
  }
  std::string bytes;
  for (const auto& line : queued_) {
    bytes += encode_command(line);
    bytes += "\r\n";
  }
  for (const auto& line : lines) {
    bytes += encode_command(line);
    bytes += "\r\n";
  }
  guarded([&] { channel_.write_all(bytes); });
  queued_unread_ += queued_.size();
  queued_.clear();
  if (std::any_of(lines.begin(), lines.end(),
                  [](const std::string& line) { return touches_data_connection(line); })) {
    kept_port_.reset();
  }
  if (passive_ahead_) {
    // No transfer came for the EPSV sent ahead: its reply comes first,
    // read now that the next command is on its way. Servers keep the port
    // open until a transfer or another request for one, so it still
    // serves the next transfer.
    passive_ahead_ = false;
    try {
      const FtpReply reply = final_reply().first;
      const auto port = reply.code == 229 ? parse_epsv_port(reply.text) : std::nullopt;
      if (keep_passive_ && port &&
          std::none_of(lines.begin(), lines.end(), touches_data_connection)) {
        kept_port_ = port;
      }
    } catch (const FtpReplyError& e) {
      epsv_refused_ = epsv_refused_ || e.refusal();
    }
  }
  if (!defer) {
    read_queued_replies();
  }
}

void ControlConnection::read_queued_replies() {
  const auto until = deadline();
  while (queued_unread_ > 0) {
    try {
      queued_replies_.push_back({final_reply(until).first, nullptr});
      --queued_unread_;
    } catch (const FtpReplyError&) {
      queued_replies_.push_back({std::nullopt, std::current_exception()});
      --queued_unread_;
    } catch (...) {
      // Out of step: none of the replies still due will come.
      for (; queued_unread_ > 0; --queued_unread_) {
        queued_replies_.push_back({std::nullopt, std::current_exception()});
      }
      throw;
    }
  }
}

void ControlConnection::queue_lines(std::vector<std::string> lines) {
  for (auto& line : lines) {
    (void)encode_command(line);  // refused now, not with whatever comes next
    queued_.push_back(std::move(line));
  }
}

void ControlConnection::send_queued() {
  if (!queued_.empty() || queued_unread_ > 0) {
    write_lines({}, /*defer=*/false);
  }
}

std::vector<ControlConnection::QueuedReply> ControlConnection::take_queued_replies() {
  return std::exchange(queued_replies_, {});
}

FtpReply ControlConnection::to_reply(const RawReply& raw) const {
  FtpReply reply{raw.code, {}};
  for (const auto& line : raw.lines) {
    if (!reply.text.empty()) {
      reply.text += '\n';
    }
    reply.text += printable_line(codec_.decode(line, false).value_or(line), 2000);
  }
  return reply;
}

void ControlConnection::send_with_passive_ahead(const std::vector<std::string>& lines) {
  // A server that closes such a port at the next command gets none.
  if (options_.passive && !epsv_refused_ && keep_passive_) {
    std::vector<std::string> with_epsv = lines;
    with_epsv.emplace_back("EPSV");
    send_lines(with_epsv);
    kept_port_.reset();
    passive_ahead_ = true;
  } else {
    send_lines(lines);
  }
}

bool ControlConnection::send_transfer_ahead(std::string_view line) {
  // Lines queued in front of a request would travel ahead of the EPSV, and
  // their replies would be read where the transfer's belong.
  if (!options_.passive || !epsv_served_ || passive_ahead_ || transfer_ahead_ || !queued_.empty() ||
      queued_unread_ > 0) {
    return false;
  }
  send_lines({"EPSV", std::string(line)});
  passive_ahead_ = true;
  transfer_ahead_ = std::string(line);
  return true;
}

std::pair<std::string, int> ControlConnection::ahead_endpoint() {
  passive_ahead_ = false;
  // Asked for right before its transfer: no other command can have closed
  // it, so a refused connection is no reason to ask again.
  endpoint_ahead_ = false;
  epsv_served_ = true;
  std::optional<FtpReply> reply;
  try {
    reply = final_reply().first;
  } catch (const FtpReplyError& e) {
    reply = FtpReply{e.code(), e.what()};
  }
  const auto port = reply->code == 229 ? parse_epsv_port(reply->text) : std::nullopt;
  if (!port) {
    const std::string why = "Ungültige EPSV-Antwort des FTP-Servers: " + reply->text;
    mark_broken(why);
    throw Error(why);
  }
  return {peer_.ip, *port};
}

std::pair<FtpReply, RawReply> ControlConnection::read_raw_reply(Clock::time_point until) {
  ensure_usable();
  return guarded([&] {
    char buffer[16384];
    for (;;) {
      if (auto raw = parser_.next()) {
        FtpReply reply = to_reply(*raw);
        if (reply.code == SERVICE_CLOSING) {
          closing_ = reply;
        }
        return std::make_pair(std::move(reply), std::move(*raw));
      }
      const std::size_t got = channel_.read_some(buffer, sizeof buffer, until);
      if (got == 0) {
        // A server that said why it ends the session (421, answering the
        // first of several requests sent together) is quoted, not the
        // closed connection the later ones meet.
        if (closing_) {
          throw Error(closing_->text);
        }
        throw Error("Der FTP-Server " + options_.host + " hat die Verbindung geschlossen");
      }
      parser_.feed(std::string_view(buffer, got));
    }
  });
}

FtpReply ControlConnection::read_reply(Clock::time_point until) {
  return read_raw_reply(until).first;
}

std::pair<FtpReply, RawReply> ControlConnection::final_reply() {
  return final_reply(deadline());
}

std::pair<FtpReply, RawReply> ControlConnection::final_reply(Clock::time_point until) {
  auto reply = read_raw_reply(until);
  while (reply.first.code < 200) {
    reply = read_raw_reply(until);
  }
  if (reply.first.code >= 400) {
    throw FtpReplyError(reply.first);
  }
  return reply;
}

FtpReply ControlConnection::command(std::string_view line) {
  send_line(line);
  return final_reply().first;
}

FtpReply ControlConnection::void_command(std::string_view line) {
  FtpReply reply = command(line);
  if (reply.code / 100 != 2) {
    throw FtpReplyError(reply);
  }
  return reply;
}

std::pair<std::string, int> ControlConnection::passive_endpoint() {
  auto endpoint = transfer_ahead_ ? ahead_endpoint() : announced_endpoint();
  if (stale_port_ == endpoint.second) {
    const std::string why =
        "Der FTP-Server bietet den Datenport einer abgelehnten Übertragung erneut an";
    mark_broken(why);
    throw Error(why);
  }
  stale_port_.reset();
  data_port_ = endpoint.second;
  return endpoint;
}

std::pair<std::string, int> ControlConnection::announced_endpoint() {
  // The address a server announces is never used: connecting where the
  // control connection goes keeps a server (or a NAT in between) from
  // sending us to a third host.
  endpoint_ahead_ = false;
  epsv_served_ = false;
  if (kept_port_) {
    endpoint_ahead_ = true;
    epsv_served_ = true;
    return {peer_.ip, *std::exchange(kept_port_, std::nullopt)};
  }
  if (passive_ahead_) {
    passive_ahead_ = false;
    try {
      const FtpReply reply = final_reply().first;
      if (const auto port = reply.code == 229 ? parse_epsv_port(reply.text) : std::nullopt) {
        endpoint_ahead_ = true;
        epsv_served_ = true;
        return {peer_.ip, *port};
      }
    } catch (const FtpReplyError& e) {
      epsv_refused_ = epsv_refused_ || e.refusal();
    }
    // Anything else: asked once more below, where it counts.
  }
  if (!epsv_refused_) {
    try {
      const FtpReply reply = void_command("EPSV");
      const auto port = reply.code == 229 ? parse_epsv_port(reply.text) : std::nullopt;
      if (!port) {
        throw Error("Ungültige EPSV-Antwort des FTP-Servers: " + reply.text);
      }
      epsv_served_ = true;
      return {peer_.ip, *port};
    } catch (const FtpReplyError& e) {
      if (!e.refusal()) {
        throw;
      }
      epsv_refused_ = true;
    }
  }
  const FtpReply reply = void_command("PASV");
  const auto address = reply.code == 227 ? parse_pasv_address(reply.text) : std::nullopt;
  if (!address) {
    throw Error("Ungültige PASV-Antwort des FTP-Servers: " + reply.text);
  }
  return {peer_.ip, address->port};
}

void ControlConnection::start_transfer(std::string_view line) {
  send_line(line);
  await_transfer_start();
}

void ControlConnection::await_transfer_start() {
  const FtpReply reply = read_reply(deadline());
  if (reply.code >= 400) {
    throw FtpReplyError(reply);
  }
  if (reply.code >= 200) {
    mark_broken(reply.text);
    throw FtpReplyError(reply);
  }
}

void ControlConnection::fail_transfer(TlsChannel& data, bool start_due) {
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
  } catch (const CertificateRejectedError& e) {
    // Whatever the server answers next, the session is not to be trusted.
    mark_broken(e.what());
    throw;
  } catch (...) {
  }
  if (broken_.empty()) {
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

std::optional<FtpReply> ControlConnection::final_after_eager_data(FtpReply reply) {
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
    stale_port_ = data_port_;
  }
  return reply;
}

TlsChannel ControlConnection::open_data(std::string_view line, bool eager, bool& start_due) {
  ensure_usable();
  TlsChannel data;
  start_due = false;
  if (options_.passive) {
    // A transfer sent ahead is this one, or the replies are out of step.
    const bool sent = transfer_ahead_.has_value();
    if (sent && *transfer_ahead_ != line) {
      mark_broken("FTP-Übertragung außer der Reihe");
      throw Error("FTP-Übertragung außer der Reihe: " + std::string(line));
    }
    if (!sent && !keep_passive_ && (!queued_.empty() || kept_port_)) {
      // This server closes a port asked for ahead when other commands come
      // first: they go on their own, and the port is asked for afresh.
      send_queued();
    }
    const auto [ip, port] = passive_endpoint();
    transfer_ahead_.reset();
    // The command travels while the data connection is made: the server
    // answers once it has both, a round trip sooner than one after the
    // other. Lines queued in front of it are answered meanwhile.
    if (!sent) {
      write_lines({std::string(line)}, /*defer=*/true);
    }
    bool refused_port = false;
    try {
      try {
        data = TlsChannel(Socket::connect(ip, port, options_.timeout, options_.cancel),
                          options_.timeout, options_.cancel, data_timeout_message());
      } catch (const Interrupted&) {
        throw;
      } catch (const TimeoutError&) {
        throw;
      } catch (const Error&) {
        refused_port = endpoint_ahead_ && keep_passive_;
        throw;
      }
    } catch (...) {
      read_queued_replies();
      if (refused_port) {
        // A port asked for before other commands went out, and closed
        // since: the command cannot have reached any data, and is sent
        // once more with a port asked for right before it.
        const FtpReply reply = read_reply(deadline());
        if (reply.code < 400) {
          mark_broken(reply.text);
          throw FtpReplyError(reply);
        }
        keep_passive_ = false;
        return open_data(line, eager, start_due);
      }
      // A server that refused the command may have closed its port
      // already; its reply then says more than the failed connection.
      fail_transfer(data);
    }
    try {
      read_queued_replies();
    } catch (...) {
      data.close();
      throw;
    }
    if (eager && !protect_) {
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
    Socket listener = Socket::listen_on({local_.ipv6, local_.ip, 0});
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
  if (protect_) {
    try {
      handshake(data, session_for_data(), true);
    } catch (...) {
      fail_transfer(data);
    }
  }
  // After the handshake, which has a time-out of its own as a whole.
  data.limit_speed(low_speed_message());
  return data;
}

TlsChannel ControlConnection::accept_from_server(Socket& listener) {
  const auto until = deadline();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    Socket socket = listener.accept(std::max(left, std::chrono::milliseconds(0)), options_.cancel);
    if (!socket.valid()) {
      throw Error("Der FTP-Server hat die Datenverbindung nicht rechtzeitig aufgebaut");
    }
    // Only the server may deliver or take the data; anybody else who
    // finds the port is turned away.
    if (socket.peer_address().ip == peer_.ip) {
      return TlsChannel(std::move(socket), options_.timeout, options_.cancel,
                        data_timeout_message());
    }
  }
}

SSL_SESSION* ControlConnection::session_for_data() {
  // Taken at the first data connection, long after the login's replies
  // were read: TLS 1.3 session tickets arrive only after the handshake.
  if (!control_session_) {
    control_session_.reset(SSL_get1_session(channel_.ssl()));
  }
  return control_session_.get();
}

void ControlConnection::transfer(std::string_view line, bool binary_data,
                                 const std::function<void(TlsChannel& data)>& body, bool eager) {
  if (binary_data && !binary_) {
    // The type stays for the session; one TYPE I serves every transfer.
    void_command("TYPE I");
    binary_ = true;
  }
  bool start_due = false;
  TlsChannel data = open_data(line, eager, start_due);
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
    channel_.socket().acknowledge_at_once();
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

void ControlConnection::check_cancel() const {
  throw_if_cancelled(options_.cancel);
}

void ControlConnection::abandon() noexcept {
  channel_.close();
  queued_.clear();
  queued_unread_ = 0;
  kept_port_.reset();
  passive_ahead_ = false;
  control_session_.reset();
}

void ControlConnection::follow_cancel(const CancelToken* cancel) noexcept {
  options_.cancel = cancel;
  channel_.follow_cancel(cancel);
}

}  // namespace tavrin::ftp
