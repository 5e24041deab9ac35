#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/base/errors.h"
#include "platform/files.h"
#include "platform/utf8_path.h"
#include "platform/win_util.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

// Readers share everything, so that reading never stands in the way of an
// editor saving, a rename onto the file or its removal.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile count in DWORD; one call moves at most this much.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

HANDLE as_handle(void* handle) {
  return static_cast<HANDLE>(handle);
}

HANDLE open_path(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  const std::wstring name = win::long_path(path);
  return CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

using Handle = win::OwnedHandle;

std::string shown(const fs::path& path) {
  return utf8_from_path(path);
}

// OsError "{what}{path}: {reason}" for GetLastError(), read first.
[[noreturn]] void throw_last(const char* what, const fs::path& path) {
  const DWORD error = GetLastError();
  throw win::windows_error(error, what + shown(path));
}

// Reads until `size` bytes are there or the file ends; false on an error
// (GetLastError() tells it), with `got` the bytes read so far.
bool read_full(HANDLE handle, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(size - got, kMaxTransfer));
    if (!ReadFile(handle, buffer + got, want, &n, nullptr)) {
      return GetLastError() == ERROR_HANDLE_EOF;
    }
    if (n == 0) {
      break;
    }
    got += n;
  }
  return true;
}

// Writes all of `data`; false on an error (GetLastError() tells it).
bool write_full(HANDLE handle, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(data.size() - done, kMaxTransfer));
    if (!WriteFile(handle, data.data() + done, want, &n, nullptr)) {
      return false;
    }
    if (n == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    done += n;
  }
  return true;
}

// False with GetLastError() set when the handle's information cannot be read.
bool identity_of(HANDLE handle, FileIdentity& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.modified_ns = win::unix_ns_from_filetime(basic.LastWriteTime.QuadPart);
  out.changed_ns = win::unix_ns_from_filetime(basic.ChangeTime.QuadPart);
  return true;
}

}  // namespace

std::string read_file(const fs::path& path) {
  const Handle file(open_path(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN));
  if (!file.valid()) {
    throw_last("Datei kann nicht gelesen werden: ", path);
  }
  // Read straight into a string of the file's size; one byte more shows
  // the end without another read.
  LARGE_INTEGER info{};
  std::size_t expected = 0;
  if (GetFileSizeEx(file.get(), &info) && info.QuadPart > 0) {
    expected = static_cast<std::size_t>(info.QuadPart);
  }
  std::string content(std::max<std::size_t>(expected + 1, 65536), '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) {
      content.resize(content.size() * 2);  // grew while being read
    }
    std::size_t got = 0;
    if (!read_full(file.get(), content.data() + size, content.size() - size, got)) {
      throw_last("Datei kann nicht gelesen werden: ", path);
    }
    size += got;
    if (size < content.size()) {
      break;  // the end came first
    }
  }
  content.resize(size);
  return content;
}

std::optional<std::uint32_t> permission_bits(const fs::path& /*path*/) {
  // What std::filesystem makes of the read-only flag (0777 or 0555 for
  // everybody) would publish every file as writable or executable for all;
  // with no bits, an upload leaves the mode to the server as "server" does.
  return std::nullopt;
}

