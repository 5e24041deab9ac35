#pragma once
// UTF-8 text to and from the UTF-16 the Windows API speaks, and the error
// of the last failed Windows call. Windows only.

#include <string>
#include <string_view>
#include <system_error>

namespace tavrin::platform {

// Throws OsError for text that is not valid UTF-8.
[[nodiscard]] std::wstring wide_from_utf8(std::string_view text);
// Throws OsError for text that is not valid UTF-16 (a lone surrogate).
[[nodiscard]] std::string utf8_from_wide(std::wstring_view text);

// GetLastError() of the calling thread, read at once, as an error code whose
// message is the system's text for it in UTF-8.
[[nodiscard]] std::error_code last_windows_error() noexcept;

}  // namespace tavrin::platform
