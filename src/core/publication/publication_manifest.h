#pragma once
#include "core/base/internal_only.h"

// Reading a release manifest and the checks of its entries that need no
// file system: the producer's JSON is outside input, so every member is
// type-checked before it is used, and every refusal names what is wrong.
// Pure functions, driven by a fuzz target too.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_text.h"

namespace tavrin {

inline constexpr const char* RELEASE_CLASSIFICATIONS[] = {"public", "public-data", "server-config"};

// One entry of `files` as the producer wrote it. A classification that is
// missing or not text reads as empty text, which no check accepts.
struct ReleaseEntry {
  std::string target;
  std::string source;
  std::string sha256;
  std::string classification;
};

struct ReleaseManifest {
  Json check_evidence;
  // The raw entries, read one at a time with read_release_entry, so that an
  // entry's type errors surface in list order among the other checks.
  std::vector<Json> files;
};

// Checks the manifest as a whole: schema_version 1 and non-empty evidence
// ("Checked release manifest and check_evidence required"), then a
// non-empty list of files ("Empty release is not an approval").
[[nodiscard]] ReleaseManifest read_release_manifest(const Json& manifest);

// The members of the `number`th entry (counted from 1). An entry that is not
// an object, or lacks or mistypes target, source or sha256, is refused with
// a message naming the entry and the member.
[[nodiscard]] ReleaseEntry read_release_entry(const Json& entry, std::size_t number);

// The publication path of a target below the profile's server folder: "A
// file target is required" for an empty target, one ending in "/" or one
// that names the folder itself; the messages of remote_path otherwise.
[[nodiscard]] std::string release_path(std::string_view remote_root, std::string_view target);

// The classification rules for a publication path: an explicit class, no
// private or administrative files, server configuration and databases only
// under their own classes.
void check_release_classification(const std::string& path, const std::string& classification);

// The digest in lower case; "Invalid SHA-256" unless 64 hex digits.
[[nodiscard]] std::string release_digest(std::string_view sha256);

// True for 64 lower-case hex digits, the only form digests are stored in.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

}  // namespace tavrin
