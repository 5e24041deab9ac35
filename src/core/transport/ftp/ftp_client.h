#pragma once
#include "core/base/internal_only.h"

// Our FTP client: the control protocol of RFC 959 with the extensions the
// transport needs (RFC 2228/4217 for TLS, RFC 2428 for EPSV/EPRT, RFC 3659
// for SIZE and MLSD; LIST in the Unix form where MLSD is missing), over
// non-blocking sockets and OpenSSL. It makes exactly the requests its
// callers ask for, so that the transport controls the order of CWD, MKD,
// SIZE, RNFR/RNTO and the rest; the one request of its own is the EPSV of
// the next transfer that goes out with the check of a copy (check_copy()).
// Some requests go out together (several STATs, MLSTs with SIZE, RNFR with
// RNTO, MKD with CWD), and a rename may wait to go out in front of the next
// request (queue_rename()); their replies are read in order, all of them
// before any failure counts.
// A small file goes out on a plain data connection as soon as it stands,
// before the server's go-ahead; after such a STOR was refused, a server that
// offers the same passive port again fails the connection, since the
// refused bytes may still wait there for the next transfer.
//
// Security: certificates are verified against the system's trusted roots
// and the host name (also sent as SNI) with no way to relax that; explicit
// TLS never falls back to plain text; every data connection of a protected
// session is TLS too and resumes the control connection's session, as
// servers demand. Commands and replies are converted with the profile's
// encoding; a command that would carry CR, LF or NUL is never sent.
//
// Waits: connecting, every reply and every step of a data transfer are
// limited by the time-out, a whole reply included (a server that never
// finishes a reply cannot hold us); a data connection that moves fewer than
// 1 KiB within a whole time-out times out too, however its bytes trickle
// (low_speed.h). A cancellation request ends any wait within a fraction of a
// second with Interrupted.
//
// After a time-out, a broken connection or a malformed reply the control
// connection is out of step; every later request then fails at once.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local/source_file.h"
#include "core/transport/ftp/ftp_control.h"

namespace tavrin {

// An entry of a directory listing (MLSD or LIST) with its name in UTF-8.
struct FtpListEntry {
  // Two types of our own, which no server's type fact can spell (a fact
  // ends at the first blank):
  // neither file, folder nor link: a device, socket or fifo;
  static constexpr std::string_view SPECIAL = "special entry";
  // a line that cannot be read safely (of no known form, an ambiguous link,
  // too long, a name the encoding cannot read); it may stand for any name,
  // so the listing cannot show that a name is absent. No name, only `doubt`.
  static constexpr std::string_view UNREADABLE = "unreadable line";

  std::string type;    // lower case: "file", "dir", "cdir", "pdir", "os.unix=symlink", ...
  std::string unique;  // the server's identity of the entry, empty when not given
  std::string name;
  std::string doubt;  // for UNREADABLE: what is wrong, with the line shown (German)
  // A plain file's size, when the listing told it.
  std::optional<std::uint64_t> size;
};

class FtpClient {
 public:
  // Checks the encoding; contacts nothing yet. Throws ValueError for an
  // encoding that is unknown or unfit for FTP.
  explicit FtpClient(FtpClientOptions options);
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Opens the connection (TLS first in implicit mode) and returns the
  // greeting.
  FtpReply connect();

  // In explicit mode AUTH TLS and the handshake, once; nothing otherwise.
  // Before the credentials, so that the certificate is checked first.
  void secure();
  // secure(), unless done; then USER and PASS.
  void login(const std::string& user, const std::string& password);

  // PBSZ 0 and PROT P: every later data connection is protected.
  void protect_data();
  // Asks which extensions the server has (FEAT) and, where it lists UTF8 and
  // names go in UTF-8, says so (OPTS UTF8 ON): some servers take names for
  // Latin-1 until then. A server without FEAT has none of them.
  void negotiate_features();
  // Whether FEAT listed UTF8.
  [[nodiscard]] bool lists_utf8() const noexcept;
  // Whether names go to the server in UTF-8 (the profile's encoding).
  [[nodiscard]] bool sends_utf8() const;
  // Whether FEAT listed MLST with the UNIX.mode fact.
  [[nodiscard]] bool lists_unix_mode() const noexcept;
  // The permission bits (octal digits, as the server gives them) of each of
  // `names` in the current directory that is a plain file with a UNIX.mode
  // fact; the MLSTs go out together. Nothing for a name that is absent or
  // refused.
  std::vector<std::optional<std::string>> unix_modes(const std::vector<std::string>& names);

  // Sends one command and returns its final reply when it is positive
  // (1xx/2xx/3xx; preliminary 1xx replies are skipped). Throws FtpReplyError
  // for 4xx and 5xx.
  FtpReply command(std::string_view line);
  // Like command(), but only a 2xx reply counts as success.
  FtpReply void_command(std::string_view line);

