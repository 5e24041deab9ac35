#pragma once
// Paths from and to the UTF-8 text the rest of the program uses. On Windows
// a path made from a std::string (or turned into one with string()) would
// take the ANSI code page, and a name beyond it would become a different
// file; every conversion goes through here instead. The Windows build
// refuses the plain ones (path_check.h).

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::platform {

[[nodiscard]] inline std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
  return std::filesystem::path(std::string(text));
#endif
}

[[nodiscard]] inline std::string utf8_from_path(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

// With "/" between the components on every system.
[[nodiscard]] inline std::string generic_utf8_from_path(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
#else
  return path.generic_string();
#endif
}

}  // namespace tavrin::platform
