#include "core/transport/ftp/ftp_transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <limits>
#include <thread>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/transport/ftp/ftp_client.h"
#include "core/transport/ftp/ftp_reply.h"
#include "core/transport/ftp/ftp_tree_listing.h"
#include "core/transport/login_gate.h"

namespace tavrin {
namespace {

using ftp::PendingFolder;
using ftp::TreeListing;

constexpr std::string_view PROTOCOL = "FTP";

// STAT requests one connection has in flight at most: far below what fills
// a server's input buffer, and enough to list a wide tree in a few round
// trips.
constexpr std::size_t MAX_STATS_IN_FLIGHT = 16;

// The reply with which servers refuse a name they do not have (and much
// else: its text alone never decides).
constexpr int REFUSED_FILE = 550;

// 503: "bad sequence of commands".
constexpr int BAD_SEQUENCE = 503;

// 553: "file name not allowed".
constexpr int NAME_NOT_ALLOWED = 553;

// 500 and 502: the server does not know the command at all.
bool command_unknown(const FtpReplyError& e) {
  return e.code() == 500 || e.code() == 502;
}

// How servers refuse SITE CHMOD as such: not known (500/502), not for
// this parameter (504), not allowed here (550: ProFTPD's <Limit>,
// vsftpd without chmod_enable). Our own copy, just written, is there, so
// a 550 is no missing file.
bool refuses_chmod(const FtpReplyError& e) {
  return command_unknown(e) || e.code() == 504 || e.code() == REFUSED_FILE;
}

[[noreturn]] void refuse_private(const std::string& remote) {
  throw Error("Der Server erlaubt kein SITE CHMOD; " + remote +
              " ist lokal für andere nicht lesbar und wird nicht mit den Standardrechten des "
              "Servers veröffentlicht (permissions: local).");
}

std::string octal(std::uint32_t mode) {
  std::array<char, 12> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), mode & 07777U, 8);
  return std::string(digits.data(), end.ptr);
}

// Servers that keep names beginning with a dot for themselves (Pure-FTPd's
// -x, many hosters) refuse STOR of such a temporary name with 553, some
// with 550.
bool refuses_name(const FtpReplyError& e) {
  return e.code() == NAME_NOT_ALLOWED || e.code() == REFUSED_FILE;
}

// The same temporary name without its leading dots; still unique, still in
// the same directory.
std::string without_leading_dots(const std::string& name) {
  return name.substr(name.find_first_not_of('.'));
}

// A refusal as the server worded it, on one line, for a message.
std::string reply_line(const FtpReplyError& e) {
  std::string text = e.what();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The current directory's entries on `ftp`: MLSD while `with_mlsd` holds,
// else (and from the first 500/502 on) the Unix form of LIST.
std::vector<FtpListEntry> list_current(FtpClient& ftp, bool& with_mlsd) {
  if (with_mlsd) {
    try {
      return ftp.mlsd();
    } catch (const FtpReplyError& e) {
      if (!command_unknown(e)) {
        throw;
      }
      with_mlsd = false;
    }
  }
  return ftp.list_unix();
}

// Whether a listing has a line it could not read safely.
bool has_unreadable(const std::vector<FtpListEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const FtpListEntry& entry) {
    return entry.type == FtpListEntry::UNREADABLE;
  });
}

