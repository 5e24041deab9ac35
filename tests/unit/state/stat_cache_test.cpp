/*
 * Checks the cache that spares a scan from reading files again. An entry ties a file's digest to
 * the metadata seen when it was read, and digest gives it back only while that metadata still
 * matches and its times lie far enough before the reading. During a scan, reuse and add mark what
 * is kept; finish then drops the rest and says whether saving is worthwhile. Loading must turn any
 * damaged file into an empty cache.
 */
#include "core/state/stat_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kRead = 1'800'000'000 * kSecond;
// Sixty-four lower-case hexadecimal digits, the form add accepts.
const std::string kDigest(64, 'a');
const std::string kUmlauts = "\xC3\xBC/\xC3\x9F.html";  // "ü/ß.html"

// A file read a minute before the cache's time.
platform::FileMeta settled_meta() {
  platform::FileMeta meta;
  meta.size = 42;
  meta.mtime_ns = kRead - 60 * kSecond;
  meta.device = 7;
  meta.inode = 1234;
  // Five nanoseconds after the modification time, so the two fields hold different values and
  // mixing them up would show.
  meta.ctime_ns = kRead - 60 * kSecond + 5;
  meta.identified = true;
  return meta;
}

TEST(StatCache, ADigestCountsOnlyWhileEveryFieldIsAsReadAndNoTimeIsRacy) {
  StatCache cache(kRead);
  ASSERT_TRUE(cache.add("a/b.txt", settled_meta(), kDigest));
  EXPECT_EQ(cache.digest("a/b.txt", settled_meta()), kDigest);
  EXPECT_EQ(cache.digest("a/c.txt", settled_meta()), "");

  // Exactly one time step before the reading still counts as too recent. A file changed that close
  // to the reading could change again without its time moving.
  const std::int64_t racy = kRead - StatCache::TIME_STEP_NS;
  // `recorded`: the entry was made with the file so, and the file is so
  // still; else the file changed since the entry was made.
  const struct {
    const char* what;
    bool recorded;
    std::function<void(platform::FileMeta&)> change;
  } cases[] = {
      {"another device", false, [](auto& m) { ++m.device; }},
      {"another inode (replaced by a rename)", false, [](auto& m) { ++m.inode; }},
      {"another size", false, [](auto& m) { ++m.size; }},
      {"another modification time", false, [](auto& m) { ++m.mtime_ns; }},
      {"another change time (rewritten, time set back)", false, [](auto& m) { ++m.ctime_ns; }},
      {"not identified", false, [](auto& m) { m.identified = false; }},
      {"modified within a time step of the reading", true, [=](auto& m) { m.mtime_ns = racy; }},
      {"changed within a time step of the reading", true, [=](auto& m) { m.ctime_ns = racy; }},
      {"changed after the reading", true, [=](auto& m) { m.ctime_ns = kRead + 1; }},
  };
  for (const auto& c : cases) {
    platform::FileMeta now = settled_meta();
    c.change(now);
    StatCache entry(kRead);
    // Entries with a racy time are accepted by add; it is the lookup that refuses to trust them.
    // So the three recorded cases fail on time alone, with all fields equal.
    ASSERT_TRUE(entry.add("a/b.txt", c.recorded ? now : settled_meta(), kDigest)) << c.what;
    EXPECT_EQ(entry.digest("a/b.txt", now), "") << c.what;
  }
  // Just older than a time step before the reading: settled.
  platform::FileMeta edge = settled_meta();
  // One nanosecond older than the racy limit is enough, which fixes the boundary from the other
  // side.
  edge.mtime_ns = edge.ctime_ns = racy - 1;
  StatCache at_edge(kRead);
  ASSERT_TRUE(at_edge.add("x", edge, kDigest));
  EXPECT_EQ(at_edge.digest("x", edge), kDigest);
}

TEST(StatCache, NamesWithALineBreakUnidentifiedFilesAndBadDigestsAreNotKept) {
  StatCache cache(kRead);
  platform::FileMeta unidentified = settled_meta();
  unidentified.identified = false;
  EXPECT_FALSE(cache.add("a\nb", settled_meta(), kDigest));
  EXPECT_FALSE(cache.add("a", unidentified, kDigest));
  EXPECT_FALSE(cache.add("a", settled_meta(), "abc"));
  // Upper-case digits are refused although the length is right.
  EXPECT_FALSE(cache.add("a", settled_meta(), std::string(64, 'A')));
  EXPECT_EQ(cache.size(), 0u);
}

