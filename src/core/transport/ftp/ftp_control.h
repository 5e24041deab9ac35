#pragma once
#include "core/base/internal_only.h"

// The control connection of an FTP session: commands go out in the profile's
// encoding (never one that would carry CR, LF or NUL), replies are read in
// order, each within the time-out as a whole, and the data connection of
// each transfer is set up beside it (passive or active, TLS and resuming
// the control connection's session where the session is protected). After
// a time-out, a broken connection or a malformed reply the connection is
// out of step, and every later request fails at once.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.h"
#include "core/transport/ftp/ftp_name_codec.h"
#include "core/transport/ftp/ftp_reply.h"
#include "core/transport/ftp/ftp_tls_channel.h"
#include "platform/socket.h"

namespace tavrin {

class CancelToken;

enum class FtpSecurity { plain, explicit_tls, implicit_tls };

struct FtpClientOptions {
  std::string host;
  int port = 21;
  FtpSecurity security = FtpSecurity::plain;
  std::chrono::seconds timeout{30};
  std::string encoding = "utf-8";  // any name ICU knows: "utf-8", "latin-1", "cp1252", ...
  bool passive = true;
  const CancelToken* cancel = nullptr;
  // FTPS: the canonical fingerprint of the one certificate the user
  // confirmed, or empty for the system's roots and the host name.
  std::string pinned_certificate{};
  // Names the profile in the hint of a refused certificate.
  std::string profile_id{};
  // Accepts any certificate, to show it: for a connection that sends no
  // user name or password and moves no file.
  bool certificate_probe = false;
};

struct FtpReply {
  int code = 0;
  std::string text;  // all lines, decoded and made printable, joined by "\n"
};

// A reply that ended a request unsuccessfully: a negative reply, or one the
// request does not allow. The message is the reply as received.
class FtpReplyError : public Error {
 public:
  FtpReplyError(const FtpReply& reply, std::source_location where = std::source_location::current())
      : Error(reply.text, where), code_(reply.code) {}

  [[nodiscard]] int code() const noexcept { return code_; }
  // A permanent negative reply (5xx): the server refuses the request.
  [[nodiscard]] bool refusal() const noexcept { return code_ >= 500 && code_ <= 599; }
  // Every 5xx says the same request will fail again: no permission (550),
  // a name the server does not allow (553), no room (552), not logged in
  // (530), a command it does not know (500, 502, 504). The 4xx replies
  // (421, 425, 426, 450, 451, 452) mean "not now" and are worth a retry,
  // and so is a 530 that speaks of a limit of connections (ProFTPD's
  // MaxClients answers so while it still counts a dropped connection).
  [[nodiscard]] bool permanent() const noexcept override;

 private:
  int code_;
};

}  // namespace tavrin

namespace tavrin::ftp {

class ControlConnection {
 public:
  // Checks the encoding; contacts nothing yet. Throws ValueError for an
  // encoding that is unknown or unfit for FTP.
  explicit ControlConnection(FtpClientOptions options);

  [[nodiscard]] FtpSecurity security() const noexcept { return options_.security; }
  [[nodiscard]] const NameCodec& codec() const noexcept { return codec_; }
  // A time-out from now.
  [[nodiscard]] Clock::time_point deadline() const { return Clock::now() + options_.timeout; }

  // Connects, with the TLS handshake first in implicit mode.
  void open();
  // The handshake after the server's go-ahead to AUTH TLS.
  void start_tls();
  // From now on every data connection is TLS too.
  void protect_data() noexcept { protect_ = true; }
  // The server's certificate as the control connection's handshake showed
  // it, with the profile's pin.
  [[nodiscard]] CertificateDetails certificate() const;

  [[nodiscard]] bool is_open() const { return channel_.is_open(); }
  // True once the connection is out of step and only abandon() helps.
  [[nodiscard]] bool broken() const noexcept { return !broken_.empty(); }
  // Takes the connection for out of step; the first reason counts.
  void mark_broken(const std::string& why);

  // `line` in the connection's encoding, checked for what a command may
  // not carry.
  [[nodiscard]] std::string encode_command(std::string_view line) const;
  void send_line(std::string_view line);
  // Several commands in one write; none goes out unless all can.
  void send_lines(const std::vector<std::string>& lines);
  // Sends `lines`, in passive mode with the EPSV of the next transfer, so
  // that it costs no round trip of its own; its reply is read when the
  // transfer comes, or before the next command's. The port it names is kept
  // for the next transfer across commands that leave the data connection
  // alone (CWD, MKD, RNFR/RNTO, SIZE, ...).
  void send_with_passive_ahead(const std::vector<std::string>& lines);

  // Lines that go out in front of the next request, in the same write, so
  // that they cost no round trip of their own; their replies are read
  // before that request's, and wait in take_queued_replies().
  void queue_lines(std::vector<std::string> lines);
  // Sends the queued lines alone, where no request follows, and reads their
  // replies.
  void send_queued();
  // For each queued line that went out, its final reply or what reading
  // it threw; empty while they have not gone out.
  struct QueuedReply {
    std::optional<FtpReply> reply;
    std::exception_ptr failure;
  };
  std::vector<QueuedReply> take_queued_replies();

