// The first run of a profile deploys: with no state it asks the server what
// it holds, uploads the rest and records only what is online. The built
// binary against real ProFTPD and sshd on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/binary_run.h"
#include "support/random_content.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each case sets up the local folder and the server, runs the binary, and then compares three
// separate views: the JSON result, the files on the server and the saved state. The state is read
// straight from the store below `home`, so a wrong record shows even when the command's own report
// looks right.
class FirstRun : public ServerQuirks {
 protected:
  // The site every case starts from, as name -> content.
  std::map<std::string, std::string> site_files{
      {"index.html", "<h1>Start</h1>"},
      {"css/site.css", "body{}"},
      {"img/logo.bin", test::random_bytes(300 * 1024, 7)},
  };

  void write_site() {
    for (const auto& [name, content] : site_files) {
      file(name, content);
    }
  }

  // A wrong exit status is recorded with the command's output, but does not stop the case; the
  // result is still parsed and returned, so the later expectations run too.
  Json run(std::vector<std::string> args, int status) {
    const auto r = tavrin(std::move(args));
    EXPECT_EQ(r.status, status) << r.out << r.err;
    return result_of(r);
  }

  Json upload(int status = 0) { return run({"upload", "--profile", "site"}, status); }

  // An empty optional means that no state exists under this key. That differs from a state with no
  // records, which a checked baseline leaves when the server holds none of the files.
  [[nodiscard]] std::optional<FileRecords> state(const std::string& key = "site") const {
    return StateStore(AppPaths::from_root(home, home)).load(key);
  }
};

TEST_P(FirstRun, AnEmptyServerGetsTheWholeSite) {
  write_site();
  const Json r = upload();
  EXPECT_EQ(r["uploaded"], 3);
  EXPECT_EQ(r["baselined"], 0);
  EXPECT_EQ(r["messages"],
            Json::array({"Erster Lauf: 0 Dateien auf dem Server gefunden, 3 hochgeladen, 0 "
                         "unverändert übernommen."}));
  EXPECT_EQ(server_files(), site_files);
  EXPECT_EQ(state()->size(), 3u);
  // The first run recorded all three files, so a second one finds nothing to send.
  EXPECT_EQ(upload()["uploaded"], 0);
}

TEST_P(FirstRun, AServerThatHoldsTheSiteGetsNothingAndEverythingIsRecorded) {
  write_site();
  for (const auto& [name, content] : site_files) {
    server_file(name, content);
  }
  // A file that exists only on the server counts as found (3 + 1 = 4) but gets no record, so the
  // state stays at three.
  server_file("css/other.css", "fremd");
  Json r = upload();
  EXPECT_EQ(r["uploaded"], 0);
  EXPECT_EQ(r["baselined"], 3);
  EXPECT_EQ(r["messages"],
            Json::array({"Erster Lauf: 4 Dateien auf dem Server gefunden, 0 hochgeladen, 3 "
                         "unverändert übernommen."}));
  EXPECT_EQ(state()->size(), 3u);

  // Only the server files below the scope count.
  r = run({"upload", "--profile", "site", "--scope", (site / "css").string(), "--state-key", "css"},
          0);
  // The new state key makes this a first run again, although `site` already has records. Below
  // css/ the server holds site.css and other.css, hence 2 found, and only the first has a local
  // counterpart.
  EXPECT_EQ(r["messages"],
            Json::array({"Erster Lauf: 2 Dateien auf dem Server gefunden, 0 hochgeladen, 1 "
                         "unverändert übernommen."}));
  // Record names are relative to the scope: `site.css`, not `css/site.css`.
  EXPECT_THAT(*state("css"), ElementsAre(::testing::Key("site.css")));
}

TEST_P(FirstRun, APartlyFilledServerGetsWhatItLacksAndKeepsItsOwnFiles) {
  write_site();
  server_file("index.html", "<h1>Start</h1>");
  // Same name but another size, 15 bytes against 6 locally, so this file goes up along with the
  // missing logo: 2 uploads, 1 taken over.
  server_file("css/site.css", "body{color:red}");
  server_file("alt.html", "vom Server");  // the profile mirrors, but a first run deletes nothing
  const auto before = server_files();
  const Json dry = run({"upload", "--profile", "site", "--dry-run"}, 0);
  EXPECT_EQ(dry["uploaded"], 2);
  EXPECT_EQ(dry["messages"],
            Json::array({"css/site.css", "img/logo.bin",
                         "Erster Lauf (Probelauf): 3 Dateien auf dem Server gefunden, 2 würden "
                         "hochgeladen, 1 unverändert übernommen."}));
  EXPECT_EQ(dry["would_delete"], Json::array());
  // The dry run must leave no state, or the upload below would no longer be a first run.
  EXPECT_FALSE(state());
  EXPECT_EQ(server_files(), before);

  const Json r = upload();
  EXPECT_EQ(r["uploaded"], 2);
  EXPECT_EQ(r["baselined"], 1);
  EXPECT_EQ(r["deleted"], 0);
  auto expected = site_files;
  expected["alt.html"] = "vom Server";
  EXPECT_EQ(server_files(), expected);
  EXPECT_EQ(state()->size(), 3u);
}

TEST_P(FirstRun, AWrongPasswordFailsTheFirstRunAndWritesNoState) {
  write_site();
  store_password(profile.username, "falsch");
  const auto r = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_THAT(r.err, HasSubstr("Fehler: "));
  // With no state written, the next attempt is still a first run.
  EXPECT_FALSE(state());
  EXPECT_THAT(server_files(), IsEmpty());
}

TEST_P(FirstRun, BaselineSaysItCheckedNothingAndWithCheckRecordsOnlyWhatIsOnline) {
  write_site();
  Json r = run({"baseline", "--profile", "site"}, 0);
  EXPECT_EQ(r["messages"],
            Json::array({"Baseline ohne Serverprüfung gespeichert: 3 Dateien; ob der Server "
                         "übereinstimmt, zeigt 'tavrin verify'."}));

  r = run({"baseline", "--profile", "site", "--check"}, 0);
  EXPECT_EQ(r["baselined"], 0);
  EXPECT_EQ(r["messages"],
            Json::array({"Baseline nach Serverprüfung gespeichert: 0 Dateien.",
                         "3 Dateien fehlen auf dem Server oder haben dort eine andere Größe; der "
                         "nächste Lauf lädt sie hoch."}));
  // The check replaced the three unchecked records with an empty state, which still exists.
  EXPECT_THAT(*state(), IsEmpty());
  EXPECT_THAT(server_files(), IsEmpty());
  EXPECT_EQ(upload()["uploaded"], 3);
  EXPECT_EQ(server_files(), site_files);
}

// Every case runs once per protocol, and the parameter itself becomes the last part of the test's
// name, so a new value may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, FirstRun, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavrin
