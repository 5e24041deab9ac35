// Change runs against what a server holds or does that the local folder
// never shows: names with a backslash, a server folder that does not exist
// yet, a Ctrl+C in the middle of an upload, a server that trickles, servers
// without MLSD or without names that begin with a dot. The built binary
// against real ProFTPD, vsftpd, Pure-FTPd and sshd on loopback (scripted
// servers only where a real one cannot trickle), with the password in a
// private Secret Service.

#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/state/storage.h"
#include "e2e/binary_run.h"
#include "support/other_ftp_servers.h"
#include "support/process.h"
#include "support/proftpd_server.h"
#include "support/scripted_ftp_server.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::run_process;
using test::TempDir;
using test::write_text;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr const char* BACKSLASH_NOTE =
    "Serverdatei mit Backslash im Namen übergangen (entspricht keiner lokalen Datei): ";

TEST_P(ServerQuirks, ServerNamesWithABackslashAreLeftAloneWithANote) {
  file("a/b.txt", "lokal");
  file("c.txt", "c");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  server_file("a/b.txt", "lokal");
  // Ordinary names on a Linux server; mapped as paths they would name
  // a/b.txt and etc/x.
  server_file("a\\b.txt", "nur auf dem Server");
  server_file("\\etc\\x", "nur auf dem Server");
  server_file("alt.html", "weg");
  const std::map<std::string, std::string> kept = {{"\\etc\\x", "nur auf dem Server"},
                                                   {"a/b.txt", "lokal"},
                                                   {"a\\b.txt", "nur auf dem Server"},
                                                   {"c.txt", "c"}};

  auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json result = result_of(r);
  EXPECT_EQ(result["uploaded"], 1);  // c.txt, missing on the server
  EXPECT_EQ(result["deleted"], 1);   // alt.html
  EXPECT_EQ(result["messages"], Json::array({std::string(BACKSLASH_NOTE) + "\\etc\\x",
                                             std::string(BACKSLASH_NOTE) + "a\\b.txt"}));
  EXPECT_EQ(server_files(), kept);

  // Nothing was mapped onto a/b.txt, so nothing needs uploading again.
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  result = result_of(r);
  EXPECT_EQ(result["uploaded"], 0);
  EXPECT_EQ(result["deleted"], 0);
  EXPECT_EQ(result["messages"].size(), 2U);
  EXPECT_EQ(server_files(), kept);
}

TEST_P(ServerQuirks, FirstMirroringRunToARootThatDoesNotExistYetCreatesIt) {
  profile.remote_root += "/neu/ordner";
  save_profile();
  file("index.html", "i");
  file("css/a.css", "a");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  ASSERT_FALSE(fs::exists(server_dir()));

  auto r = tavrin({"upload", "--profile", "site", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(result_of(r)["uploaded"], 2);
  EXPECT_EQ(result_of(r)["deleted"], 0);
  EXPECT_FALSE(fs::exists(server_dir()));

  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(result_of(r)["uploaded"], 2);
  EXPECT_EQ(result_of(r)["failed"], 0);
  EXPECT_EQ(server_files(),
            (std::map<std::string, std::string>{{"css/a.css", "a"}, {"index.html", "i"}}));
}

TEST_P(ServerQuirks, CtrlCDuringALargeUploadLeavesNoTemporaryFileOnTheServer) {
  profile.delete_remote = false;
  save_profile();
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  file("big.bin", "");
  fs::resize_file(site / "big.bin", 1ULL << 30);  // sparse: read fast, sent for a while
  fs::last_write_time(site / "big.bin", fs::file_time_type::clock::now() - 1h);

  test::Child run({test::tavrin_exe(), "upload", "--profile", "site"}, options());
  // Interrupt once the temporary copy is on the server and growing.
  const auto give_up = Clock::now() + 30s;
  const auto temporary_growing = [&] {
    if (!fs::exists(server_dir())) {
      return false;
    }
    for (const auto& entry : fs::directory_iterator(server_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".big.bin.tavrin-") && name.ends_with(".part") &&
          entry.file_size() > 0) {
        return true;
      }
    }
    return false;
  };
  while (!temporary_growing()) {
    ASSERT_LT(Clock::now(), give_up) << "no temporary copy appeared on the server";
    std::this_thread::sleep_for(5ms);
  }
  const auto interrupted = Clock::now();
  run.signal(SIGINT);
  const auto r = run.wait(30s);
  EXPECT_LT(Clock::now() - interrupted, 5s);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "Abgebrochen.\n");
  EXPECT_TRUE(server_files().empty()) << server_files().begin()->first;
}

// Many small files in many new folders over several connections: the
// server ends up holding exactly the site, and a second run with some
// files changed replaces exactly those.
TEST_P(ServerQuirks, ManySmallFilesInNewFoldersLandExactly) {
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "Ordner " + std::to_string(i % 5) + "/über " + std::to_string(i % 15) +
                             "/Seite " + std::to_string(i) + ".html";
    files[name] =
        std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26));
  }
  files["Ordner 1/groß.bin"] = std::string(700'000, 'g');
  for (const auto& [name, content] : files) {
    file(name, content);
  }
  auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(result_of(r)["uploaded"], 151);
  EXPECT_EQ(server_files(), files);
  EXPECT_EQ(StateStore(AppPaths::from_root(home, home)).load("site")->size(), 151u);

  for (int i = 0; i < 150; i += 7) {
    const std::string name = "Ordner " + std::to_string(i % 5) + "/über " + std::to_string(i % 15) +
                             "/Seite " + std::to_string(i) + ".html";
    files[name] = "neu " + std::to_string(i);
    file(name, files[name]);
  }
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(result_of(r)["uploaded"], 22);
  EXPECT_EQ(server_files(), files);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServerQuirks, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

// Servers as many hosters run them, with the program as a user starts it.
class OtherFtpServers : public ::testing::Test, protected BinaryRun {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TAVRIN_TEST_KEYRING"), nullptr)
        << "end-to-end tests run inside tests/support/with-keyring.sh";
  }

  // Everything below the server's /www, temporary copies included.
  static std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) {
        out[fs::relative(entry.path(), dir).generic_string()] = read_text(entry.path());
      }
    }
    return out;
  }
};

