#pragma once
// The transport contract: the one set of operations through which the upload
// engine and the publication run reach a server, whatever the protocol, and
// the naming rules every transport shares.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.h"

namespace tavrin {

class CancelToken;
class LoginGate;
class Transport;
struct Credential;
struct Profile;

// Where a listing over several connections takes its extra ones from
// instead of logging in anew: an open connection of the same profile, or
// none (nothing left, or `stop` was requested). Throws what opening one
// threw. Called from the listing's threads.
using ConnectionSource = std::function<std::unique_ptr<Transport>(const CancelToken* stop)>;

// Told how many bytes of the file being uploaded have gone out so far, as
// they go; for progress displays.
using UploadProgress = std::function<void(std::uint64_t sent)>;

// Told, from the thread using the transport, a German note for the run's
// result about how the server treats what was sent (not an error); the same
// text may come again from every connection.
using TransportNote = std::function<void(const std::string& note)>;

// Told, from the thread using the transport, that an upload wrote `remote`
// directly under its name because the server refuses renames, with the
// server's refusal as it answered; the run counts such files for one note.
using InPlaceWrite = std::function<void(const std::string& remote, const std::string& refusal)>;

// The run's one note on files written directly under their names, `files`
// of them, because the server refused renames with `refusal`.
[[nodiscard]] std::string in_place_note(const std::string& refusal, std::size_t files);

// Why an upload failed after the file it was to replace had been deleted,
// for a server that refused to rename onto it (`refusal`) and then refused
// the rename onto the free name too (`second`).
[[nodiscard]] std::string replaced_missing_message(const std::string& remote,
                                                   const std::string& refusal,
                                                   const std::string& second);

// Why an upload failed instead of being written directly under its name,
// where the profile's `allow_in_place` forbids that.
[[nodiscard]] std::string in_place_forbidden_message(const std::string& refusal,
                                                     const std::string& remote);

// What the caller of an upload knows of the file and its temporary copy.
struct UploadOptions {
  // The SHA-256 (64 lower-case hex digits) the bytes sent must have, as the
  // caller recorded the file; nothing takes the final name otherwise. Empty:
  // the file must instead stand still from the start of reading until the
  // copy takes the final name.
  std::string expected_sha256;
  // The 10 hex digits of the temporary name, which the caller noted down
  // before the upload so that a copy left by a killed process can be found
  // again; empty: drawn by the transport.
  std::string temporary_token;
  // Whether a file may already stand under the name (false for a file new
  // since the state): only then does an FTP transport ask for its mode, to
  // give the replacement the same.
  bool may_replace = true;
  // The permission bits (mode & 07777) the file is to have on the server,
  // set before it takes its final name (with `atomic_upload` on the
  // temporary copy, without right after writing); a refusal fails the
  // upload, except where an FTP server does not offer SITE CHMOD at all:
  // there a file others may read keeps the server's default with a note,
  // and only a file no other user may read (no 0004) fails rather than
  // being shown to them. None: as the server makes it (a new file gets its
  // default, a replacement keeps the mode of the file it replaces).
  std::optional<std::uint32_t> mode{};
};

// Whether a file with these permission bits is kept from other users.
[[nodiscard]] constexpr bool private_mode(std::uint32_t mode) noexcept {
  return (mode & 04U) == 0;
}

// One file of Transport::upload_group.
struct UploadItem {
  std::filesystem::path local;
  std::string name;
  UploadOptions options{};
};

// How one file of a group ended: the remote path, or the failure. Neither
// when the file was not tried, because an earlier failure left the
// connection unusable.
struct UploadItemResult {
  std::optional<std::string> remote;
  std::exception_ptr error;
};

// How the read-back of one file of Transport::remote_sha256_many ended:
// `done` with its digest (nullopt: the server reports it absent), or its
// failure in `error`. Neither when it was not tried, because an earlier
// failure left the connection unusable.
struct RemoteDigest {
  bool done = false;
  std::optional<std::string> sha256;
  std::exception_ptr error;
};

// The files of a server listing by profile-relative name, each with its size
// in bytes where the listing told it for a plain file (not for links, nor
// where a listing line gives no size that can be read).
using RemoteFiles = std::map<std::string, std::optional<std::uint64_t>>;

// delete_file found no such file on the server (the server said so, or
// its listing of the folder confirmed it).
class RemoteFileMissing : public Error {
 public:
  RemoteFileMissing(const std::string& message, std::string remote_path)
      : Error(message), remote_path_(std::move(remote_path)) {}
  // The file's mapped server path.
  [[nodiscard]] const std::string& remote_path() const noexcept { return remote_path_; }

