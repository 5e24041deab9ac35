/*
 * Turns the text of an ignore file into rules and answers whether a path is hidden by them. The
 * constructor cuts each line into flags and a pattern, and compile makes the pattern a list of
 * tokens over whole characters. match_from walks those tokens along a path, recursing only at
 * tokens whose length is open. The rules are filled in during construction and only read
 * afterwards; their order is kept, because hides_entry searches them from the back. hides puts the
 * same question to the folders above a path first.
 */
#include "core/local/ignore_file.h"

#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Blanks at the end go, unless a "\" keeps the one after it (and with it
// those before).
std::string_view without_trailing_blanks(std::string_view line) {
  std::optional<std::size_t> first_blank;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!first_blank) {
        first_blank = i;
      }
    } else if (line[i] == '\\') {
      ++i;
      if (i >= line.size()) {
        return line;
      }
      first_blank.reset();
    } else {
      first_blank.reset();
    }
  }
  return first_blank ? line.substr(0, *first_blank) : line;
}

// The "[:name:]" classes a set may hold, each its bit by its place here;
// they know ASCII only, as git's do.
constexpr std::u32string_view CLASS_NAMES[] = {U"alnum", U"alpha", U"blank", U"cntrl",
                                               U"digit", U"graph", U"lower", U"print",
                                               U"punct", U"space", U"upper", U"xdigit"};

// Returns 0 for an unknown name, which makes compile give up the whole set.
unsigned class_bit(std::u32string_view name) {
  for (unsigned i = 0; i < std::size(CLASS_NAMES); ++i) {
    if (name == CLASS_NAMES[i]) {
      return 1U << i;
    }
  }
  return 0;
}

// The table below must keep the order of CLASS_NAMES, since bit i of `classes` selects entry i.
bool in_classes(unsigned classes, char32_t c) {
  if (c >= 0x80 || classes == 0) {
    return false;
  }
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool print = c >= 0x20 && c < 0x7f;
  const bool alnum = upper || lower || digit;
  const bool graph = print && c != ' ';
  // In the order of CLASS_NAMES.
  const bool holds[] = {alnum,
                        upper || lower,
                        c == ' ' || c == '\t',
                        c < 0x20 || c == 0x7f,
                        digit,
                        graph,
                        lower,
                        print,
                        graph && !alnum,
                        c == ' ' || (c >= '\t' && c <= '\r'),
                        upper,
                        digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')};
  for (unsigned i = 0; i < std::size(holds); ++i) {
    if ((classes & (1U << i)) != 0 && holds[i]) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IgnoreRules::Token::accepts(char32_t c) const {
  // Refused before the negation is applied, or "[!a]" would accept "/" and reach across folders.
  if (c == U'/') {
    return false;
  }
  bool found = in_classes(classes, c);
  for (const Range& range : ranges) {
    found = found || (c >= range.first && c <= range.last);
  }
  return found != negated;
}

IgnoreRules::IgnoreRules(std::string_view text) {
  // A byte order mark left in place would become part of the first rule's pattern, or hide its "#"
  // or "!".
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    // Trimming comes before the "/" test, so that "build/  " still counts as a folder rule. The
    // "#" test above sees the raw line, so "\#x" is a pattern for "#x".
    line = without_trailing_blanks(line);
    Rule rule;
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.folders_only = true;
      line.remove_suffix(1);
    }
    // A line such as "/" or "!" has nothing left here and adds no rule.
    if (line.empty()) {
      continue;
    }
    // Decided after the final "/" is gone but before the leading one is: "build/" matches at any
    // depth, while "/build" is tied to the top even though both compile to the same tokens.
    rule.last_name = line.find('/') == std::string_view::npos;
    if (line.starts_with('/')) {
      line.remove_prefix(1);
    }
    rule.tokens = compile(to_code_points(line));
    rules_.push_back(std::move(rule));
  }
}

std::vector<IgnoreRules::Token> IgnoreRules::compile(std::u32string_view pattern) {
  std::vector<Token> tokens;
  const std::size_t n = pattern.size();
  const auto literal = [&](char32_t c) {
    Token token;
    token.ch = c;
    tokens.push_back(std::move(token));
  };
  const auto of_kind = [&](Token::Kind kind) {
    Token token;
    token.kind = kind;
    tokens.push_back(std::move(token));
  };
  // The set that starts at the "[" at `i` and the place after its "]";
  // nothing when it is not closed or names an unknown class.
  const auto set_at = [&](std::size_t i) -> std::optional<std::pair<Token, std::size_t>> {
    Token set;
    set.kind = Token::Kind::set;
    std::size_t k = i + 1;
    if (k < n && (pattern[k] == U'!' || pattern[k] == U'^')) {
      set.negated = true;
      ++k;
    }
    // What a "-" after it would start a range from. Not an optional: MinGW's
    // GCC sees a read of an empty one where there is none.
    bool has_previous = false;
    char32_t previous = 0;
    const auto single = [&](char32_t c) {
      set.ranges.push_back({c, c});
      previous = c;
      has_previous = true;
    };
    // A "]" in first place is a member, not the end: "[]a]" holds "]" and "a".
    for (bool first = true;; first = false) {
      if (k >= n) {
        return std::nullopt;
      }
      const char32_t c = pattern[k];
      if (c == U']' && !first) {
        return std::pair(std::move(set), k + 1);
      }
      if (c == U'\\') {
        if (++k >= n) {
          return std::nullopt;
        }
        single(pattern[k++]);
      } else if (c == U'-' && has_previous && k + 1 < n && pattern[k + 1] != U']') {
        // A "-" makes a range only between two members; in "[a-]" it is a plain character. The
        // start is already in the set on its own, so the reversed "[z-a]" still holds "z".
        k += 1;
        if (pattern[k] == U'\\' && ++k >= n) {
          return std::nullopt;
        }
        set.ranges.push_back({previous, pattern[k++]});
        // The end of a range cannot start another: "[a-c-e]" holds a to c, "-" and "e".
        has_previous = false;
      } else if (c == U'[' && k + 1 < n && pattern[k + 1] == U':') {
        std::size_t close = k + 2;
        while (close < n && pattern[close] != U']') {
          ++close;
        }
        if (close >= n) {
          return std::nullopt;
        }
        // The first test rejects "[:]", where the one colon would serve as both ends and the
        // name's length would wrap below zero. In "[[:alpha:]]" k is 1 and close is 9, so the name
        // is the 5 characters from index 3.
        if (close > k + 2 && pattern[close - 1] == U':') {
          const unsigned bit = class_bit(pattern.substr(k + 2, close - 1 - (k + 2)));
          if (bit == 0) {
            return std::nullopt;
          }
          set.classes |= bit;
          has_previous = false;
          k = close + 1;
        } else {
          single(U'[');
          ++k;
        }
      } else {
        single(c);
        ++k;
      }
    }
  };

  std::size_t i = 0;
  while (i < n) {
    const char32_t c = pattern[i];
    if (c == U'\\') {
      // A "\" at the very end stands for itself.
      literal(i + 1 < n ? pattern[i + 1] : U'\\');
      // May step one past the end after a final "\"; the loop's "<" test still stops there.
      i += 2;
    } else if (c == U'?') {
      of_kind(Token::Kind::any);
      ++i;
    } else if (c == U'*') {
      std::size_t j = i;
      while (j < n && pattern[j] == U'*') {
        ++j;
      }
      // "**" spans folders only as a name of its own: "a**" is "a*".
      // (A "**/" before ends with its "/" too.)
      const bool whole_name =
          j - i >= 2 && (tokens.empty() || tokens.back().kind == Token::Kind::folders ||
                         (tokens.back().kind == Token::Kind::literal && tokens.back().ch == U'/'));
      std::size_t after = j;
      if (j < n && pattern[j] == U'/') {
        after = j + 1;
      } else if (j + 1 < n && pattern[j] == U'\\' && pattern[j + 1] == U'/') {
        after = j + 2;
      }
      if (whole_name && j == n) {
        of_kind(Token::Kind::rest);
      } else if (whole_name && after != j) {
        of_kind(Token::Kind::folders);
        j = after;
      } else {
        of_kind(Token::Kind::star);
      }
      i = j;
    } else if (auto set = c == U'[' ? set_at(i) : std::nullopt) {
      tokens.push_back(std::move(set->first));
      i = set->second;
    } else {
      literal(c);
      ++i;
    }
  }
  return tokens;
}

// Like git's wildmatch: `abort_all` says no later start can match either
// (the text ran out), `abort_to_folders` that only a "**" further out can
// help (a "*" met a "/"); both spare the outer stars their pointless tries.
IgnoreRules::Outcome IgnoreRules::match_from(const std::vector<Token>& tokens, std::size_t p,
                                             std::string_view text, std::size_t t) {
  // Tokens from p on must use up the text from t on, to its very end.
  for (; p < tokens.size(); ++p) {
    const Token& token = tokens[p];
    switch (token.kind) {
      case Token::Kind::rest:
        return Outcome::match;
      case Token::Kind::star:
        if (p + 1 == tokens.size()) {
          return text.find('/', t) == std::string_view::npos ? Outcome::match : Outcome::no_match;
        }
        // Tries the shortest stretch first and lengthens it by one character. "*.txt" on "a.txt"
        // fails with nothing taken, then matches once the star holds "a".
        for (;;) {
          const Outcome outcome = match_from(tokens, p + 1, text, t);
          if (outcome != Outcome::no_match) {
            return outcome;
          }
          if (t == text.size()) {
            return Outcome::abort_all;
          }
          if (text[t] == '/') {
            return Outcome::abort_to_folders;
          }
          // Steps by the character's byte length, so that t never lands inside a UTF-8 sequence.
          t += code_point_at(text, t).second;
        }
      case Token::Kind::folders: {
        if (match_from(tokens, p + 1, text, t) == Outcome::match) {
          return Outcome::match;
        }
        for (std::size_t s = t; s < text.size(); ++s) {
          if (text[s] == '/') {
            const Outcome outcome = match_from(tokens, p + 1, text, s + 1);
            if (outcome == Outcome::match || outcome == Outcome::abort_all) {
              return outcome;
            }
          }
        }
        return Outcome::abort_all;
      }
      default:
        break;
    }
    if (t == text.size()) {
      return Outcome::abort_all;
    }
    const auto [c, length] = code_point_at(text, t);
    const bool fits = token.kind == Token::Kind::literal ? c == token.ch
                      : token.kind == Token::Kind::any   ? c != U'/'
                                                         : token.accepts(c);
    if (!fits) {
      return Outcome::no_match;
    }
    t += length;
  }
  return t == text.size() ? Outcome::match : Outcome::no_match;
}

bool IgnoreRules::hides_entry(std::string_view path, bool is_folder) const {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Going backwards, the first hit is the last matching rule: with "*.log" followed by
  // "!keep.log", "keep.log" is settled by the second and stays visible.
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule->folders_only && !is_folder) {
      continue;
    }
    if (match_from(rule->tokens, 0, rule->last_name ? last : path, 0) == Outcome::match) {
      return !rule->negated;
    }
  }
  return false;
}

bool IgnoreRules::hides(std::string_view path, bool is_folder) const {
  if (rules_.empty()) {
    return false;
  }
  // For "a/b/c.txt" this asks about "a", then "a/b", both as folders, so a "!" rule for the file
  // cannot undo a hidden parent.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (hides_entry(path.substr(0, slash), true)) {
      return true;
    }
  }
  return hides_entry(path, is_folder);
}

IgnoreRules IgnoreRules::load(const fs::path& folder) {
  const fs::path file = folder / platform::path_from_utf8(std::string(IGNORE_FILE_NAME));
  std::error_code ec;
  // Looks at the entry itself without following links, so a dangling link is not taken for an
  // absent file but goes on to the read. Other status errors do so too.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    return {};
  }
  try {
    return IgnoreRules(platform::read_file(file));
  } catch (const OsError& e) {
    throw os_error(e.code().value(), "Ignorierdatei kann nicht gelesen werden: " +
                                         printable(platform::utf8_from_path(file)));
  }
}

}  // namespace tavrin
