#pragma once
#include "core/base/internal_only.h"

// The transport for plain FTP and FTPS (explicit and implicit TLS).

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/local/source_file.h"
#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/transport/transport.h"

namespace tavrin {

class FtpClient;
struct FtpListEntry;

// Serves profiles whose `security` is "ftp", "ftps_explicit" or
// "ftps_implicit"; reads `host`, `port`, `timeout_seconds`, `encoding`,
// `passive`, `remote_root` and `atomic_upload`.
//
// Operations name only bare file names in the directory they walk to. A
// connection stays where its last walk left it and remembers the
// directories it has been in, so that it enters a known one with a single
// CWD of the whole path. An upload into an unknown folder tries that one
// CWD too (below or beside a folder the connection made, not even that) and then
// sends MKD for every level missing below the deepest known folder
// together with the CWD. Whatever is refused is walked to from "/"
// (absolute paths) or the start directory with one CWD per component.
//
// list_files lists the folders of the tree over up to the profile's
// `parallel_connections` connections at once (this one and more it opens
// for the listing, as many as the server takes, first those its
// connection source has open). Those stay open for take_spare until
// close().
//
// An atomic upload checks the size of its copy (with the MLSTs of the file
// it replaces and of the copy, where the mode is to be kept) together with
// the EPSV of the next transfer, and only after the size matched sends RNFR
// and RNTO together, in front of the next file's request: a file costs the
// round trips of its STOR and one for its check.
//
// Fallbacks, the only retries: a server that refuses SIZE gets no size
// check; one that refuses RNFR/RNTO gets the final name written directly
// (upload only, never upload_verified); one that refuses the temporary name
// (553, or 550 to its STOR) gets it once more at once without the leading
// dot, and keeps getting that for the rest of the connection.
//
// A 550 to a CWD of the non-creating walk or to RETR means "absent" only
// when the listing of the directory confirms that the name is not there;
// the reply's wording never decides.
//
// list_files and those confirmations list with MLSD (RFC 3659) and, once a
// server does not know it (500/502), with "LIST -a" in the Unix "ls -l"
// form for the rest of the connection. Where the server's STAT of the root
// gives the same entries in ProFTPD's form (dot files included), list_files
// lists the folders below with STAT instead: several at once on the
// control connection, with no data connection at all; folders whose path a
// server would take for a pattern are still listed the usual way. Links
// count as files, as with SFTP, and are never followed; devices, sockets
// and fifos are no files to keep in step and are left out with a note. A
// line that cannot be read safely (of no known form, an ambiguous link, a
// name the encoding cannot read) costs only itself: it is a listing doubt,
// and confirms no name absent.
class FTPTransport final : public Transport {
 public:
  // The note for the run when a name beyond ASCII goes out in UTF-8 to a
  // server whose FEAT does not list UTF8: it may store or show it garbled.
  static constexpr const char* UNANNOUNCED_UTF8_NOTE =
      "Der FTP-Server meldet keine UTF-8-Unterstützung (kein UTF8 in FEAT); Namen mit "
      "Umlauten oder anderen Nicht-ASCII-Zeichen gehen trotzdem in UTF-8 hinaus und können "
      "auf dem Server verfälscht ankommen. Verwendet der Server eine andere Kodierung, diese "
      "im Profil unter \"encoding\" eintragen.";
  // The note for the run when `permissions: local` meets a server that
  // does not offer SITE CHMOD: the files keep the server's default.
  static constexpr const char* SITE_CHMOD_REFUSED_NOTE =
      "Der Server erlaubt kein SITE CHMOD; die Dateirechte bleiben die Vorgabe des Servers "
      "(permissions: local).";
  // Files one upload_group takes at most; they go one after the other, each
  // one's rename in front of the next one's first request.
  static constexpr std::size_t UPLOAD_GROUP_FILES = 16;

  FTPTransport(Profile profile, Credential credential, const CancelToken* cancel = nullptr);
  ~FTPTransport() override;