 private:
  std::string remote_path_;
};

// A connection to one server folder (the profile's `remote_root`), built from
// a profile and a credential.
//
// Calling order: build, open(), any number of operations one after the other,
// close(). Use it through TransportScope so that closing runs on every path.
// A transport is never reopened; build a new one instead.
//
// Names passed in are profile-relative: "/"-separated (a backslash counts as
// a separator too), relative to the profile's local folder. Paths handed back
// are the mapped server paths, meant only for messages and logs.
//
// After an operation failed the transport must not be used again except for
// close(): the connection may be in any state. Transports retry nothing
// themselves beyond their documented fallbacks. Every failure is an Error
// carrying the message for the user (server replies as received); a
// cancellation requested through the CancelToken ends waits and transfers
// with Interrupted, after an interrupted upload has tried, for at most
// INTERRUPTED_CLEANUP_TIME, to remove its temporary copy from the server.
//
// One thread at a time; no locks inside. Several transports may be open at
// once, each with its own connection.
class Transport {
 public:
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Connects, authenticates and learns the start directory. On failure the
  // connection is given up and the transport stays closed.
  virtual void open() = 0;

  // Gives up the connection; does nothing when not open. Never throws.
  virtual void close() noexcept = 0;

  // Writes the local file to the server under `name`, creating missing
  // directories; with the profile's `atomic_upload` through a temporary name
  // in the same directory and a rename. The file is read once and hashed as
  // it goes; bytes that are not the file the caller meant (see
  // UploadOptions) fail with SourceChangedError before the rename, and a
  // temporary copy that vanished on the server fails the upload instead of
  // letting anything write the final name directly. Returns the remote path.
  virtual std::string upload(const std::filesystem::path& local_file, std::string_view name,
                             const UploadOptions& options) = 0;
  std::string upload(const std::filesystem::path& local_file, std::string_view name) {
    return upload(local_file, name, UploadOptions{});
  }

  // The most files upload_group takes at once to gain anything over upload;
  // 1 when it would only call upload one file after the other.
  [[nodiscard]] virtual std::size_t upload_group_limit() const { return 1; }

  // Uploads the files as upload would, each with every safety step of its
  // own, and gives one result per item in the order given. A failure of one
  // file does not throw: it is that file's result. Interrupted is thrown,
  // after the temporary copies of the files not yet done have been removed
  // (as upload does). After any failed file the transport must not be used
  // again, as after a failed operation. The progress told counts the bytes
  // of the whole group. The default uploads one file after the other and
  // stops at the first failure.
  virtual std::vector<UploadItemResult> upload_group(const std::vector<UploadItem>& items);

  // Like upload, but always through a temporary copy whose SHA-256 must equal
  // `expected_sha256` (64 lower-case hex digits), as sent and as read back,
  // before it is renamed onto the final name. After any failure the server keeps its previous file
  // and the temporary copy is removed. `temporary_token` as in UploadOptions. Returns the remote
  // path.
  virtual std::string upload_verified(const std::filesystem::path& local_file,
                                      std::string_view name, std::string_view expected_sha256,
                                      std::string_view temporary_token = {}) = 0;

  // SHA-256 of the server file as 64 lower-case hex digits, read in 1 MiB
  // blocks; nullopt when the server reports the file or a directory on its
  // path as absent. Every other failure throws.
  virtual std::optional<std::string> remote_sha256(std::string_view name) = 0;

  // remote_sha256 of each of `names`, one result per name in the order
  // given: a file that failed (a short read, a server's refusal, a closed
  // connection) is that file's failure, never a digest. Interrupted is
  // thrown. The transport may keep several files in flight at once, and,
  // with `server_digests`, may take a whole-file SHA-256 the server
  // computes itself instead of reading (64 hex digits, compared as read
  // ones are); a file whose digest the server refuses or answers in a form
  // that cannot be read is read.
  // After any failed file the transport must not be used again, as after a
  // failed operation. The default reads one file after the other and stops
  // at the first failure.
  virtual std::vector<RemoteDigest> remote_sha256_many(const std::vector<std::string>& names,
                                                       bool server_digests);

  // Removes the server file; a missing file is an error (RemoteFileMissing
  // where the server confirms it). Returns the remote path. (Named
  // delete_file because `delete` is a C++ keyword.)
  virtual std::string delete_file(std::string_view name) = 0;