  // The directory of a 257 reply to PWD; nullopt when the reply is positive
  // but not a readable 257.
  std::optional<std::string> pwd();
  void cwd(std::string_view directory);
  void mkd(std::string_view directory);
  // The size from a 213 reply; nullopt for any other positive reply.
  std::optional<std::int64_t> size(std::string_view name);
  void rename(std::string_view from, std::string_view to);
  // The check of a copy just written: SIZE of `copy`, or with `modes_of`
  // the MLSTs of that file and of the copy (modes as unix_modes() reads
  // them, the size from the copy's facts, SIZE only where they lack it),
  // sent together, and in passive mode with the EPSV of the next transfer.
  // Every reply is read before anything is thrown.
  struct CopyCheck {
    std::optional<std::int64_t> size;  // as size() gives it
    std::exception_ptr size_failure;   // what size() would have thrown
    std::optional<std::string> mode;   // of `modes_of`
    std::optional<std::string> copy_mode;
  };
  CopyCheck check_copy(std::string_view copy, const std::string* modes_of = nullptr);
  // RNFR `from` and RNTO `to`, sent together in front of the next request
  // (or by send_queued()): a refused RNFR leaves no rename under way, so its
  // RNTO is refused too (503) and renames nothing.
  void queue_rename(std::string_view from, std::string_view to);
  // Sends what waits to go out in front of the next request, and reads its
  // replies.
  void send_queued();
  // How the queued rename went, once its replies were read: nothing thrown
  // when it is done, else the refusal (`from_refused`: already its RNFR's)
  // or the failure of the connection. nullopt while it has not gone out.
  struct RenameOutcome {
    std::exception_ptr failure;
    bool from_refused = false;
  };
  std::optional<RenameOutcome> queued_rename();
  // MKD of each of `folders` (outermost first) and CWD of the last, all
  // sent together: creates the folders that are missing and enters the
  // last. A refused MKD (the folder exists, or may not be made) is left for
  // the CWD to tell.
  void mkd_and_cwd(const std::vector<std::string>& folders);
  void dele(std::string_view name);
  // Removes an empty folder (RMD).
  void rmd(std::string_view name);

  // Writes a local file under `name` (STOR), in 1 MiB blocks, reading it
  // to its end.
  void store(std::string_view name, SourceFile& source,
             const std::function<void(std::uint64_t sent)>& on_sent = {});
  // Reads `name` (RETR) and hands every block to `sink`. With `then`, the
  // RETR of that name goes out with its EPSV as soon as this file's data
  // has ended (where EPSV served this one), so that it is under way while
  // this one's final reply travels; the next request of the connection must
  // then be that retrieve, even after this one failed.
  void retrieve(std::string_view name,
                const std::function<void(const char* data, std::size_t size)>& sink,
                std::string_view then = {});
  // Whether a RETR went out ahead and still waits for its retrieve.
  [[nodiscard]] bool transfer_sent_ahead() const noexcept;

  // Whether FEAT offered a whole-file SHA-256 that the server computes
  // (HASH with SHA-256, or XSHA256), and it has not failed on this
  // connection.
  [[nodiscard]] bool offers_sha256() const noexcept;
  // The server's SHA-256 of each of `names` in the current directory, in
  // lower case, with the requests of up to 32 names sent together: HASH
  // (after OPTS HASH SHA-256 where FEAT did not mark it chosen) or else
  // XSHA256. nullopt for a name whose digest the server refused or answered
  // in any other form (ftp_digest.h): that file is to be read instead.
  // Every reply is read before anything is thrown. A server that refuses
  // the command itself or answers in a form not read gets no more of them
  // on this connection.
  std::vector<std::optional<std::string>> server_sha256(const std::vector<std::string>& names);
  // The entries of `directory`, or of the current directory when empty
  // (MLSD), "." and ".." included as the server sends them (types "cdir"
  // and "pdir"). Devices, sockets and fifos (types "os.unix=chr…",
  // "os.unix=blk…", "os.unix=socket", "os.unix=fifo") are SPECIAL. A line
  // that does not parse, or whose name the encoding cannot read, is an
  // UNREADABLE entry: one odd line does not cost the listing.
  std::vector<FtpListEntry> mlsd(std::string_view directory = {});
  // The entries of the current directory from "LIST -a" for servers
  // without MLSD, in the Unix "ls -l" or the DOS/IIS form: "dir" for a
  // folder ("cdir" and "pdir" for "." and ".."), "os.unix=symlink" for a
  // link, SPECIAL for a device, socket or fifo, "file" for a file; no
  // "unique". A line of any other form is an UNREADABLE entry, as with
  // mlsd().
  std::vector<FtpListEntry> list_unix();
  // The entries of each of `directories` (absolute paths) from "STAT path"
  // on the control connection: no data connection, and all requests go out
  // in one write, their replies read in order. Only ProFTPD's form is taken:
  // a 211, 212 or 213 reply whose first line is "Status of path:" and whose
  // last is "End of status", between them "ls -l" lines each indented by
  // one blank (types as with list_unix, an indented line of no known form
  // UNREADABLE). nullopt for a directory whose positive reply has any other
  // form. Every reply is read before anything is thrown, so that the
  // connection stays in step: the first negative reply as FtpReplyError.
  //
  // A line break in a listed name can end a listing early, and the rest
  // would then pass for the reply to a later request. With
  // `confirm_order`, a STAT of a random path that cannot exist follows the
  // requests: unless its refusal, naming that path, comes exactly after the
  // listings, the connection is out of step and fails.
  std::vector<std::optional<std::vector<FtpListEntry>>> stat_listings(
      const std::vector<std::string>& directories, bool confirm_order);

  // QUIT, then the connection is given up. Throws on any failure.
  void quit();
  // Gives up the connection without a goodbye.
  void abandon() noexcept;
  // From now on waits end at requests of `cancel` instead of the token the
  // client was made with: a connection handed on to other work follows its
  // new owner's cancellation.
  void follow_cancel(const CancelToken* cancel) noexcept;

  // True once the control connection is out of step and only abandon() helps.
  [[nodiscard]] bool broken() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
