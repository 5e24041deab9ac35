#pragma once
// The quick way through a state file. A state of 100,000 files parsed into a
// document first becomes some 400,000 tree nodes that are only copied into
// records and freed again; reading the records straight from the text takes
// a fraction of that. It covers the plain form the program writes itself;
// anything else is left to the full reader, which knows the precise message
// for every oddity a hand-edited file may hold.

#include <optional>
#include <string_view>

#include "core/models.h"

namespace tavrin {

// The records of a state file's text (byte-order mark already removed), or
// nothing when the text is not in the plain form: not an object, "files" not
// an object of objects, "size" or "mtime_ns" not a 64-bit integer, "sha256"
// not a string, containers inside a record, or not JSON at all. Members
// beyond those are passed over; a repeated name counts with its last value.
[[nodiscard]] std::optional<FileRecords> read_plain_state(std::string_view text);

}  // namespace tavrin
