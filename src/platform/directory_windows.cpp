#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/directory.h"
#include "platform/win_util.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What a Folder holds on Windows: the folder's path in the long form, by
// which it is listed and its entries are reached, and a handle to the
// folder itself, which tells its identity and shows whether the path still
// leads to it.
struct WindowsFolder {
  std::wstring path;
  win::OwnedHandle handle;
};

WindowsFolder* as_folder(void* dir) {
  return static_cast<WindowsFolder*>(dir);
}

// The scanner tells causes apart by errno (ENOENT, ENOTDIR, ELOOP) and
// words its messages from it, as on Linux.
std::error_code errno_code(int err) {
  return {err, std::generic_category()};
}

std::error_code last_code() {
  return errno_code(win::errno_from_windows(GetLastError()));
}

// The folder itself, reached by `path`; a link or junction at its end is
// followed or, with `follow` false, opened as what it is.
HANDLE open_entry(const std::wstring& path, bool follow) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

FileMeta meta_of(DWORD size_high, DWORD size_low, const FILETIME& modified) {
  const std::uint64_t size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
  return FileMeta{static_cast<std::int64_t>(size),
                  win::unix_ns_from_filetime(
                      win::filetime_ticks(modified.dwHighDateTime, modified.dwLowDateTime))};
}

Folder::Identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return Folder::Identity{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Wraps an open folder handle; `ec` set and nothing returned when it is not
// a folder, or (with `reject_link`) when it is a reparse point.
std::unique_ptr<WindowsFolder> checked_folder(std::wstring path, HANDLE raw, bool reject_link,
                                              std::error_code& ec) {
  win::OwnedHandle handle(raw);
  if (!handle.valid()) {
    ec = last_code();
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) {
    ec = last_code();
    return nullptr;
  }
  if (reject_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ec = errno_code(ELOOP);
    return nullptr;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ec = errno_code(ENOTDIR);
    return nullptr;
  }
  auto folder = std::make_unique<WindowsFolder>();
  folder->path = std::move(path);
  folder->handle = std::move(handle);
  return folder;
}

EntryKind kind_of(DWORD attributes) {
  // Links, junctions and every other reparse point are never entered,
  // whatever they stand for: the walk must not leave the folder it keeps.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return EntryKind::link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return EntryKind::folder;
  }
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    return EntryKind::other;
  }
  return EntryKind::file;
}

}  // namespace

Folder::~Folder() {
  close();
}

Folder::Folder(Folder&& other) noexcept : dir_(other.dir_) {
  other.dir_ = nullptr;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close();
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

void Folder::close() noexcept {
  delete as_folder(dir_);
  dir_ = nullptr;
}

Folder Folder::open(const fs::path& path, std::error_code& ec) {
  ec.clear();
  std::wstring name = win::long_path(path);
  HANDLE handle = open_entry(name, true);
  Folder folder;
  folder.dir_ = checked_folder(std::move(name), handle, false, ec).release();
  return folder;
}

Folder Folder::open_child(const std::string& name, std::error_code& ec) const {
  ec.clear();
  Folder folder;
  const std::optional<std::wstring> wide = win::wide_from_system(name);
  if (!wide) {
    ec = errno_code(ENOENT);  // no name the listing gave
    return folder;
  }
  std::wstring child = win::child_path(as_folder(dir_)->path, *wide);
  // The entry's own attributes first, as the listing saw them: Wine opens
  // the target of a Unix link even when asked for the link itself. The
  // handle is then checked again, for an entry replaced in between.
  const DWORD attributes = GetFileAttributesW(child.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ec = last_code();
    return folder;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ec = errno_code(ELOOP);
    return folder;
  }
  HANDLE handle = open_entry(child, false);
  folder.dir_ = checked_folder(std::move(child), handle, true, ec).release();
  return folder;
}

std::vector<FolderEntry> Folder::list(std::error_code& ec) const {
  ec.clear();
  std::vector<FolderEntry> entries;
  const WindowsFolder& folder = *as_folder(dir_);
  const std::wstring pattern = win::child_path(folder.path, L"*");
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      return entries;  // not even "." and "..": the empty root of a drive
    }
    ec = errno_code(win::errno_from_windows(error));
    // Removed while open (our handle shares deletion): Windows then
    // denies access rather than saying it is gone, as Linux would.
    FILE_STANDARD_INFO standard{};
    if (error == ERROR_ACCESS_DENIED &&
        GetFileInformationByHandleEx(folder.handle.get(), FileStandardInfo, &standard,
                                     sizeof standard) &&
        standard.DeletePending) {
      ec = errno_code(ENOENT);
    }
    return entries;
  }
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") {
      continue;
    }
    FolderEntry entry;
    entry.name = win::utf8_from_system(name);
    entry.kind = kind_of(data.dwFileAttributes);
    if (entry.kind == EntryKind::file) {
      // The listing carries size and time: no reading per file.
      entry.meta = meta_of(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
    }
    entries.push_back(std::move(entry));
  } while (FindNextFileW(find, &data));
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    ec = errno_code(win::errno_from_windows(error));
    entries.clear();
    return entries;
  }
  // The listing went by name. Had the folder been moved away meanwhile and
  // a junction put in its place, it would have listed the junction's
  // target: the name must still lead to the folder that was opened.
  BY_HANDLE_FILE_INFORMATION held{};
  BY_HANDLE_FILE_INFORMATION now{};
  const win::OwnedHandle again(open_entry(folder.path, true));
  if (!again.valid() || !GetFileInformationByHandle(folder.handle.get(), &held) ||
      !GetFileInformationByHandle(again.get(), &now)) {
    ec = last_code();
    entries.clear();
    return entries;
  }
  if (!(identity_of(held) == identity_of(now))) {
    ec = errno_code(ELOOP);
    entries.clear();
  }
  return entries;
}