// Whether the walk check lets `part` through, without throwing.
bool walkable(std::string_view part) {
  try {
    check_walk_component(part, PROTOCOL);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// The one-command paths of the walk's folders, outermost first, each
// absolute or below the start directory; none when a component would be
// refused, so that the walk itself reaches and refuses it.
std::vector<std::string> jump_paths(const WalkPlan& plan, const std::string& home) {
  std::vector<std::string> paths;
  std::string path = plan.from_root ? std::string() : home;
  while (path.ends_with('/')) {
    path.pop_back();
  }
  for (const auto& part : plan.components) {
    if (!walkable(part)) {
      return {};
    }
    path += '/';
    path += part;
    paths.push_back(path);
  }
  return paths;
}

FtpSecurity security_of(const std::string& security) {
  if (security == "ftp") {
    return FtpSecurity::plain;
  }
  if (security == "ftps_explicit") {
    return FtpSecurity::explicit_tls;
  }
  if (security == "ftps_implicit") {
    return FtpSecurity::implicit_tls;
  }
  throw ValueError("Unbekannter Sicherheitsmodus: " + security);
}

}  // namespace

FTPTransport::FTPTransport(Profile profile, Credential credential, const CancelToken* cancel)
    : profile_(std::move(profile)), credential_(std::move(credential)), cancel_(cancel) {}

FTPTransport::~FTPTransport() {
  close();
}

std::unique_ptr<FtpClient> FTPTransport::connect(const CancelToken* cancel,
                                                 std::chrono::seconds timeout_cap) const {
  const FtpSecurity security = security_of(profile_.security);
  if (profile_.port < 1 || profile_.port > 65535) {
    throw ValueError("Port liegt nicht zwischen 1 und 65535");
  }
  // No profile makes a week-long wait sensible; the cap keeps deadline
  // arithmetic far from overflow.
  const auto timeout = std::clamp<std::int64_t>(profile_.timeout_seconds, 1, timeout_cap.count());
  FtpClientOptions options{profile_.host,
                           static_cast<int>(profile_.port),
                           security,
                           std::chrono::seconds(timeout),
                           profile_.encoding,
                           profile_.passive,
                           cancel};
  options.profile_id = profile_.id;
  if (security != FtpSecurity::plain && !profile_.tls_certificate_fingerprint.empty()) {
    options.pinned_certificate =
        normalize_certificate_fingerprint(profile_.tls_certificate_fingerprint);
  }
  auto client = std::make_unique<FtpClient>(std::move(options));
  try {
    client->connect();
    client->secure();
    log_in_through(login_gate(), cancel,
                   [&] { client->login(credential_.username, credential_.password); });
    if (security != FtpSecurity::plain) {
      client->protect_data();
    }
    client->negotiate_features();
  } catch (...) {
    client->abandon();
    throw;
  }
  return client;
}

void FTPTransport::open() {
  if (ftp_) {
    throw Error("FTP-Verbindung ist bereits geöffnet");
  }
  ftp_ = connect(cancel_, std::chrono::seconds(1'000'000));
  // Without a usable answer the root serves as start directory.
  home_ = std::string(1, '/');
  try {
    if (auto directory = ftp_->pwd()) {
      home_ = std::move(*directory);
    }
  } catch (const Error&) {
  }
}

namespace {

void quit_quietly(FtpClient& client) noexcept {
  try {
    if (!client.broken()) {
      client.quit();
    }
  } catch (...) {
    // The server may be gone already; closing never fails.
  }
  client.abandon();
}

}  // namespace

void FTPTransport::close() noexcept {
  for (auto& spare : spares_) {
    quit_quietly(*spare);
  }
  spares_.clear();
  if (!ftp_) {
    return;
  }
  quit_quietly(*ftp_);
  ftp_.reset();
}

std::unique_ptr<Transport> FTPTransport::take_spare() {
  if (spares_.empty()) {
    return nullptr;
  }
  auto taken = std::make_unique<FTPTransport>(profile_, credential_, cancel_);
  taken->ftp_ = std::move(spares_.back());
  spares_.pop_back();
  // The same account on the same server: what this connection learnt
  // holds there too. Where it stands now is unknown.
  taken->home_ = home_;
  taken->list_with_mlsd_ = list_with_mlsd_;
  taken->list_with_stat_ = list_with_stat_;
  taken->dotless_temporary_ = dotless_temporary_;
  taken->site_chmod_ = site_chmod_;
  return taken;
}

std::unique_ptr<FtpClient> FTPTransport::client_of(std::unique_ptr<Transport> transport) {
  auto* ftp = dynamic_cast<FTPTransport*>(transport.get());
  if (ftp == nullptr || !ftp->ftp_ || ftp->ftp_->broken()) {
    return nullptr;
  }
  return std::move(ftp->ftp_);
}

FtpClient& FTPTransport::connection() {
  if (!ftp_) {
    throw Error("FTP-Verbindung ist nicht geöffnet");
  }
  return *ftp_;
}

RemoteLocation FTPTransport::locate(std::string_view name, std::string& remote_path) {
  remote_path = map_remote_path(profile_.remote_root, name, PROTOCOL);
  note_unannounced_utf8(remote_path);
  RemoteLocation location = split_remote_path(remote_path);
  check_remote_part(location.filename, PROTOCOL);
  // Such a name would address a directory, not a file in it.
  if (location.filename.empty() || location.filename == "." || location.filename == "..") {
    throw ValueError("Ungültiger FTP-Dateiname: '" + location.filename + "'");
  }
  return location;
}

void FTPTransport::note_unannounced_utf8(std::string_view remote_path) {
  if (utf8_noted_ || !ftp_ || ftp_->lists_utf8() || !ftp_->sends_utf8()) {
    return;
  }
  const bool plain_ascii =
      std::ranges::all_of(remote_path, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain_ascii) {
    return;
  }
  utf8_noted_ = true;
  note(UNANNOUNCED_UTF8_NOTE);
}

bool FTPTransport::cwd(std::string_view directory, bool create) {
  FtpClient& ftp = connection();
  // Files of one folder usually follow one another: the connection stays
  // where the last walk left it.
  if (here_ == directory) {
    return true;
  }
  here_.reset();
  const WalkPlan plan = plan_walk(directory);
  const std::vector<std::string> paths = jump_paths(plan, home_);
  const bool made_or_refused = create && !paths.empty();
  if (made_or_refused && enter_or_make(paths)) {
    here_ = std::string(directory);
    return true;
  }
  // One CWD to the deepest folder this connection has been in, or straight
  // to the target, instead of one per level; where that is refused the walk
  // goes level by level from the top and tells absence, creation and
  // refusal apart as before.
  std::size_t entered = 0;
  if (!paths.empty() && !made_or_refused) {
    const std::size_t known = known_levels(paths);
    const std::size_t jump = known > 0 ? known : paths.size();
    try {
      ftp.cwd(paths[jump - 1]);
      entered = jump;
    } catch (const FtpReplyError& e) {
      if (!e.refusal() || ftp.broken()) {
        throw;
      }
      known_directories_.clear();
    }
  }
  if (entered == 0) {
    ftp.cwd(plan.from_root ? "/" : home_);
  }
  for (std::size_t i = entered; i < plan.components.size(); ++i) {
    const std::string& part = plan.components[i];
    check_walk_component(part, PROTOCOL);
    try {
      ftp.cwd(part);
    } catch (const FtpReplyError& e) {
      if (!create && e.code() == REFUSED_FILE) {
        if (confirmed_absent(part)) {
          return false;
        }
        // Listed after all: made since the refusal, perhaps by another
        // connection of this run. One more CWD decides.
        if (!ftp.broken()) {
          try {
            ftp.cwd(part);
            continue;
          } catch (const FtpReplyError&) {
          }
        }
      }
      if (!create || !e.refusal()) {
        throw;
      }
      // Created meanwhile by somebody else, or not allowed: the second CWD
      // tells.
      ftp.mkd_and_cwd({part});
    }
  }
  known_directories_.insert(paths.begin(), paths.end());
  here_ = std::string(directory);
  return true;
}

std::size_t FTPTransport::known_levels(const std::vector<std::string>& paths) const {
  for (std::size_t i = paths.size(); i-- > 0;) {
    if (known_directories_.contains(paths[i])) {
      return i + 1;
    }
  }
  return 0;
}

bool FTPTransport::enter_or_make(const std::vector<std::string>& paths) {
  FtpClient& ftp = connection();
  const std::size_t known = known_levels(paths);
  const std::vector<std::string> missing(paths.begin() + static_cast<std::ptrdiff_t>(known),
                                         paths.end());
  // Below a folder this connection made, nothing exists yet: every missing
  // level is made and the target entered in one round trip. Elsewhere the
  // target usually exists, and one CWD says so without asking for folders
  // that are there.
  const bool below_made = known > 0 && made_directories_.contains(paths[known - 1]);
  try {
    if (missing.empty() || !below_made) {
      try {
        ftp.cwd(paths.back());
        known_directories_.insert(paths.begin(), paths.end());
        return true;
      } catch (const FtpReplyError& e) {
        if (!e.refusal() || ftp.broken() || missing.empty()) {
          throw;
        }
      }
    }
    ftp.mkd_and_cwd(missing);
  } catch (const FtpReplyError& e) {
    if (!e.refusal() || ftp.broken()) {
      throw;
    }
    // Refused: the walk level by level tells why.
    known_directories_.clear();
    return false;
  }
  // Levels that existed already count as made too: a wrong guess costs a
  // refused MKD below them later, never a wrong folder.
  made_directories_.insert(missing.begin(), missing.end());
  known_directories_.insert(paths.begin(), paths.end());
  return true;
}

std::vector<FtpListEntry> FTPTransport::list_here() {
  return list_current(connection(), list_with_mlsd_);
}

bool FTPTransport::confirmed_absent(const std::string& name) {
  // A refusal's wording differs from server to server ("Failed to open
  // file.", "No such file or directory", ...); only the listing of the
  // directory says for sure whether the name is there. When that listing
  // fails too, or has a line it could not read (which may be that very
  // name), the refusal stands.
  std::vector<FtpListEntry> entries;
  try {
    entries = list_here();
  } catch (const Error&) {
    return false;
  }
  if (has_unreadable(entries)) {
    return false;
  }
  return std::none_of(entries.begin(), entries.end(), [&](const FtpListEntry& entry) {
    return entry.type != "cdir" && entry.type != "pdir" && entry.name == name;
  });
}

std::string FTPTransport::new_temporary(const std::string& filename, std::string_view token) const {
  const std::string name = temporary_name(filename, token);
  return dotless_temporary_ ? without_leading_dots(name) : name;
}

void FTPTransport::store_temporary(const std::filesystem::path& local_file, std::string& temporary,
                                   std::optional<SourceFile>& source) {
  FtpClient& ftp = connection();
  // Opened before STOR, so that an unreadable file never leaves an empty
  // one on the server.
  source.emplace(local_file);
  try {
    ftp.store(temporary, *source, upload_progress());
  } catch (const FtpReplyError& e) {
    if (dotless_temporary_ || !refuses_name(e) || ftp.broken()) {
      throw;
    }
    // Once at once without the dot; the rename below still makes the
    // replacement atomic. Cleaning up on failure takes this name from now.
    temporary = without_leading_dots(temporary);
    source.emplace(local_file);
    ftp.store(temporary, *source, upload_progress());
    dotless_temporary_ = true;
  }
}

void FTPTransport::keep_mode(const std::string& filename, const std::string& temporary) {
  FtpClient& ftp = connection();
  if (!ftp.lists_unix_mode() || !site_chmod_) {
    return;
  }
  const auto modes = ftp.unix_modes({filename, temporary});
  if (!modes[0] || modes[0] == modes[1]) {
    return;  // a new file keeps the server's default
  }
  try {
    (void)ftp.void_command("SITE CHMOD " + *modes[0] + " " + temporary);
  } catch (const FtpReplyError& e) {
    if (ftp.broken()) {
      throw;
    }
    // A server without SITE CHMOD is not asked again; one that refuses it
    // for this file leaves the server's default.
    site_chmod_ = !(command_unknown(e) || e.code() == 504);
  }
}

void FTPTransport::give_mode(const std::string& filename, std::uint32_t mode,
                             const std::string& remote, bool in_place) {
  FtpClient& ftp = connection();
  if (site_chmod_) {
    try {
      (void)ftp.void_command("SITE CHMOD " + octal(mode) + " " + filename);
      return;
    } catch (const FtpReplyError& e) {
      // Any other refusal fails the upload: before the rename, nothing
      // with the wrong mode takes the final name.
      if (ftp.broken() || !refuses_chmod(e)) {
        throw;
      }
      // Not asked again on this connection, nor on the spares it hands on.
      site_chmod_ = false;
    }
  }
  // The bytes are what the user came for, but a file nobody else may read
  // locally does not go public for them: it fails, before the rename, and
  // is tried again next run (or goes out with permissions: server).
  if (private_mode(mode)) {
    if (in_place) {
      throw Error("Der Server erlaubt kein SITE CHMOD; " + remote +
                  " ist lokal für andere nicht lesbar, steht aber ohne atomic_upload schon mit "
                  "den Rechten des Servers dort (permissions: local).");
    }
    refuse_private(remote);
  }
  if (!mode_refusal_noted_) {
    mode_refusal_noted_ = true;
    note(SITE_CHMOD_REFUSED_NOTE);
  }
}

void FTPTransport::remove_quietly(const std::string& filename) noexcept {
  try {
    if (ftp_ && !ftp_->broken()) {
      try {
        ftp_->dele(filename);
      } catch (const FtpReplyError& e) {
        // A server waiting for the RNTO of an RNFR that went out with the
        // size check answers anything else with 503, and forgets the RNFR.
        if (e.code() != BAD_SEQUENCE || ftp_->broken()) {
          throw;
        }
        ftp_->dele(filename);
      }
    }
  } catch (...) {
  }
}

void FTPTransport::remove_after_interruption(const std::string& directory,
                                             const std::string& filename) noexcept {
  // The interrupted connection is out of step, and the user's request ends
  // every wait of this transport at once: a connection of its own, under a
  // deadline of its own, removes the temporary copy. Best effort; the
  // transport is closed afterwards.
  CancelToken bounded;
  bounded.expire_at(std::chrono::steady_clock::now() + INTERRUPTED_CLEANUP_TIME);
  try {
    if (ftp_) {
      ftp_->abandon();
    }
    here_.reset();
    ftp_ = connect(&bounded, INTERRUPTED_CLEANUP_TIME);
    cwd(directory, false);
    ftp_->dele(filename);
  } catch (...) {
  }
  close();
}

bool FTPTransport::replace_after_refusal(std::string& temporary, const std::string& journalled,
                                         const std::string& filename, const std::string& remote,
                                         const std::string& refusal, bool from_refused) {
  FtpClient& ftp = connection();
  // RNFR refused for a copy that is there, or RNTO refused onto a name
  // that is free: the server renames nothing.
  if (from_refused || confirmed_absent(filename)) {
    rename_refusal_ = refusal;
    return false;
  }
  // RNTO refused onto an existing file. Before anything is deleted, the
  // connection makes sure the server renames at all, by moving the copy
  // onto the other form of its journalled name (the clean-up of leftovers
  // looks for both).
  if (!renames_work_) {
    const std::string other =
        temporary == journalled ? without_leading_dots(journalled) : journalled;
    try {
      ftp.rename(temporary, other);
    } catch (const FtpReplyError& e) {
      if (!e.refusal() || ftp.broken()) {
        throw;
      }
      rename_refusal_ = refusal;
      return false;
    }
    temporary = other;
    renames_work_ = true;
  }
  // A moment without the file, never a partial one.
  ftp.dele(filename);
  try {
    ftp.rename(temporary, filename);
  } catch (const FtpReplyError& e) {
    if (ftp.broken()) {
      throw;
    }
    throw Error(replaced_missing_message(remote, refusal, reply_line(e)));
  }
  return true;
}

void FTPTransport::write_in_place(const std::filesystem::path& local_file,
                                  const std::string& filename, const std::string& remote,
                                  const UploadOptions& options) {
  if (!profile_.allow_in_place) {
    throw Error(in_place_forbidden_message(*rename_refusal_, remote));
  }
  FtpClient& ftp = connection();
  SourceFile direct(local_file);
  ftp.store(filename, direct, upload_progress());
  direct.confirm(options.expected_sha256);
  if (options.mode) {
    give_mode(filename, *options.mode, remote, /*in_place=*/true);
  }
  wrote_in_place(remote, *rename_refusal_);
}

std::string FTPTransport::upload(const std::filesystem::path& local_file, std::string_view name,
                                 const UploadOptions& options) {
  FtpClient& ftp = connection();
  std::string remote;
  const RemoteLocation target = locate(name, remote);
  cwd(target.directory, true);
  // Known to stay public on this server: not even written.
  if (options.mode && !site_chmod_ && private_mode(*options.mode)) {
    refuse_private(remote);
  }
  if (!profile_.atomic_upload) {
    SourceFile source(local_file);
    ftp.store(target.filename, source, upload_progress());
    // Written in place already; what went out still has to be the file
    // meant, or the caller must not record it.
    source.confirm(options.expected_sha256);
    if (options.mode) {
      give_mode(target.filename, *options.mode, remote, /*in_place=*/true);
    }
    return remote;
  }
  if (rename_refusal_) {
    // This connection knows the server renames nothing: no copy to make.
    write_in_place(local_file, target.filename, remote, options);
    return remote;
  }
  const std::string journalled = temporary_name(target.filename, options.temporary_token);
  std::string temporary = dotless_temporary_ ? without_leading_dots(journalled) : journalled;
  std::optional<SourceFile> source;
  try {
    store_temporary(local_file, temporary, source);
    // Before the rename's first half goes out: after it, a server may take
    // nothing but its second half.
    source->confirm(options.expected_sha256);
    if (options.mode) {
      give_mode(temporary, *options.mode, remote, /*in_place=*/false);
    } else if (options.may_replace) {
      keep_mode(target.filename, temporary);
    }
    const auto sent = static_cast<std::int64_t>(source->bytes_read());
    // The rename's first half travels with the size check; its second half
    // only follows a size that matches.
    const auto ready = ftp.size_and_rename_from(temporary);
    if (ready.size_failure) {
      try {
        std::rethrow_exception(ready.size_failure);
      } catch (const FtpReplyError& e) {
        if (!e.refusal()) {
          throw;
        }
      }
    }
    if (ready.size && *ready.size != sent) {
      throw Error("FTP-Größenprüfung fehlgeschlagen: lokal=" + std::to_string(sent) +
                  ", remote=" + std::to_string(*ready.size));
    }
    std::optional<std::string> refusal;
    bool from_refused = false;
    try {
      if (ready.rename_failure) {
        from_refused = true;
        std::rethrow_exception(ready.rename_failure);
      }
      ftp.rename_to(target.filename);
      renames_work_ = true;
    } catch (const FtpReplyError& e) {
      if (!e.refusal() || ftp.broken()) {
        throw;
      }
      refusal = reply_line(e);
    }
    if (refusal) {
      // A copy that is gone (removed by somebody else meanwhile) was not
      // uploaded: writing the final name directly would put a file in
      // place that nothing checked and that an interruption leaves torn.
      if (confirmed_absent(temporary)) {
        throw Error("Temporäre Datei ist auf dem Server verschwunden: " + temporary);
      }
      if (!replace_after_refusal(temporary, journalled, target.filename, remote, *refusal,
                                 from_refused)) {
        write_in_place(local_file, target.filename, remote, options);
        remove_quietly(temporary);
      }
    }
  } catch (const Interrupted&) {
    remove_after_interruption(target.directory, temporary);
    throw;
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  return remote;
}

std::string FTPTransport::upload_verified(const std::filesystem::path& local_file,
                                          std::string_view name, std::string_view expected_sha256,
                                          std::string_view temporary_token) {
  FtpClient& ftp = connection();
  std::string remote;
  const RemoteLocation target = locate(name, remote);
  cwd(target.directory, true);
  std::string temporary = new_temporary(target.filename, temporary_token);
  std::optional<SourceFile> source;
  try {
    store_temporary(local_file, temporary, source);
    // What went out already differs from the approved content: no read-back
    // can confirm it.
    if (source->sha256() != expected_sha256) {
      throw Error("Temporary FTPS content failed SHA-256 verification; original retained");
    }
    const auto remote_size = ftp.size(temporary);
    const auto local_size = static_cast<std::int64_t>(source->bytes_read());
    if (!remote_size || *remote_size != local_size) {
      throw Error("FTPS-Größenprüfung fehlgeschlagen: lokal=" + std::to_string(local_size) +
                  ", remote=" + (remote_size ? std::to_string(*remote_size) : "unbekannt"));
    }
    // Walks to the same directory again, so the rename below still names
    // bare files in it.
    const auto digest = remote_sha256(sibling_name(name, temporary));
    if (digest != expected_sha256) {
      throw Error("Temporary FTPS content failed SHA-256 verification; original retained");
    }
    keep_mode(target.filename, temporary);
    ftp.rename(temporary, target.filename);
  } catch (const Interrupted&) {
    remove_after_interruption(target.directory, temporary);
    throw;
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  remove_quietly(temporary);
  return remote;
}

std::optional<std::string> FTPTransport::remote_sha256(std::string_view name) {
  FtpClient& ftp = connection();
  std::string remote;
  const RemoteLocation target = locate(name, remote);
  if (!cwd(target.directory, false)) {
    return std::nullopt;
  }
  try {
    Sha256 digest;
    ftp.retrieve(target.filename,
                 [&](const char* data, std::size_t size) { digest.update(data, size); });
    return digest.final_hex();
  } catch (const FtpReplyError& e) {
    if (e.code() == REFUSED_FILE && !ftp.broken() && confirmed_absent(target.filename)) {
      return std::nullopt;
    }
    throw;
  }
}

std::string FTPTransport::delete_file(std::string_view name) {
  return remove_entry(name, /*folder=*/false);
}

std::string FTPTransport::remove_folder(std::string_view name) {
  return remove_entry(name, /*folder=*/true);
}

std::string FTPTransport::remove_entry(std::string_view name, bool folder) {
  FtpClient& ftp = connection();
  std::string remote;
  const RemoteLocation target = locate(name, remote);
  // A folder's removal makes no folders on its way.
  if (!cwd(target.directory, !folder)) {
    throw RemoteFileMissing("FTP-Ordner nicht gefunden: " + remote, remote);
  }
  if (folder) {
    // Whatever this connection knew of the folders below is no more.
    known_directories_.clear();
    made_directories_.clear();
  }
  try {
    if (folder) {
      ftp.rmd(target.filename);
    } else {
      ftp.dele(target.filename);
    }
  } catch (const FtpReplyError& e) {
    if (e.code() == REFUSED_FILE && !ftp.broken() && confirmed_absent(target.filename)) {
      throw RemoteFileMissing(e.what(), remote);
    }
    throw;
  }
  return remote;
}

std::vector<std::string> FTPTransport::remove_leftovers(const std::vector<std::string>& names) {
  FtpClient& ftp = connection();
  std::vector<std::string> removed;
  for (const auto& name : names) {
    std::string remote;
    RemoteLocation target;
    try {
      target = locate(name, remote);
      if (!cwd(target.directory, false)) {
        continue;
      }
    } catch (const FtpReplyError& e) {
      if (!e.refusal() || ftp.broken()) {
        throw;
      }
      continue;
    } catch (const ValueError&) {
      continue;  // no name this program would have made
    }
    // The copy may carry its name without the leading dot, on servers that
    // refuse such names.
    for (const std::string& candidate : {target.filename, without_leading_dots(target.filename)}) {
      try {
        ftp.dele(candidate);
        removed.push_back(name);
        break;
      } catch (const FtpReplyError& e) {
        if (!e.refusal() || ftp.broken()) {
          throw;
        }
      }
    }
  }
  return removed;
}

namespace {

// The path of a folder of the listing, as a server takes it in one command.
std::string folder_path(const std::string& root_path, const PendingFolder& folder) {
  // Names in the queue come from listings and passed the name checks.
  return folder.relative.empty() ? (root_path.empty() ? "/" : root_path)
                                 : root_path + "/" + folder.relative;
}

// The entries of the folder at `path`, with the listing `ftp` knows.
std::vector<FtpListEntry> list_folder(FtpClient& ftp, bool with_mlsd, const std::string& path) {
  if (with_mlsd) {
    // MLSD takes the folder itself: no CWD first.
    return ftp.mlsd(path);
  }
  ftp.cwd(path);
  return ftp.list_unix();
}

// Whether STAT may list the folder at `path`: servers expand patterns in
// its argument (ProFTPD lists what "[ab]" matches, not the folder of that
// name) and read a leading "-" as options.
bool stat_takes(const std::string& path) {
  return path.starts_with('/') && path.find_first_of("*?[]{}~\\") == std::string::npos;
}

// Whether a listing names the folder itself (".").
bool has_current(const std::vector<FtpListEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const FtpListEntry& entry) { return entry.type == "cdir"; });
}

// Whether a STAT listing of the root has the entries of its usual listing,
// "." included (the sign that dot files are not hidden), so that STAT can
// stand in for it.
bool same_entries(const std::vector<FtpListEntry>& usual, const std::vector<FtpListEntry>& stat) {
  const auto names = [](const std::vector<FtpListEntry>& entries) {
    std::set<std::pair<std::string, bool>> out;
    for (const auto& entry : entries) {
      if (entry.type != "cdir" && entry.type != "pdir") {
        out.emplace(entry.name, entry.type == "dir");
      }
    }
    return out;
  };
  return has_current(stat) && names(usual) == names(stat);
}

// Lists folders from `listing` over one connection until none is left, or
// `limit` of them (STAT: `limit` rounds of requests).
void list_folders(TreeListing& listing, FtpClient& ftp, bool with_mlsd, bool with_stat,
                  const std::string& root_path, std::size_t connections,
                  std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  try {
    for (std::size_t round = 0; round < limit; ++round) {
      if (!with_stat) {
        const auto folder = listing.next();
        if (!folder) {
          return;
        }
        listing.add(*folder, list_folder(ftp, with_mlsd, folder_path(root_path, *folder)));
        continue;
      }
      const auto folders = listing.next_batch(MAX_STATS_IN_FLIGHT, connections);
      if (folders.empty()) {
        return;
      }
      std::vector<std::string> paths;
      std::vector<const PendingFolder*> stated;
      for (const auto& folder : folders) {
        std::string path = folder_path(root_path, folder);
        if (stat_takes(path)) {
          paths.push_back(std::move(path));
          stated.push_back(&folder);
        } else {
          listing.add(folder, list_folder(ftp, with_mlsd, path));
        }
      }
      if (paths.empty()) {
        continue;
      }
      auto listings = ftp.stat_listings(paths, /*confirm_order=*/true);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // A folder the server cannot read still gets a STAT listing, an
        // empty one without "."; the usual listing tells the refusal. Where
        // an "ls -l" line was odd, MLSD may still read its entry.
        if (!listings[i] || !has_current(*listings[i]) ||
            (with_mlsd && has_unreadable(*listings[i]))) {
          listing.add(*stated[i], list_folder(ftp, with_mlsd, paths[i]));
        } else {
          listing.add(*stated[i], std::move(*listings[i]));
        }
      }
    }
  } catch (...) {
    listing.fail();
  }
}

}  // namespace

