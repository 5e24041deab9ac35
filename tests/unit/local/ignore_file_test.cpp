#include "core/local/ignore_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* rules;  // the file's text
  const char* path;   // relative to the ignore file's folder
  bool is_folder;
  bool hidden;
};

// What git answers for the same file and name (git check-ignore), except
// where marked: a "?" or a set takes one character here, one byte in git,
// and an unclosed "[" stands for itself here, where git matches nothing.
const Case CASES[] = {
    // No "/": the last name, at any depth, files and folders alike.
    {"*.log", "a.log", false, true},
    {"*.log", "deep/er/a.log", false, true},
    {"*.log", "a.log.txt", false, false},
    {"*.log", "logs.log", true, true},
    {"secret", "a/secret", true, true},
    // A "/" at the start or in the middle anchors at the folder.
    {"/build", "build", true, true},
    {"/build", "src/build", true, false},
    {"doc/frotz", "doc/frotz", true, true},
    {"doc/frotz", "a/doc/frotz", true, false},
    {"a/b", "x/a/b", false, false},
    // "*", "?" and sets stay within one name.
    {"doc/*.txt", "doc/a.txt", false, true},
    {"doc/*.txt", "doc/x/a.txt", false, false},
    {"*", "any/thing", false, true},
    {"?.txt", "a.txt", false, true},
    {"?.txt", "ab.txt", false, false},
    {"?.txt", "\xC3\xA4.txt", false, true},  // git: no (bytes)
    {"a?b", "a/b", false, false},
    {"[ab].txt", "b.txt", false, true},
    {"[ab].txt", "c.txt", false, false},
    {"[!ab].txt", "c.txt", false, true},
    {"[^ab].txt", "a.txt", false, false},
    {"[a-c]x", "bx", false, true},
    {"[a-c]x", "dx", false, false},
    {"[]x]y", "]y", false, true},
    {"[[:digit:]]*", "1a", false, true},
    {"[[:digit:]]*", "a1", false, false},
    {"x[a/b]y", "x/y", false, false},
    {"a[b", "a[b", false, true},  // git: no match at all
    // A "/" at the end: folders only, and what they hold.
    {"build/", "build", true, true},
    {"build/", "build", false, false},
    {"build/", "src/build", true, true},
    {"build/", "build/x.html", false, true},
    {"/build/", "src/build", true, false},
    // "**" across folders.
    {"**/foo", "foo", false, true},
    {"**/foo", "a/b/foo", false, true},
    {"**/foo/bar", "x/foo/bar", false, true},
    {"abc/**", "abc/x/y", false, true},
    {"abc/**", "abc", true, false},
    {"a/**/b", "a/b", false, true},
    {"a/**/b", "a/x/b", false, true},
    {"a/**/b", "a/x/y/b", false, true},
    {"a/**/b", "a/xb", false, false},
    {"a/**/**/b", "a/b", false, true},
    {"a/**/**/b", "a/x/y/b", false, true},
    {"**/**", "x", false, true},
    {"a**b", "axb", false, true},
    {"a/**b", "a/x/b", false, false},  // "**" not a name of its own: one "*"
    {"**", "x/y/z", false, true},
    // The last matching rule decides; "!" brings back.
    {"*.log\n!keep.log", "keep.log", false, false},
    {"*.log\n!keep.log", "a.log", false, true},
    {"!keep.log\n*.log", "keep.log", false, true},
    {"abc/**\n!abc/keep", "abc/keep", false, false},
    {"logs/*\n!logs/keep.log", "logs/keep.log", false, false},
    // Nothing comes back from a hidden folder.
    {"logs/\n!logs/keep.log", "logs/keep.log", false, true},
    {"logs\n!keep.log", "logs/keep.log", false, true},
    {"/a/\n!a/b/", "a/b/c", false, true},
    // Escapes, blanks, comments, line ends.
    {"\\#notes", "#notes", false, true},
    {"\\!important", "!important", false, true},
    {"foo\\ ", "foo ", false, true},
    {"foo  ", "foo", false, true},
    {"foo  ", "foo ", false, false},
    {"\\*", "*", false, true},
    {"\\*", "x", false, false},
    {"# comment", "# comment", false, false},
    {"\n\n   \n", "x", false, false},
    {"x.log\r\n", "x.log", false, true},
    {"\xEF\xBB\xBFx.log", "x.log", false, true},
    // Letter case counts.
    {"*.LOG", "a.log", false, false},
    {"Thumbs.db", "Thumbs.db", false, true},
};

TEST(IgnoreFile, RulesAsGitReadsThem) {
  for (const Case& c : CASES) {
    const IgnoreRules rules(c.rules);
    EXPECT_EQ(rules.hides(c.path, c.is_folder), c.hidden)
        << "rules '" << c.rules << "', path '" << c.path << "'" << (c.is_folder ? "/" : "");
  }
}

TEST(IgnoreFile, TheWalkAsksEntriesAloneAndTheFoldersAboveSeparately) {
  const IgnoreRules rules("logs/\n!logs/keep.log\n");
  EXPECT_FALSE(rules.hides_entry("logs/keep.log", false));
  EXPECT_TRUE(rules.hides_entry("logs", true));
  EXPECT_TRUE(rules.hides("logs/keep.log", false));
  EXPECT_TRUE(IgnoreRules().empty());
  EXPECT_TRUE(IgnoreRules("# nur ein Kommentar\n\n").empty());
}

TEST(IgnoreFile, LoadReadsTheFileAtTheTopOfTheFolder) {
  test::TempDir dir;
  EXPECT_TRUE(IgnoreRules::load(dir.path()).empty());  // none there
  test::write_text(dir / ".tavrinignore", "*.log\n");
  EXPECT_TRUE(IgnoreRules::load(dir.path()).hides("a/b.log", false));

#ifndef _WIN32
  // One that cannot be read stops the run rather than publish what it hides.
  ::chmod((dir / ".tavrinignore").c_str(), 0);
  if (::geteuid() != 0) {
    try {
      (void)IgnoreRules::load(dir.path());
      FAIL() << "unreadable ignore file accepted";
    } catch (const OsError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Ignorierdatei kann nicht gelesen werden: " +
                                                  (dir / ".tavrinignore").string() + ": "));
    }
  }
  fs::remove(dir / ".tavrinignore");
  fs::create_directory(dir / ".tavrinignore");
  EXPECT_THROW((void)IgnoreRules::load(dir.path()), OsError);
#endif
}

}  // namespace
}  // namespace tavrin