std::optional<FileMeta> Folder::file_meta(const std::string& name) const noexcept {
  try {
    const std::optional<std::wstring> wide = win::wide_from_system(name);
    if (!wide) {
      return std::nullopt;
    }
    const std::wstring child = win::child_path(as_folder(dir_)->path, *wide);
    // The entry's own attributes: a link reports itself, not its target.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(child.c_str(), GetFileExInfoStandard, &data) ||
        kind_of(data.dwFileAttributes) != EntryKind::file) {
      return std::nullopt;
    }
    return meta_of(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
  } catch (...) {
    return std::nullopt;  // out of memory for the name
  }
}

Folder::Identity Folder::identity(std::error_code& ec) const {
  ec.clear();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(as_folder(dir_)->handle.get(), &info)) {
    ec = last_code();
    return {};
  }
  return identity_of(info);
}

std::optional<FileMeta> read_meta(const fs::path& path) noexcept {
  try {
    const win::OwnedHandle file(open_entry(win::long_path(path), true));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
      return std::nullopt;
    }
    FileMeta meta = meta_of(info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime);
    // The change time is NTFS's counterpart of the inode's: it moves with
    // every write and every time set by hand. Without it (FAT) the file is
    // not identified, and its digest is never reused.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) &&
        basic.ChangeTime.QuadPart != 0) {
      const Folder::Identity identity = identity_of(info);
      meta.device = identity.device;
      meta.inode = identity.inode;
      meta.ctime_ns = win::unix_ns_from_filetime(basic.ChangeTime.QuadPart);
      meta.identified = true;
    }
    return meta;
  } catch (...) {
    return std::nullopt;
  }
}

bool keeps_change_time(const fs::path& path) noexcept {
  try {
    const win::OwnedHandle file(open_entry(win::long_path(path), true));
    wchar_t name[MAX_PATH + 1] = {};
    if (!file.valid() || !GetVolumeInformationByHandleW(file.get(), nullptr, 0, nullptr, nullptr,
                                                        nullptr, name, MAX_PATH + 1)) {
      return false;
    }
    const std::wstring_view system(name);
    return system == L"NTFS" || system == L"ReFS";
  } catch (...) {
    return false;
  }
}

bool is_link_entry(const fs::path& path) noexcept {
  try {
    const DWORD attributes = GetFileAttributesW(win::long_path(path).c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ||
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  } catch (...) {
    return true;  // unexaminable: counts as a link
  }
}

FileReader::FileReader(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // Digests read every byte once, front to back: sequential read-ahead.
  HANDLE handle =
      CreateFileW(win::long_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // The system's own code, so the message can say what it says (a file
    // another program holds without sharing, as Excel does).
    ec = win::windows_code(GetLastError());
    return;
  }
  handle_ = handle;
}

FileReader::~FileReader() {
  if (handle_ != nullptr) {
    CloseHandle(static_cast<HANDLE>(handle_));
  }
}

std::size_t FileReader::read(void* buffer, std::size_t size, std::error_code& ec) {
  ec.clear();
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
  if (!ReadFile(static_cast<HANDLE>(handle_), buffer, want, &n, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      return 0;
    }
    ec = win::windows_code(error);
    return 0;
  }
  return n;
}

}  // namespace tavrin::platform
