#pragma once
// What end-to-end tests of the built binary stand on: a home folder, a local
// site folder, a profile whose password is in the keyring of
// with-keyring.sh, and, for cases that hold for both protocols, a real
// ProFTPD or sshd on loopback.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json_text.h"
#include "core/model/models.h"
#include "core/state/storage.h"
#include "support/process.h"
#include "support/proftpd_server.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {

// What the binary needs around it: a home folder, a local site folder and a
// profile whose password is in the keyring.
class BinaryRun {
 public:
  BinaryRun() {
    std::filesystem::create_directories(site);
    profile.id = "site";
    profile.name = "Website";
    profile.local_root = site.string();
    profile.host = "127.0.0.1";
    profile.credential_id = "profile-site";
    profile.settle_seconds = 0;
    profile.timeout_seconds = 10;
    profile.delete_remote = true;
  }

  // The profile over plain FTP to `server`'s folder /www, saved with its
  // password in the keyring.
  void use_ftp(const test::FtpTestServer& server) {
    profile.port = server.port();
    profile.security = "ftp";
    profile.username = server.user();
    profile.remote_root = "/www";
    save_profile();
    store_password(server.user(), server.password());
  }

  void save_profile() { ProfileStore(AppPaths::from_root(home, home)).save({profile}); }

  void store_password(const std::string& user, const std::string& password) {
    const auto r =
        tavrin({"set-credentials", "--profile", "site", "--username", user}, password + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A file with a time well in the past, so no settle time holds it back.
  void file(const std::string& name, const std::string& content) {
    test::write_text(site / name, content);
    std::filesystem::last_write_time(
        site / name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }

  test::ProcessOptions options(const std::string& input = "") {
    test::ProcessOptions o;
    o.env["TAVRIN_HOME"] = home.string();
    o.input = input;
    o.cwd = tmp.path();
    return o;
  }

  test::ProcessResult tavrin(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), test::tavrin_exe());
    return test::run_process(args, options(input));
  }

  static Json result_of(const test::ProcessResult& r) {
    EXPECT_TRUE(Json::accept(r.out)) << r.out << r.err;
    return Json::accept(r.out) ? Json::parse(r.out) : Json();
  }

  test::TempDir tmp;
  std::filesystem::path home = tmp / "home";
  std::filesystem::path site = tmp / "site";
  Profile profile;
};

// Every case over FTP (ProFTPD) and SFTP (sshd).
class ServerQuirks : public ::testing::TestWithParam<std::string>, protected BinaryRun {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TAVRIN_TEST_KEYRING"), nullptr)
        << "end-to-end tests run inside tests/support/with-keyring.sh";
    if (sftp()) {
      sshd = std::make_unique<test::SshdServer>();
      profile.port = sshd->port();
      profile.security = "sftp";
      profile.username = test::SshdServer::user();
      profile.host_key_fingerprint = sshd->fingerprint();
      profile.remote_root = "/data/www";
    } else {
      // "ftps": explicit TLS; "ftp_digest": a server that offers HASH and
      // XSHA256 (mod_digest).
      test::ProftpdOptions options;
      if (GetParam() == "ftps") {
        options.tls = test::ProftpdOptions::Tls::explicit_tls;
        profile.host = "localhost";
        trust.emplace();
      } else if (GetParam() == "ftp_digest") {
        options.extra_config = {"ModulePath /usr/lib/proftpd", "LoadModule mod_digest.c"};
      }
      ftpd = std::make_unique<test::ProftpdServer>(options);
      profile.port = ftpd->port();
      profile.security = GetParam() == "ftps" ? "ftps_explicit" : "ftp";
      profile.username = ftpd->user();
      profile.remote_root = "/www";
    }
    save_profile();
    store_password(profile.username, sftp() ? test::SshdServer::password() : ftpd->password());
  }

  [[nodiscard]] bool sftp() const { return GetParam() == "sftp"; }

  // The folder on the server's disk that "/" of the server's user is.
  [[nodiscard]] std::filesystem::path server_root() const {
    return sftp() ? sshd->root() : ftpd->root();
  }

  // The folder on the server's disk that the profile's remote root names.
  [[nodiscard]] std::filesystem::path server_dir() const {
    return server_root() / profile.remote_root.substr(1);
  }

  // A file below the profile's remote root, written on the server's disk
  // and owned by the server's user.
  void server_file(const std::string& relative, const std::string& content) const {
    const std::string below_root = profile.remote_root.substr(1) + "/" + relative;
    if (sftp()) {
      sshd->put_file(below_root, content);
    } else {
      ftpd->put_file(below_root, content);
    }
  }

  // What the server holds below the remote root: name -> content.
  [[nodiscard]] std::map<std::string, std::string> server_files() const {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(server_dir())) {
      return out;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server_dir())) {
      if (entry.is_regular_file()) {
        out[std::filesystem::relative(entry.path(), server_dir()).generic_string()] =
            test::read_text(entry.path());
      }
    }
    return out;
  }

  std::unique_ptr<test::ProftpdServer> ftpd;
  std::unique_ptr<test::SshdServer> sshd;
  std::optional<test::TrustTestCa> trust;  // for "ftps"
};

}  // namespace tavrin
