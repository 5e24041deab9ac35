#pragma once
// The transport for plain FTP and FTPS (explicit and implicit TLS).

#include <chrono>
#include <memory>

#include "core/credentials.h"
#include "core/models.h"
#include "core/transport.h"

namespace tavrin {

class FtpClient;

// Serves profiles whose `security` is "ftp", "ftps_explicit" or
// "ftps_implicit"; reads `host`, `port`, `timeout_seconds`, `encoding`,
// `passive`, `remote_root` and `atomic_upload`.
//
// Every operation walks from "/" (absolute paths) or the start directory
// with one CWD per component and then names only bare file names; nothing of
// the server's current directory is cached between operations.
//
// Fallbacks, the only retries: a server that refuses SIZE gets no size
// check; one that refuses RNFR/RNTO gets the final name written directly
// (upload only, never upload_verified).
//
// list_files needs MLSD (RFC 3659); links and other non-directory entries
// count as files, as with SFTP.
class FTPTransport final : public Transport {
 public:
  FTPTransport(Profile profile, Credential credential, const CancelToken* cancel = nullptr);
  ~FTPTransport() override;

  void open() override;
  void close() noexcept override;
  std::string upload(const std::filesystem::path& local_file, std::string_view name) override;
  std::string upload_verified(const std::filesystem::path& local_file, std::string_view name,
                              std::string_view expected_sha256) override;
  std::optional<std::string> remote_sha256(std::string_view name) override;
  std::string delete_file(std::string_view name) override;
  std::set<std::string> list_files() override;

  // The directory the login placed us in; "/" until opened or when the
  // server does not say.
  [[nodiscard]] const std::string& home() const noexcept { return home_; }
  [[nodiscard]] bool is_open() const noexcept { return ftp_ != nullptr; }

 private:
  // A logged-in client; `timeout_cap` bounds the profile's time-out.
  [[nodiscard]] std::unique_ptr<FtpClient> _connect(const CancelToken* cancel,
                                                    std::chrono::seconds timeout_cap) const;
  FtpClient& _connection();
  // The mapped remote path of `name`, split, with the file name checked.
  RemoteLocation _target(std::string_view name, std::string& remote_path) const;
  void _cwd(std::string_view directory, bool create);
  void _remove_quietly(const std::string& filename) noexcept;
  // After the user interrupted an upload: removes its temporary copy in
  // `directory` over a new connection within INTERRUPTED_CLEANUP_TIME, and
  // leaves the transport closed.
  void _remove_after_interruption(const std::string& directory,
                                  const std::string& filename) noexcept;

  Profile profile_;
  Credential credential_;
  const CancelToken* cancel_;
  std::unique_ptr<FtpClient> ftp_;
  std::string home_ = "/";
};

}  // namespace tavrin