  // Removes the server folder `name` (profile-relative), which must be
  // empty; a folder that still holds anything, or is not there, is an error
  // (RemoteFileMissing where the server confirms it is absent). Returns the
  // remote path.
  virtual std::string remove_folder(std::string_view name) = 0;

  // Removes those of the given temporary copies (profile-relative names, as
  // temporary_name forms them) that are there, and returns their names;
  // absent ones and their absent directories are no error, and nothing is
  // created. Throws when the connection fails.
  virtual std::vector<std::string> remove_leftovers(const std::vector<std::string>& names) = 0;

  // Profile-relative names of all files below the mapped remote root,
  // without directories, each with the size the listing told; none when the
  // root does not exist (yet). Names come as the server has them: one with
  // a backslash is a name of its own here, not a path, and must not be
  // handed back to the other operations.
  virtual RemoteFiles list_file_sizes() = 0;

  // The names of list_file_sizes.
  std::set<std::string> list_files();

  // Profile-relative names of the folders below the mapped remote root that
  // the last list_file_sizes (or list_files) went through, empty ones too;
  // the root itself is not among them.
  [[nodiscard]] virtual std::set<std::string> listed_folders() const { return {}; }

  // What the last list_files could not read safely, one German note per
  // line or entry; a run deletes nothing after a listing with doubts, since
  // what it could not read may be a file it would otherwise count as gone.
  [[nodiscard]] virtual std::vector<std::string> listing_doubts() const { return {}; }

  // Whether the last list_files showed no name beginning with a dot at all,
  // in a form that may hide them: such a name missing from it need not be
  // missing on the server.
  [[nodiscard]] virtual bool listing_may_hide_dot_files() const { return false; }

  // Whether later listings leave the extra connections they open for
  // themselves open, for take_spare; off by default, since closing them
  // where they stand costs less than closing them one after the other.
  void keep_spares(bool keep) noexcept { keep_spares_ = keep; }
  // Hands over one more connection a listing opened besides this one (with
  // keep_spares on) and left open and logged in, so that the work that
  // follows saves the logins; none when there is no more. Closing it is the
  // taker's. What nobody takes, close() ends.
  [[nodiscard]] virtual std::unique_ptr<Transport> take_spare() { return nullptr; }

  // Through which gate the credentials of this connection leave, shared
  // with the other connections of its set (login_gate.h); none: at once.
  void set_login_gate(std::shared_ptr<LoginGate> gate) noexcept { login_gate_ = std::move(gate); }
  // Where later listings take their extra connections from before they
  // open their own; none by default.
  void set_connection_source(ConnectionSource source) { connection_source_ = std::move(source); }

  // Who hears, on the transferring thread and often, how far upload and
  // upload_verified have come with the current file; every transfer of a
  // file (a retry too) counts from 0 again. Must be quick and must not call
  // back into the transport.
  void set_upload_progress(UploadProgress progress) { upload_progress_ = std::move(progress); }

  // Who hears the transport's notes; nobody by default.
  void set_note_sink(TransportNote sink) { note_sink_ = std::move(sink); }
  // Who hears of files written in place for a server refusing renames.
  void set_in_place_sink(InPlaceWrite sink) { in_place_sink_ = std::move(sink); }

 protected:
  Transport() = default;
  [[nodiscard]] const UploadProgress& upload_progress() const { return upload_progress_; }
  [[nodiscard]] const TransportNote& note_sink() const { return note_sink_; }
  [[nodiscard]] bool keeps_spares() const noexcept { return keep_spares_; }
  [[nodiscard]] LoginGate* login_gate() const noexcept { return login_gate_.get(); }
  [[nodiscard]] const ConnectionSource& connection_source() const { return connection_source_; }
  void note(const std::string& text) const {
    if (note_sink_) {
      note_sink_(text);
    }
  }
  void wrote_in_place(const std::string& remote, const std::string& refusal) const {
    if (in_place_sink_) {
      in_place_sink_(remote, refusal);
    }
  }

 private:
  UploadProgress upload_progress_;
  TransportNote note_sink_;
  InPlaceWrite in_place_sink_;
  bool keep_spares_ = false;
  std::shared_ptr<LoginGate> login_gate_;
  ConnectionSource connection_source_;
};

// Builds a transport for a profile and its credential. The engine chooses
// the class from the profile's security mode.
using TransportFactory = std::function<std::unique_ptr<Transport>(const Profile&, const Credential&,
                                                                  const CancelToken*)>;

// Scoped use: opens on construction and closes when the scope ends, after
// failures too.
class TransportScope {
 public:
  // Opens `transport`; if opening throws, the transport is closed and the
  // error passed on.
  explicit TransportScope(std::unique_ptr<Transport> transport);
  ~TransportScope();
  TransportScope(const TransportScope&) = delete;
  TransportScope& operator=(const TransportScope&) = delete;

