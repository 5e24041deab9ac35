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
  // level is made and the target entered in one round trip; so too beside a
  // folder it had to make, where the siblings are usually missing as well
  // (a wrong guess costs one refused MKD). Elsewhere the target usually
  // exists, and one CWD says so without asking for folders that are there.
  const std::string parent = known > 0 ? paths[known - 1] : std::string();
  const bool below_made = (known > 0 && made_directories_.contains(parent)) ||
                          (!missing.empty() && made_into_.contains(parent));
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
  made_into_.insert(parent);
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
  give_kept_mode(modes[0], modes[1], temporary);
}

void FTPTransport::give_kept_mode(const std::optional<std::string>& mode,
                                  const std::optional<std::string>& copy_mode,
                                  const std::string& temporary) {
  FtpClient& ftp = connection();
  if (!mode || mode == copy_mode) {
    return;  // a new file keeps the server's default
  }
  try {
    (void)ftp.void_command("SITE CHMOD " + *mode + " " + temporary);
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
      ftp_->dele(filename);
    }
  } catch (...) {
  }
}

void FTPTransport::remove_after_interruption(
    const std::vector<std::pair<std::string, std::string>>& copies) noexcept {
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
    for (const auto& [directory, filename] : copies) {
      try {
        if (cwd(directory, false)) {
          ftp_->dele(filename);
        }
      } catch (const FtpReplyError&) {
        // Renamed into place already, or never written.
      }
    }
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
  auto results = upload_group({UploadItem{local_file, std::string(name), options}});
  if (results.front().error) {
    std::rethrow_exception(results.front().error);
  }
  return *results.front().remote;
}

std::vector<UploadItemResult> FTPTransport::upload_group(const std::vector<UploadItem>& items) {
  std::vector<UploadItemResult> results(items.size());
  // The group's progress counts on over its files; each file counts its
  // own from 0.
  const UploadProgress told = upload_progress();
  std::uint64_t done = 0;
  std::uint64_t current = 0;
  set_upload_progress(
      told ? UploadProgress([&](std::uint64_t sent) { told(done + (current = sent)); })
           : UploadProgress());
  struct RestoreProgress {
    FTPTransport& transport;
    const UploadProgress& told;
    ~RestoreProgress() { transport.set_upload_progress(told); }
  } restore{*this, told};
  // The file whose rename goes out with the next file's first request, and
  // the file under way.
  // `none` while no rename waits.
  const std::size_t none = items.size();
  std::size_t waiting = none;
  PendingRename waiting_copy;
  PendingRename started;
  const auto finish_waiting = [&] {
    if (waiting == none) {
      return true;
    }
    try {
      results[waiting].remote = finish_upload(waiting_copy);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception&) {
      results[waiting].error = std::current_exception();
    }
    const bool ok = results[waiting].remote.has_value();
    waiting = none;
    return ok;
  };
  try {
    for (std::size_t i = 0; i < items.size(); ++i) {
      started = PendingRename{};
      current = 0;
      try {
        results[i].remote = begin_upload(items[i], started);
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception&) {
        results[i].error = std::current_exception();
      }
      done += current;
      const bool waiting_done = finish_waiting();
      if (!results[i].remote && !results[i].error) {
        waiting = i;
        waiting_copy = std::exchange(started, PendingRename{});
      }
      if (results[i].error || !waiting_done) {
        // A file checked already still gets its rename where the connection
        // serves; the files after it are left untried.
        if (waiting != none && (ftp_ == nullptr || ftp_->broken())) {
          waiting = none;
        }
        break;
      }
    }
    finish_waiting();
  } catch (const Interrupted&) {
    std::vector<std::pair<std::string, std::string>> copies;
    if (waiting != none && !waiting_copy.temporary.empty()) {
      copies.emplace_back(waiting_copy.directory, waiting_copy.temporary);
    }
    if (!started.temporary.empty()) {
      copies.emplace_back(started.directory, started.temporary);
    }
    if (!copies.empty()) {
      remove_after_interruption(copies);
    }
    throw;
  }
  return results;
}