  void open() override;
  void close() noexcept override;
  using Transport::upload;
  std::string upload(const std::filesystem::path& local_file, std::string_view name,
                     const UploadOptions& options) override;
  // Small files in a row keep a connection in one folder instead of
  // scattering the files of each folder over all connections.
  [[nodiscard]] std::size_t upload_group_limit() const override { return UPLOAD_GROUP_FILES; }
  std::vector<UploadItemResult> upload_group(const std::vector<UploadItem>& items) override;
  std::string upload_verified(const std::filesystem::path& local_file, std::string_view name,
                              std::string_view expected_sha256,
                              std::string_view temporary_token = {}) override;
  std::optional<std::string> remote_sha256(std::string_view name) override;
  // By whole paths, no folder entered: the server's own SHA-256 where FEAT
  // offers one (and the caller allows it), else RETR after RETR, each sent
  // with its EPSV as soon as the data of the one before has ended.
  std::vector<RemoteDigest> remote_sha256_many(const std::vector<std::string>& names,
                                               bool server_digests) override;
  std::string delete_file(std::string_view name) override;
  // RMD in the folder's parent.
  std::string remove_folder(std::string_view name) override;
  std::vector<std::string> remove_leftovers(const std::vector<std::string>& names) override;
  // Devices, sockets and fifos are left out, each with a note; lines that
  // cannot be read safely are left out too and become listing_doubts().
  RemoteFiles list_file_sizes() override;
  [[nodiscard]] std::vector<std::string> listing_doubts() const override { return listing_doubts_; }
  [[nodiscard]] std::set<std::string> listed_folders() const override { return listed_folders_; }
  [[nodiscard]] bool listing_may_hide_dot_files() const override {
    return listing_may_hide_dot_files_;
  }
  // The listing's extra connections, as it left them.
  [[nodiscard]] std::unique_ptr<Transport> take_spare() override;

  // The directory the login placed us in; "/" until opened or when the
  // server does not say.
  [[nodiscard]] const std::string& home() const noexcept { return home_; }
  [[nodiscard]] bool is_open() const noexcept { return ftp_ != nullptr; }

