/*
 * Turns JSON values into text and text back into values, with fixed layouts for both the indented
 * and the one-line form. The writers walk a value recursively, append to one shared string and
 * meet in the same scalar and string routines, so numbers and escapes look alike in both forms.
 * Parsing caps the nesting, which also bounds that recursion for parsed values, and turns the
 * library's exceptions into ValueError. One UTF-8 check serves the writer, which replaces bad
 * bytes, and the validator, which rejects them.
 */
#include "core/base/json_text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/errors.h"

namespace tavrin {

using testing_seam::format_real;

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included, as ICU judges them).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  auto next = static_cast<std::int64_t>(i);
  UChar32 c = 0;
  // U8_NEXT moves next past the sequence and makes c negative when it is ill-formed. For the bytes
  // C3 A9 at i = 0, next becomes 2 and the length is 2. The macro reads a byte before it checks
  // the end, so i must be below s.size().
  U8_NEXT(bytes, next, static_cast<std::int64_t>(s.size()), c);
  return c < 0 ? 0 : static_cast<std::size_t>(next) - i;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Unsigned, because where char is signed a byte such as C3 would be negative and pass for a
    // control character below.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          const std::size_t len = utf8_sequence_length(s, i);
          if (len == 0) {
            // A written file must always be valid UTF-8, whatever bytes a
            // caller handed in; such bytes become U+FFFD.
            out += "\xEF\xBF\xBD";
            // Stepping over one byte only keeps what follows: C3 followed by 'A' gives U+FFFD and
            // then 'A'. The continue skips the shared ++i, which would lose a byte.
            ++i;
            continue;
          }
          out.append(s.substr(i, len));
          i += len;
          continue;
        }
    }
    ++i;
  }
  out += '"';
}

template <typename J>
void append_scalar(std::string& out, const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      break;
    // Kept apart from the signed case, as 18446744073709551615 does not fit in an int64_t.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += format_real(value.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_string(out, value.template get_ref<const std::string&>());
      break;
    // Binary and discarded values have no JSON text, so null stands in and the document stays
    // well-formed.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
    default:
      out += "null";
      break;
  }
}

// Members of an object in the order they are written.
template <typename J>
std::vector<std::pair<const std::string*, const J*>> members(const J& value, bool sort) {
  // The pairs point into value, so no key or subtree is copied; they hold only while value lives
  // unchanged.
  std::vector<std::pair<const std::string*, const J*>> items;
  items.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    items.emplace_back(&it.key(), &it.value());
  }
  if (sort) {
    // Byte order of UTF-8 keys is their code-point order.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
  }
  return items;
}

// The caller has already placed the cursor, so an opening bracket is never indented here; depth
// only sets the indentation of the members and the closing bracket. For {"a": [1]} from depth 0,
// "a" gets two spaces, 1 gets four and the "]" two.
template <typename J>
void append_indented(std::string& out, const J& value, bool sort, int depth) {
  const auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : members(value, sort)) {
      // The separator goes before each member but the first, so none trails after the last.
      if (!first) {
        out += ",\n";
      }
      first = false;
      indent(depth + 1);
      append_string(out, *key);
      out += ": ";
      append_indented(out, *member, sort, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        out += ",\n";
      }
      first = false;
      indent(depth + 1);
      append_indented(out, element, sort, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

// Needs no sort flag, since Json already iterates its members in key order.
void append_line(std::string& out, const Json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) {
        out += ", ";
      }
      first = false;
      append_string(out, it.key());
      out += ": ";
      append_line(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        out += ", ";
      }
      first = false;
      append_line(out, element);
    }
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

}  // namespace

namespace testing_seam {

// Splits the shortest scientific form into sign, digits and exponent, then sets the point anew.
// 1234.5 arrives as 1.2345e+03, giving digits 12345 and decpt 4, hence 1234.5. Negative zero keeps
// its sign and becomes -0.0.
std::string format_real(double value) {
  // NaN and infinities must leave first, as their text has no exponent for the code below to find.
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "Infinity" : "-Infinity";
  }
  // Shortest round-trip digits first, then Python's choice of notation.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') {
      digits += c;
    }
  }
  // The copy gives atoi the terminating null that a string_view lacks; atoi accepts the leading
  // sign in "+03".
  const int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Position of the decimal point relative to the first digit.
  const int decpt = exponent + 1;
  std::string out = sign;
  // Both bounds in numbers: 0.0001 has decpt -3 and stays fixed, 0.00001 has -4 and becomes 1e-05;
  // 1e15 has 16 and stays fixed, 1e16 has 17 and does not.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      // The digits end before the point, so zeros fill the gap: 1500 has digits 15 and decpt 4,
      // giving 1500.0.
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  }
  return out;
}

}  // namespace testing_seam

std::string dump_indented(const Json& value) {
  std::string out;
  append_indented(out, value, /*sort=*/true, 0);
  return out;
}

std::string dump_indented(const OrderedJson& value) {
  std::string out;
  append_indented(out, value, /*sort=*/false, 0);
  return out;
}

std::string dump_line(const Json& value) {
  std::string out;
  append_line(out, value);
  return out;
}

Json parse_json(std::string_view text, const std::string& origin) {
  // Writing, comparing and freeing a value recurse once per level: a
  // hostile file nested a hundred thousand levels deep would overflow the
  // stack, and indentation grows with the square of the depth.
  const auto limit_depth = [&](int depth, Json::parse_event_t event, Json& /*value*/) {
    // The outermost container reports depth 0, so 256 levels pass and the opening of a 257th
    // throws. This ValueError is not a library exception, so it passes the handlers below
    // unchanged.
    if (depth >= MAX_JSON_DEPTH &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      throw ValueError("Ungültiges JSON in " + origin + ": mehr als " +
                       std::to_string(MAX_JSON_DEPTH) + " Ebenen verschachtelt");
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit_depth);
  } catch (const nlohmann::json::parse_error& e) {
    // Report the place as a person would look for it, not as a byte offset.
    std::size_t line = 1;
    std::size_t column = 1;
    const std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    // Blank text has no faulty character to point at, so it gets its own message.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      throw ValueError("Ungültiges JSON in " + origin + ": Datei ist leer");
    }
    throw ValueError("Ungültiges JSON in " + origin + " (Zeile " + std::to_string(line) +
                     ", Spalte " + std::to_string(column) + ")");
  } catch (const nlohmann::json::out_of_range&) {
    // A number beyond a double's range, such as 1E400.
    throw ValueError("Ungültiges JSON in " + origin + ": Zahl außerhalb des Wertebereichs");
  } catch (const nlohmann::json::exception&) {
    // Must stay the last handler: it catches the base class of the two above.
    throw ValueError("Ungültiges JSON in " + origin);
  }
}

// Steps by whole sequences, so a continuation byte is never judged alone unless it is stray. Empty
// text is valid.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

const char* json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "Wahrheitswert";
    // The parser picks signed or unsigned by the number's sign, a difference that means nothing in
    // a message, so both share one word.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "Ganzzahl";
    case Json::value_t::number_float:
      return "Kommazahl";
    case Json::value_t::string:
      return "Text";
    case Json::value_t::array:
      return "Liste";
    case Json::value_t::object:
      return "Objekt";
    default:
      return "unbekannt";
  }
}

}  // namespace tavrin
