/*
 * Turns raw control-connection bytes into replies, and picks ports, addresses, paths, sizes and
 * listing entries out of text lines. ReplyParser keeps state between calls: feed() appends to a
 * buffer and next() takes lines from it until a reply is complete, so next() should be called
 * until it returns nullopt before more bytes are fed. The other parsers are stateless; they signal
 * text that does not fit with nullopt, 0 or false. For LIST output, parse_list_line picks the DOS
 * or the Unix form by the first character, and both build on next_field.
 */
#include "core/transport/ftp/ftp_reply.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/base/errors.h"

namespace tavrin::ftp {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `start` can still become the beginning of a reply line; lets a
// server that talks something else than FTP fail at once instead of after a
// time-out.
bool could_start_reply(std::string_view start) {
  // Only bytes already received are tested, so an empty or short start passes: "2" and "22" may
  // still become a reply, "22x" may not, and "SSH-" fails at its first byte.
  for (std::size_t i = 0; i < std::min<std::size_t>(start.size(), 4); ++i) {
    const char c = start[i];
    const bool ok = i == 0  ? (c >= '1' && c <= '5')
                    : i < 3 ? is_digit(c)
                            : (c == ' ' || c == '-' || c == '\r' || c == '\n');
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Length of the valid UTF-8 sequence at the start of `text`, 0 if invalid.
std::size_t utf8_sequence(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = 0;
  // `lo` and `hi` bound the second byte only. They are narrowed after E0 and F0 to refuse overlong
  // forms, after ED to refuse surrogates (ED A0 80 would be U+D800) and after F4 to stop at
  // U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < len) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
      return 0;
    }
  }
  return len;
}

}  // namespace

int reply_code(std::string_view line) noexcept {
  if (line.size() < 3 || line[0] < '1' || line[0] > '5' || !is_digit(line[1]) ||
      !is_digit(line[2])) {
    return 0;
  }
  // The character after the digits counts as well: "220", "220 x" and "220-x" give 220, while
  // "2200" and "220x" give 0.
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
    return 0;
  }
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string printable_line(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Tested before a whole character is added, so a multi-byte sequence is never cut and the text
    // may pass `limit` by up to three bytes before the ellipsis.
    if (out.size() >= limit) {
      out += "…";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(text.substr(i));
      if (len == 0) {
        out += '?';
        // Skips a single byte, so that the following one can still start a valid sequence.
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    out += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
    ++i;
  }
  return out;
}

void ReplyParser::feed(std::string_view bytes) {
  buffer_.append(bytes);
}

// Handles one line per round and collects it in `lines_`. That list, `code_` and `reply_bytes_`
// survive a nullopt return, so a reply spread over several feeds goes on where it stopped.
std::optional<RawReply> ReplyParser::next() {
  for (;;) {
    // `rest` and `line` are views into `buffer_`, so the buffer may be erased only after their
    // last use; the line is copied into `lines_` before the erase further down.
    const std::string_view rest = std::string_view(buffer_).substr(consumed_);
    if (lines_.empty() && !could_start_reply(rest)) {
      std::string_view shown = rest.substr(0, rest.find('\n'));
      if (!shown.empty() && shown.back() == '\r') {
        shown.remove_suffix(1);
      }
      throw Error("Ungültige Antwort des FTP-Servers: " + printable_line(shown));
    }
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      // One byte over the maximum is let through, since it may be the CR of a line end whose LF
      // has not arrived yet.
      if (rest.size() > MAX_REPLY_LINE + 1) {
        throw Error("Antwortzeile des FTP-Servers ist zu lang (über " +
                    std::to_string(MAX_REPLY_LINE) + " Bytes)");
      }
      // Dropping the consumed bytes here leaves only the unfinished line in the buffer while a
      // long reply arrives in pieces.
      buffer_.erase(0, consumed_);
      consumed_ = 0;
      return std::nullopt;
    }
    std::string_view line = rest.substr(0, lf);
    consumed_ += lf + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() > MAX_REPLY_LINE) {
      throw Error("Antwortzeile des FTP-Servers ist zu lang (über " +
                  std::to_string(MAX_REPLY_LINE) + " Bytes)");
    }
    // The line end counts towards the reply limit, although it does not count towards the limit
    // for a single line.
    reply_bytes_ += lf + 1;
    if (reply_bytes_ > reply_limit_) {
      throw Error("Antwort des FTP-Servers ist zu lang (über " + std::to_string(reply_limit_) +
                  " Bytes)");
    }
    bool last = false;
    if (lines_.empty()) {
      code_ = reply_code(line);
      if (code_ == 0) {
        throw Error("Ungültige Antwort des FTP-Servers: " + printable_line(line));
      }
      last = line.size() == 3 || line[3] != '-';
    } else {
      // Inner lines may begin with a code of their own: after "211-Features", both "200 x" and
      // "211-x" are kept as text, and "211 End" closes the reply.
      last = reply_code(line) == code_ && (line.size() == 3 || line[3] == ' ');
    }
    lines_.emplace_back(line);
    if (last) {
      RawReply reply{code_, std::move(lines_)};
      // A moved-from vector has no guaranteed content; it must be empty here, because an empty
      // `lines_` marks the start of a new reply.
      lines_.clear();
      reply_bytes_ = 0;
      // Erasing shifts whatever follows, so with several replies buffered it waits until the
      // buffer is used up or more than 65536 bytes are consumed.
      if (consumed_ == buffer_.size() || consumed_ > 65536) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
      }
      return reply;
    }
  }
}

