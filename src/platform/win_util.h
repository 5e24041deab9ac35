#pragma once
// What the Windows implementations of the platform layer share: paths in
// the form that has no length limit, the system's error texts in UTF-8 and
// file times in Unix nanoseconds. Windows only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/errors.h"

namespace tavrin::platform::win {

// An open HANDLE, closed with the object. INVALID_HANDLE_VALUE and null
// both count as none.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(void* handle) noexcept;
  ~OwnedHandle();
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  [[nodiscard]] bool valid() const noexcept { return handle_ != nullptr; }
  [[nodiscard]] void* get() const noexcept { return handle_; }
  // Closes now, so that a failing close (late write errors) can be
  // reported; false then, with GetLastError() telling why.
  bool close() noexcept;
  [[nodiscard]] void* release() noexcept;

 private:
  void* handle_ = nullptr;
};

// `path` as the wide-character API wants it beyond 260 characters: absolute,
// with backslashes and the "\\?\" prefix ("\\?\UNC\" for a share). A path
// that already has such a prefix is passed on unchanged. An absolute path
// without "." or ".." keeps its names exactly (a name ending in a dot or a
// space stays reachable); any other is resolved against the current folder
// by GetFullPathNameW first.
[[nodiscard]] std::wstring long_path(const std::filesystem::path& path);

// `name` inside a folder given in the form long_path() gives.
[[nodiscard]] std::wstring child_path(const std::wstring& folder, std::wstring_view name);

// `text` in lower case by the invariant locale's rules, as Windows compares
// names that differ only in case; unchanged when the system cannot map it.
[[nodiscard]] std::wstring lower_case(const std::wstring& text);

// The system's text for a Windows error code (GetLastError(),
// WSAGetLastError(), a GetAddrInfoW result) in UTF-8 and the user's
// language, without the line break and the final full stop.
[[nodiscard]] std::string error_text(unsigned long code);

// A category for Windows error codes whose message() is error_text() and
// whose conditions are those of std::system_category(), so that a code
// still compares equal to std::errc::no_such_file_or_directory and the
// like. (The message() of std::system_category() in MinGW's library comes
// in the ANSI code page, which is not UTF-8.)
[[nodiscard]] const std::error_category& windows_category() noexcept;

[[nodiscard]] inline std::error_code windows_code(unsigned long code) noexcept {
  return {static_cast<int>(code), windows_category()};
}

// One argument of a command line as the C runtime and CommandLineToArgvW
// split it again: as it is when it needs no quotes, else quoted with the
// backslashes before a quote doubled.
[[nodiscard]] std::wstring quoted_argument(const std::wstring& argument);

// OsError "{what}: {reason}" for a Windows error code.
[[nodiscard]] OsError windows_error(unsigned long code, const std::string& what,
                                    std::source_location where = std::source_location::current());

// The POSIX errno value closest to a Windows error code, for callers that
// tell causes apart by errno (the folder scanner: ENOENT, ENOTDIR, ELOOP);
// EIO for codes without one.
[[nodiscard]] int errno_from_windows(unsigned long code) noexcept;

// A FILETIME count (100 ns since 1601) as nanoseconds since the Unix epoch,
// saturated at the ends of 64 bits.
[[nodiscard]] std::int64_t unix_ns_from_filetime(std::int64_t ticks) noexcept;

// The two halves of a FILETIME as one count.
[[nodiscard]] inline std::int64_t filetime_ticks(unsigned long high, unsigned long low) noexcept {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// UTF-16 from the system as the UTF-8 of the rest of the program. A lone
// surrogate (NTFS allows them in names) comes out in the generalised form
// (WTF-8), which is not valid UTF-8: callers that check names see it as
// invalid rather than as some other, valid name. Never throws for bad input.
[[nodiscard]] std::string utf8_from_system(std::wstring_view text);

// The way back: UTF-8, or the generalised form utf8_from_system gives for a
// lone surrogate, as UTF-16. Nothing for other bytes.
[[nodiscard]] std::optional<std::wstring> wide_from_system(std::string_view text);

}  // namespace tavrin::platform::win
