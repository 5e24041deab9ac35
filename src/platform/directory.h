#pragma once
// Folder listing and file metadata for the folder scanner. Folders are entered
// relative to their parent and never through a link, and an entry's kind
// comes from the listing itself wherever the file system records it, so an
// unchanged tree costs one metadata reading per file and none per folder entry
// that is not a file. Failures are reported as error codes: which of them are
// fatal is the scanner's decision, not this layer's.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin::platform {

struct FileMeta {
  std::int64_t size = 0;
  // Nanoseconds since the Unix epoch, saturated at the ends of 64 bits.
  std::int64_t mtime_ns = 0;
  // Which file this is and when its inode last changed (a write, a chmod, a
  // rename, a time set by hand): what no user tool can set back, so a digest
  // may be reused while all of them stay. Only where the reading tells them
  // (`identified`); the Windows listing does not, and leaves them 0.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;
  bool identified = false;

  bool operator==(const FileMeta&) const = default;
};

enum class EntryKind {
  file,    // a regular file
  folder,  // a real folder, not a link to one
  link,    // a symbolic link, or an entry whose own attributes cannot be read
  other,   // a pipe, socket or device: nothing a website holds
};

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
  // For files whose size and time the listing already has: on Linux those
  // whose kind it had to read from the file itself, on Windows every file
  // (from the directory entry, which NTFS may bring up to date only when a
  // writer closes the file).
  std::optional<FileMeta> meta;
};

// An open folder. Movable, not copyable; closes itself.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the folder at `path`; links on the way to it are followed.
  [[nodiscard]] static Folder open(const std::filesystem::path& path, std::error_code& ec);

  // Opens the subfolder `name` without following a link: when the entry has
  // become a link meanwhile, `ec` is ELOOP or ENOTDIR.
  [[nodiscard]] Folder open_child(const std::string& name, std::error_code& ec) const;

  // Every entry except "." and "..", in the order the file system gives.
  [[nodiscard]] std::vector<FolderEntry> list(std::error_code& ec) const;

  // Size and modification time of the file `name` in this folder, read
  // without following links; nothing when they cannot be read or the entry
  // is no longer a regular file.
  [[nodiscard]] std::optional<FileMeta> file_meta(const std::string& name) const noexcept;

  // Device and inode number, to notice a folder that contains itself
  // (a bind mount), which no link test can see.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  [[nodiscard]] Identity identity(std::error_code& ec) const;

 private:
  void close() noexcept;
  void* dir_ = nullptr;  // the descriptor on Linux; on Windows the folder's path and open handle
};

// Size, modification time and identity of the file at `path`, links
// followed; nothing when they cannot be read.
[[nodiscard]] std::optional<FileMeta> read_meta(const std::filesystem::path& path) noexcept;

// True when the file system holding `path` keeps a change time that only
// the system sets (moved by every write and every time set by hand) and
// stable file numbers: ext4, XFS, Btrfs, tmpfs, NFS and their kin on Linux,
// NTFS and ReFS on Windows. Not FAT or exFAT (no such time, or one a program
// can set), nor file systems served by a program (FUSE, SMB), whose times
// are what that program reports. False when it cannot be told.
[[nodiscard]] bool keeps_change_time(const std::filesystem::path& path) noexcept;

// True when the entry at `path` is a symbolic link, or its own attributes
// cannot be read. Linux knows no reparse points; the link test is all there is.
[[nodiscard]] bool is_link_entry(const std::filesystem::path& path) noexcept;

// A file opened for reading from start to end; closes itself. Its errors
// carry the system's own code (on Windows with the system's text).
class FileReader {
 public:
  FileReader(const std::filesystem::path& path, std::error_code& ec);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Up to `size` bytes; 0 at the end of the file.
  [[nodiscard]] std::size_t read(void* buffer, std::size_t size, std::error_code& ec);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // HANDLE
#else
  int fd_ = -1;
#endif
};

}  // namespace tavrin::platform
