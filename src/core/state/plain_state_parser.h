#pragma once
#include "core/base/internal_only.h"

// The parser behind read_plain_state_file, for the state reader alone: the
// other parts read state files through state_reader.h.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/records.h"
#include "core/state/state_reader.h"

namespace tavrin {

// A reader for exactly the JSON grammar, restricted to the shape of a state
// file. It says no (false) at the first thing outside that shape, including
// everything the document parser would refuse, so whatever it accepts reads
// the same both ways.
class PlainStateParser {
 public:
  explicit PlainStateParser(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool parse(StoredState& state);

 private:
  enum class Number { integer, other, bad };

  void skip_space();
  char peek();
  bool next_is(char c);
  bool expect(char c) { return next_is(c); }

  bool files(RecordTable& records);
  bool file_record(FileRecord& record);

  // Any value but a container.
  bool scalar();

  // A number, telling whether it is an integer within 64 bits (the value
  // then in `value`), or any other scalar (Number::other).
  Number number_or_scalar(std::int64_t& value);

  bool digits();
  bool word(std::string_view text);
  int hex4();

  // A string at the current place into `out`: escapes resolved, raw bytes
  // required to be UTF-8, no raw control characters.
  bool string(std::string& out);

  const char* p_;
  const char* end_;
  std::string key_;
  std::string digest_;
  std::string scratch_;
};

}  // namespace tavrin
