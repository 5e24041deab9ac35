#pragma once
// The quick way through a state file. A state of 100,000 files parsed into a
// document first becomes some 400,000 tree nodes that are only copied into
// records and freed again; reading the records straight from the text takes
// a fraction of that. It covers the plain form the program writes itself;
// anything else is left to the full reader, which knows the precise message
// for every oddity a hand-edited file may hold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/models.h"

namespace tavrin {

// A record as this program writes it takes some 180 bytes of text, never
// fewer than this: such a state file's size divided by it bounds the number
// of its records, so room made for that many is not outgrown, and the room
// left over is never touched. (A hand-made, denser file only makes a list
// grow as it would anyway.)
inline constexpr std::size_t FEWEST_BYTES_PER_RECORD = 128;

// A state file as it is stored: the records and the members written beside
// them (each absent when the file lacks it or holds it with another type).
struct StoredState {
  RecordTable files;
  std::optional<std::string> profile_id;
  std::optional<std::string> scope_root;
  std::optional<std::int64_t> schema_version;

  // True when saving these would write exactly what is stored.
  [[nodiscard]] bool holds(const std::string& stored_profile_id,
                           const std::string& stored_scope_root, const FileRecords& records) const;
  // The same for the members beside the records alone.
  [[nodiscard]] bool same_members(const std::string& stored_profile_id,
                                  const std::string& stored_scope_root) const;
};

// The state of a state file's text (byte-order mark already removed), or
// nothing when the text is not in the plain form: not an object, "files"
// not an object of objects or given twice, "size" or "mtime_ns" not a 64-bit
// integer, "sha256" not a string, containers anywhere but as "files" and its
// records, or not JSON at all. Members beyond those are passed over; a
// repeated name counts with its last value.
[[nodiscard]] std::optional<StoredState> read_plain_state_file(std::string_view text);

// For the tests, which compare the records alone with the document reader's.
namespace testing_seam {

// Only the records of read_plain_state_file.
[[nodiscard]] std::optional<FileRecords> read_plain_state(std::string_view text);

}  // namespace testing_seam

}  // namespace tavrin
