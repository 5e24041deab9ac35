#pragma once
#include "core/base/internal_only.h"

// The text encoding of an FTP control connection: commands, replies and the
// names in listings go in the profile's encoding, everything inside Tavrin
// is UTF-8. Any encoding ICU knows will do, as long as it keeps ASCII as it
// is: commands and reply codes are ASCII.

#include <optional>
#include <string>
#include <string_view>

struct UConverter;

namespace tavrin::ftp {

class NameCodec {
 public:
  // Throws ValueError for an encoding that is unknown or unfit for FTP.
  explicit NameCodec(const std::string& name);
  ~NameCodec();
  NameCodec(const NameCodec&) = delete;
  NameCodec& operator=(const NameCodec&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // UTF-8 to the encoding; nullopt when the text is not valid UTF-8 or holds
  // a character the encoding lacks.
  [[nodiscard]] std::optional<std::string> encode(std::string_view utf8) const;

  // The encoding to UTF-8. Strict: nullopt for bytes the encoding does not
  // define. Lenient: such bytes become replacement characters.
  [[nodiscard]] std::optional<std::string> decode(std::string_view bytes, bool strict) const;

 private:
  std::string name_;
  UConverter* converter_ = nullptr;
};

}  // namespace tavrin::ftp
