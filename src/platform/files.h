#pragma once
// File operations whose durability or locking semantics differ between
// operating systems.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin::platform {

// The whole content of a file. Throws OsError.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The whole content of a file that may be many megabytes, read once: its
// buffer comes from the system in one piece, filled in advance instead of
// page by page and never cleared first, which costs a state file of 100,000
// records more than reading it does. Throws OsError.
class FileContent {
 public:
  explicit FileContent(const std::filesystem::path& path);
  ~FileContent();
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  [[nodiscard]] std::string_view view() const noexcept;

 private:
  char* mapped_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::string small_;  // small files, and files that grew while being read
};

// What tells one state of a file from another without reading it: which
// file it is, its size and its times of change. Equal identities mean the
// content was not touched in between (a rewrite with the same bytes moves
// the change time too).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` names now (links followed). Throws OsError.
[[nodiscard]] FileIdentity file_identity(const std::filesystem::path& path);

// The permission bits (mode & 07777, as rsync -p carries them) of what
// `path` names now, links followed; none where the system has no such bits
// (Windows: its read-only flag and access lists say nothing a web server's
// mode could mirror). Throws OsError.
[[nodiscard]] std::optional<std::uint32_t> permission_bits(const std::filesystem::path& path);

// A file opened for reading from front to back.
class ReadOnlyFile {
 public:
  // Throws OsError "Lokale Datei nicht lesbar: {path}: {reason}".
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Up to `size` bytes; 0 only at the end. Throws OsError.
  [[nodiscard]] std::size_t read(char* buffer, std::size_t size);
  // The identity of the open file as it is now. Throws OsError.
  [[nodiscard]] FileIdentity identity() const;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // HANDLE
#else
  int fd_ = -1;
#endif
  std::filesystem::path path_;
};

// Creates `path` (which must not exist yet), writes all of `data`, forces it
// to the storage device and closes it. Throws OsError; a partly written file
// is left for the caller to remove.
void write_new_file_synced(const std::filesystem::path& path, std::string_view data);

// Appends `data` to `path` (created when missing) with one write, so
// processes appending to the same file never interleave within it. Throws OsError.
void append_file(const std::filesystem::path& path, std::string_view data);

// Renames `from` onto `to` in the same folder, replacing a file there in
// one step: a reader sees the old content or the new one, never neither.
// `ec` keeps the system's reason (std::filesystem::rename on Windows reduces
// every failure to "access denied" or "input/output error", and checks the
// target with a call limited to 260 characters). On Windows: MoveFileExW
// with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, never a copy to
// another volume; an old file that others hold open with deletion shared
// (every reader of this layer does) is replaced with POSIX semantics where
// the system has them (Windows 10 1607, NTFS), and one held for a moment by
// a virus scanner or indexer is waited for, 0.6 s at most. Call
// sync_directory afterwards, as after a rename.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::error_code& ec) noexcept;

// Makes a rename inside `dir` durable. Failures are ignored: not every file
// system can sync a folder, and the rename itself already happened.
void sync_directory(const std::filesystem::path& dir) noexcept;

// An open file that can carry an exclusive lock. The lock belongs to this
// open file: a second open of the same file, in this process or another, is
// refused, and the system drops the lock when the file is closed or the
// process ends.
class LockableFile {
 public:
  // Opens for reading and appending, creating the file. Throws OsError.
  explicit LockableFile(const std::filesystem::path& path);
  ~LockableFile();
  LockableFile(const LockableFile&) = delete;
  LockableFile& operator=(const LockableFile&) = delete;

  // Takes the lock without waiting; false when somebody else holds it.
  // Other failures throw OsError.
  [[nodiscard]] bool try_lock();
  // Releases the lock. Throws OsError.
  void unlock();
  // Size of the file in bytes. Throws OsError.
  [[nodiscard]] std::uintmax_t size() const;
  // Appends `data` and flushes it to the system. Throws OsError.
  void append(std::string_view data);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // HANDLE
#else
  int fd_ = -1;
#endif
  std::filesystem::path path_;
};

}  // namespace tavrin::platform
