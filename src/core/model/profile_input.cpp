/*
 * Checks settings typed in by a person: blanks at both ends are cut off first, then the rest is
 * parsed or looked up on disk, and what cannot be used is refused with a ValueError in German.
 */
#include "core/model/profile_input.h"

#include <filesystem>
#include <system_error>

#include "core/base/errors.h"
#include "core/base/path_resolution.h"
#include "core/base/text.h"
#include "platform/utf8_path.h"

namespace tavrin {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::int64_t whole_number_setting(std::string_view what, std::string_view given) {
  // Only the parser sees the trimmed text; the error quotes the input as typed.
  const auto value = parse_whole_number(trimmed(given));
  if (!value) {
    throw ValueError(std::string(what) + " muss eine ganze Zahl sein: " + printable(given));
  }
  return *value;
}

std::string checked_key_file(std::string_view given) {
  namespace fs = std::filesystem;
  const std::string text(trimmed(given));
  if (text.empty()) {
    return text;
  }
  const fs::path path = expand_user(text);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A status that cannot be read, say behind a locked folder, counts as not found too.
  if (ec || !fs::exists(status)) {
    throw ValueError("Schlüsseldatei nicht gefunden: " + printable(text));
  }
  if (fs::is_directory(status)) {
    throw ValueError("Schlüsseldatei ist ein Ordner: " + printable(text));
  }
  // The expanded path served only for the checks above.
  if (text.starts_with('~')) {
    return text;
  }
  return platform::utf8_from_path(fs::absolute(path).lexically_normal());
}

}  // namespace tavrin
