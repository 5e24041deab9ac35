#include "core/base/text.h"

#include <unicode/stringoptions.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "core/base/errors.h"
#include "core/base/json_text.h"

namespace tavrin {

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  (void)end;  // all digits, so all of them were read
  return negative ? -value : value;
}

namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

[[noreturn]] void throw_icu(const char* what, UErrorCode status) {
  throw Error(std::string(what) + " fehlgeschlagen: " + u_errorName(status));
}

std::int32_t icu_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    throw ValueError("Text ist zu lang für die Unicode-Verarbeitung");
  }
  return static_cast<std::int32_t>(size);
}

// Runs an ICU function that writes UTF-16 into a buffer: a first attempt
// with a generous guess, and when ICU reports the buffer too small, a second
// one with exactly the length it asked for.
template <typename Fill>
std::u16string fill_utf16(std::int32_t guess, Fill fill, const char* what) {
  std::u16string out(static_cast<std::size_t>(guess), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = fill(out.data(), guess, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = fill(out.data(), length, &status);
  }
  if (U_FAILURE(status)) {
    throw_icu(what, status);
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  const std::int32_t size = icu_length(text.size());
  return fill_utf16(
      size,
      [&](UChar* dest, std::int32_t capacity, UErrorCode* status) {
        std::int32_t length = 0;
        u_strFromUTF8(dest, capacity, &length, text.data(), size, status);
        return length;
      },
      "UTF-8-Umwandlung");
}

std::string utf16_to_utf8(const std::u16string& text) {
  const std::int32_t size = icu_length(text.size());
  std::string out(static_cast<std::size_t>(size) * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(), size,
              &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, &length, text.data(), size, &status);
  }
  if (U_FAILURE(status)) {
    throw_icu("UTF-8-Umwandlung", status);
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

void require_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) {
    throw ValueError("Text ist kein gültiges UTF-8: " + printable(text));
  }
}

// Walks UTF-8 text one code point or one malformed byte run at a time; `on_code_point`
// gets each decoded code point, `on_malformed` the bytes ICU rejected as one
// ill-formed subsequence.
template <typename OnCodePoint, typename OnMalformed>
void for_each_code_point(std::string_view text, OnCodePoint on_code_point,
                         OnMalformed on_malformed) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      on_malformed(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      on_code_point(static_cast<char32_t>(c));
    }
  }
}

void append_utf8(std::string& out, char32_t c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  out.append(buffer, static_cast<std::size_t>(length));
}

// `convert` (an ICU case mapping) applied to non-ASCII text through UTF-16;
// ASCII text, the usual case for file names, needs only lower-casing, and
// sparing ICU's two conversions there keeps large scans cheap.
template <typename Convert>
std::string map_case(std::string_view text, Convert convert, const char* what) {
  if (is_ascii(text)) {
    return ascii_lower(text);
  }
  require_utf8(text);
  const std::u16string source = utf8_to_utf16(text);
  const auto size = static_cast<std::int32_t>(source.size());
  // Full folding and lower-casing at most triple a UTF-16 unit ("ΐ" -> three
  // code points).
  const std::u16string mapped = fill_utf16(
      size * 3 + 1,
      [&](UChar* dest, std::int32_t capacity, UErrorCode* status) {
        return convert(dest, capacity, source.data(), size, status);
      },
      what);
  return utf16_to_utf8(mapped);
}

}  // namespace

std::string fold_case(std::string_view text) {
  return map_case(
      text,
      [](UChar* dest, std::int32_t capacity, const UChar* source, std::int32_t size,
         UErrorCode* status) {
        return u_strFoldCase(dest, capacity, source, size, U_FOLD_CASE_DEFAULT, status);
      },
      "Unicode-Faltung");
}

std::string to_nfc(std::string_view text) {
  if (is_ascii(text)) {
    return std::string(text);
  }
  require_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) {
    throw_icu("Unicode-Normalisierung", status);
  }
  const std::u16string source = utf8_to_utf16(text);
  const auto size = static_cast<std::int32_t>(source.size());
  const std::u16string composed = fill_utf16(
      size + 1,
      [&](UChar* dest, std::int32_t capacity, UErrorCode* fill_status) {
        return unorm2_normalize(nfc, source.data(), size, dest, capacity, fill_status);
      },
      "Unicode-Normalisierung");
  return utf16_to_utf8(composed);
}

std::string to_lower(std::string_view text) {
  return map_case(
      text,
      [](UChar* dest, std::int32_t capacity, const UChar* source, std::int32_t size,
         UErrorCode* status) { return u_strToLower(dest, capacity, source, size, "", status); },
      "Kleinschreibung");
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 8);
  for_each_code_point(
      text, [&](char32_t c) { append_utf8(out, c); },
      [&](std::string_view bad) {
        for (std::size_t i = 0; i < bad.size(); ++i) {
          out += "\xEF\xBF\xBD";
        }
      });
  return out;
}

std::string printable(std::string_view text) {
  if (is_valid_utf8(text)) {
    return std::string(text);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for_each_code_point(
      text, [&](char32_t c) { append_utf8(out, c); },
      [&](std::string_view bad) {
        for (const char byte : bad) {
          const auto b = static_cast<unsigned char>(byte);
          out += "\\x";
          out += kDigits[b >> 4];
          out += kDigits[b & 0x0F];
        }
      });
  return out;
}

std::string name_list(const std::vector<std::string>& names, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
    out += (i == 0 ? "" : ", ") + printable(names[i]);
  }
  if (names.size() > shown) {
    out += " und " + std::to_string(names.size() - shown) + " weitere";
  }
  return out;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_code_point(
      text, [&](char32_t c) { out += c; },
      [&](std::string_view bad) { out.append(bad.size(), U'\uFFFD'); });
  return out;
}

bool WildcardPattern::Token::accepts(char32_t c) const {
  switch (kind) {
    case Kind::literal:
      return c == ch;
    case Kind::any:
      return true;
    case Kind::star:
      return false;
    case Kind::set:
      break;
  }
  bool hit = false;
  for (const Range& range : ranges) {
    if (range.first <= c && c <= range.last) {
      hit = true;
      break;
    }
  }
  return hit != negated;
}

WildcardPattern::WildcardPattern(std::string_view utf8_pattern) {
  const std::u32string pattern = to_code_points(utf8_pattern);
  const auto make_token = [](Token::Kind kind) {
    Token token;
    token.kind = kind;
    return token;
  };
  const std::size_t n = pattern.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = pattern[i++];
    if (c == U'*') {
      if (tokens_.empty() || tokens_.back().kind != Token::Kind::star) {
        tokens_.push_back(make_token(Token::Kind::star));
      }
      continue;
    }
    if (c == U'?') {
      tokens_.push_back(make_token(Token::Kind::any));
      continue;
    }
    if (c == U'[') {
      // Find the closing bracket the way fnmatch does: a "]" directly after
      // "[" or "[!" is a member, not the end.
      std::size_t j = i;
      if (j < n && pattern[j] == U'!') {
        ++j;
      }
      if (j < n && pattern[j] == U']') {
        ++j;
      }
      while (j < n && pattern[j] != U']') {
        ++j;
      }
      if (j < n) {
        Token set = make_token(Token::Kind::set);
        std::size_t k = i;
        if (pattern[k] == U'!') {
          set.negated = true;
          ++k;
        }
        while (k < j) {
          if (k + 2 < j && pattern[k + 1] == U'-') {
            set.ranges.push_back({pattern[k], pattern[k + 2]});
            k += 3;
          } else {
            set.ranges.push_back({pattern[k], pattern[k]});
            ++k;
          }
        }
        tokens_.push_back(std::move(set));
        i = j + 1;
        continue;
      }
      // Unclosed: the "[" stands for itself.
    }
    Token literal = make_token(Token::Kind::literal);
    literal.ch = c;
    tokens_.push_back(std::move(literal));
  }
  std::size_t head = 0;
  while (head < tokens_.size() && tokens_[head].kind == Token::Kind::literal) {
    append_utf8(prefix_, tokens_[head++].ch);
  }
  if (head < tokens_.size()) {
    std::size_t tail = tokens_.size();
    while (tokens_[tail - 1].kind == Token::Kind::literal) {
      --tail;
    }
    for (std::size_t k = tail; k < tokens_.size(); ++k) {
      append_utf8(suffix_, tokens_[k].ch);
    }
  }
}

std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  auto j = static_cast<std::int64_t>(i);
  UChar32 c = 0;
  U8_NEXT(bytes, j, length, c);
  if (c < 0) {
    return {U'\uFFFD', 1};
  }
  return {static_cast<char32_t>(c), static_cast<std::size_t>(j) - i};
}

bool WildcardPattern::matches(std::string_view text) const {
  // Every token but "*" consumes exactly one character, so remembering only
  // the latest star and letting it swallow one more character on a mismatch
  // finds a match whenever one exists, in O(pattern x text) at worst.
  if (!text.starts_with(prefix_) || !text.ends_with(suffix_)) {
    return false;
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t n = tokens_.size();
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = kNone;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < n && tokens_[p].kind == Token::Kind::star) {
      star = p++;
      star_text = t;
      continue;
    }
    const auto [c, length] = code_point_at(text, t);
    if (p < n && tokens_[p].accepts(c)) {
      ++p;
      t += length;
    } else if (star != kNone) {
      p = star + 1;
      star_text += code_point_at(text, star_text).second;
      t = star_text;
    } else {
      return false;
    }
  }
  while (p < n && tokens_[p].kind == Token::Kind::star) {
    ++p;
  }
  return p == n;
}

namespace testing_seam {

bool wildcard_match(std::string_view pattern, std::string_view text) {
  return WildcardPattern(pattern).matches(text);
}

}  // namespace testing_seam

}  // namespace tavrin
