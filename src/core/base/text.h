#pragma once
// Text operations on UTF-8 that Tavrin needs beyond byte handling: Unicode
// case folding and lower-case mapping through ICU, and the shell-style
// wildcard match that the exclusion patterns use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// A whole number as a person types it: ASCII digits with an optional "+" or
// "-", nothing else (no spaces). Absent for anything else. A number too
// large for 64 bits comes back as the largest one of its sign, so a range
// check refuses it as out of range rather than as no number.
[[nodiscard]] std::optional<std::int64_t> parse_whole_number(std::string_view text);

// Unicode full case folding with the default mappings, as used wherever
// local names are compared, sorted or matched: "Straße" -> "strasse".
// Throws ValueError for text that is not valid UTF-8.
[[nodiscard]] std::string fold_case(std::string_view text);

// Unicode normalization form C (composed: "e" + U+0301 -> "é"), the form
// one name may take on one system and not on another.
// Throws ValueError for text that is not valid UTF-8.
[[nodiscard]] std::string to_nfc(std::string_view text);

// Unicode lower-case mapping without a language (final sigma included).
// Throws ValueError for text that is not valid UTF-8.
[[nodiscard]] std::string to_lower(std::string_view text);

// Valid UTF-8 unchanged; each byte of a malformed sequence becomes U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// Valid UTF-8 unchanged; each byte of a malformed sequence becomes "\xNN",
// so names the system cannot decode can still be shown and told apart.
[[nodiscard]] std::string printable(std::string_view text);

// The first `shown` names (printable), joined by ", ", and " und {n}
// weitere" for the rest: a list a person can take in at a glance.
[[nodiscard]] std::string name_list(const std::vector<std::string>& names, std::size_t shown);

// The code points of UTF-8 text; malformed sequences become U+FFFD.
[[nodiscard]] std::u32string to_code_points(std::string_view text);

// The code point of UTF-8 text at byte `i` and its length in bytes; a byte
// that does not start a well-formed sequence is U+FFFD of length 1. For
// matchers that decode as they go instead of converting every name.
[[nodiscard]] std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i);

// A compiled shell-style wildcard pattern, matched against the whole text,
// one code point at a time: "*" matches any run of characters ("/" too), "?"
// any one character, "[seq]" one character of the set (ranges "a-z" allowed)
// and "[!seq]" one outside it. A "]" right after "[" or "[!" belongs to the
// set, a "-" first or last in a set stands for itself, a range whose ends are
// reversed matches nothing, and an unclosed "[" stands for itself. There is
// no escape character. Letter case is compared as given; callers fold both
// sides first when case must not matter.
class WildcardPattern {
 public:
  explicit WildcardPattern(std::string_view pattern);

  // Decodes `text` as it goes (a malformed byte counts as one U+FFFD), so
  // that matching many names allocates nothing.
  [[nodiscard]] bool matches(std::string_view text) const;

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { literal, any, star, set };
    Kind kind = Kind::literal;
    char32_t ch = 0;       // literal
    bool negated = false;  // set
    std::vector<Range> ranges;

    [[nodiscard]] bool accepts(char32_t c) const;
  };
  std::vector<Token> tokens_;
  // UTF-8 of the literal characters the pattern starts and ends with: a text
  // that lacks them cannot match, which settles most names at a glance.
  std::string prefix_;
  std::string suffix_;
};

// For the tests: the program compiles a pattern once and matches it often.
namespace testing_seam {

// One-off match of UTF-8 text against a UTF-8 pattern (see WildcardPattern).
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace testing_seam

}  // namespace tavrin