FileIdentity file_identity(const fs::path& path) {
  // Folders too (the watch gate stamps the root folder): backup semantics.
  const Handle file(
      open_path(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  FileIdentity identity;
  if (!file.valid() || !identity_of(file.get(), identity)) {
    throw_last("Lokale Datei nicht lesbar: ", path);
  }
  return identity;
}

ReadOnlyFile::ReadOnlyFile(const fs::path& path) : path_(path) {
  HANDLE handle = open_path(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  if (handle == INVALID_HANDLE_VALUE) {
    throw_last("Lokale Datei nicht lesbar: ", path);
  }
  handle_ = handle;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != nullptr) {
    CloseHandle(as_handle(handle_));
  }
}

std::size_t ReadOnlyFile::read(char* buffer, std::size_t size) {
  // Filled as far as the file allows, so that only the end gives less.
  std::size_t got = 0;
  if (!read_full(as_handle(handle_), buffer, size, got)) {
    throw_last("Lokale Datei nicht lesbar: ", path_);
  }
  return got;
}

FileIdentity ReadOnlyFile::identity() const {
  FileIdentity identity;
  if (!identity_of(as_handle(handle_), identity)) {
    throw_last("Lokale Datei nicht lesbar: ", path_);
  }
  return identity;
}

FileContent::FileContent(const fs::path& path) {
  Handle file(open_path(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN));
  if (!file.valid()) {
    throw_last("Datei kann nicht gelesen werden: ", path);
  }
  constexpr std::size_t SMALL = std::size_t{1} << 20;
  LARGE_INTEGER info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileSizeEx(file.get(), &info) ||
      static_cast<std::size_t>(info.QuadPart) < SMALL) {
    file.close();
    small_ = read_file(path);
    return;
  }
  // Pages straight from the system, zeroed by it only when first touched
  // and never cleared by us; one byte more than the file holds shows its
  // end without another read.
  capacity_ = static_cast<std::size_t>(info.QuadPart) + 1;
  void* buffer = VirtualAlloc(nullptr, capacity_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (buffer == nullptr) {
    file.close();
    capacity_ = 0;
    small_ = read_file(path);
    return;
  }
  mapped_ = static_cast<char*>(buffer);
  std::size_t got = 0;
  if (!read_full(file.get(), mapped_, capacity_, got)) {
    const DWORD error = GetLastError();
    VirtualFree(mapped_, 0, MEM_RELEASE);
    mapped_ = nullptr;
    capacity_ = 0;
    throw win::windows_error(error, "Datei kann nicht gelesen werden: " + shown(path));
  }
  size_ = got;
  if (size_ == capacity_) {
    // Grew while being read: start over the ordinary way.
    file.close();
    VirtualFree(mapped_, 0, MEM_RELEASE);
    mapped_ = nullptr;
    size_ = capacity_ = 0;
    small_ = read_file(path);
  }
}

FileContent::~FileContent() {
  if (mapped_ != nullptr) {
    VirtualFree(mapped_, 0, MEM_RELEASE);
  }
}

std::string_view FileContent::view() const noexcept {
  return mapped_ != nullptr ? std::string_view(mapped_, size_) : std::string_view(small_);
}

void write_new_file_synced(const fs::path& path, std::string_view data) {
  Handle file(open_path(path, GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  if (!file.valid()) {
    throw_last("Datei kann nicht geschrieben werden: ", path);
  }
  if (!write_full(file.get(), data) || !FlushFileBuffers(file.get())) {
    throw_last("Datei kann nicht geschrieben werden: ", path);
  }
  if (!file.close()) {
    throw_last("Datei kann nicht geschrieben werden: ", path);
  }
}

void append_file(const fs::path& path, std::string_view data) {
  // Appending access alone, without the right to write at a position: the
  // system puts every write at the end as it is then, in one piece, so
  // writers in several processes never overwrite or split each other.
  Handle file(open_path(path, FILE_APPEND_DATA, kShareAll, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  if (!file.valid()) {
    throw_last("Datei kann nicht geschrieben werden: ", path);
  }
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
  DWORD written = 0;
  if (!WriteFile(file.get(), data.data(), want, &written, nullptr)) {
    throw_last("Datei kann nicht geschrieben werden: ", path);
  }
  if (written != data.size()) {
    throw OsError("Datei unvollständig geschrieben: " + shown(path),
                  std::make_error_code(std::errc::no_space_on_device));
  }
}

namespace {

// FILE_RENAME_INFO with the flags of Windows 10 1607 (FileRenameInfoEx),
// which MinGW declares only for newer targets than ours.
struct RenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
static_assert(offsetof(RenameInfoEx, RootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfoEx, FileName) == offsetof(FILE_RENAME_INFO, FileName));
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// The rename with POSIX semantics: the old file leaves its name at once
// even while others hold it open (sharing deletion). Windows 10 1607 and
// NTFS; elsewhere the call fails (ERROR_INVALID_PARAMETER and the like).
DWORD rename_posix(const std::wstring& source, const std::wstring& target) {
  const Handle file(CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    return GetLastError();
  }
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(RenameInfoEx, FileName) + name_bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::copy(target.begin(), target.end(), info->FileName);
  if (!SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info,
                                  static_cast<DWORD>(buffer.size()))) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

bool held_by_someone(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

}  // namespace

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) noexcept {
  try {
    const std::wstring source = win::long_path(from);
    const std::wstring target = win::long_path(to);
    DWORD error = ERROR_SUCCESS;
    // A virus scanner, indexer or backup that opened the old file without
    // sharing deletion holds it for a moment: that is waited out, briefly.
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(source.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ec.clear();
        return;
      }
      error = GetLastError();
      if (!held_by_someone(error)) {
        break;
      }
      // The classic rename may refuse an old file that others hold open
      // even when they share deletion; the POSIX one does not.
      const DWORD posix = rename_posix(source, target);
      if (posix == ERROR_SUCCESS) {
        ec.clear();
        return;
      }
      if (attempt == 5) {
        break;
      }
      Sleep(static_cast<DWORD>(20) << attempt);  // 620 ms in all
    }
    ec = win::windows_code(error);
  } catch (...) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
}

void sync_directory(const fs::path& dir) noexcept {
  // Best effort: NTFS flushes a folder's entries when its handle is
  // flushed; other file systems refuse, and the rename has happened anyway.
  try {
    const Handle folder(
        open_path(dir, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    if (folder.valid()) {
      (void)FlushFileBuffers(folder.get());
    }
  } catch (...) {
    // Out of memory for the path: nothing to sync.
  }
}

LockableFile::LockableFile(const fs::path& path) : path_(path) {
  // Reading and appending. Deletion is not shared: a lock file that could
  // be removed while held would let the next one lock a new file.
  HANDLE handle = open_path(path, GENERIC_READ | FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) {
    throw_last("Sperrdatei kann nicht geöffnet werden: ", path);
  }
  handle_ = handle;
}

LockableFile::~LockableFile() {
  if (handle_ != nullptr) {
    CloseHandle(as_handle(handle_));  // drops the lock with it
  }
}

bool LockableFile::try_lock() {
  // One byte at offset 0, the same for every Tavrin process. Byte-range
  // locks belong to the handle, so a second handle of this very process is
  // refused as well.
  OVERLAPPED at{};
  if (LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION) {
    return false;
  }
  throw win::windows_error(error, "Sperre nicht möglich: " + shown(path_));
}

void LockableFile::unlock() {
  OVERLAPPED at{};
  if (!UnlockFileEx(as_handle(handle_), 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    // As with flock, releasing what is not held is no error. Windows says
    // ERROR_NOT_LOCKED; Wine says ERROR_LOCK_VIOLATION, which unlocking
    // (only ever this handle's own locks) has no other reason to say.
    if (error == ERROR_NOT_LOCKED || error == ERROR_LOCK_VIOLATION) {
      return;
    }
    throw win::windows_error(error, "Sperre kann nicht gelöst werden: " + shown(path_));
  }
}

std::uintmax_t LockableFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) {
    throw_last("Sperrdatei nicht lesbar: ", path_);
  }
  return static_cast<std::uintmax_t>(size.QuadPart);
}

void LockableFile::append(std::string_view data) {
  if (!write_full(as_handle(handle_), data)) {
    throw_last("Sperrdatei kann nicht beschrieben werden: ", path_);
  }
}

}  // namespace tavrin::platform
