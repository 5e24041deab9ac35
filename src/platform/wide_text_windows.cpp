/*
 * Converts whole strings between UTF-8 and UTF-16 with two system calls each way: the first
 * measures the result, the second fills a string of exactly that size. Malformed text ends in an
 * exception, unlike utf8_from_system(), which lets a lone surrogate through.
 */
#include "platform/wide_text.h"

#include <windows.h>

#include <climits>

#include "core/base/errors.h"
#include "platform/win_util.h"

namespace tavrin::platform {

std::error_code last_windows_error() noexcept {
  return win::windows_code(GetLastError());
}

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text must return before
    // it.
    return {};
  }
  if (text.size() > INT_MAX) {
    throw OsError("Text zu lang", std::make_error_code(std::errc::value_too_large));
  }
  const int size = static_cast<int>(text.size());
  // The explicit length means no terminator is counted or needed, and embedded nulls are converted
  // like other characters.
  const int needed =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) {
    throw OsError("Text ist kein gültiges UTF-8", last_windows_error());
  }
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), needed);
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  // The length goes to the system as an int; a larger one would not survive the cast below.
  if (text.size() > INT_MAX) {
    throw OsError("Text zu lang", std::make_error_code(std::errc::value_too_large));
  }
  const int size = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr,
                                         0, nullptr, nullptr);
  if (needed <= 0) {
    throw OsError("Text ist kein gültiges UTF-16", last_windows_error());
  }
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), needed, nullptr,
                      nullptr);
  return out;
}

}  // namespace tavrin::platform
