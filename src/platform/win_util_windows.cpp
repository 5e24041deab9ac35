/*
 * Brings paths, error codes, file times, names and arguments into the forms that Windows or the
 * rest of the program expects. long_path() first tidies an absolute path as plain text and asks
 * the system only when that does not apply; both routes end in with_prefix(). Error codes share
 * one category object, which takes its wording from error_text() and its conditions from the
 * system category. wide_from_system() reads back whatever utf8_from_system() writes, lone
 * surrogates included.
 */
#include "platform/win_util.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include "platform/wide_text.h"

namespace tavrin::platform::win {

namespace fs = std::filesystem;

namespace {

// Not in every MinGW's headers.
constexpr unsigned long kErrorStoppedOnSymlink = 681;

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  // substr() cuts at the end of a shorter text, so that simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool has_device_prefix(std::wstring_view text) {
  return starts_with(text, L"\\\\?\\") || starts_with(text, L"\\\\.\\") ||
         starts_with(text, L"\\??\\");
}

bool is_drive_absolute(std::wstring_view text) {
  // The backslash is required because "C:name" is relative to the current folder of that drive.
  return text.size() >= 3 &&
         ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
         text[1] == L':' && text[2] == L'\\';
}

bool is_unc(std::wstring_view text) {
  return text.size() > 2 && text[0] == L'\\' && text[1] == L'\\' && text[2] != L'\\';
}

// Collapses runs of backslashes (the two that open a share excepted) and
// drops one at the end, unless it ends the root of a drive or share; false
// when a component is "." or "..", which only GetFullPathNameW resolves.
bool tidy_plain(std::wstring& text) {
  // The opening pair of a share is copied as it stands and left out of the collapsing and of the
  // component check.
  const std::size_t keep = is_unc(text) ? 2 : 0;
  std::wstring out;
  out.reserve(text.size());
  out.append(text, 0, keep);
  for (std::size_t i = keep; i < text.size(); ++i) {
    if (text[i] == L'\\' && !out.empty() && out.back() == L'\\' && out.size() > keep) {
      continue;
    }
    out.push_back(text[i]);
  }
  // The root of a share keeps its backslash, as the root of a drive does.
  const bool share_root =
      keep == 2 && std::count(out.begin() + 2, out.end(), L'\\') == 2 && out.back() == L'\\';
  // "C:\" has three characters and keeps its backslash. "\\srv\share\" has two after the opening
  // pair and keeps its last one; "\\srv\share\dir\" has three and loses it.
  if (out.size() > 3 && out.back() == L'\\' && !share_root) {
    out.pop_back();
  }
  std::size_t start = keep;
  while (start <= out.size()) {
    std::size_t end = out.find(L'\\', start);
    if (end == std::wstring::npos) {
      end = out.size();
    }
    const std::wstring_view part(out.data() + start, end - start);
    if (part == L"." || part == L"..") {
      return false;
    }
    start = end + 1;
  }
  // Assigned only on success: after a refusal long_path() still needs the untouched text for
  // GetFullPathNameW.
  text = std::move(out);
  return true;
}

std::wstring with_prefix(std::wstring full) {
  if (has_device_prefix(full)) {
    return full;
  }
  if (is_unc(full)) {
    // The opening pair gives way to the prefix: "\\srv\share" becomes "\\?\UNC\srv\share".
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  if (is_drive_absolute(full)) {
    return L"\\\\?\\" + full;
  }
  return full;
}

class WindowsCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "windows"; }
  [[nodiscard]] std::string message(int code) const override {
    return error_text(static_cast<unsigned long>(code));
  }
  [[nodiscard]] std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

OwnedHandle::OwnedHandle(void* handle) noexcept
    : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}

OwnedHandle::~OwnedHandle() {
  (void)close();
}

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
  // Without this check a self-move would close the handle it is meant to keep.
  if (this != &other) {
    (void)close();
    handle_ = other.release();
  }
  return *this;
}

bool OwnedHandle::close() noexcept {
  if (handle_ == nullptr) {
    return true;
  }
  // The member is cleared before the call, so even a failed close is not tried a second time by
  // the destructor.
  const BOOL ok = CloseHandle(std::exchange(handle_, nullptr));
  return ok != 0;
}

void* OwnedHandle::release() noexcept {
  return std::exchange(handle_, nullptr);
}

std::wstring long_path(const fs::path& path) {
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.empty() || has_device_prefix(text)) {
    return text;
  }
  if ((is_drive_absolute(text) || is_unc(text)) && tidy_plain(text)) {
    return with_prefix(std::move(text));
  }
  // With no buffer the call returns the size including the terminator, on success the length
  // without it. For "C:\a" that is 5, then 4, so got < size means the text fitted.
  DWORD size = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  for (int attempt = 0; attempt < 3 && size > 0; ++attempt) {
    std::wstring full(size, L'\0');
    const DWORD got = GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
    if (got == 0) {
      break;
    }
    if (got < size) {
      full.resize(got);
      return with_prefix(std::move(full));
    }
    size = got;  // the current folder changed in between
  }
  return text;  // let the call that uses it report the problem
}

std::wstring child_path(const std::wstring& folder, std::wstring_view name) {
  std::wstring out = folder;
  // The root of a drive or share already ends in a backslash, and behind the "\\?\" prefix the
  // system does not collapse a doubled one.
  if (!out.empty() && out.back() != L'\\') {
    out += L'\\';
  }
  out += name;
  return out;
}

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own LocalAlloc memory, hence the cast
  // of the pointer's address. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
  // are supplied.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    return "Windows-Fehler " + std::to_string(code);
  }
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> guard(buffer, &LocalFree);
  std::wstring_view text(buffer, length);
  // Line breaks and spaces go first, since they follow the full stop and would hide it.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.back() == L'.') {
    text.remove_suffix(1);
  }
  return utf8_from_system(text);
}

const std::error_category& windows_category() noexcept {
  // Error categories compare by address, so all codes must refer to this single object.
  static const WindowsCategory category;
  return category;
}

OsError windows_error(unsigned long code, const std::string& what, std::source_location where) {
  return OsError(what + ": " + error_text(code), windows_code(code), where);
}

int errno_from_windows(unsigned long code) noexcept {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_CANT_RESOLVE_FILENAME:
    case kErrorStoppedOnSymlink:
      return ELOOP;
    case ERROR_DELETE_PENDING:  // on its way out: as good as gone
      return ENOENT;
    case ERROR_CANT_ACCESS_FILE:
      return EACCES;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      break;
  }
  const std::error_condition condition =
      std::system_category().default_error_condition(static_cast<int>(code));
  // A code the library cannot map comes back in another category with its raw Windows number,
  // which must not pass for an errno value.
  return condition.category() == std::generic_category() ? condition.value() : EIO;
}

std::int64_t unix_ns_from_filetime(std::int64_t ticks) noexcept {
  // 1601-01-01 to 1970-01-01 in 100 ns.
  constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;
  std::int64_t ns = 0;
  // After an overflow ns holds a wrapped value, so the end is chosen from ticks. A count of 0, the
  // year 1601, would be about -1.16e19 ns and gives the minimum.
  if (__builtin_sub_overflow(ticks, kEpochTicks, &ns) || __builtin_mul_overflow(ns, 100, &ns)) {
    return ticks < kEpochTicks ? std::numeric_limits<std::int64_t>::min()
                               : std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

std::string utf8_from_system(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its
        // partner keeps its value and takes the three-byte branch below: D800 becomes ED A0 80.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::wstring> wide_from_system(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
    } else {
      // Stray continuation bytes, C0 and C1 (which could only begin overlong forms) and anything
      // above F4 cannot lead a sequence.
      return std::nullopt;
    }
    // Checked before the loop, which would otherwise read past the end of a truncated sequence.
    if (i + length > text.size()) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        return std::nullopt;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms and values beyond Unicode are refused; surrogates
    // are let through, as utf8_from_system writes them.
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF))) {
      // E0 80 80, for instance, would decode to 0, which has a one-byte form. Two-byte sequences
      // need no check, as their lead starts at C2.
      return std::nullopt;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
    i += length;
  }
  return out;
}

std::wstring lower_case(const std::wstring& text) {
  if (text.empty()) {
    return text;
  }
  std::wstring out(text.size(), L'\0');
  const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(),
                                static_cast<int>(text.size()), out.data(),
                                static_cast<int>(out.size()), nullptr, nullptr, 0);
  // The invariant locale keeps the result independent of the user's language settings.
  return got > 0 ? out.substr(0, static_cast<std::size_t>(got)) : text;
}

std::wstring quoted_argument(const std::wstring& argument) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubled backslashes stay literal and one more escapes the quote: one backslash before a
      // quote becomes three.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      // Backslashes before any other character are literal already and are written as counted.
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // These stand before the closing quote and would escape it if left single: "C:\my dir\" ends in
  // two backslashes and the quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace tavrin::platform::win