// A scan keeps what it reused or read: entries of files gone or changed go,
// and only a cache that changed is worth saving, counted from that scan.
TEST(StatCache, FinishKeepsWhatTheScanReusedOrRead) {
  StatCache cache(kRead);
  platform::FileMeta other = settled_meta();
  ++other.inode;
  ASSERT_TRUE(cache.add("stays", settled_meta(), kDigest));
  // Recorded with the inode raised by one, so the later lookup with the plain metadata misses.
  ASSERT_TRUE(cache.add("goes", other, kDigest));
  EXPECT_TRUE(cache.finish(kRead));

  EXPECT_EQ(cache.reuse("stays", settled_meta()), kDigest);
  EXPECT_EQ(cache.reuse("goes", settled_meta()), "") << "another inode now";
  // The missed entry is dropped, which counts as a change: finish returns true and the cache takes
  // over the new reading time.
  EXPECT_TRUE(cache.finish(kRead + kSecond));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.read_ns(), kRead + kSecond);

  EXPECT_EQ(cache.reuse("stays", settled_meta()), kDigest);
  EXPECT_FALSE(cache.finish(kRead + 2 * kSecond)) << "all reused: nothing to save";
  // With nothing changed the old reading time stays, in step with the file that is not being saved
  // again.
  EXPECT_EQ(cache.read_ns(), kRead + kSecond);

  // Names added later live as long as the cache, wherever it moves.
  ASSERT_TRUE(cache.add(std::string("new/") + std::string(40, 'n'), settled_meta(), kDigest));
  // The 44-character name came from a temporary string that is gone by now, so the cache must own
  // its text and keep it valid through the move.
  const StatCache moved = std::move(cache);
  EXPECT_EQ(moved.digest("new/" + std::string(40, 'n'), settled_meta()), kDigest);
}

TEST(StatCache, SavedAndLoadedItKeepsEveryEntryWithItsTime) {
  TempDir tmp;
  const AppPaths paths = AppPaths::from_root(tmp / "home", tmp / "home");
  const fs::path file = stat_cache_path(paths, "p");
  EXPECT_EQ(file.parent_path().filename(), "hashes");
  StatCache cache(kRead);
  platform::FileMeta other = settled_meta();
  other.inode = 99;
  other.size = 0;
  ASSERT_TRUE(cache.add("a/b c.txt", settled_meta(), kDigest));
  ASSERT_TRUE(cache.add(kUmlauts, other, std::string(64, '0')));
  cache.save(file);  // creates its folder

  const StatCache loaded = StatCache::load(file);
  EXPECT_EQ(loaded.read_ns(), kRead);
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.digest("a/b c.txt", settled_meta()), kDigest);
  EXPECT_EQ(loaded.digest(kUmlauts, other), std::string(64, '0'));
  // The second entry was stored with inode 99 and size 0, so the first entry's metadata must not
  // match it.
  EXPECT_EQ(loaded.digest(kUmlauts, settled_meta()), "");
}

// Whatever lies there, a load gives a cache or nothing, and never throws:
// a cache only saves reading.
TEST(StatCache, AMissingOrBrokenCacheLoadsEmpty) {
  TempDir tmp;
  const fs::path file = tmp / "c.txt";
  StatCache good(kRead);
  ASSERT_TRUE(good.add("a", settled_meta(), kDigest));
  good.save(file);
  const std::string text = read_text(file);
  // Everything after the header line. The cases below put this valid entry under headers of their
  // own, so each file is wrong in one chosen way.
  const std::string entry = text.substr(text.find('\n') + 1);
  // Shows that the untouched file loads, so an empty result below comes from the damage.
  ASSERT_EQ(StatCache::load(file).size(), 1u);

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another format", "{\"files\": {}}\n"},
      {"another version", "tavrin-stat-cache 2 1 1\n" + entry},
      {"cut short", text.substr(0, text.size() - 10)},
      {"fewer entries than announced", "tavrin-stat-cache 1 1 2\n" + entry},
      {"more entries than announced", text + entry},
      {"a name twice", "tavrin-stat-cache 1 1 2\n" + entry + entry},
      {"a digest that is none", "tavrin-stat-cache 1 1 1\nxyz 1 2 3 4 5 a\n"},
      {"a number that is none", "tavrin-stat-cache 1 1 1\n" + kDigest + " 1 2 x 4 5 a\n"},
      {"a negative inode", "tavrin-stat-cache 1 1 1\n" + kDigest + " 1 -2 3 4 5 a\n"},
      {"no name", "tavrin-stat-cache 1 1 1\n" + kDigest + " 1 2 3 4 5 \n"},
      {"binary junk", std::string("\0\xff\xfe tavrin", 10)},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    const StatCache loaded = StatCache::load(file);
    EXPECT_EQ(loaded.size(), 0u) << c.what;
    EXPECT_EQ(loaded.digest("a", settled_meta()), "") << c.what;
  }
  EXPECT_EQ(StatCache::load(tmp / "none.txt").size(), 0u);
  EXPECT_EQ(StatCache::load(tmp.path()).size(), 0u) << "a folder";
}

}  // namespace
}  // namespace tavrin