std::optional<int> parse_epsv_port(std::string_view text) {
  const auto open = text.find('(');
  // Makes sure that index open + 4 exists, which covers the three delimiters and the first digit.
  // Only the first "(" in the text is tried.
  if (open == std::string_view::npos || open + 4 >= text.size()) {
    return std::nullopt;
  }
  const char delim = text[open + 1];
  if (delim < 33 || delim > 126 || is_digit(delim) || text[open + 2] != delim ||
      text[open + 3] != delim) {
    return std::nullopt;
  }
  std::size_t pos = open + 4;
  const std::size_t digits_start = pos;
  // Takes six digits at most, so the value fits an int. A longer run then has a digit where the
  // delimiter is due and is refused; "(|||50000|)" gives 50000.
  while (pos < text.size() && is_digit(text[pos]) && pos - digits_start < 6) {
    ++pos;
  }
  if (pos == digits_start || pos + 1 >= text.size() || text[pos] != delim || text[pos + 1] != ')') {
    return std::nullopt;
  }
  int port = 0;
  std::from_chars(text.data() + digits_start, text.data() + pos, port);
  if (port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

std::optional<PassiveAddress> parse_pasv_address(std::string_view text) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    // A try starts only at the beginning of a run of digits, so a number is never picked up in its
    // middle. A code such as 227 in front is tried and dropped, as no comma follows it.
    if (!is_digit(text[start]) || (start > 0 && is_digit(text[start - 1]))) {
      continue;
    }
    int numbers[6] = {};
    std::size_t pos = start;
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      const std::size_t begin = pos;
      // A fourth digit is read only so that the length check below can refuse it; "1234" is not
      // cut down to "123".
      while (pos < text.size() && is_digit(text[pos]) && pos - begin < 4) {
        ++pos;
      }
      ok = pos > begin && pos - begin <= 3;
      if (ok) {
        std::from_chars(text.data() + begin, text.data() + pos, numbers[i]);
        ok = numbers[i] <= 255;
      }
      if (ok && i < 5) {
        ok = pos < text.size() && text[pos] == ',';
        ++pos;
      }
    }
    if (ok && (pos >= text.size() || !is_digit(text[pos]))) {
      // The port comes high byte first: "10,0,0,5,195,80" gives 195 * 256 + 80 = 50000.
      const int port = numbers[4] * 256 + numbers[5];
      if (port < 1) {
        return std::nullopt;
      }
      return PassiveAddress{std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                                std::to_string(numbers[2]) + "." + std::to_string(numbers[3]),
                            port};
    }
  }
  return std::nullopt;
}

