// Change runs against servers that refuse renames: ProFTPD that never
// renames onto an existing file (AllowOverwrite off), read meanwhile the
// way a web server serves it, and ProFTPD that renames nothing at all
// (<Limit RNFR RNTO> DenyAll), whose in-place writes the run tells, or
// fails where the profile forbids them. The built binary against real
// servers on loopback, with the password in a private Secret Service.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/binary_run.h"
#include "support/proftpd_server.h"
#include "support/random_content.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace ::testing;

class RenameRefusingServer : public ::testing::Test, protected BinaryRun {
 protected:
  void start(test::ProftpdOptions options) {
    ASSERT_NE(std::getenv("TAVRIN_TEST_KEYRING"), nullptr)
        << "end-to-end tests run inside tests/support/with-keyring.sh";
    ftpd = std::make_unique<test::ProftpdServer>(std::move(options));
    profile.port = ftpd->port();
    profile.security = "ftp";
    profile.username = ftpd->user();
    profile.remote_root = "/www";
    save_profile();
    store_password(ftpd->user(), ftpd->password());
  }

  [[nodiscard]] fs::path server_dir() const { return ftpd->root() / "www"; }

  [[nodiscard]] std::map<std::string, std::string> server_files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(server_dir())) {
      if (entry.is_regular_file()) {
        out[fs::relative(entry.path(), server_dir()).generic_string()] =
            test::read_text(entry.path());
      }
    }
    return out;
  }

  static std::vector<std::string> messages_of(const test::ProcessResult& r) {
    return result_of(r)["messages"].get<std::vector<std::string>>();
  }

  std::unique_ptr<test::ProftpdServer> ftpd;
};

// Read as a web server would while a run replaces a large file on a server
// that deletes before it renames: every read sees the whole old file, the
// whole new one or no file, never part of one.
TEST_F(RenameRefusingServer, AReaderMeanwhileNeverSeesAPartialFile) {
  test::ProftpdOptions options;
  options.allow_overwrite = false;
  start(options);
  const std::string versions[] = {test::random_bytes(9 << 20, 1), test::random_bytes(12 << 20, 2),
                                  test::random_bytes(7 << 20, 3)};
  file("big.bin", versions[0]);
  file("index.html", "eins");
  auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const fs::path live = server_dir() / "big.bin";
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, absent{0}, torn{0};
  std::thread reader([&] {
    std::string content;
    while (!stop) {
      std::ifstream in(live, std::ios::binary);
      if (!in) {
        ++absent;
        continue;
      }
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      ++reads;
      if (std::find(std::begin(versions), std::end(versions), content) == std::end(versions)) {
        ++torn;
      }
    }
  });
  for (int run = 1; run < 3; ++run) {
    file("big.bin", versions[run]);
    file("index.html", "Fassung " + std::to_string(run));
    r = tavrin({"upload", "--profile", "site"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(result_of(r)["uploaded"], 2);
    EXPECT_THAT(messages_of(r), Not(Contains(HasSubstr("Umbenennen")))) << r.out;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0) << reads << " reads, " << absent << " without the file";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(server_files(), (std::map<std::string, std::string>{{"big.bin", versions[2]},
                                                                {"index.html", "Fassung 2"}}));
}

// A server that renames nothing gets the files written in place, and the
// run says so once, with the server's refusal and how many files; a
// profile with allow_in_place false fails them instead, and the server's
// files stay as they were.
TEST_F(RenameRefusingServer, InPlaceWritesAreToldOnceAndCanBeForbidden) {
  test::ProftpdOptions options;
  options.denied_commands = {"RNFR", "RNTO"};
  start(options);
  file("a.html", "a1");
  file("b.html", "b1");
  file("c/d.html", "d1");
  auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto notes = messages_of(r);
  const auto note = std::find_if(notes.begin(), notes.end(), [](const std::string& m) {
    return m.starts_with("Der Server verweigert das Umbenennen (550 ");
  });
  ASSERT_NE(note, notes.end()) << r.out;
  EXPECT_THAT(*note, EndsWith("); 3 Dateien wurden direkt unter ihrem Namen geschrieben "
                              "– Besucher können dabei halb geschriebene Dateien sehen."));
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                          [](const std::string& m) { return m.find("Umbenennen") != m.npos; }),
            1);
  EXPECT_EQ(server_files(), (std::map<std::string, std::string>{
                                {"a.html", "a1"}, {"b.html", "b1"}, {"c/d.html", "d1"}}));

  profile.allow_in_place = false;
  save_profile();
  file("a.html", "a2");
  r = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(result_of(r)["failed"], 1);
  EXPECT_THAT(
      messages_of(r),
      Contains(AllOf(HasSubstr(": Der Server verweigert das Umbenennen (550 "),
                     EndsWith("); /www/a.html wurde nicht hochgeladen, weil das Profil das "
                              "direkte Schreiben unter dem Namen verbietet (allow_in_place: "
                              "false). Die Datei auf dem Server bleibt unverändert."))))
      << r.out;
  EXPECT_EQ(server_files(), (std::map<std::string, std::string>{
                                {"a.html", "a1"}, {"b.html", "b1"}, {"c/d.html", "d1"}}));
}

}  // namespace
}  // namespace tavrin