  [[nodiscard]] Transport& operator*() const noexcept { return *transport_; }
  [[nodiscard]] Transport* operator->() const noexcept { return transport_.get(); }

  // Hands the open transport over: closing it is the taker's now.
  [[nodiscard]] std::unique_ptr<Transport> release() noexcept { return std::move(transport_); }

 private:
  std::unique_ptr<Transport> transport_;
};

// --- Naming rules shared by all transports --------------------------------
// `protocol` is "FTP" or "SFTP"; it names the protocol in the messages.

// Refuses a name component containing CR, LF or NUL with "Unzulässiges
// Steuerzeichen in {protocol}-Dateiname". Runs before the component is sent
// anywhere.
void check_remote_part(std::string_view part, std::string_view protocol);

// Maps a profile-relative name onto the server below `remote_root`:
// backslashes become "/", leading "/" go, every component is checked for
// control characters (and, with `refuse_parent`, for ".." with "SFTP-Zielpfad
// darf nicht '..' enthalten"); then an empty or "." root gives the bare name
// (relative to the start directory), "/" gives "/" + name, any other root
// loses its trailing "/" and gets "/" + name. Components are not collapsed.
[[nodiscard]] std::string map_remote_path(std::string_view remote_root, std::string_view name,
                                          std::string_view protocol, bool refuse_parent = false);

// A remote path split at its last "/": the directory without trailing "/"
// ("/" stays "/", empty when there was no "/") and the file name.
struct RemoteLocation {
  std::string directory;
  std::string filename;
};
[[nodiscard]] RemoteLocation split_remote_path(std::string_view remote_path);

// How a walk into `directory` goes: from "/" when absolute, otherwise from the
// start directory, then into each component (empty ones and "." dropped).
struct WalkPlan {
  bool from_root = false;
  std::vector<std::string> components;
};
[[nodiscard]] WalkPlan plan_walk(std::string_view directory);

// The check of one walk component, done when the walk reaches it: control
// characters, then ".." refused with "{protocol}-Zielordner darf nicht '..'
// enthalten".
void check_walk_component(std::string_view component, std::string_view protocol);

// The longest file name servers commonly allow, in bytes (NAME_MAX).
inline constexpr std::size_t MAX_REMOTE_NAME_BYTES = 255;

// ".{filename}.tavrin-{10 hex digits}.part": the digits are `token` when
// given, else drawn anew on every call from a random version-4 UUID. Never
// longer than MAX_REMOTE_NAME_BYTES: a longer form keeps only the front of
// `filename`, cut at a character's start.
[[nodiscard]] std::string temporary_name(std::string_view filename, std::string_view token = {});

// "Dateiname zu lang für den Server ({n} Bytes): {name}" when a part of the
// relative `name` is longer than MAX_REMOTE_NAME_BYTES ({n} the longest):
// what a failed upload of such a name says instead of the server's own
// words, which SFTP servers put as "Bad message".
[[nodiscard]] std::optional<std::string> name_too_long(std::string_view name);

inline constexpr std::size_t TEMPORARY_TOKEN_DIGITS = 10;

// 10 hex digits for a temporary name, from a fresh random version-4 UUID.
[[nodiscard]] std::string temporary_token();

// The token of a temporary name (with or without its leading dot), or empty
// when `filename` is no temporary name.
[[nodiscard]] std::string_view token_of_temporary(std::string_view filename);

// Joins the directory part of a profile-relative name with another file
// name, for reaching a temporary copy through the same mapping.
[[nodiscard]] std::string sibling_name(std::string_view name, std::string_view filename);

// The size in bytes of a local file as it is now. Throws OsError.
[[nodiscard]] std::uintmax_t local_file_size(const std::filesystem::path& file);

// Block size for moving file content.
inline constexpr std::size_t TRANSFER_BLOCK_SIZE = 1024 * 1024;

// How long an interrupted upload may take, in all, to remove its temporary
// copy from the server on the way out (over a connection of its own).
inline constexpr std::chrono::seconds INTERRUPTED_CLEANUP_TIME{5};

}  // namespace tavrin
