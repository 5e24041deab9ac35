// What the state records is what reached the server, under hostile timing:
// files rewritten while they upload, runs killed once a new version is
// online, an explicit upload racing a change run. The built binary against
// real ProFTPD and sshd on loopback; afterwards server and folder are
// compared byte for byte.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/binary_run.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;
using Clock = std::chrono::steady_clock;

class Integrity : public ServerQuirks {
 protected:
  // What the folder holds: name -> content.
  [[nodiscard]] std::map<std::string, std::string> local_files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(site)) {
      if (entry.is_regular_file()) {
        out[fs::relative(entry.path(), site).generic_string()] = read_text(entry.path());
      }
    }
    return out;
  }

  // Server files whose names mark them as temporary copies.
  [[nodiscard]] std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    if (!fs::exists(server_dir())) {
      return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(server_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tavrin-") != std::string::npos && name.ends_with(".part")) {
        out.push_back(fs::relative(entry.path(), server_dir()).generic_string());
      }
    }
    return out;
  }

  // A file of `size` bytes that reads fast (sparse) but takes a while to
  // send, with `head` at its start and `tail` at its end.
  void large_file(const std::string& name, std::uintmax_t size, const std::string& head,
                  const std::string& tail) {
    file(name, "");
    fs::resize_file(site / name, size);
    patch(name, head, tail);
    fs::last_write_time(site / name, fs::file_time_type::clock::now() - 1h);
  }

  // Rewrites the start and the end of a file in place, as an editor saving
  // over it would; the size stays.
  void patch(const std::string& name, const std::string& head, const std::string& tail) {
    std::fstream out(site / name, std::ios::in | std::ios::out | std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.seekp(-static_cast<std::streamoff>(tail.size()), std::ios::end);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }

  // The first and last `n` bytes of a server file.
  [[nodiscard]] std::pair<std::string, std::string> server_ends(const std::string& name,
                                                                std::size_t n) const {
    std::ifstream in(server_dir() / name, std::ios::binary);
    std::string head(n, '\0');
    std::string tail(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    in.seekg(-static_cast<std::streamoff>(n), std::ios::end);
    in.read(tail.data(), static_cast<std::streamsize>(n));
    return {head, tail};
  }

  // Waits until a temporary copy of `name` is on the server and growing.
  void wait_for_temporary_of(const std::string& name) const {
    const auto give_up = Clock::now() + 30s;
    for (;;) {
      ASSERT_LT(Clock::now(), give_up) << "no temporary copy of " << name << " appeared";
      if (fs::exists(server_dir())) {
        for (const auto& entry : fs::directory_iterator(server_dir())) {
          const std::string found = entry.path().filename().string();
          if (found.find(name + ".tavrin-") != std::string::npos && entry.file_size() > 0) {
            return;
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  Json quiet_run() {
    const auto r = tavrin({"upload", "--profile", "site"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return result_of(r);
  }
};

// A site generator rewrites pages (open with truncation, a moment of
// rendering, the same bytes again) while a run uploads them: no page may
// stay empty or partial on the server once the generator has stopped.
TEST_P(Integrity, FilesRewrittenWithTheSameBytesWhileUploadingEndWholeOnTheServer) {
  profile.delete_remote = false;
  save_profile();
  std::vector<std::string> pages;
  for (int i = 0; i < 60; ++i) {
    pages.push_back("seiten/seite-" + std::to_string(i) + ".html");
    file(pages.back(), "alt " + std::to_string(i));
  }
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  std::map<std::string, std::string> content;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    content[pages[i]] = std::string(2000 + i * 300, static_cast<char>('a' + i % 26));
    file(pages[i], content[pages[i]]);
  }

  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> stop{false};
    std::thread generator([&] {
      while (!stop) {
        std::vector<int> open_files;
        for (const auto& page : pages) {
          open_files.push_back(::open((site / page).c_str(), O_WRONLY | O_TRUNC));
        }
        std::this_thread::sleep_for(20ms);  // rendering
        for (std::size_t i = 0; i < pages.size(); ++i) {
          const std::string& bytes = content[pages[i]];
          EXPECT_EQ(::write(open_files[i], bytes.data(), bytes.size()),
                    static_cast<ssize_t>(bytes.size()));
          ::close(open_files[i]);
        }
        std::this_thread::sleep_for(30ms);
      }
    });
    const auto r = tavrin({"upload", "--profile", "site"});
    stop = true;
    generator.join();
    // Pages caught mid-rewrite on every attempt wait for the next run;
    // none may count as done, nor as failed.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(result_of(r)["failed"], 0) << r.out;
  }
  quiet_run();
  quiet_run();
  EXPECT_EQ(server_files(), local_files());
  EXPECT_THAT(temporaries(), ::testing::IsEmpty());
}

// A generator rewrites a page all through its attempts (each with other
// bytes than the scan saw): the page waits for the next run as one still
// being written, the run succeeds, and the next run takes the page as it
// then stands.
TEST_P(Integrity, APageRewrittenThroughAllItsAttemptsWaitsForTheNextRunWithoutFailing) {
  profile.delete_remote = false;
  profile.parallel_connections = 1;
  save_profile();
  file("b-seite.html", "alt");
  server_file("b-seite.html", "alt");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  // Goes first, and is still on its way when the generator starts.
  large_file("a-gross.bin", 256ULL << 20, "kopf", "ende");
  file("b-seite.html", "neu");

  test::Child run({test::tavrin_exe(), "upload", "--profile", "site"}, options());
  wait_for_temporary_of("a-gross.bin");
  std::atomic<bool> stop{false};
  std::thread generator([&] {
    for (int i = 0; !stop; ++i) {
      write_text(site / "b-seite.html", "Fassung " + std::to_string(i));
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto r = run.wait(60s);
  stop = true;
  generator.join();
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const Json result = result_of(r);
  EXPECT_EQ(result["uploaded"], 1);
  EXPECT_EQ(result["skipped_unsettled"], 1);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_EQ(result["messages"], Json::array({"Noch in Bearbeitung, folgt im nächsten Lauf: " +
                                             (site / "b-seite.html").string()}));
  EXPECT_EQ(read_text(server_dir() / "b-seite.html"), "alt");

  const Json next = quiet_run();
  EXPECT_EQ(next["uploaded"], 1);
  EXPECT_EQ(read_text(server_dir() / "b-seite.html"), read_text(site / "b-seite.html"));
}

// A run stopped (Ctrl+C) or killed once a changed page is online, then the
// page put back as it was: the next run must put the old version back,
// though the state still holds its record; and a killed run's temporary
// copy goes with the next run, which mirrors nothing.
TEST_P(Integrity, ARunEndedAfterANewVersionWentOnlineLeavesThatFileToUploadAgain) {
  profile.delete_remote = false;
  save_profile();
  for (const int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig == SIGINT ? "Ctrl+C" : "SIGKILL");
    fs::remove_all(site);
    fs::remove_all(server_dir());
    file("a-seite.html", "Version 1");
    ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
    file("a-seite.html", "Version 2");
    large_file("z-gross.bin", 1ULL << 30, "kopf", "ende");

    test::Child run({test::tavrin_exe(), "upload", "--profile", "site"}, options());
    const auto give_up = Clock::now() + 30s;
    const fs::path page = server_dir() / "a-seite.html";
    while (!fs::exists(page) || read_text(page) != "Version 2") {
      ASSERT_LT(Clock::now(), give_up) << "the new version never arrived";
      std::this_thread::sleep_for(5ms);
    }
    wait_for_temporary_of("z-gross.bin");
    run.signal(sig);
    (void)run.wait(30s);

    // Back to the old page, and the big file is no longer wanted.
    file("a-seite.html", "Version 1");
    fs::remove(site / "z-gross.bin");
    const Json result = quiet_run();
    EXPECT_EQ(result["uploaded"], 1);
    EXPECT_EQ(read_text(page), "Version 1");
    EXPECT_THAT(temporaries(), ::testing::IsEmpty());
    EXPECT_EQ(quiet_run()["uploaded"], 0);
  }
}

// An explicit upload reads a file that an editor saves over while it goes
// out: the server must end with the new version whole, never the old start
// with the new end; a change run beside it changes nothing about that.
TEST_P(Integrity, AnExplicitUploadNeverPutsATornOrOlderCopyOverANewerOne) {
  profile.delete_remote = false;
  save_profile();
  const std::uintmax_t size = 256ULL << 20;
  large_file("daten.bin", size, "alt-kopf", "alt-ende");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);

  test::Child explicit_upload(
      {test::tavrin_exe(), "upload", "--profile", "site", "--path", (site / "daten.bin").string()},
      options());
  wait_for_temporary_of("daten.bin");
  patch("daten.bin", "neu-kopf", "neu-ende");
  const auto r = explicit_upload.wait(120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto new_version = std::make_pair(std::string("neu-kopf"), std::string("neu-ende"));
  ASSERT_EQ(fs::file_size(server_dir() / "daten.bin"), size);
  EXPECT_EQ(server_ends("daten.bin", 8), new_version);

  // The change run and an explicit upload at once end the same way.
  patch("daten.bin", "alt-kopf", "alt-ende");
  test::Child again(
      {test::tavrin_exe(), "upload", "--profile", "site", "--path", (site / "daten.bin").string()},
      options());
  wait_for_temporary_of("daten.bin");
  patch("daten.bin", "neu-kopf", "neu-ende");
  const auto changed = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_EQ(again.wait(120s).status, 0);
  EXPECT_EQ(server_ends("daten.bin", 8), new_version);
  EXPECT_THAT(temporaries(), ::testing::IsEmpty());
  EXPECT_EQ(quiet_run()["uploaded"], 0);
}

// A mirroring run lists the temporary copy of an explicit upload still
// running: it must leave it alone, and the explicit upload must end with
// the file whole in place.
TEST_P(Integrity, AMirroringRunLeavesARunningExplicitUploadsTemporaryCopyAlone) {
  const std::uintmax_t size = 512ULL << 20;
  // The change run itself leaves the big file to the explicit upload.
  profile.exclude_patterns = {"*.bin"};
  save_profile();
  file("index.html", "i");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  large_file("video.bin", size, "anfang", "schluss");

  test::Child explicit_upload(
      {test::tavrin_exe(), "upload", "--profile", "site", "--path", (site / "video.bin").string()},
      options());
  wait_for_temporary_of("video.bin");
  const auto mirror = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(mirror.status, 0) << mirror.out << mirror.err;
  EXPECT_EQ(result_of(mirror)["deleted"], 0);
  const auto r = explicit_upload.wait(120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(server_dir() / "video.bin"));
  EXPECT_EQ(fs::file_size(server_dir() / "video.bin"), size);
  EXPECT_EQ(server_ends("video.bin", 7).second, "schluss");
  EXPECT_THAT(temporaries(), ::testing::IsEmpty());
}

// A private configuration file and a CGI script replaced by their new
// versions keep their modes on the server; a new file gets the server's
// default.
TEST_P(Integrity, AReplacementKeepsTheModeOfTheFileItReplaces) {
  profile.delete_remote = false;
  save_profile();
  file("config.php", "<?php $pw = 'alt';");
  file("run.cgi", "#!/bin/sh\necho alt");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  server_file("config.php", "<?php $pw = 'alt';");
  server_file("run.cgi", "#!/bin/sh\necho alt");
  const auto mode_of = [&](const std::string& name) {
    return fs::status(server_dir() / name).permissions() & fs::perms::mask;
  };
  fs::permissions(server_dir() / "config.php", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(server_dir() / "run.cgi", fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
  file("config.php", "<?php $pw = 'neu';");
  file("run.cgi", "#!/bin/sh\necho neu");
  file("neu.html", "neu");
  const Json result = quiet_run();
  EXPECT_EQ(result["uploaded"], 3);
  EXPECT_EQ(read_text(server_dir() / "config.php"), "<?php $pw = 'neu';");
  EXPECT_EQ(mode_of("config.php"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of("run.cgi"), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  EXPECT_NE(mode_of("neu.html") & fs::perms::owner_read, fs::perms::none);
  EXPECT_EQ(mode_of("neu.html") & fs::perms::owner_exec, fs::perms::none);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Integrity, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavrin
