#include <windows.h>

#include <cerrno>
#include <memory>

#include "core/base/errors.h"
#include "platform/file_copy.h"
#include "platform/utf8_path.h"
#include "platform/win_util.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1024 * 1024;

}  // namespace

// Permission bits: Windows has only the read-only attribute, and it is not
// copied. Inheriting the access rules of the blob folder is what Windows
// does with a new file; a read-only blob would be one the store could
// never replace (a blob that is not current) or clean up after a failure,
// since rename and delete refuse read-only files there. Sources checked
// out read-only by a version control system are common on Windows.
void copy_file_synced(const fs::path& source, const fs::path& target,
                      const std::function<void()>& between_blocks) {
  const auto read_error = [&](unsigned long code) {
    return win::windows_error(code, "Cannot read release source " + utf8_from_path(source));
  };
  const auto write_error = [&](unsigned long code) {
    return win::windows_error(code, "Cannot write release blob " + utf8_from_path(target));
  };
  const std::wstring source_name = win::long_path(source);
  const std::wstring target_name = win::long_path(target);
  // Readers share everything: a copy never stands in the way of an editor.
  const win::OwnedHandle in(CreateFileW(
      source_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) {
    throw read_error(GetLastError());
  }
  // Only a file on a disk: not a device, a pipe or a console.
  if (GetFileType(in.get()) != FILE_TYPE_DISK) {
    throw os_error(EINVAL, "Cannot read release source " + utf8_from_path(source));
  }
  FILETIME accessed{};
  FILETIME modified{};
  if (!GetFileTime(in.get(), nullptr, &accessed, &modified)) {
    throw read_error(GetLastError());
  }
  win::OwnedHandle out(CreateFileW(target_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                   nullptr));
  if (!out.valid()) {
    throw write_error(GetLastError());
  }
  const auto buffer = std::make_unique<char[]>(kBlock);
  for (;;) {
    if (between_blocks) {
      between_blocks();
    }
    DWORD n = 0;
    if (!ReadFile(in.get(), buffer.get(), static_cast<DWORD>(kBlock), &n, nullptr)) {
      throw read_error(GetLastError());
    }
    if (n == 0) {
      break;
    }
    DWORD done = 0;
    while (done < n) {
      DWORD w = 0;
      if (!WriteFile(out.get(), buffer.get() + done, n - done, &w, nullptr)) {
        throw write_error(GetLastError());
      }
      if (w == 0) {
        throw write_error(ERROR_DISK_FULL);
      }
      done += w;
    }
  }
  // After the last write, so that no write moves the time again; the
  // creation time stays the copy's own.
  if (!SetFileTime(out.get(), nullptr, &accessed, &modified)) {
    throw write_error(GetLastError());
  }
  if (!FlushFileBuffers(out.get())) {
    throw write_error(GetLastError());
  }
  if (!out.close()) {
    throw write_error(GetLastError());
  }
}

}  // namespace tavrin::platform
