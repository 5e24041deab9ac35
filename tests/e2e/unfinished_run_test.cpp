// Runs that do not finish, through the built binary against real ProFTPD
// and sshd: a repair killed while files are pending blinds no later check,
// and a run stopped with Ctrl+C keeps what reached the server.

#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/digest.h"
#include "e2e/binary_run.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class UnfinishedRun : public ServerQuirks {
 protected:
  [[nodiscard]] fs::path pending_file() const {
    return home / "state" / "journal" / "site.pending.json";
  }
};

// Every server copy is junk of the right size; repairs are killed as they
// start uploading, which leaves their names pending. The later checks must
// still hold every file to its local bytes, find the junk and put it right.
TEST_P(UnfinishedRun, AKilledRepairLeavesNoFileUnchecked) {
  constexpr int FILES = 40;
  for (int i = 0; i < FILES; ++i) {
    file("f" + std::to_string(i) + ".bin", std::string(400'000, static_cast<char>('a' + i % 26)));
  }
  ASSERT_EQ(tavrin({"upload", "--profile", "site"}).status, 0);
  for (int i = 0; i < FILES; ++i) {
    server_file("f" + std::to_string(i) + ".bin", std::string(400'000, '#'));
  }
  for (int kill = 0; kill < 2; ++kill) {
    std::error_code ec;
    const auto before = fs::last_write_time(pending_file(), ec);
    test::Child run({test::tavrin_exe(), "verify", "--profile", "site", "--content", "--repair"},
                    options());
    const auto give_up = Clock::now() + 30s;
    while (true) {
      std::error_code now_ec;
      const auto now = fs::last_write_time(pending_file(), now_ec);
      if (!now_ec && (ec || now != before)) {
        break;  // the repair's uploads begin
      }
      ASSERT_LT(Clock::now(), give_up) << "the repair never began";
      std::this_thread::sleep_for(1ms);
    }
    run.signal(SIGKILL);
    (void)run.wait(10s);
    ASSERT_TRUE(fs::exists(pending_file()));
  }
  const Json check = result_of(tavrin({"verify", "--profile", "site", "--content"}));
  EXPECT_EQ(check["checked"], FILES);
  EXPECT_EQ(check["unrecorded"], Json::array());
  const auto online = server_files();
  const auto junk = std::count_if(online.begin(), online.end(), [](const auto& f) {
    return f.second == std::string(400'000, '#');
  });
  EXPECT_EQ(check["different"].size(), static_cast<std::size_t>(junk));

  const auto repair = tavrin({"verify", "--profile", "site", "--content", "--repair"});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_EQ(result_of(repair)["checked"], FILES);
  EXPECT_FALSE(fs::exists(pending_file()));
  for (const auto& [name, content] : server_files()) {
    EXPECT_EQ(content, test::read_text(site / name)) << name;
  }
  const auto again = tavrin({"verify", "--profile", "site", "--content"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(result_of(tavrin({"upload", "--profile", "site"}))["uploaded"], 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, UnfinishedRun, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

// Ctrl+C once part of the files are online: the next run sends only the
// rest, as its result and the server's own log tell.
TEST(StoppedRun, CtrlCKeepsWhatArrived) {
  ASSERT_NE(std::getenv("TAVRIN_TEST_KEYRING"), nullptr)
      << "end-to-end tests run inside tests/support/with-keyring.sh";
  test::ProftpdOptions server_options;
  server_options.extra_config = {"TransferRate STOR 1500"};  // KiB/s per upload
  const test::ProftpdServer server(server_options);
  BinaryRun run;
  run.profile.parallel_connections = 2;
  run.use_ftp(server);
  run.file("index.html", "start");
  ASSERT_EQ(run.tavrin({"upload", "--profile", "site"}).status, 0);
  constexpr int FILES = 40;
  // Too large to go in groups: each outcome comes back on its own.
  for (int i = 0; i < FILES; ++i) {
    run.file("seiten/p" + std::to_string(i) + ".html",
             std::string(300'000, static_cast<char>('a' + i % 26)));
  }
  const auto arrived = [&] {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(server.root() / "www" / "seiten", ec)) {
      count += entry.path().filename().string().starts_with("p") ? 1 : 0;
    }
    return count;
  };
  test::Child upload({test::tavrin_exe(), "upload", "--profile", "site"}, run.options());
  const auto give_up = Clock::now() + 30s;
  while (arrived() < 8) {
    ASSERT_LT(Clock::now(), give_up) << "no files arrived";
    std::this_thread::sleep_for(5ms);
  }
  upload.signal(SIGINT);
  const auto stopped = upload.wait(10s);
  EXPECT_EQ(stopped.status, 130);
  EXPECT_EQ(stopped.out, "Abgebrochen.\n");
  const int online = arrived();
  ASSERT_LT(online, FILES) << "the run ended before Ctrl+C";

  const auto stores = [&] {
    const auto commands = server.commands();
    return std::count_if(commands.begin(), commands.end(),
                         [](const std::string& c) { return c.starts_with("STOR "); });
  };
  // The server logs a command once it is over: the stopped uploads'
  // aborted STORs may come in a moment late.
  auto stores_before = stores();
  for (int quiet = 0; quiet < 3; ++quiet) {
    std::this_thread::sleep_for(100ms);
    if (const auto now = stores(); now != stores_before) {
      stores_before = now;
      quiet = -1;
    }
  }
  const auto next = run.tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(next.status, 0) << next.err;
  const auto uploaded = BinaryRun::result_of(next)["uploaded"].get<int>();
  // What was online whole and confirmed is recorded; only what was under
  // way at the stop may go again.
  EXPECT_GE(uploaded, FILES - online);
  EXPECT_LE(uploaded, FILES - online + run.profile.parallel_connections);
  EXPECT_EQ(stores() - stores_before, uploaded);
  EXPECT_EQ(BinaryRun::result_of(run.tavrin({"upload", "--profile", "site"}))["uploaded"], 0);
}

}  // namespace
}  // namespace tavrin
