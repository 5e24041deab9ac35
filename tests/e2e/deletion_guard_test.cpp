// Mirroring never wipes a site: an emptied folder or a mass deletion is
// refused, the limit can be raised for one run, and a dry run names every
// deletion. The built binary against real ProFTPD and sshd on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/binary_run.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DeletionGuard : public ServerQuirks {
 protected:
  std::vector<std::string> names;

  void site_of(int count) {
    for (int i = 0; i < count; ++i) {
      names.push_back("seite-" + std::to_string(100 + i) + ".html");
      file(names.back(), "Inhalt " + std::to_string(i));
    }
  }

  Json run(std::vector<std::string> extra, int status) {
    std::vector<std::string> args = {"upload", "--profile", "site"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = tavrin(args);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    return result_of(r);
  }
};

TEST_P(DeletionGuard, AnEmptiedFolderOrAMassDeletionLeavesTheSiteAlone) {
  site_of(21);
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  run({}, 0);  // the server lacks every file: all go up
  ASSERT_EQ(server_files().size(), 21u);

  // The folder empties (an unmounted share whose mount point stays).
  for (const auto& name : names) {
    fs::remove(site / name);
  }
  Json dry = run({"--dry-run"}, 0);
  EXPECT_EQ(dry["deleted"], 0);
  EXPECT_EQ(dry["withheld_deletions"], 21);  // what the guard would keep
  EXPECT_EQ(dry["would_delete"], Json::array());
  // Nothing failed, yet the command fails, so that a job notices.
  Json r = run({}, 2);
  EXPECT_EQ(r["deleted"], 0);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["withheld_deletions"], 21);
  EXPECT_THAT(r["messages"].dump(), HasSubstr("enthält keine Dateien"));
  const auto watched = tavrin({"watch", "--profile", "site", "--once"});
  EXPECT_EQ(watched.status, 0);
  EXPECT_THAT(watched.err, HasSubstr("site: Der lokale Ordner enthält keine Dateien"));
  EXPECT_EQ(watched.out,
            "site: Scan=0, Upload=0, Fehler=0, Baseline=0, "
            "Löschungen zurückgehalten=21\n");
  EXPECT_EQ(server_files().size(), 21u);

  // Back again, then six deletions against a limit of five.
  for (std::size_t i = 0; i < names.size(); ++i) {
    file(names[i], "Inhalt " + std::to_string(i));
  }
  EXPECT_EQ(run({}, 0)["uploaded"], 0);  // the records were kept
  for (std::size_t i = 0; i < 6; ++i) {
    fs::remove(site / names[i]);
  }
  file("neu.html", "neu");
  r = run({"--max-delete", "5"}, 2);
  EXPECT_EQ(r["uploaded"], 1);
  EXPECT_EQ(r["deleted"], 0);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["withheld_deletions"], 6);
  EXPECT_THAT(r["messages"].dump(), HasSubstr("Löschschutz: 6 Serverdateien"));
  EXPECT_EQ(server_files().size(), 22u);

  EXPECT_EQ(run({"--dry-run", "--max-delete", "5"}, 0)["withheld_deletions"], 6);
  dry = run({"--dry-run", "--max-delete", "6"}, 0);
  EXPECT_EQ(dry["deleted"], 6);
  EXPECT_EQ(dry["withheld_deletions"], 0);
  EXPECT_EQ(dry["would_delete"], Json(std::vector<std::string>(names.begin(), names.begin() + 6)));
  EXPECT_EQ(dry["messages"], Json::array());  // still the names to upload only
  // On a terminal the plan is spelled out as well.
  const auto shown = test::run_process(
      {"script", "-qec",
       "'" + test::tavrin_exe() + "' upload --profile site --dry-run --max-delete 6 >/dev/null",
       "/dev/null"},
      options());
  EXPECT_THAT(shown.out, HasSubstr("Hochladen: 0 Dateien"));
  EXPECT_THAT(shown.out, HasSubstr("Auf dem Server löschen: 6 Dateien\r\n  - seite-100.html"));
  r = run({"--max-delete", "6"}, 0);
  EXPECT_EQ(r["deleted"], 6);
  EXPECT_EQ(server_files().size(), 16u);

  // A small deletion under the profile's own limit goes through.
  fs::remove(site / names[20]);
  r = run({}, 0);
  EXPECT_EQ(r["deleted"], 1);
  EXPECT_FALSE(server_files().contains(names[20]));
  EXPECT_EQ(run({"--dry-run"}, 0)["would_delete"], Json::array());
}

TEST_P(DeletionGuard, TheProfilesOwnLimitHoldsAndANegativeOneIsRefused) {
  site_of(3);
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  run({}, 0);
  profile.max_delete = 1;
  save_profile();
  fs::remove(site / names[0]);
  fs::remove(site / names[1]);
  EXPECT_EQ(run({}, 2)["deleted"], 0);
  EXPECT_EQ(server_files().size(), 3u);
  const auto bad = tavrin({"upload", "--profile", "site", "--max-delete", "-1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("--max-delete darf nicht negativ sein"));
  EXPECT_EQ(server_files().size(), 3u);
}

// A folder renamed or deleted locally leaves nothing behind on the server:
// the emptied folders go, deepest first; one that still holds a file, and
// one whose local folder is there, stay. A folder counts against the limit
// like a file.
TEST_P(DeletionGuard, AMirroringRunRemovesTheServerFoldersItEmptied) {
  file("index.html", "start");
  file("alt/seite.html", "a");
  file("alt/bilder/logo.png", "b");
  file("halb/bleibt.html", "c");
  file("halb/weg.html", "d");
  file("leer/weg.html", "e");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  run({}, 0);
  ASSERT_EQ(server_files().size(), 6u);

  fs::rename(site / "alt", site / "neu");
  fs::remove(site / "halb/weg.html");
  fs::remove(site / "leer/weg.html");  // the local folder itself stays
  // Two files and two folders go, over a limit of three.
  Json r = run({"--max-delete", "3"}, 2);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["withheld_deletions"], 6);
  EXPECT_THAT(r["messages"].dump(), HasSubstr("Löschschutz: 4 Serverdateien und 2 Ordner"));
  EXPECT_TRUE(fs::is_directory(server_dir() / "alt/bilder"));

  Json dry = run({"--dry-run"}, 0);
  EXPECT_EQ(dry["would_delete"], Json({"alt/", "alt/bilder/", "alt/bilder/logo.png",
                                       "alt/seite.html", "halb/weg.html", "leer/weg.html"}));
  EXPECT_EQ(dry["deleted"], 6);
  EXPECT_EQ(dry["withheld_deletions"], 0);
  r = run({}, 0);
  EXPECT_EQ(r["deleted"], 6);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_FALSE(fs::exists(server_dir() / "alt"));
  EXPECT_TRUE(fs::is_directory(server_dir() / "halb"));
  EXPECT_TRUE(fs::is_directory(server_dir() / "leer"));
  EXPECT_EQ(server_files(), (std::map<std::string, std::string>{{"halb/bleibt.html", "c"},
                                                                {"index.html", "start"},
                                                                {"neu/bilder/logo.png", "b"},
                                                                {"neu/seite.html", "a"}}));
  // Nothing is left to do.
  r = run({}, 0);
  EXPECT_EQ(r["deleted"], 0);
  EXPECT_EQ(r["uploaded"], 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DeletionGuard, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavrin
