#pragma once
#include "core/base/internal_only.h"

// The profile's ignore file: ".tavrinignore" at the top of its local folder,
// written like a .gitignore, so that people keep private files off their
// site with the rules they already know. Blank lines and lines starting with
// "#" say nothing; trailing blanks go unless escaped with "\"; "\" makes the
// next character plain; "!" brings back what an earlier rule hid; a "/" at
// the start or in the middle anchors a rule at the local folder, one at the
// end makes it match folders only, and a rule without "/" matches the last
// name at any depth. "*", "?" and "[...]" stay within one name, "**" spans
// folders ("**/x", "x/**", "a/**/b"). The last rule that matches decides,
// and what a hidden folder holds cannot be brought back (the walk never
// enters it). Letter case counts, as for git on Linux. "?" and "[...]" take
// one character, not one byte, and a "[" that opens no set stands for
// itself.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

inline constexpr std::string_view IGNORE_FILE_NAME = ".tavrinignore";

class IgnoreRules {
 public:
  IgnoreRules() = default;
  // The rules of an ignore file's text.
  explicit IgnoreRules(std::string_view text);

  // The rules of `folder`/.tavrinignore; none when there is no such file.
  // Throws OsError "Ignorierdatei kann nicht gelesen werden: {path}:
  // {reason}" when there is one that cannot be read: a run that went on
  // without it would publish what it hides.
  [[nodiscard]] static IgnoreRules load(const std::filesystem::path& folder);

  [[nodiscard]] bool empty() const { return rules_.empty(); }

  // The verdict of the last rule matching `path` (relative to the folder of
  // the ignore file, "/"-joined), the folders above it not asked: what the
  // walk needs, as it never enters a hidden folder.
  [[nodiscard]] bool hides_entry(std::string_view path, bool is_folder) const;

  // Whether `path` is hidden, by a rule of its own or by a hidden folder
  // above it.
  [[nodiscard]] bool hides(std::string_view path, bool is_folder) const;

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    // `star` stays within a name; `folders` ("**/") is nothing or any run of
    // whole names each with its "/"; `rest` (a final "/**", or "**" alone)
    // is whatever follows.
    enum class Kind { literal, any, set, star, folders, rest };
    Kind kind = Kind::literal;
    char32_t ch = 0;
    bool negated = false;
    std::vector<Range> ranges;
    unsigned classes = 0;  // bits of the "[:name:]" classes in a set

    [[nodiscard]] bool accepts(char32_t c) const;
  };
  enum class Outcome { match, no_match, abort_all, abort_to_folders };
  struct Rule {
    std::vector<Token> tokens;
    bool negated = false;
    bool folders_only = false;
    bool last_name = false;  // no "/": matched against the last name alone
  };

  static std::vector<Token> compile(std::u32string_view pattern);
  static Outcome match_from(const std::vector<Token>& tokens, std::size_t p, std::string_view text,
                            std::size_t t);

  std::vector<Rule> rules_;
};

}  // namespace tavrin
