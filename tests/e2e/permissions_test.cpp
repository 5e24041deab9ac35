// The modes files get on the server, through the built binary: with
// `permissions: local` the local bits over FTP (SITE CHMOD) and SFTP, with
// "server" the server's default and a note for files nobody else may read
// locally.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/binary_run.h"

namespace tavrin {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class Permissions : public ServerQuirks {
 protected:
  void SetUp() override {
    ServerQuirks::SetUp();
    // A state to start from, so that what follows is new to it.
    const auto r = tavrin({"baseline", "--profile", "site"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  void local_file(const std::string& name, const std::string& content, std::uint32_t mode) {
    file(name, content);
    ASSERT_EQ(::chmod((site / name).c_str(), mode), 0) << name;
  }

  [[nodiscard]] std::uint32_t server_mode(const std::string& name) const {
    struct stat info {};
    EXPECT_EQ(::stat((server_dir() / name).c_str(), &info), 0) << name;
    return static_cast<std::uint32_t>(info.st_mode) & 07777U;
  }

  std::vector<std::string> upload_messages() {
    const auto r = tavrin({"upload", "--profile", "site"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const Json result = result_of(r);
    EXPECT_EQ(result["failed"], 0) << r.out;
    return result.value("messages", std::vector<std::string>{});
  }
};

constexpr const char* PRIVATE_NOTE_START =
    "Lokal private Dateien werden mit den Standardrechten des Servers veröffentlicht: ";

TEST_P(Permissions, WithLocalPermissionsNewAndReplacedFilesGetTheLocalBits) {
  profile.permissions = "local";
  save_profile();
  local_file("config.php", "<?php $pw = 'x';", 0600);
  local_file("cgi-bin/run.cgi", "#!/bin/sh", 0755);
  local_file("index.html", "hallo", 0644);
  auto messages = upload_messages();
  EXPECT_EQ(server_mode("config.php"), 0600U);
  EXPECT_EQ(server_mode("cgi-bin/run.cgi"), 0755U);
  EXPECT_EQ(server_mode("index.html"), 0644U);
  for (const auto& message : messages) {
    EXPECT_THAT(message, Not(HasSubstr(PRIVATE_NOTE_START)));
  }

  // Replaced, with other bits locally: the server follows.
  local_file("config.php", "<?php $pw = 'y';", 0640);
  local_file("cgi-bin/run.cgi", "#!/bin/bash", 0750);
  (void)upload_messages();
  EXPECT_EQ(server_mode("config.php"), 0640U);
  EXPECT_EQ(server_mode("cgi-bin/run.cgi"), 0750U);
  EXPECT_EQ(server_files().at("config.php"), "<?php $pw = 'y';");
}

TEST_P(Permissions, WithServerPermissionsNewPrivateFilesAreNamedInOneNote) {
  ASSERT_EQ(profile.permissions, "server");
  local_file("config.php", "geheim", 0600);
  local_file("conf/db.ini", "geheim", 0640);
  local_file("index.html", "hallo", 0644);
  local_file("run.cgi", "#!/bin/sh", 0755);
  const auto messages = upload_messages();
  EXPECT_THAT(messages, Contains(std::string(PRIVATE_NOTE_START) +
                                 "conf/db.ini, config.php (mit permissions: local blieben ihre "
                                 "Rechte erhalten)."));
  // The server's default (umask 022), as before.
  EXPECT_EQ(server_mode("config.php"), 0644U);
  EXPECT_EQ(server_mode("run.cgi"), 0644U);

  // Replaced, they are no news: no note.
  local_file("config.php", "geheimer", 0600);
  for (const auto& message : upload_messages()) {
    EXPECT_THAT(message, Not(HasSubstr(PRIVATE_NOTE_START)));
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Permissions, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavrin
