#include "core/base/text.h"

#include <gtest/gtest.h>

#include "core/base/errors.h"

namespace tavrin {
namespace {

using testing_seam::wildcard_match;

TEST(Text, FullCaseFoldingExpandsAndUnifiesForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Index.HTML", "index.html"},
      {"Straße", "strasse"},
      {"STRASSE", "strasse"},
      {"ẞ", "ss"},     // capital sharp s
      {"ΣΑΣ", "σασ"},  // no final-sigma context in folding
      {"ς", "σ"},
      {"ﬁle", "file"},   // ligature expands
      {"İ", "i\u0307"},  // dotted capital I keeps its dot as a combining mark
      {"ΐ", "\u03b9\u0308\u0301"},
      {"Ⅻ", "ⅻ"},
      {"𐐀", "𐐨"},  // Deseret, outside the Basic Multilingual Plane
      {"ÄÖÜ/Bilder", "äöü/bilder"},
  };
  for (const auto& [input, folded] : cases) {
    EXPECT_EQ(fold_case(input), folded) << input;
  }
  // Long text: the output buffer guess and the UTF-16 round trip hold up.
  std::string long_input;
  std::string long_folded;
  for (int i = 0; i < 5000; ++i) {
    long_input += "ΐß";
    long_folded += "\u03b9\u0308\u0301ss";
  }
  EXPECT_EQ(fold_case(long_input), long_folded);
}

TEST(Text, LowerCaseMappingKeepsSharpSAndHandlesFinalSigma) {
  const std::pair<const char*, const char*> cases[] = {
      {"ABC", "abc"},
      {"Straße", "straße"},
      {"ΟΔΟΣ", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma at the end of the word
      {"İ", "i\u0307"},
      {"𐐀", "𐐨"},
  };
  for (const auto& [input, lower] : cases) {
    EXPECT_EQ(to_lower(input), lower) << input;
  }
}

TEST(Text, MalformedUtf8IsRefusedOrMadeVisible) {
  const std::string bad[] = {"a\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"};
  for (const std::string& text : bad) {
    EXPECT_THROW((void)fold_case(text), ValueError);
    EXPECT_THROW((void)to_lower(text), ValueError);
  }
  EXPECT_EQ(printable("a\xff"
                      "b"),
            "a\\xffb");
  EXPECT_EQ(printable("\xed\xa0\x80.txt"), "\\xed\\xa0\\x80.txt");  // surrogate bytes
  EXPECT_EQ(printable("grüße"), "grüße");
  EXPECT_EQ(to_valid_utf8("a\xff"
                          "b"),
            "a\uFFFDb");
  EXPECT_EQ(to_valid_utf8("grüße"), "grüße");
  EXPECT_EQ(to_code_points("aß\xff"), std::u32string(U"aß\uFFFD"));
}

// The rows agree with Python's fnmatch.fnmatchcase, whose semantics the
// exclusion patterns follow.
TEST(Text, NameListsShowAFewAndCountTheRest) {
  EXPECT_EQ(name_list({}, 5), "");
  EXPECT_EQ(name_list({"a"}, 5), "a");
  EXPECT_EQ(name_list({"a", "b\xff"}, 2), "a, b\\xff");
  EXPECT_EQ(name_list({"a", "b", "c", "d"}, 2), "a, b und 2 weitere");
}

TEST(Text, WildcardMatchFollowsFnmatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "a.tmpx", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"?", "ä", true},  // one character, two bytes
      {"??", "ä", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*x", "abcx", true},
      {"*x", "abcxy", false},
      {"**", "x", true},
      {"*", "a/b", true},  // "*" crosses folder boundaries
      {"?", "/", true},
      {"a?c", "a/c", true},
      {"img/*.psd", "img/x/a.psd", true},
      {"[abc]", "b", true},
      {"[!abc]", "b", false},
      {"[!abc]", "d", true},
      {"[a-c]x", "bx", true},
      {"[ä-ü]", "ö", true},   // ranges compare code points
      {"[z-a]", "m", false},  // reversed range matches nothing
      {"[!z-a]", "m", true},
      {"[]]", "]", true},  // "]" first in a set is a member
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[]-a]", "_", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[!-]", "-", false},
      {"[a-b-d]", "c", false},
      {"[a-b-d]", "-", true},
      {"[--0]", "/", true},
      {"[!/]", "/", false},
      {"[^a]", "^", true},  // "^" is no negation
      {"[^a]", "b", false},
      {"[", "[", true},  // unclosed "[" stands for itself
      {"[abc", "[abc", true},
      {"a[", "a[", true},
      {"[!]", "[!]", true},
      {"[!]", "!", false},
      {"*[*", "x[y", true},
      {"\\*", "\\x", true},  // no escape character
      {"\\*", "*", false},
      {"a?b",
       "a\xff"
       "b",
       true},  // a malformed byte is one character
      {"??", "\xe4\xb8", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.expected)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(Text, WildcardMatchStaysFastOnPathologicalPatterns) {
  // Naive backtracking needs exponential time here.
  const WildcardPattern pattern("*a*a*a*a*a*a*a*a*a*a*b");
  EXPECT_FALSE(pattern.matches(std::string(10000, 'a')));
  EXPECT_TRUE(pattern.matches(std::string(10000, 'a') + "b"));
  const WildcardPattern umlauts("*ä*ä*ä*ä*ä*ä*ä*ä*ö");
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += "ä";
  }
  EXPECT_FALSE(umlauts.matches(text));
  EXPECT_TRUE(umlauts.matches(text + "ö"));
}

}  // namespace
}  // namespace tavrin
