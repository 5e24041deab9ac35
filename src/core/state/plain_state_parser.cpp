/*
 * Reads the text of a state file in one forward pass, without building a document tree. parse
 * walks the outer object, files and file_record fill the records, and string, number_or_scalar and
 * word consume single values, all through the shared cursor p_. A false or Number::bad from any of
 * them ends the whole parse: the cursor is not set back and the output may be half filled. Nothing
 * rewinds p_ afterwards, so one parser object serves one parse.
 */
#include "core/state/plain_state_parser.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "core/base/json_text.h"

namespace tavrin {
namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The first byte carries the top bits and each further byte six more. For 0xE9 that is 0xC0 | 3 =
// 0xC3, then 0x80 | 0x29 = 0xA9. The caller has already refused lone surrogates, so none is
// encoded here.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool PlainStateParser::parse(StoredState& state) {
  if (!expect('{')) {
    return false;
  }
  bool seen_files = false;
  if (!next_is('}')) {
    do {
      if (!string(key_) || !expect(':')) {
        return false;
      }
      if (key_ == "files") {
        // files() clears the table first, so a second "files" would wipe the records of the first;
        // it is refused instead.
        if (seen_files || !files(state.files)) {
          return false;
        }
        seen_files = true;
      } else if (key_ == "profile_id" || key_ == "scope_root") {
        auto& target = key_ == "profile_id" ? state.profile_id : state.scope_root;
        // Reset before reading, so that the last value counts even when it is no string: "a"
        // followed by null under the same name ends as absent.
        target.reset();
        if (peek() == '"') {
          target.emplace();
          if (!string(*target)) {
            return false;
          }
        } else if (!scalar()) {
          return false;
        }
      } else if (key_ == "schema_version") {
        state.schema_version.reset();
        std::int64_t value = 0;
        const Number kind = number_or_scalar(value);
        if (kind == Number::bad) {
          return false;
        }
        // Any other scalar, such as 1.0 or "1", is accepted but leaves the version absent, which
        // same_members later takes as a difference.
        if (kind == Number::integer) {
          state.schema_version = value;
        }
      } else if (!scalar()) {
        return false;
      }
    } while (next_is(','));
    if (!expect('}')) {
      return false;
    }
  }
  // Only white space may follow the closing brace; anything else makes the text invalid.
  skip_space();
  return p_ == end_;
}

void PlainStateParser::skip_space() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
    ++p_;
  }
}
// Gives '\0' at the end of the text. No caller of next_is asks for that character, so next_is
// can't step past end_.
char PlainStateParser::peek() {
  skip_space();
  return p_ < end_ ? *p_ : '\0';
}
bool PlainStateParser::next_is(char c) {
  if (peek() == c) {
    ++p_;
    return true;
  }
  return false;
}
bool PlainStateParser::files(RecordTable& records) {
  records.clear();
  // An upper bound from the bytes still unread: 1,280,000 of them make room for 10,000 records.
  records.reserve(static_cast<std::size_t>(end_ - p_) / FEWEST_BYTES_PER_RECORD);
  if (!expect('{')) {
    return false;
  }
  if (next_is('}')) {
    return true;
  }
  do {
    std::string name;
    FileRecord record;
    if (!string(name) || !expect(':') || !file_record(record)) {
      return false;
    }
    records.add(std::move(name), std::move(record));
  } while (next_is(','));
  // Written files come sorted, so this mostly finds nothing to do.
  records.sorted();
  return expect('}');
}

bool PlainStateParser::file_record(FileRecord& record) {
  if (!expect('{')) {
    return false;
  }
  if (next_is('}')) {
    return true;
  }
  do {
    // This overwrites the key_ that parse was using, which is harmless because parse no longer
    // looks at it once it has chosen the "files" branch.
    if (!string(key_) || !expect(':')) {
      return false;
    }
    if (key_ == "size" || key_ == "mtime_ns") {
      std::int64_t value = 0;
      // Stricter than for schema_version: a size or time that is no 64-bit integer refuses the
      // whole text and leaves it to the document reader.
      if (number_or_scalar(value) != Number::integer) {
        return false;
      }
      (key_ == "size" ? record.size : record.mtime_ns) = value;
    } else if (key_ == "sha256") {
      if (peek() != '"' || !string(digest_)) {
        return false;
      }
      record.sha256 = digest_;
    } else if (!scalar()) {
      return false;
    }
  } while (next_is(','));
  return expect('}');
}

