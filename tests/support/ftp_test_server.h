#pragma once
// What transport and command tests need of a real FTP server on 127.0.0.1,
// whichever it is (ProFTPD, vsftpd, Pure-FTPd).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::test {

class FtpTestServer {
 public:
  virtual ~FtpTestServer() = default;

  [[nodiscard]] virtual int port() const = 0;
  [[nodiscard]] virtual const std::string& user() const = 0;
  [[nodiscard]] virtual const std::string& password() const = 0;
  // The test user's folder, which the user sees as "/".
  [[nodiscard]] virtual const std::filesystem::path& root() const = 0;
  // Writes a file into the user's folder, with folders, owned by the user.
  virtual void put_file(const std::string& relative, const std::string& content) const = 0;
  // Creates folders and files below the root with the server user's owner.
  virtual void give_to_server(const std::filesystem::path& path) const = 0;
  // Whether commands() tells what the server received (Pure-FTPd logs
  // commands only to syslog).
  [[nodiscard]] virtual bool logs_commands() const { return true; }
  // Every command the server received so far, one per line, PASS hidden.
  [[nodiscard]] virtual std::vector<std::string> commands() const = 0;
  // Stops the server and all its sessions; the destructor does it too.
  virtual void stop() = 0;
};

// Hands `path` and, for a folder, everything below it to `uid` and `gid`;
// links themselves, never what they point to.
void chown_tree(const std::filesystem::path& path, uid_t uid, gid_t gid);

// Writes `root`/`relative`, creating folders; the file and every folder
// below `root` on its way go to `uid` and `gid`.
void write_owned(const std::filesystem::path& root, const std::string& relative,
                 const std::string& content, uid_t uid, gid_t gid);

}  // namespace tavrin::test