TEST_F(OtherFtpServers, MirroringChangeRunOnVsftpdLeavesTheServerEqualToTheFolder) {
  // vsftpd has no MLSD and refuses a missing file with "550 Failed to open
  // file.": the listing comes from LIST, absence from that listing.
  test::VsftpdServer server;
  use_ftp(server);
  file("index.html", "v1");
  file("css/site.css", "body{}");
  file("Bilder/schöne grüße.txt", "ü");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  server.put_file("www/index.html", "v1");
  server.put_file("www/css/site.css", "body{}");
  server.put_file("www/alt.html", "weg");
  server.put_file("www/.alt-versteckt", "weg");
  server.put_file("www/leer/alt/x.txt", "weg");
  file("index.html", "v2");
  file("neu.html", "neu");

  // Three files, and the two folders they leave empty.
  auto r = tavrin({"upload", "--profile", "site", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(result_of(r)["deleted"], 5);

  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json result = result_of(r);
  EXPECT_EQ(result["uploaded"], 3);  // index.html, neu.html, the missing Bilder/...
  EXPECT_EQ(result["deleted"], 5);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_FALSE(fs::exists(server.root() / "www/leer"));
  EXPECT_EQ(files_below(server.root() / "www"),
            (std::map<std::string, std::string>{{"Bilder/schöne grüße.txt", "ü"},
                                                {"css/site.css", "body{}"},
                                                {"index.html", "v2"},
                                                {"neu.html", "neu"}}));
  EXPECT_THAT(server.commands(), ::testing::Contains("LIST -a"));
}

TEST_F(OtherFtpServers, PureFtpdRefusingDotNamesTakesEveryFileAtomicallyWithoutLeftovers) {
  test::OtherFtpOptions options;
  options.refuse_dot_names = true;
  test::PureFtpdServer server(options);
  use_ftp(server);
  profile.delete_remote = false;
  save_profile();
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  server.put_file("www/index.html", "alt");
  for (int i = 0; i < 8; ++i) {
    file("seiten/seite-" + std::to_string(i) + ".html", std::string(1000 + i, 'a' + i));
  }
  file("index.html", "neu");

  const auto started = Clock::now();
  const auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(Clock::now() - started, 20s) << "no retries with fresh logins";
  const Json result = result_of(r);
  EXPECT_EQ(result["uploaded"], 9);
  EXPECT_EQ(result["failed"], 0);
  const auto files = files_below(server.root() / "www");
  EXPECT_EQ(files.size(), 9U);
  EXPECT_EQ(files.at("index.html"), "neu");
  for (const auto& [name, content] : files) {
    EXPECT_EQ(name.find(".tavrin-"), std::string::npos) << name;
  }
  EXPECT_EQ(files.at("seiten/seite-7.html"), std::string(1007, 'h'));
}

// A server that sends its listing one byte at a time must not hold the run
// (and the profile's lock) longer than about one time-out.
class TricklingServer : public ::testing::Test, protected BinaryRun {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TAVRIN_TEST_KEYRING"), nullptr)
        << "end-to-end tests run inside tests/support/with-keyring.sh";
    profile.timeout_seconds = 2;
  }

  // A mirroring run whose listing trickles ends with a time-out in time.
  void expect_listing_time_out() {
    file("a.html", "a");
    ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
    const auto started = Clock::now();
    const auto r = tavrin({"upload", "--profile", "site"});
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err,
                AllOf(StartsWith("Fehler: Zeitüberschreitung"), HasSubstr("weniger als 1 KiB")));
  }
};

TEST_F(TricklingServer, FtpListingTimesOut) {
  test::ScriptedFtpServer::Script script;
  script.trickle = 500ms;
  test::ScriptedFtpServer server(script);
  server.put_file("/old.html", "alt");
  profile.port = server.port();
  profile.security = "ftp";
  profile.username = "user";
  save_profile();
  store_password("user", "secret");
  expect_listing_time_out();
}

TEST_F(TricklingServer, SftpListingTimesOut) {
  test::SshdOptions options;
  options.subsystem_program = TAVRIN_SCRIPTED_SFTP_PROXY;
  options.subsystem_args = {"--trickle=READDIR"};
  test::SshdServer server(options);
  server.put_file("data/old.html", "alt");
  profile.port = server.port();
  profile.security = "sftp";
  profile.username = test::SshdServer::user();
  profile.host_key_fingerprint = server.fingerprint();
  profile.remote_root = server.remote_data_dir();
  save_profile();
  store_password(test::SshdServer::user(), test::SshdServer::password());
  expect_listing_time_out();
}

}  // namespace
}  // namespace tavrin