  // In passive mode, after a transfer's data has ended and before its final
  // reply is read: sends the EPSV and the transfer command `line` of the
  // next transfer together, so that it is under way while that reply
  // travels. The next transfer() must be of `line`; false (nothing sent)
  // where EPSV did not serve the last transfer.
  bool send_transfer_ahead(std::string_view line);
  // Whether a transfer went out ahead and is still to be run.
  [[nodiscard]] bool transfer_sent_ahead() const noexcept { return transfer_ahead_.has_value(); }

  // The next reply, decoded, and as received.
  std::pair<FtpReply, RawReply> read_raw_reply(Clock::time_point until);
  FtpReply read_reply(Clock::time_point until);
  // The final reply to a command, preliminary replies skipped; the time-out
  // covers them all. Throws FtpReplyError for 4xx and 5xx.
  std::pair<FtpReply, RawReply> final_reply();
  std::pair<FtpReply, RawReply> final_reply(Clock::time_point until);
  FtpReply command(std::string_view line);
  // Like command(), but only a 2xx reply counts as success.
  FtpReply void_command(std::string_view line);
  // Raises (or restores) the most bytes one reply may span.
  void set_reply_limit(std::size_t bytes) noexcept { parser_.set_reply_limit(bytes); }

  // Runs the transfer that `line` asks for, with `body` moving its data on
  // the data connection, and reads its final reply. With `eager` the data
  // of a plain passive connection goes out before the server's go-ahead.
  void transfer(std::string_view line, bool binary_data,
                const std::function<void(TlsChannel& data)>& body, bool eager = false);
  // Throws Interrupted once the cancel token asks for it.
  void check_cancel() const;

  // Our close_notify on a TLS connection, no waiting.
  void say_goodbye() noexcept { channel_.say_goodbye(); }
  // Gives up the connection without a goodbye.
  void abandon() noexcept;
  // From now on waits end at requests of `cancel`.
  void follow_cancel(const CancelToken* cancel) noexcept;

 private:
  // The handshake of `channel` under the profile's certificate check; a
  // refusal names the profile and says how to confirm the certificate.
  void handshake(TlsChannel& channel, SSL_SESSION* resume, bool data);
  std::string control_timeout_message() const;
  std::string data_timeout_message() const;
  std::string low_speed_message() const;
  void ensure_usable() const;
  // Runs `step`; any failure but a server's reply leaves the control
  // connection out of step.
  template <class Step>
  auto guarded(Step&& step);
  FtpReply to_reply(const RawReply& raw) const;

  std::pair<std::string, int> passive_endpoint();
  std::pair<std::string, int> announced_endpoint();
  // Writes queued lines before `lines`; with `defer`, their replies are left
  // for read_queued_replies(), so that a data connection can be made first.
  void write_lines(const std::vector<std::string>& lines, bool defer);
  void read_queued_replies();
  // The port of the EPSV sent ahead with a transfer command: anything but
  // one leaves the connection out of step, as the command came after it.
  std::pair<std::string, int> ahead_endpoint();
  // Sends a transfer command and takes its preliminary reply.
  void start_transfer(std::string_view line);
  // The server's first reply to a transfer command already sent.
  void await_transfer_start();
  // Called from a handler while the final reply of a transfer is due: drops
  // the data connection and reads that reply so the control connection stays
  // in step. A negative reply is the better message; otherwise the original
  // failure passes on.
  [[noreturn]] void fail_transfer(TlsChannel& data, bool start_due = false);
  // The final reply of a transfer whose data went out before its
  // preliminary reply was read, given the first reply read after it.
  std::optional<FtpReply> final_after_eager_data(FtpReply reply);
  // With `eager` and a plain passive connection, `start_due` tells that the
  // server's preliminary reply is left unread, so that the data can go out
  // at once.
  TlsChannel open_data(std::string_view line, bool eager, bool& start_due);
  TlsChannel accept_from_server(platform::Socket& listener);
  SSL_SESSION* session_for_data();

  FtpClientOptions options_;
  NameCodec codec_;
  SslCtxPtr context_;
  TlsChannel channel_;
  ReplyParser parser_;
  SessionPtr control_session_;
  platform::SocketAddress peer_;
  platform::SocketAddress local_;
  bool protect_ = false;
  bool binary_ = false;
  bool epsv_refused_ = false;
  // The server's 421, once it sent one: the reason the session ends.
  std::optional<FtpReply> closing_;
  // An EPSV went out ahead of the next transfer; its reply is still due.
  bool passive_ahead_ = false;
  // The port of an EPSV answered ahead, kept for the next transfer while
  // only commands that leave the data connection alone go out.
  std::optional<int> kept_port_;
  // Whether the last endpoint came from an EPSV sent ahead; and whether
  // this server still keeps such a port open across other commands (until
  // it once did not).
  bool endpoint_ahead_ = false;
  bool keep_passive_ = true;
  // Lines waiting to go out in front of the next request; lines that went
  // out whose replies are still due; the replies read.
  std::vector<std::string> queued_;
  std::size_t queued_unread_ = 0;
  std::vector<QueuedReply> queued_replies_;
  // Whether the last data connection came from an EPSV, and the transfer
  // command sent ahead with its own EPSV, not yet run.
  bool epsv_served_ = false;
  std::optional<std::string> transfer_ahead_;
  // The passive port of the last data connection, and one that a transfer
  // filled before the server refused it: a server that offered that port
  // again could hand those bytes to the next transfer.
  int data_port_ = 0;
  std::optional<int> stale_port_;
  std::string broken_;  // why the control connection is out of step
};

}  // namespace tavrin::ftp
