/*
 * Checks a folder watch against real file changes in a temporary tree. The first test makes one
 * change at a time and asks take_changes() twice, since asking clears the report. The second moves
 * or removes watched folders, after which the watch must call itself broken and go on reporting
 * changes.
 */
#include "platform/tree_watch.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

TEST(TreeWatch, HearsChangesAnywhereBelowAndNothingElse) {
  TempDir tmp;
  const fs::path root = tmp / "site";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "build" / "out");
  write_text(root / "a" / "b" / "page.html", "1");
  auto watch = watch_tree(root, [](std::string_view name) { return name == "build"; });
  ASSERT_TRUE(watch);
  // A fresh watch reports a change; asking here clears it, so the cases below start from a quiet
  // state.
  EXPECT_TRUE(watch->take_changes()) << "nothing is known at first";
  EXPECT_FALSE(watch->take_changes());

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The cases run in this order on one tree: new.html is removed after it was made, and c must
  // exist and be watched before x.html lands in it.
  const std::vector<Case> cases = {
      {"content", [&] { write_text(root / "a" / "b" / "page.html", "2"); }},
      {"time", [&] { fs::last_write_time(root / "a" / "b" / "page.html", fs::file_time_type{}); }},
      {"new file", [&] { write_text(root / "new.html", "n"); }},
      {"removal", [&] { fs::remove(root / "new.html"); }},
      {"file renamed", [&] { fs::rename(root / "a/b/page.html", root / "a/page.html"); }},
      {"new folder", [&] { fs::create_directories(root / "c"); }},
      {"file in the new folder", [&] { write_text(root / "c" / "x.html", "x"); }},
      {"permissions", [&] { fs::permissions(root / "a", fs::perms::owner_all); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(watch->take_changes()) << c.what;
    EXPECT_FALSE(watch->take_changes()) << c.what;
    EXPECT_FALSE(watch->broken()) << c.what;
  }
  write_text(root / "build" / "out" / "x.o", "skipped folders are not watched");
  EXPECT_FALSE(watch->take_changes());
}

TEST(TreeWatch, AFolderMovedAwayOrTheRootReplacedBreaksTheWatch) {
  TempDir tmp;
  const fs::path root = tmp / "site";
  fs::create_directories(root / "sub");
  for (const auto& [what, move] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"subfolder moved away and back",
            [&] {
              fs::rename(root / "sub", tmp / "sub");
              fs::rename(tmp / "sub", root / "sub");
            }},
           {"root moved away and back",
            [&] {
              fs::rename(root, tmp / "away");
              fs::rename(tmp / "away", root);
            }},
           {"root removed", [&] { fs::remove_all(root); }},
       }) {
    // The folders are made anew because a case may have removed them, and a new watch is needed as
    // the last one is broken.
    fs::create_directories(root / "sub");
    auto watch = watch_tree(root);
    ASSERT_TRUE(watch);
    (void)watch->take_changes();
    move();
    EXPECT_TRUE(watch->take_changes()) << what;
    EXPECT_TRUE(watch->broken()) << what;
    // Unlike above, asking does not clear the report of a broken watch.
    EXPECT_TRUE(watch->take_changes()) << what << ": stays so";
  }
}

}  // namespace
}  // namespace tavrin::platform