std::optional<std::string> FTPTransport::begin_upload(const UploadItem& item,
                                                      PendingRename& started) {
  const std::filesystem::path& local_file = item.local;
  const UploadOptions& options = item.options;
  FtpClient& ftp = connection();
  std::string remote;
  const RemoteLocation target = locate(item.name, remote);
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
  started.local = local_file;
  started.options = options;
  started.remote = remote;
  started.directory = target.directory;
  started.filename = target.filename;
  started.journalled = temporary_name(target.filename, options.temporary_token);
  started.temporary =
      dotless_temporary_ ? without_leading_dots(started.journalled) : started.journalled;
  std::string& temporary = started.temporary;
  std::optional<SourceFile> source;
  try {
    store_temporary(local_file, temporary, source);
    // Before the rename goes out: after it, nothing can hold it back.
    source->confirm(options.expected_sha256);
    if (options.mode) {
      give_mode(temporary, *options.mode, remote, /*in_place=*/false);
    }
    const bool keep = !options.mode && options.may_replace && ftp.lists_unix_mode() && site_chmod_;
    const auto check = ftp.check_copy(temporary, keep ? &target.filename : nullptr);
    if (check.size_failure) {
      try {
        std::rethrow_exception(check.size_failure);
      } catch (const FtpReplyError& e) {
        // A server that refuses SIZE gets no size check.
        if (!e.refusal()) {
          throw;
        }
      }
    }
    const auto sent = static_cast<std::int64_t>(source->bytes_read());
    // The rename waits for this answer: a copy cut short never takes the
    // final name.
    if (check.size && *check.size != sent) {
      throw Error("FTP-Größenprüfung fehlgeschlagen: lokal=" + std::to_string(sent) +
                  ", remote=" + std::to_string(*check.size));
    }
    if (keep) {
      give_kept_mode(check.mode, check.copy_mode, temporary);
    }
    ftp.queue_rename(temporary, target.filename);
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  return std::nullopt;
}

std::string FTPTransport::finish_upload(PendingRename& copy) {
  FtpClient& ftp = connection();
  try {
    std::optional<FtpClient::RenameOutcome> outcome = ftp.queued_rename();
    if (!outcome) {
      ftp.send_queued();
      outcome = ftp.queued_rename();
    }
    if (!outcome || !outcome->failure) {
      renames_work_ = true;
      return copy.remote;
    }
    std::string refusal;
    try {
      std::rethrow_exception(outcome->failure);
    } catch (const FtpReplyError& e) {
      if (!e.refusal() || ftp.broken()) {
        throw;
      }
      refusal = reply_line(e);
    }
    // The fallbacks name the copy in its own folder, which the next file
    // may have left.
    if (!cwd(copy.directory, false) || confirmed_absent(copy.temporary)) {
      // A copy that is gone (removed by somebody else meanwhile) was not
      // uploaded: writing the final name directly would put a file in
      // place that nothing checked and that an interruption leaves torn.
      throw Error("Temporäre Datei ist auf dem Server verschwunden: " + copy.temporary);
    }
    if (!replace_after_refusal(copy.temporary, copy.journalled, copy.filename, copy.remote, refusal,
                               outcome->from_refused)) {
      write_in_place(copy.local, copy.filename, copy.remote, copy.options);
      remove_quietly(copy.temporary);
    }
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    if (ftp_ && !ftp_->broken() && here_ == copy.directory) {
      remove_quietly(copy.temporary);
    } else if (ftp_ && !ftp_->broken()) {
      try {
        if (cwd(copy.directory, false)) {
          remove_quietly(copy.temporary);
        }
      } catch (...) {
      }
    }
    throw;
  }
  return copy.remote;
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
    remove_after_interruption({{target.directory, temporary}});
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

std::vector<RemoteDigest> FTPTransport::remote_sha256_many(const std::vector<std::string>& names,
                                                           bool server_digests) {
  FtpClient& ftp = connection();
  std::vector<RemoteDigest> results(names.size());
  // Each file by its whole path, so that no folder is entered and the next
  // RETR can go out as soon as the data of the one before has ended,
  // wherever it lies; a name whose folder cannot be named in one command is
  // read alone, walking there.
  struct Wanted {
    std::size_t index;
    RemoteLocation target;
    std::string path;
  };
  std::vector<Wanted> wanted;
  std::vector<std::size_t> alone;
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      std::string remote;
      RemoteLocation target = locate(names[i], remote);
      const WalkPlan plan = plan_walk(target.directory);
      const std::vector<std::string> paths = jump_paths(plan, home_);
      if (!plan.components.empty() && paths.empty()) {
        alone.push_back(i);
        continue;
      }
      std::string folder = !paths.empty() ? paths.back() : plan.from_root ? "/" : home_;
      if (!folder.ends_with('/')) {
        folder += '/';
      }
      std::string path = folder + target.filename;
      wanted.push_back(Wanted{i, std::move(target), std::move(path)});
    } catch (const Error&) {
      results[i].error = std::current_exception();
    }
  }
  // Neighbours together: an absent file's folder is entered once for all.
  std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) {
    return a.target.directory < b.target.directory;
  });
  std::vector<const Wanted*> to_read;
  if (server_digests && ftp.offers_sha256() && !wanted.empty()) {
    std::vector<std::string> paths;
    for (const auto& file : wanted) {
      paths.push_back(file.path);
    }
    std::vector<std::optional<std::string>> digests;
    try {
      digests = ftp.server_sha256(paths);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception&) {
      for (const auto& file : wanted) {
        results[file.index].error = std::current_exception();
      }
      return results;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (digests[i]) {
        results[wanted[i].index].done = true;
        results[wanted[i].index].sha256 = std::move(digests[i]);
      } else {
        to_read.push_back(&wanted[i]);
      }
    }
  } else {
    for (const auto& file : wanted) {
      to_read.push_back(&file);
    }
  }
  for (std::size_t i = 0; i < to_read.size(); ++i) {
    const Wanted& file = *to_read[i];
    RemoteDigest& result = results[file.index];
    try {
      Sha256 digest;
      ftp.retrieve(
          file.path, [&](const char* data, std::size_t size) { digest.update(data, size); },
          i + 1 < to_read.size() ? std::string_view(to_read[i + 1]->path) : std::string_view());
      result.sha256 = digest.final_hex();
      result.done = true;
    } catch (const Interrupted&) {
      throw;
    } catch (const FtpReplyError& e) {
      result.done = e.code() == REFUSED_FILE && !ftp.broken() && !ftp.transfer_sent_ahead() &&
                    absent_for_reading(file.target);
      if (!result.done) {
        result.error = std::current_exception();
      }
    } catch (const std::exception&) {
      result.error = std::current_exception();
    }
    if (ftp.broken()) {
      return results;  // the rest stay untried
    }
  }
  for (const std::size_t i : alone) {
    try {
      results[i].sha256 = remote_sha256(names[i]);
      results[i].done = true;
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception&) {
      results[i].error = std::current_exception();
      if (ftp.broken()) {
        break;
      }
    }
  }
  return results;
}

bool FTPTransport::absent_for_reading(const RemoteLocation& target) {
  // Only the listing of its folder tells absence from a refusal; where the
  // folder cannot be entered, the refusal stands.
  try {
    return !enter_to_read(target.directory) || confirmed_absent(target.filename);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error&) {
    return false;
  }
}

bool FTPTransport::enter_to_read(const std::string& directory) {
  if (here_ == directory) {
    return true;
  }
  // Straight to the folder with one CWD where cwd would go to a known
  // folder above it first: reading makes no folders, and a refusal takes
  // the walk that tells absence apart.
  const std::vector<std::string> paths = jump_paths(plan_walk(directory), home_);
  const std::size_t known = known_levels(paths);
  if (known > 0 && known < paths.size()) {
    FtpClient& ftp = connection();
    try {
      ftp.cwd(paths.back());
      known_directories_.insert(paths.begin(), paths.end());
      here_ = directory;
      return true;
    } catch (const FtpReplyError& e) {
      if (!e.refusal() || ftp.broken()) {
        throw;
      }
    }
  }
  return cwd(directory, false);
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
    made_into_.clear();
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