std::optional<std::string> parse_257_path(std::string_view line) {
  if (line.substr(0, 5) != "257 \"") {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 5; i < line.size(); ++i) {
    // A doubled quote stands for one quote within the name; a single one ends it, and what follows
    // is ignored.
    if (line[i] != '"') {
      out += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      return out.empty() ? std::nullopt : std::optional<std::string>(out);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_213_size(std::string_view line) {
  if (line.substr(0, 3) != "213") {
    return std::nullopt;
  }
  std::string_view rest = line.substr(3);
  const auto first = rest.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  rest = rest.substr(first);
  rest = rest.substr(0, rest.find_last_not_of(" \t") + 1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars accepts a minus sign, so "-0" would pass as 0 without the test of the first
  // character. `rest` holds at least one character here, because a non-blank was found above.
  if (ec != std::errc() || end != rest.data() + rest.size() || value < 0 || !is_digit(rest[0])) {
    return std::nullopt;
  }
  return value;
}

std::optional<MlsdEntry> parse_mlsd_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line.size() > MAX_LIST_LINE) {
    return std::nullopt;
  }
  // The first blank ends the facts, so the name keeps its own blanks: "type=file;size=12; a b"
  // gives two facts and the name "a b". A line that starts with a blank has a name and no facts.
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space + 1 >= line.size()) {
    return std::nullopt;
  }
  MlsdEntry entry;
  entry.name = std::string(line.substr(space + 1));
  std::string_view facts = line.substr(0, space);
  while (!facts.empty()) {
    const auto semi = facts.find(';');
    const std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    if (fact.empty()) {
      continue;
    }
    const auto eq = fact.find('=');
    // One part without "=" or without a key refuses the whole line, whereas empty parts, such as a
    // doubled ";" leaves, are passed over.
    if (eq == std::string_view::npos || eq == 0) {
      return std::nullopt;
    }
    std::string key(fact.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
    // A fact that appears twice keeps its last value.
    entry.facts[key] = std::string(fact.substr(eq + 1));
  }
  return entry;
}

std::string mlsd_type(const MlsdEntry& entry) {
  const auto it = entry.facts.find("type");
  if (it == entry.facts.end()) {
    return {};
  }
  std::string out = it->second;
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

namespace {

// The next field of an "ls -l" line, skipping the blanks before it; empty at
// the end of the line.
std::string_view next_field(std::string_view& rest) {
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  // For the last field find() gives npos, which min() turns into the remaining length.
  const auto end = std::min(rest.find(' '), rest.size());
  const std::string_view field = rest.substr(0, end);
  // The blank that ended the field stays in `rest`, so that callers can see exactly where the name
  // column begins.
  rest.remove_prefix(end);
  return field;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_mode(std::string_view mode) {
  // Ten characters; some servers append a mark for ACLs or extended
  // attributes.
  if (mode.size() == 11 && (mode[10] == '+' || mode[10] == '@' || mode[10] == '.')) {
    mode.remove_suffix(1);
  }
  if (mode.size() != 10 || std::string_view("-dlbcps").find(mode[0]) == std::string_view::npos) {
    return false;
  }
  return std::all_of(mode.begin() + 1, mode.end(), [](char c) {
    return std::string_view("-rwxsStTl").find(c) != std::string_view::npos;
  });
}

bool is_month(std::string_view month) {
  static constexpr std::string_view MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Steps by whole names, so that letters spanning two of them, such as "anF", do not match.
  for (std::size_t i = 0; i < MONTHS.size(); i += 3) {
    if (month == MONTHS.substr(i, 3)) {
      return true;
    }
  }
  return false;
}

bool is_day(std::string_view day) {
  if (!all_digits(day) || day.size() > 2) {
    return false;
  }
  int value = 0;
  std::from_chars(day.data(), day.data() + day.size(), value);
  return value >= 1 && value <= 31;
}

bool is_time_or_year(std::string_view text) {
  // Length tells the two forms apart: four characters must be a year, five must be a time from
  // 00:00 to 23:59. "9:15" has four characters and fails as a year.
  if (text.size() == 4) {
    return all_digits(text);
  }
  if (text.size() == 5 && text[2] == ':' && all_digits(text.substr(0, 2)) &&
      all_digits(text.substr(3))) {
    return (text[0] - '0') * 10 + (text[1] - '0') < 24 && text[3] < '6';
  }
  return false;
}

// Whether the columns between the link count and the month are those of a
// known form: owner, group and size, or "major, minor" (also without the
// blank) in place of the size of a device; owner and size without group; or
// owner and a group with a size of eight digits or more run into it, as
// servers that pad the size to eight columns print it.
bool is_owner_group_size(char kind, const std::vector<std::string_view>& columns) {
  const bool device = kind == 'b' || kind == 'c';
  const auto device_numbers = [](std::string_view text) {
    const auto comma = text.find(',');
    return comma != std::string_view::npos && all_digits(text.substr(0, comma)) &&
           all_digits(text.substr(comma + 1));
  };
  switch (columns.size()) {
    case 2: {
      const std::string_view last = columns[1];
      if (all_digits(last)) {
        return true;
      }
      // Length of the run of digits at the end. In "group12345678" the last non-digit is at index
      // 4, so 13 - 1 - 4 = 8 and the column passes.
      const auto digits = last.size() - 1 - last.find_last_not_of("0123456789");
      return digits >= 8;
    }
    case 3:
      return all_digits(columns[2]) || (device && device_numbers(columns[2]));
    // "8, 0" with a blank falls into two columns, the first still carrying its comma.
    case 4:
      return device && columns[2].ends_with(',') &&
             all_digits(columns[2].substr(0, columns[2].size() - 1)) && all_digits(columns[3]);
    default:
      return false;
  }
}

// Splits the line into fields, then looks for month, day and time as an anchor, since the number
// of columns before them varies. The name is cut from the untouched text behind the time, so
// blanks inside it survive.
std::optional<UnixListEntry> parse_unix_line(std::string_view line) {
  // Enough fields for the longest form: mode, links, four columns, month,
  // day and time.
  constexpr std::size_t MOST_FIELDS = 9;
  std::vector<std::string_view> fields;
  std::vector<std::string_view> after;  // the rest of the line behind each field
  std::string_view rest = line;
  while (fields.size() < MOST_FIELDS) {
    const std::string_view field = next_field(rest);
    if (field.empty()) {
      break;
    }
    fields.push_back(field);
    after.push_back(rest);
  }
  if (fields.size() < 2 || !is_mode(fields[0]) || !all_digits(fields[1])) {
    return std::nullopt;
  }
  // The month stands after two to four columns. A month is followed by a
  // day, never by another month, so at most one of the places fits.
  for (std::size_t month = 4; month + 2 < fields.size() && month <= 6; ++month) {
    if (!is_month(fields[month]) || !is_day(fields[month + 1]) ||
        !is_time_or_year(fields[month + 2])) {
      continue;
    }
    const char kind = fields[0][0];
    if (!is_owner_group_size(kind, {fields.begin() + 2, fields.begin() + month})) {
      return std::nullopt;
    }
    // One blank separates the time from the name; any further blanks
    // belong to the name.
    const std::string_view tail = after[month + 2];
    if (tail.size() < 2 || tail[0] != ' ') {
      return std::nullopt;
    }
    std::string_view name = tail.substr(1);
    if (kind == 'l') {
      const auto arrow = name.find(" -> ");
      if (arrow == std::string_view::npos ||
          name.find(" -> ", arrow + 1) != std::string_view::npos) {
        return std::nullopt;
      }
      name = name.substr(0, arrow);
    }
    if (name.empty()) {
      return std::nullopt;
    }
    UnixListEntry entry{kind, std::string(name), std::nullopt};
    if (kind == '-' && all_digits(fields[month - 1])) {
      // A number too large for 64 bits leaves the size unset but keeps the entry.
      entry.size = parse_decimal(fields[month - 1]);
    }
    return entry;
  }
  return std::nullopt;
}

// The first two characters must already be known to be digits; both callers check that before.
int two_digits(std::string_view text) {
  return (text[0] - '0') * 10 + (text[1] - '0');
}

// "12-16-26" or "12-16-2026".
bool is_dos_date(std::string_view date) {
  if ((date.size() != 8 && date.size() != 10) || date[2] != '-' || date[5] != '-' ||
      !all_digits(date.substr(0, 2)) || !all_digits(date.substr(3, 2)) ||
      !all_digits(date.substr(6))) {
    return false;
  }
  const int month = two_digits(date);
  const int day = two_digits(date.substr(3));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// "10:15AM", "10:15PM" or "22:15".
bool is_dos_time(std::string_view time) {
  if ((time.size() != 5 && time.size() != 7) || time[2] != ':' || !all_digits(time.substr(0, 2)) ||
      !all_digits(time.substr(3, 2)) || two_digits(time.substr(3)) > 59) {
    return false;
  }
  const int hour = two_digits(time);
  if (time.size() == 5) {
    return hour <= 23;
  }
  const std::string_view half = time.substr(5);
  // The 12-hour form has no hour 0: "00:15AM" is refused, while "00:15" passes as a 24-hour time.
  return (half == "AM" || half == "PM" || half == "am" || half == "pm") && hour >= 1 && hour <= 12;
}

std::optional<UnixListEntry> parse_dos_line(std::string_view line) {
  std::string_view rest = line;
  const std::string_view date = next_field(rest);
  const std::string_view time = next_field(rest);
  const std::string_view size = next_field(rest);
  // Fields missing from a short line come back empty and fail these tests. `rest` must hold the
  // separating blank and at least one byte of name.
  if (!is_dos_date(date) || !is_dos_time(time) || rest.size() < 2 || rest[0] != ' ') {
    return std::nullopt;
  }
  if (size == "<DIR>") {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      return std::nullopt;
    }
    return UnixListEntry{'d', std::string(rest.substr(start)), std::nullopt};
  }
  if (!all_digits(size)) {
    return std::nullopt;
  }
  // Only the separating blank is cut: "12  a" in the size and name columns gives the name " a".
  return UnixListEntry{'-', std::string(rest.substr(1)), parse_decimal(size)};
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty() || !all_digits(digits)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow shows in `ec`; 18446744073709551615 is the largest number that passes.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> mlsd_size(const MlsdEntry& entry) {
  const auto fact = entry.facts.find("size");
  return fact == entry.facts.end() ? std::nullopt : parse_decimal(fact->second);
}

std::optional<UnixListEntry> parse_list_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line.size() > MAX_LIST_LINE) {
    return std::nullopt;
  }
  // A mode never starts with a digit, a DOS date always does.
  if (!line.empty() && is_digit(line[0])) {
    return parse_dos_line(line);
  }
  return parse_unix_line(line);
}

bool is_list_total_line(std::string_view line) noexcept {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // Digits must run to the end of the line: "total 48" matches, "total 4.0K" and a bare "total "
  // do not.
  return line.starts_with("total ") && all_digits(line.substr(6));
}

}  // namespace tavrin::ftp