RemoteFiles FTPTransport::list_file_sizes() {
  listing_doubts_.clear();
  listed_folders_.clear();
  listing_may_hide_dot_files_ = false;
  for (auto& spare : spares_) {
    quit_quietly(*spare);
  }
  spares_.clear();
  FtpClient& ftp = connection();
  const std::string root = map_remote_path(profile_.remote_root, "", PROTOCOL);
  if (!cwd(root, false)) {
    // A root that does not exist yet holds no files; the first upload
    // creates it.
    return {};
  }
  // The listing moves the connection about.
  here_.reset();
  const WalkPlan plan = plan_walk(root);
  const std::vector<std::string> paths = jump_paths(plan, home_);
  std::string root_path = paths.empty() ? std::string() : paths.back();
  if (paths.empty() && !plan.from_root) {
    root_path = home_;
    while (root_path.ends_with('/')) {
      root_path.pop_back();
    }
  }

  TreeListing listing(cancel_);
  const auto wanted = static_cast<std::size_t>(
      std::clamp<std::int64_t>(profile_.parallel_connections, 1, MAX_PARALLEL_CONNECTIONS));
  // The top of the tree first, on this connection, where it already stands:
  // only then does it show whether the tree is worth more connections (and
  // which listing the server knows).
  const auto top = listing.next();
  std::vector<FtpListEntry> top_entries = list_current(ftp, list_with_mlsd_);
  if (!list_with_stat_) {
    list_with_stat_ = false;
    const std::string top_path = folder_path(root_path, *top);
    if (stat_takes(top_path)) {
      try {
        // Unchecked order: a line break in a name of the top folder has
        // failed its usual listing already.
        const auto stat = ftp.stat_listings({top_path}, /*confirm_order=*/false);
        list_with_stat_ = stat.front() && same_entries(top_entries, *stat.front());
      } catch (const Error&) {
        // A server without STAT, or one that refuses it here: the usual
        // listing, unless the connection itself failed.
        if (ftp.broken()) {
          throw;
        }
      }
    }
  }
  listing.add(*top, std::move(top_entries));
  // A site often sits in one or two folders of the root, so a few more
  // folders are listed here while they would not keep the other
  // connections busy.
  for (int i = 0; i < 3 && listing.pending() > 0 && listing.pending() < wanted - 1; ++i) {
    list_folders(listing, ftp, list_with_mlsd_, *list_with_stat_, root_path, wanted, 1);
  }
  struct Extra {
    CancelToken stop;
    std::atomic<bool> connected{false};
    std::thread thread;
    // Once its share of the listing is done.
    std::unique_ptr<FtpClient> client;
    // Also on the way out of a failure to start the next one.
    ~Extra() {
      if (thread.joinable()) {
        stop.request();
        thread.join();
      }
      if (client) {
        quit_quietly(*client);
      }
    }
  };
  std::vector<std::unique_ptr<Extra>> extras;
  const std::size_t more = listing.failed() ? 0 : std::min(wanted - 1, listing.pending());
  for (std::size_t i = 0; i < more; ++i) {
    auto extra = std::make_unique<Extra>();
    extra->thread = std::thread([this, &listing, &root_path, wanted, with_mlsd = list_with_mlsd_,
                                 with_stat = *list_with_stat_, keep = keeps_spares(),
                                 extra = extra.get()]() mutable {
      std::unique_ptr<FtpClient> client;
      try {
        // A connection of the run's set, when one is open or on its way,
        // saves this one's login.
        if (const auto& source = connection_source()) {
          client = client_of(source(&extra->stop));
        }
        if (!client && !extra->stop.requested()) {
          client = connect(&extra->stop, std::chrono::seconds(1'000'000));
        }
      } catch (...) {
        // A server that takes no more connections from us (421, a refused
        // login) leaves the tree to the connections it took.
        return;
      }
      if (!client) {
        return;
      }
      extra->connected = true;
      list_folders(listing, *client, with_mlsd, with_stat, root_path, wanted);
      if (keep) {
        extra->client = std::move(client);
      } else {
        quit_quietly(*client);
      }
    });
    extras.push_back(std::move(extra));
  }
  list_folders(listing, ftp, list_with_mlsd_, *list_with_stat_, root_path, wanted);
  // Done or failed: logins still under way are of no use any more, and after
  // a failure nothing else is either.
  const bool failed = ftp.broken() || listing.failed();
  for (auto& extra : extras) {
    if (failed || !extra->connected) {
      extra->stop.request();
    }
  }
  for (auto& extra : extras) {
    extra->thread.join();
  }
  // The logins are paid for: work after the listing may go on over them,
  // and some servers pause new logins right after sessions end.
  for (auto& extra : extras) {
    if (extra->client && !extra->client->broken() && !listing.failed() && !ftp.broken()) {
      extra->client->follow_cancel(cancel_);
      spares_.push_back(std::move(extra->client));
    }
  }
  RemoteFiles files = listing.result();
  // Told here, on the caller's thread, once every connection is done.
  for (const auto& text : listing.notes()) {
    note(text);
  }
  listing_doubts_ = listing.doubts();
  listed_folders_ = listing.folders();
  // MLSD shows every name; a LIST without a single dot name, not even "."
  // or "..", may come from a server that hides them whatever the options.
  listing_may_hide_dot_files_ = !list_with_mlsd_ && !listing.dot_names_seen();
  return files;
}
}  // namespace tavrin
