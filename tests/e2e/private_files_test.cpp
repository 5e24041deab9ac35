// What must never reach a site: version control, the clutter of desktops
// and editors' leftovers under a new profile's patterns, what .tavrinignore
// hides, and a word when a .git folder goes out all the same. The built
// binary against real ProFTPD and sshd on loopback, with the password in a
// private Secret Service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/binary_run.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

constexpr const char* GIT_FOLDER_NOTE =
    "Der Ordner .git wird veröffentlicht (kein Ausschlussmuster greift); mit '.git' in den "
    "Ausschlussmustern oder in .tavrinignore bleibt er privat.";

class PrivateFiles : public ServerQuirks {
 protected:
  // Every file under its own name as content; a baseline of them first,
  // so that the upload finds them missing on the server.
  void files_then_baseline(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      file(name, name);
    }
    const auto r = tavrin({"baseline", "--profile", "site"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  Json upload(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"upload", "--profile", "site"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = tavrin(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return result_of(r);
  }
};

TEST_P(PrivateFiles, ANewProfilesPatternsKeepVersionControlClutterAndLeftoversOff) {
  profile.exclude_patterns = NEW_PROFILE_EXCLUDES;
  save_profile();
  files_then_baseline({".git/config", ".git/HEAD", "x.swp", "x~", "#x#", ".DS_Store", ".htaccess",
                       "index.html", "sub/config.php~", "sub/.index.html.swp",
                       "node_modules/m/index.js", "docs/.doctrees/env.pickle"});
  const Json result = upload();
  EXPECT_EQ(server_files(), (Files{{".htaccess", ".htaccess"}, {"index.html", "index.html"}}));
  EXPECT_THAT(result["messages"], ::testing::Not(::testing::Contains(GIT_FOLDER_NOTE)));
}

TEST_P(PrivateFiles, TheIgnoreFileHidesBringsBackAndAnchorsAtTheProfilesFolder) {
  files_then_baseline({"index.html", "debug.log", "keep.log", "sub/error.log", "sub/keep.log",
                       "drafts/a.html", "sub/drafts/b.html", "assets/img/logo.psd",
                       "assets/img/logo.png", "Notes.TXT"});
  file(".tavrinignore",
       "# Entwürfe und Protokolle bleiben privat\n"
       "*.log\n"
       "!keep.log\n"
       "/drafts/\n"
       "assets/**/*.psd\n"
       "notes.txt\n");              // letter case counts: Notes.TXT goes out
  server_file("debug.log", "alt");  // an old copy of a file now hidden
  Json result = upload();
  const Files visible = {{"Notes.TXT", "Notes.TXT"},
                         {"assets/img/logo.png", "assets/img/logo.png"},
                         {"index.html", "index.html"},
                         {"keep.log", "keep.log"},
                         {"sub/drafts/b.html", "sub/drafts/b.html"},
                         {"sub/keep.log", "sub/keep.log"}};
  EXPECT_EQ(server_files(), visible);
  EXPECT_EQ(result["deleted"], 1);

  // A run over a folder inside reads the same names below the profile's
  // folder: "/drafts/" still means the top one only.
  file("sub/drafts/c.html", "c");
  file("sub/late.log", "l");
  (void)upload({"--scope", (site / "sub").string()});
  EXPECT_EQ(server_files().count("sub/drafts/c.html"), 1U);
  EXPECT_EQ(server_files().count("sub/late.log"), 0U);

  // One that cannot be read stops the run with its name; nothing goes out.
  fs::remove(site / ".tavrinignore");
  fs::create_directory(site / ".tavrinignore");
  file("drafts/new.html", "n");
  const auto r = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::HasSubstr("Fehler: Ignorierdatei kann nicht gelesen werden: " +
                                          (site / ".tavrinignore").string() + ": "));
  EXPECT_EQ(server_files().count("drafts/new.html"), 0U);
}

TEST_P(PrivateFiles, AGitFolderThatGoesOutIsNotedOncePerRun) {
  files_then_baseline({"index.html", ".git/config", ".git/HEAD", "lib/.git/HEAD"});
  Json result = upload();
  EXPECT_EQ(server_files().count(".git/config"), 1U);
  int notes = 0;
  for (const auto& message : result["messages"]) {
    notes += message == GIT_FOLDER_NOTE ? 1 : 0;
  }
  EXPECT_EQ(notes, 1) << result.dump();

  // Hidden now: no note, and the mirroring run takes the copies back.
  file(".tavrinignore", ".git\n");
  result = upload();
  EXPECT_THAT(result["messages"], ::testing::Not(::testing::Contains(GIT_FOLDER_NOTE)));
  EXPECT_EQ(server_files(), (Files{{"index.html", "index.html"}}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, PrivateFiles, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavrin
