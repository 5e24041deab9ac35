#pragma once
#include "core/base/internal_only.h"

// Whole-file SHA-256 digests an FTP server computes itself: the HASH
// command (with SHA-256 chosen through OPTS HASH) and the older XSHA256,
// as FEAT announces them, and the forms of their replies. Only what reads
// exactly as a whole file's SHA-256 counts; anything else leaves the file
// to be read.

#include <optional>
#include <string>
#include <string_view>

#include "core/transport/ftp/ftp_control.h"

namespace tavrin {

// What FEAT told of server digests.
struct FtpDigestOffer {
  bool hash_sha256 = false;    // HASH lists SHA-256
  bool sha256_chosen = false;  // ... marked with "*" as the one HASH uses
  bool xsha256 = false;

  // Takes one line of a FEAT reply ("HASH SHA-1;SHA-256*;MD5", "XSHA256").
  void take_feature(std::string_view line);
  [[nodiscard]] bool any() const noexcept { return hash_sha256 || xsha256; }
};

// The digest of a 213 reply to HASH ("213 SHA-256 0-1234 {hex} name") in
// lower case; nullopt unless it names SHA-256, a range from 0 and 64 hex
// digits.
[[nodiscard]] std::optional<std::string> sha256_of_hash_reply(const FtpReply& reply);

// The digest of a 2xx reply to XSHA256 ("250 {hex}", the name may follow)
// in lower case; nullopt for any other form.
[[nodiscard]] std::optional<std::string> sha256_of_xsha256_reply(const FtpReply& reply);

}  // namespace tavrin