 private:
  // A logged-in client; `timeout_cap` bounds the profile's time-out.
  [[nodiscard]] std::unique_ptr<FtpClient> connect(const CancelToken* cancel,
                                                   std::chrono::seconds timeout_cap) const;
  FtpClient& connection();
  // The logged-in client of another FTP transport, taken out of it; none
  // for none or another kind of transport.
  [[nodiscard]] static std::unique_ptr<FtpClient> client_of(std::unique_ptr<Transport> transport);
  // The mapped remote path of `name`, split, with the file name checked.
  // Notes, once per connection, that a name beyond ASCII goes out in UTF-8
  // to a server that did not say it takes UTF-8.
  RemoteLocation locate(std::string_view name, std::string& remote_path);
  void note_unannounced_utf8(std::string_view remote_path);
  // Returns false when, not creating, a component is confirmed absent.
  bool cwd(std::string_view directory, bool create);
  // cwd for reading: one CWD of the whole path first.
  bool enter_to_read(const std::string& directory);
  // After a 550 to the RETR of `target`: whether its folder's listing
  // confirms it absent (or the folder is).
  bool absent_for_reading(const RemoteLocation& target);
  // DELE of a file or RMD of a folder, in its parent.
  std::string remove_entry(std::string_view name, bool folder);
  // Enters the folder of `paths` (as jump_paths gives them), making the
  // levels that are missing; false when the server refused, so that the
  // walk level by level tells why.
  bool enter_or_make(const std::vector<std::string>& paths);
  // How many of the levels in `paths` (outermost first) are known to exist:
  // those up to the deepest known one.
  [[nodiscard]] std::size_t known_levels(const std::vector<std::string>& paths) const;
  // The current directory's entries, with the listing this server knows.
  std::vector<FtpListEntry> list_here();
  // Whether the current directory's listing lacks `name`; false when the
  // listing fails or has a line it could not read.
  bool confirmed_absent(const std::string& name);
  [[nodiscard]] std::string new_temporary(const std::string& filename,
                                          std::string_view token) const;
  // STOR under `temporary` from `source`, opened here; a server that
  // refuses the name gets one without the leading dot, which `temporary`
  // then holds.
  void store_temporary(const std::filesystem::path& local_file, std::string& temporary,
                       std::optional<SourceFile>& source);
  // Gives the temporary copy the mode of the plain file `filename` it is to
  // replace, where the server tells modes (MLST UNIX.mode) and takes SITE
  // CHMOD; both in the current directory.
  void keep_mode(const std::string& filename, const std::string& temporary);
  // SITE CHMOD of `temporary` to `mode`, the mode of the file it replaces,
  // unless that is unknown or the copy's mode already.
  void give_kept_mode(const std::optional<std::string>& mode,
                      const std::optional<std::string>& copy_mode, const std::string& temporary);
  // A checked copy whose rename went out, or waits to go out, in front of
  // the next request.
  struct PendingRename {
    std::filesystem::path local;
    UploadOptions options;
    std::string remote, directory, filename, journalled, temporary;
  };
  // An upload up to its rename: the remote path when the file is in place
  // already, or nullopt when `started` is checked and its rename queued.
  // `started` names its copy as soon as there is one.
  std::optional<std::string> begin_upload(const UploadItem& item, PendingRename& started);
  // Completes the queued rename of `copy`: reads how it went (sending it
  // first where nothing took it along) and, for a server that refused it,
  // walks back to its folder for the fallbacks.
  std::string finish_upload(PendingRename& copy);
  // Gives `filename` in the current directory the mode `permissions:
  // local` asks for (`in_place`: the final name, written directly). A
  // server without SITE CHMOD gets a note, unless the file is private
  // (`remote` names it then in the failure).
  void give_mode(const std::string& filename, std::uint32_t mode, const std::string& remote,
                 bool in_place);
  // After the server refused to rename the checked copy `temporary` onto
  // `filename` (`from_refused`: already its RNFR) with `refusal`: where it
  // only refuses to replace an existing file, deletes that and renames the
  // copy into place right after, and returns true. False, with nothing
  // deleted, when it refuses renames altogether; this connection then
  // writes in place from now on. `temporary` follows the copy's name.
  bool replace_after_refusal(std::string& temporary, const std::string& journalled,
                             const std::string& filename, const std::string& remote,
                             const std::string& refusal, bool from_refused);
  // Writes `filename` in the current directory directly, for a server that
  // renames nothing, unless the profile forbids it.
  void write_in_place(const std::filesystem::path& local_file, const std::string& filename,
                      const std::string& remote, const UploadOptions& options);
  void remove_quietly(const std::string& filename) noexcept;
  // After the user interrupted an upload: removes its temporary copies (in
  // the folder named first of each) over a new connection within
  // INTERRUPTED_CLEANUP_TIME, and leaves the transport closed.
  void remove_after_interruption(
      const std::vector<std::pair<std::string, std::string>>& copies) noexcept;

  Profile profile_;
  Credential credential_;
  const CancelToken* cancel_;
  std::unique_ptr<FtpClient> ftp_;
  // Extra connections the last listing left open, until taken or closed.
  std::vector<std::unique_ptr<FtpClient>> spares_;
  std::string home_ = "/";
  // What this connection learnt about the server.
  bool list_with_mlsd_ = true;
  // Whether folders can be listed with STAT on the control connection;
  // decided at the first listing.
  std::optional<bool> list_with_stat_;
  bool dotless_temporary_ = false;
  // Whether a rename has worked on this connection; and, once the server
  // refused renames altogether, its refusal.
  bool renames_work_ = false;
  std::optional<std::string> rename_refusal_;
  bool utf8_noted_ = false;
  // Of the last list_files.
  std::vector<std::string> listing_doubts_;
  std::set<std::string> listed_folders_;
  bool listing_may_hide_dot_files_ = false;
  // Until the server says it does not know SITE CHMOD (or, for a mode
  // asked for, does not allow it).
  bool site_chmod_ = true;
  // Whether this connection told that a file keeps the server's default.
  bool mode_refusal_noted_ = false;
  // The directory (as walked to) the connection stands in, when known.
  std::optional<std::string> here_;
  // Directories the connection has been in, as one-command paths.
  std::set<std::string> known_directories_;
  // Folders this connection made (or asked to make) in the run, and the
  // folders it made them in ("" for the start of the walk).
  std::set<std::string> made_directories_;
  std::set<std::string> made_into_;
};

}  // namespace tavrin
