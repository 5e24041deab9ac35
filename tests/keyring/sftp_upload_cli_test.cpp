// Change runs over SFTP as a user meets them: the built binary, a profile
// file, the password stored with `set-credentials` in the keyring of
// with-keyring.sh, and a real sshd on loopback, with server mirroring.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state/credentials.h"
#include "core/state/storage.h"
#include "keyring/keyring_support.h"
#include "platform/credential_backend.h"
#include "support/process.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::SshdServer;
using test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SftpUploadCli : public test::KeyringTest {
 protected:
  SshdServer server;
  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path site = tmp / "site";
  AppPaths paths = AppPaths::from_root(home, home);

  void SetUp() override {
    KeyringTest::SetUp();
    paths.ensure();
    fs::create_directories(site);
    Profile p;
    p.id = "shop";
    p.name = "Shop";
    p.local_root = site.string();
    p.host = "127.0.0.1";
    p.port = server.port();
    p.security = "sftp";
    p.remote_root = "/data/www";
    p.username = SshdServer::user();
    p.credential_id = "profile-manual-shop";
    p.timeout_seconds = 10;
    p.settle_seconds = 0;
    p.delete_remote = true;
    p.host_key_fingerprint = server.fingerprint();
    p.exclude_patterns = {"*.tmp"};
    ProfileStore(paths).save({p});
  }

  test::ProcessResult tavrin(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), {test::tavrin_exe(), "--home", home.string()});
    test::ProcessOptions options;
    options.input = input;
    options.cwd = tmp.path();
    options.timeout = 60s;
    return test::run_process(args, options);
  }

  // The result of a change run, checked for success.
  nlohmann::json upload() {
    const auto r = tavrin({"upload", "--profile", "shop"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return nlohmann::json::parse(r.out);
  }

  [[nodiscard]] std::vector<std::string> server_tree() const {
    return test::list_tree(server.data_dir() / "www");
  }
};

TEST_F(SftpUploadCli, ChangeRunsMirrorTheFolderOntoTheServer) {
  auto r = tavrin({"set-credentials", "--profile", "shop"}, SshdServer::password() + "\n");
  ASSERT_EQ(r.status, 0) << r.err;

  write_text(site / "index.html", "<h1>Start</h1>");
  write_text(site / "css/site.css", "body{}");
  write_text(site / "img/deep/logo.svg", "<svg/>");
  write_text(site / "scratch.tmp", "excluded");
  server.put_file("data/www/old.html", "stale");
  server.put_file("data/www/css/old.css", "stale");

  // The first run puts the folder online and deletes nothing.
  nlohmann::json result = upload();
  EXPECT_EQ(result["baselined"], 0);
  EXPECT_EQ(result["uploaded"], 3);
  EXPECT_EQ(result["deleted"], 0);
  EXPECT_THAT(server_tree(), ElementsAre("css/", "css/old.css", "css/site.css", "img/", "img/deep/",
                                         "img/deep/logo.svg", "index.html", "old.html"));

  // Unchanged, but missing on the server: uploaded; excess server files go.
  fs::remove(server.data_dir() / "www/index.html");
  result = upload();
  EXPECT_EQ(result["scanned"], 3);
  EXPECT_EQ(result["uploaded"], 1);
  EXPECT_EQ(result["deleted"], 2);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_THAT(server_tree(), ElementsAre("css/", "css/site.css", "img/", "img/deep/",
                                         "img/deep/logo.svg", "index.html"));
  EXPECT_EQ(read_text(server.data_dir() / "www/css/site.css"), "body{}");

  result = upload();
  EXPECT_EQ(result["uploaded"], 0);
  EXPECT_EQ(result["deleted"], 0);

  write_text(site / "index.html", "<h1>Neu</h1>");
  fs::remove(site / "css/site.css");
  result = upload();
  EXPECT_EQ(result["uploaded"], 1);
  EXPECT_EQ(result["deleted"], 1);
  EXPECT_EQ(read_text(server.data_dir() / "www/index.html"), "<h1>Neu</h1>");
  EXPECT_THAT(server_tree(),
              ElementsAre("css/", "img/", "img/deep/", "img/deep/logo.svg", "index.html"));
  EXPECT_THAT(read_text(paths.transfer_log()), HasSubstr("/data/www/index.html"));

  // The password reached the server only: no file of Tavrin's holds it.
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_text(entry.path()).find(SshdServer::password()), std::string::npos)
          << entry.path();
    }
  }
}

TEST_F(SftpUploadCli, AChangedHostKeyEndsTheRunBeforeTheLogin) {
  ASSERT_EQ(tavrin({"set-credentials", "--profile", "shop"}, SshdServer::password() + "\n").status,
            0);
  write_text(site / "a.html", "a");
  ASSERT_EQ(tavrin({"baseline", "--profile", "shop"}).status, 0);
  auto profiles = ProfileStore(paths).load();
  profiles[0].host_key_fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  ProfileStore(paths).save(profiles);
  const auto r = tavrin({"upload", "--profile", "shop"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Fehler: SSH-Host-Key stimmt nicht mit dem gespeicherten Fingerprint "
            "überein: erwartet SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA, "
            "empfangen " +
                server.fingerprint() + "\n");
  EXPECT_THAT(server.log(), ::testing::Not(HasSubstr("userauth")));
  EXPECT_THAT(server_tree(), ::testing::IsEmpty());
}

// A password with a NUL, put into the keyring by another program: libssh
// would send it cut short, another secret. Nothing is sent at all.
TEST_F(SftpUploadCli, AStoredPasswordWithNulIsRefusedBeforeAnyLogin) {
  platform::system_credential_backend()->write(credential_target_name("profile-manual-shop"),
                                               SshdServer::user(),
                                               SshdServer::password() + std::string("\0x", 2));
  write_text(site / "a.html", "a");
  ASSERT_EQ(tavrin({"baseline", "--profile", "shop"}).status, 0);
  write_text(site / "a.html", "neu");
  const auto r = tavrin({"upload", "--profile", "shop"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Fehler: Das gespeicherte Kennwort für die Zugangs-ID profile-manual-shop enthält ein "
            "NUL-Zeichen und wird nicht gesendet; bitte die Zugangsdaten neu speichern.\n");
  EXPECT_THAT(server.log(), ::testing::Not(HasSubstr("userauth")));
  EXPECT_THAT(server_tree(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tavrin