bool PlainStateParser::scalar() {
  std::int64_t ignored = 0;
  return number_or_scalar(ignored) != Number::bad;
}

// Looks at the first character to tell the kinds apart. `value` has a meaning only when the result
// is Number::integer.
PlainStateParser::Number PlainStateParser::number_or_scalar(std::int64_t& value) {
  const char c = peek();
  if (c == '"') {
    return string(scratch_) ? Number::other : Number::bad;
  }
  if (c == 't') {
    return word("true") ? Number::other : Number::bad;
  }
  if (c == 'f') {
    return word("false") ? Number::other : Number::bad;
  }
  if (c == 'n') {
    return word("null") ? Number::other : Number::bad;
  }
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') {
    ++p_;
  }
  if (p_ >= end_ || !digit(*p_)) {
    return Number::bad;
  }
  // A leading zero ends the integer part. In "012" the cursor stops at the 1, where the caller
  // wants a comma or a brace, so the text is refused.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && digit(*p_)) {
      ++p_;
    }
  }
  const char* integer_end = p_;
  bool whole = true;
  if (p_ < end_ && *p_ == '.') {
    whole = false;
    ++p_;
    if (!digits()) {
      return Number::bad;
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    whole = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      ++p_;
    }
    if (!digits()) {
      return Number::bad;
    }
  }
  // 9223372036854775808 is one too large for from_chars here, so it falls through to the double
  // below and comes back as Number::other.
  if (whole) {
    // Beyond 64 signed bits the document holds an unsigned or a floating
    // number, neither of which is a plain size or time.
    const auto [end, error] = std::from_chars(start, integer_end, value);
    if (error == std::errc() && end == integer_end) {
      return Number::integer;
    }
  }
  // The document parser refuses a number beyond the range of a double.
  double real = 0;
  const auto [end, error] = std::from_chars(start, p_, real);
  return error == std::errc() && end == p_ ? Number::other : Number::bad;
}

bool PlainStateParser::digits() {
  const char* start = p_;
  while (p_ < end_ && digit(*p_)) {
    ++p_;
  }
  return p_ != start;
}

bool PlainStateParser::word(std::string_view text) {
  // The length is compared first, so the view never reaches beyond the end of the text. What
  // follows the word is left to the caller: after "truex" it finds the x and refuses.
  if (static_cast<std::size_t>(end_ - p_) < text.size() ||
      std::string_view(p_, text.size()) != text) {
    return false;
  }
  p_ += text.size();
  return true;
}

// Shifts in four bits per digit: "00e9" gives 0, 0, 0xE, then 0xE9. A result of -1 means too few
// characters or a character that is no hex digit.
int PlainStateParser::hex4() {
  if (end_ - p_ < 4) {
    return -1;
  }
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p_++;
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value |= c - 'A' + 10;
    } else {
      return -1;
    }
  }
  return value;
}

bool PlainStateParser::string(std::string& out) {
  if (peek() != '"') {
    return false;
  }
  ++p_;
  out.clear();
  for (;;) {
    // Collects plain bytes up to a quote, a backslash or a control character and appends them in
    // one piece. The UTF-8 check runs only when the run held a byte of 0x80 or more.
    const char* run = p_;
    bool ascii = true;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) {
        break;
      }
      ascii = ascii && c < 0x80;
      ++p_;
    }
    // Escapes are ASCII, so a character cut by one is invalid in its run.
    const std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
    if (!ascii && !is_valid_utf8(bytes)) {
      return false;
    }
    out.append(bytes);
    if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) {
      return false;
    }
    // Only a quote or a backslash can stand here, so whatever is not the closing quote begins an
    // escape.
    if (*p_++ == '"') {
      return true;
    }
    if (p_ >= end_) {
      return false;
    }
    switch (*p_++) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const int high = hex4();
        // A low surrogate must not come first; it has a meaning only after a high one.
        if (high < 0 || (high >= 0xDC00 && high <= 0xDFFF)) {
          return false;
        }
        std::uint32_t code = static_cast<std::uint32_t>(high);
        if (high >= 0xD800 && high <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return false;
          }
          p_ += 2;
          const int low = hex4();
          // The lower bound also catches the -1 of a failed hex4.
          if (low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace tavrin
