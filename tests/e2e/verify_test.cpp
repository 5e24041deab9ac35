// What verify finds when the server drifted from the baseline behind
// Tavrin's back, and what its repair puts right. The built binary against
// real ProFTPD and sshd on loopback.

#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/local/scanner.h"
#include "e2e/binary_run.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class Verify : public ServerQuirks {
 protected:
  Json verify(std::vector<std::string> extra, int status) {
    std::vector<std::string> args = {"verify", "--profile", "site"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = tavrin(args);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    return result_of(r);
  }

  static Json names(std::vector<std::string> list) { return Json(std::move(list)); }

  // How many commands the FTP server logged that begin with `verb`.
  [[nodiscard]] std::size_t count_commands(const std::string& verb) const {
    const auto logged = ftpd->commands();
    return static_cast<std::size_t>(std::count_if(
        logged.begin(), logged.end(), [&](const auto& c) { return c.starts_with(verb + " "); }));
  }
};

TEST_P(Verify, FindsDriftOnTheServerAndRepairsIt) {
  file("same.html", "AAAA");
  file("size.html", "kurz");
  file("gone.html", "weg");
  file("css/keep.css", "body{}");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  ASSERT_EQ(tavrin({"upload", "--profile", "site"}).status, 0);  // all go up
  Json r = verify({}, 0);
  EXPECT_EQ(r["in_step"], true);
  EXPECT_EQ(r["checked"], 4);

  // Someone else at work on the server.
  server_file("same.html", "BBBB");
  server_file("size.html", "deutlich länger");
  fs::remove(server_dir() / "gone.html");
  server_file("extra.html", "fremd");
  server_file("css/.keep.css.tavrin-0123456789.part", "halb");

  r = verify({}, 1);
  EXPECT_EQ(r["in_step"], false);
  EXPECT_EQ(r["missing"], names({"gone.html"}));
  EXPECT_EQ(r["different"], names({"size.html"}));  // sizes only
  EXPECT_EQ(r["extra"], names({"extra.html"}));     // the temporary copy is no stray
  EXPECT_EQ(r["unrecorded"], Json::array());
  EXPECT_THAT(r["messages"].dump(), HasSubstr("Temporäre Upload-Dateien"));

  r = verify({"--content"}, 1);
  EXPECT_EQ(r["different"], names({"same.html", "size.html"}));
  EXPECT_EQ(r["missing"], names({"gone.html"}));

  // A repair uploads what is missing or wrong and never deletes.
  r = verify({"--content", "--repair"}, 1);
  EXPECT_EQ(r["repaired"], names({"gone.html", "same.html", "size.html"}));
  EXPECT_EQ(r["extra"], names({"extra.html"}));
  auto online = server_files();
  EXPECT_EQ(online["same.html"], "AAAA");
  EXPECT_EQ(online["size.html"], "kurz");
  EXPECT_EQ(online["gone.html"], "weg");
  EXPECT_EQ(online["extra.html"], "fremd");

  // The state now describes the server, file by file.
  const auto state = StateStore(AppPaths::from_root(home, home)).load("site");
  ASSERT_TRUE(state);
  for (const auto& [name, record] : *state) {
    const fs::path on_server = server_dir() / name;
    ASSERT_TRUE(fs::exists(on_server)) << name;
    EXPECT_EQ(static_cast<std::uintmax_t>(record.size), fs::file_size(on_server)) << name;
    EXPECT_EQ(record.sha256.text(), sha256_file(on_server)) << name;
  }

  r = verify({"--content"}, 1);
  EXPECT_EQ(r["missing"], Json::array());
  EXPECT_EQ(r["different"], Json::array());
  EXPECT_EQ(r["extra"], names({"extra.html"}));

  fs::remove(server_dir() / "extra.html");
  r = verify({"--content"}, 0);
  EXPECT_EQ(r["in_step"], true);
  // A change run afterwards finds nothing to do.
  EXPECT_EQ(result_of(tavrin({"upload", "--profile", "site"}))["uploaded"], 0);
}

TEST_P(Verify, ReportsLocalChangesAndLeavesFilesGoneLocallyAlone) {
  file("a.html", "a");
  file("b.html", "b");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  ASSERT_EQ(tavrin({"upload", "--profile", "site"}).status, 0);
  fs::remove(site / "b.html");
  fs::remove(server_dir() / "b.html");
  file("neu.html", "neu");

  Json r = verify({"--repair"}, 1);
  EXPECT_EQ(r["missing"], names({"b.html"}));
  EXPECT_EQ(r["gone_locally"], names({"b.html"}));
  EXPECT_EQ(r["unrecorded"], names({"neu.html"}));
  EXPECT_EQ(r["repaired"], Json::array());
  EXPECT_THAT(r["messages"].dump(), HasSubstr("fehlt lokal: b.html"));
  EXPECT_FALSE(server_files().contains("neu.html"));  // a repair is no change run
}

