// Files a run cannot take as they are: each fails or is left out alone,
// and every other change still goes online.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/binary_run.h"
#include "support/process.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

class BadFiles : public ServerQuirks {
 protected:
  // Root reads a file of mode 000; without the two capabilities that let
  // it, root is refused like any user, and keeps its home and keyring.
  test::ProcessResult tavrin_unprivileged(std::vector<std::string> args) {
    args.insert(args.begin(), test::tavrin_exe());
    if (::geteuid() == 0) {
      args.insert(args.begin(), {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                 "--bounding-set=-dac_override,-dac_read_search"});
    }
    return test::run_process(args, options());
  }
};

TEST_P(BadFiles, AnUnreadableFileFailsAloneAndATooDeepFolderIsLeftOutWithANote) {
  file("index.html", "v1");
  file("geheim.txt", "g1");
  auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  file("index.html", "v2");
  file("neu.html", "n");
  file("geheim.txt", "g2");
  fs::permissions(site / "geheim.txt", fs::perms::none);
  std::string deep = "tief";
  for (int level = 1; level < 100; ++level) {
    deep += "/d";
  }
  file(deep + "/d/x.txt", "zu tief");
  // The same depth on the server, from an older version of the program:
  // no run lists it, so none deletes it, and nothing stops over it.
  server_file(deep + "/d/alt.txt", "alt");

  r = tavrin_unprivileged({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  Json result = result_of(r);
  EXPECT_EQ(result["uploaded"], 2);
  EXPECT_EQ(result["failed"], 1);
  EXPECT_EQ(result["skipped_unsettled"], 0);
  EXPECT_THAT(result["messages"],
              Contains("Datei kann nicht gelesen werden: " + (site / "geheim.txt").string() +
                       ": keine Leseberechtigung"));
  EXPECT_THAT(result["messages"], Contains("Ordner liegt tiefer als 100 Ebenen, ausgelassen: " +
                                           (site / deep / "d").string()));
  const std::map<std::string, std::string> online = {
      {"geheim.txt", "g1"}, {"index.html", "v2"}, {"neu.html", "n"}, {deep + "/d/alt.txt", "alt"}};
  EXPECT_EQ(server_files(), online);

  // Readable again: the old record stood, so the next run takes it.
  fs::permissions(site / "geheim.txt", fs::perms::owner_read | fs::perms::owner_write);
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(result_of(r)["uploaded"], 1);
  EXPECT_EQ(server_files().at("geheim.txt"), "g2");
  EXPECT_EQ(server_files().at(deep + "/d/alt.txt"), "alt");

  // verify sees the same tree, the deep folder left out on both sides.
  r = tavrin({"verify", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(result_of(r)["in_step"], true);
}

TEST_P(BadFiles, ANameOfTheFullLengthGoesUpUnderAShortTemporaryName) {
  const std::string longest(255, 'n');
  file(longest, "lang");
  file("index.html", "i");
  const auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(server_files(),
            (std::map<std::string, std::string>{{"index.html", "i"}, {longest, "lang"}}));
}

// A file replaced by a folder and a folder by a file settle in one run; a
// run that does not mirror removes a server file in the way of a new
// folder, never a server folder in the way of a file.
TEST_P(BadFiles, AFileBecomingAFolderAndBackSettlesInOneRun) {
  file("a", "datei");
  file("b/x.txt", "x");
  auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  fs::remove(site / "a");
  file("a/neu.txt", "n");
  fs::remove_all(site / "b");
  file("b", "jetzt Datei");
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(server_files(),
            (std::map<std::string, std::string>{{"a/neu.txt", "n"}, {"b", "jetzt Datei"}}));

  profile.delete_remote = false;
  save_profile();
  fs::remove_all(site / "a");
  file("a", "wieder Datei");
  fs::remove(site / "b");
  file("b/y.txt", "y");
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  const Json result = result_of(r);
  EXPECT_EQ(result["uploaded"], 1);
  EXPECT_EQ(result["failed"], 1);
  EXPECT_THAT(result["messages"],
              Contains("Upload fehlgeschlagen: a: auf dem Server steht ein Ordner dieses Namens; "
                       "er wird nur entfernt, wenn das Profil Löschungen spiegelt und sein Inhalt "
                       "lokal ganz fehlt"));
  EXPECT_EQ(server_files(),
            (std::map<std::string, std::string>{{"a/neu.txt", "n"}, {"b/y.txt", "y"}}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, BadFiles, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavrin
