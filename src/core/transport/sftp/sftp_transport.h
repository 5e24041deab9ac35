#pragma once
#include "core/base/internal_only.h"

// The SFTP transport. The host-key pinning that guards it is in
// sftp_host_key.h.

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/transport/sftp/sftp_client.h"
#include "core/transport/sftp/sftp_ssh.h"
#include "core/transport/transport.h"

namespace tavrin {

class SshConnection;

// Serves profiles whose `security` is "sftp"; reads `host_key_fingerprint`,
// `id`, `host`, `port`, `timeout_seconds`, `remote_root` and
// `atomic_upload`.
//
// Opening refuses a profile without a pinned fingerprint before any network
// access, and compares the pinned fingerprint with the server's host key
// before the user name or password is sent. Authentication is by password
// only.
//
// SFTP has no server-side current directory; the transport keeps one on
// the client and resolves relative names against it. A folder is walked to
// once per connection; later operations in it reuse where the walk arrived.
//
// Fallbacks, the only retries: upload renames with posix-rename@openssh.com,
// then with the plain rename, then writes the final name directly;
// upload_verified never writes the final name directly.
class SFTPTransport final : public Transport {
 public:
  // Digest reads of files this large or larger keep several requests in
  // flight.
  static constexpr std::uint64_t READ_AHEAD_FROM = 1024 * 1024;
  static constexpr std::size_t MAX_OUTSTANDING_READS = 32;
  // Files one upload_group takes at most.
  static constexpr std::size_t UPLOAD_GROUP_FILES = 16;

  SFTPTransport(Profile profile, Credential credential, const CancelToken* cancel = nullptr);
  ~SFTPTransport() override;

  void open() override;
  void close() noexcept override;
  using Transport::upload;
  std::string upload(const std::filesystem::path& local_file, std::string_view name,
                     const UploadOptions& options) override;
  // Small files go several at a time over the one channel.
  [[nodiscard]] std::size_t upload_group_limit() const override { return UPLOAD_GROUP_FILES; }
  std::vector<UploadItemResult> upload_group(const std::vector<UploadItem>& items) override;
  std::string upload_verified(const std::filesystem::path& local_file, std::string_view name,
                              std::string_view expected_sha256,
                              std::string_view temporary_token = {}) override;
  std::optional<std::string> remote_sha256(std::string_view name) override;
  // Several files in flight at once over the one channel (read_files).
  std::vector<RemoteDigest> remote_sha256_many(const std::vector<std::string>& names,
                                               bool server_digests) override;
  std::string delete_file(std::string_view name) override;
  std::string remove_folder(std::string_view name) override;
  std::vector<std::string> remove_leftovers(const std::vector<std::string>& names) override;
  // Entries that are neither files, folders nor links (sockets, fifos,
  // devices) are left out with a note; names no file can have become
  // doubts, and the rest is listed all the same.
  RemoteFiles list_file_sizes() override;
  [[nodiscard]] std::vector<std::string> listing_doubts() const override { return listing_doubts_; }
  [[nodiscard]] std::set<std::string> listed_folders() const override { return listed_folders_; }

  // The server's canonical form of the directory the login placed us in;
  // "/" until opened.
  [[nodiscard]] const std::string& home() const noexcept { return home_; }
  [[nodiscard]] bool is_open() const noexcept { return sftp_ != nullptr; }
  // The most read requests the last digest had in flight at once.
  [[nodiscard]] std::size_t last_read_peak_outstanding() const noexcept;

 private:
  // Connects, checks the host key, logs in and opens the SFTP channel.
  void connect(const CancelToken* cancel, std::chrono::seconds timeout);
  // What the login offers, from the profile and the credential.
  [[nodiscard]] SshLogin login() const;
  SftpClient& client();
  // Where `name` goes below the remote root (the whole path into
  // `remote_path`); refuses a name that addresses no file.
  RemoteLocation locate(std::string_view name, std::string& remote_path) const;
  // `path` resolved against the client-side current directory.
  [[nodiscard]] std::string adjust(const std::string& path) const;
  void enter(const SftpClient::Resolved& resolved);
  void chdir(const std::string& path);
  // Walks to `directory`, creating what is missing; nothing to do when a
  // walk on this connection went there before.
  void cwd(std::string_view directory);
  // Walks to all `directories` at once, as far as the server allows with a
  // few round trips in all, and remembers where each one is. Returns the
  // failure of each directory the walk could not reach.
  std::map<std::string, std::exception_ptr> walk_all(const std::vector<std::string>& directories);
  // Writes and confirms the size; returns the attributes read for that. A
  // file the write creates starts with `mode`.
  SftpAttributes write(SourceFile& source, const std::string& path,
                       const std::optional<std::uint32_t>& mode = std::nullopt);
  // Gives the temporary copy `mode`, or without one the mode of the
  // regular file it is to replace.
  void keep_permissions(const SftpAttributes& written, const std::string& temporary,
                        const std::string& final_path, const std::optional<std::uint32_t>& mode);
  // Writes the final name directly, for a server that renames nothing, and
  // gives it the mode asked for.
  void write_directly(const std::filesystem::path& local, const std::string& final_path,
                      const UploadOptions& options);
  // Moves the checked temporary copy onto the final name: the atomic
  // rename, else as rename_plainly. A copy that vanished fails instead.
  void rename_into_place(const std::string& temporary, const std::string& final_path,
                         SourceFile& source, const std::string& remote,
                         const UploadOptions& options);
  // The plain rename, for a server without the atomic one. Where it only
  // refuses to replace an existing file, that file is deleted and the copy
  // renamed into place right after; a server that renames nothing (learnt
  // once per connection, before anything is deleted) gets the file
  // written in place (write_in_place). `local` is the file to send again.
  void rename_plainly(const std::string& temporary, const std::string& final_path,
                      const std::filesystem::path& local, const std::string& remote,
                      const UploadOptions& options);
  // write_directly for a server that renames nothing, told to the run;
  // fails instead where the profile forbids it.
  void write_in_place(const std::filesystem::path& local, const std::string& final_path,
                      const std::string& remote, const UploadOptions& options);
  void remove_quietly(const std::string& path) noexcept;
  // After the user interrupted an upload: removes its temporary copy (an
  // absolute path) over a new connection within INTERRUPTED_CLEANUP_TIME,
  // and leaves the transport closed.
  void remove_after_interruption(const std::vector<std::string>& paths) noexcept;

  Profile profile_;
  Credential credential_;
  const CancelToken* cancel_;
  std::unique_ptr<SshConnection> transport_;
  std::unique_ptr<SftpClient> sftp_;
  std::string home_ = "/";
  std::vector<std::string> listing_doubts_;  // of the last list_files
  std::set<std::string> listed_folders_;     // of the last list_files
  std::optional<std::string> cwd_;
  // Whether a rename has worked on this connection; and, once the server
  // refused renames altogether, its refusal.
  bool renames_work_ = false;
  std::optional<std::string> rename_refusal_;
  // Directories (as walked to) that walks on this connection reached, with
  // the canonical path each one arrived at; forgotten when a folder is
  // removed, as what stood once may then be gone.
  std::map<std::string, std::string, std::less<>> known_directories_;
};

}  // namespace tavrin
