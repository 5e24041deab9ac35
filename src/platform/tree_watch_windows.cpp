#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/tree_watch.h"
#include "platform/win_util.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// Everything that changes what a scan would see: names of files and
// folders made, removed or renamed, and content written.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// The most the system fills in one go; also the limit for a folder on a
// network share.
constexpr DWORD kBufferBytes = 64 * 1024;

struct Identity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const Identity&) const = default;
};

bool identity_of(HANDLE handle, Identity& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    return false;
  }
  out = Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// One handle on the root watches the whole tree (ReadDirectoryChangesW,
// recursive), so folders made below it later are covered without further
// work, and the system does not descend into links or junctions. The
// request runs overlapped and is only looked at, never waited for.
class WindowsTreeWatch final : public TreeWatch {
 public:
  WindowsTreeWatch(std::wstring root, SkipFolder skip)
      : root_(std::move(root)), skip_(std::move(skip)), buffer_(new DWORD[kBufferBytes / 4]) {}

  ~WindowsTreeWatch() override {
    if (pending_) {
      // The system writes into the buffer until the request has ended.
      CancelIoEx(directory_.get(), &overlapped_);
      DWORD bytes = 0;
      (void)GetOverlappedResult(directory_.get(), &overlapped_, &bytes, TRUE);
    }
  }

  WindowsTreeWatch(const WindowsTreeWatch&) = delete;
  WindowsTreeWatch& operator=(const WindowsTreeWatch&) = delete;

  // False when the system offers no watch for this folder at all (a file
  // system without change notification); a watch that fails otherwise is
  // broken.
  bool start() {
    directory_ = win::OwnedHandle(CreateFileW(
        root_.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    event_ = win::OwnedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!directory_.valid() || !event_.valid() || !identity_of(directory_.get(), identity_)) {
      broken_ = true;
      return true;
    }
    overlapped_.hEvent = event_.get();
    if (!arm()) {
      const DWORD error = GetLastError();
      return error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED;
    }
    return true;
  }

  bool take_changes() override {
    while (pending_ && !broken_) {
      DWORD bytes = 0;
      if (!GetOverlappedResult(directory_.get(), &overlapped_, &bytes, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) {
          break;  // nothing new
        }
        // Events lost (ERROR_NOTIFY_ENUM_DIR), the root removed, the
        // share gone: nothing below can be trusted any more.
        pending_ = false;
        broken_ = true;
        break;
      }
      pending_ = false;
      if (bytes == 0) {
        // More happened than the buffer holds and the system dropped it:
        // as inotify's overflow.
        broken_ = true;
        break;
      }
      handle(bytes);
      (void)arm();
    }
    if (!broken_ && !root_in_place()) {
      broken_ = true;
    }
    const bool changed = changed_ || broken_;
    changed_ = false;
    return changed;
  }

  [[nodiscard]] bool broken() const override { return broken_; }

 private:
  // Asks for the next changes; false (broken) when the system refuses.
  bool arm() {
    ResetEvent(event_.get());
    if (!ReadDirectoryChangesW(directory_.get(), buffer_.get(), kBufferBytes, TRUE, kFilter,
                               nullptr, &overlapped_, nullptr)) {
      broken_ = true;
      return false;
    }
    pending_ = true;
    return true;
  }

  // The name of the root still leads to the folder being watched: a root
  // moved away or removed (its handle keeps watching the old one) makes
  // the watch useless.
  bool root_in_place() const {
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(directory_.get(), FileStandardInfo, &standard,
                                     sizeof standard) &&
        standard.DeletePending) {
      return false;  // removed; gone once the last handle closes
    }
    const win::OwnedHandle now(CreateFileW(
        root_.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    Identity identity;
    return now.valid() && identity_of(now.get(), identity) && identity == identity_;
  }

  void handle(DWORD bytes) {
    if (changed_) {
      return;  // already known; the events themselves hold nothing else
    }
    const auto* base = reinterpret_cast<const unsigned char*>(buffer_.get());
    for (DWORD at = 0; at + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= bytes;) {
      FILE_NOTIFY_INFORMATION event{};
      std::memcpy(&event, base + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      const std::size_t length = event.FileNameLength / sizeof(wchar_t);
      std::wstring name(length, L'\0');
      std::memcpy(name.data(), base + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                  length * sizeof(wchar_t));
      if (!in_skipped_folder(name)) {
        changed_ = true;
        return;
      }
      if (event.NextEntryOffset == 0) {
        break;
      }
      at += event.NextEntryOffset;
    }
  }

  // True when the entry `name` (relative to the root, with backslashes)
  // lies inside a skipped folder; a skipped folder's own entry is not
  // inside it, as with inotify, where that event comes from the parent.
  [[nodiscard]] bool in_skipped_folder(const std::wstring& name) const {
    if (!skip_) {
      return false;
    }
    std::string relative = win::utf8_from_system(name);
    for (char& c : relative) {
      if (c == '\\') {
        c = '/';
      }
    }
    for (std::size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
      if (skip_(std::string_view(relative).substr(0, slash))) {
        return true;
      }
    }
    return false;
  }

  std::wstring root_;
  SkipFolder skip_;
  std::unique_ptr<DWORD[]> buffer_;  // DWORD-aligned, as the system wants it
  win::OwnedHandle directory_;
  win::OwnedHandle event_;
  OVERLAPPED overlapped_{};
  Identity identity_;
  bool pending_ = false;
  bool changed_ = true;  // nothing is known before the first question
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<TreeWatch> watch_tree(const fs::path& root, SkipFolder skip) {
  auto watch = std::make_unique<WindowsTreeWatch>(win::long_path(root), std::move(skip));
  if (!watch->start()) {
    return nullptr;
  }
  return watch;
}

}  // namespace tavrin::platform