// An edit not uploaded yet is no agreement, whatever the server holds:
// listed until a change run takes it up, which a repair does not.
TEST_P(Verify, LocalEditsAreOutOfStepUntilUploaded) {
  file("same.html", "AAAA");
  file("size.html", "kurz");
  file("keep.html", "k");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  ASSERT_EQ(tavrin({"upload", "--profile", "site"}).status, 0);
  file("same.html", "BBBB");
  fs::last_write_time(site / "same.html",
                      fs::last_write_time(site / "same.html") + std::chrono::seconds(5));
  file("size.html", "deutlich länger");

  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--content"}, {"--content", "--repair"}}) {
    const Json r = verify(options, 1);
    EXPECT_EQ(r["in_step"], false);
    EXPECT_EQ(r["changed_locally"], names({"same.html", "size.html"}));
    EXPECT_EQ(r["missing"], Json::array());
    EXPECT_EQ(r["different"], Json::array());
    EXPECT_EQ(r["repaired"], Json::array());
  }
  EXPECT_EQ(server_files()["same.html"], "AAAA");

  EXPECT_EQ(result_of(tavrin({"upload", "--profile", "site"}))["uploaded"], 2);
  const Json r = verify({"--content"}, 0);
  EXPECT_EQ(r["in_step"], true);
  EXPECT_EQ(r["changed_locally"], Json::array());
}

TEST_P(Verify, WatchChecksTheServerEveryNthPass) {
  profile.delete_remote = false;  // the stray stays for the check to find
  save_profile();
  file("a.html", "a");
  ASSERT_EQ(tavrin({"upload", "--profile", "site"}).status, 0);  // the baseline
  ASSERT_EQ(tavrin({"upload", "--profile", "site", "--path", site.string()}).status, 0);
  server_file("fremd.html", "f");
  const auto r = tavrin({"watch", "--profile", "site", "--once", "--verify-every", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("site: Serverprüfung: Geprüft=1, Fehlend=0, Abweichend=0, Nur auf "
                               "dem Server=1, Lokal geändert=0"));
  EXPECT_THAT(test::read_text(home / "logs" / "tavrin.log"),
              HasSubstr("WARNING | Serverprüfung site: 1 Dateien geprüft"));
  EXPECT_EQ(tavrin({"watch", "--profile", "site", "--once", "--verify-every", "0"}).status, 2);
}

TEST_P(Verify, AProfileWithoutBaselineIsAnError) {
  file("a.html", "a");
  const auto r = tavrin({"verify", "--profile", "site"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Noch keine Baseline für site"));
  EXPECT_THAT(r.err, HasSubstr("'baseline'"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, Verify, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

using VerifyContent = Verify;

TEST_P(VerifyContent, FindsOneChangedByteAndAMissingFileAmongManyInManyFolders) {
  std::vector<std::string> all;
  for (int folder = 0; folder < 8; ++folder) {
    for (int sub = 0; sub < 3; ++sub) {
      for (int n = 0; n < 6; ++n) {
        const std::string name =
            "f" + std::to_string(folder) + "/s" + std::to_string(sub) + "/" + std::to_string(n);
        file(name, std::string(static_cast<std::size_t>(n * 997 + folder), 'a' + n));
        all.push_back(name);
      }
    }
  }
  file("f3/large.bin", std::string(700000, 'L'));
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  ASSERT_EQ(tavrin({"upload", "--profile", "site"}).status, 0);
  Json r = verify({"--content"}, 0);
  EXPECT_EQ(r["checked"], all.size() + 1);

  std::string changed = std::string(5 * 997 + 6, 'a' + 5);
  changed[2500] = 'X';  // same size: only the content tells
  server_file("f6/s2/5", changed);
  std::string large(700000, 'L');
  large[699999] = 'l';
  server_file("f3/large.bin", large);
  fs::remove(server_dir() / "f1/s0/3");
  const auto reads_before = ftpd ? count_commands("RETR") : 0;
  r = verify({"--content"}, 1);
  EXPECT_EQ(r["different"], names({"f3/large.bin", "f6/s2/5"}));
  EXPECT_EQ(r["missing"], names({"f1/s0/3"}));
  EXPECT_EQ(r["checked"], all.size() + 1);
  EXPECT_EQ(r["failed"], 0);
  if (GetParam() == "ftp_digest") {
    // The server's own digests, not a single file read.
    EXPECT_EQ(count_commands("RETR"), reads_before);
    EXPECT_GT(count_commands("HASH"), all.size() / 2);
  } else if (ftpd) {
    EXPECT_GE(count_commands("RETR"), reads_before + all.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, VerifyContent,
                         ::testing::Values("ftp", "ftps", "ftp_digest", "sftp"),
                         [](const auto& info) { return info.param; });

// A read-back over a slow link stops at once on Ctrl+C and records nothing.
TEST(VerifyInterrupt, CtrlCStopsAReadBackWithinASecond) {
  ASSERT_NE(std::getenv("TAVRIN_TEST_KEYRING"), nullptr)
      << "end-to-end tests run inside tests/support/with-keyring.sh";
  test::ProftpdOptions options;
  options.extra_config = {"TransferRate RETR 256"};  // KiB/s: 8 MiB take half a minute
  const test::ProftpdServer server(options);
  BinaryRun run;
  run.use_ftp(server);
  run.file("big.bin", std::string(8 << 20, 'x'));
  ASSERT_EQ(run.tavrin({"baseline", "--profile", "site"}).status, 0);
  ASSERT_EQ(run.tavrin({"upload", "--profile", "site"}).status, 0);
  const fs::path state = run.home / "state" / "site.json";
  const auto written = fs::last_write_time(state);

  test::Child child({test::tavrin_exe(), "verify", "--profile", "site", "--content"},
                    run.options());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well into the read
  const auto interrupted = std::chrono::steady_clock::now();
  child.signal(SIGINT);
  const auto r = child.wait(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "Abgebrochen.\n");
  EXPECT_EQ(fs::last_write_time(state), written);
}

}  // namespace
}  // namespace tavrin
