// tavrin.exe, the Windows build, under Wine against the real ProFTPD (FTPS)
// and sshd on loopback: the password goes to Wine's Credential Manager, the
// host key is pinned with the command meant for it, and a first run and a
// change run with a deletion leave the server holding the folder byte for
// byte. Run by `make windows`, which names the program in
// TAVRIN_WINDOWS_EXE.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/json_text.h"
#include "core/models.h"
#include "core/storage.h"
#include "support/process.h"
#include "support/proftpd_server.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// How the Windows program sees a path of this machine: Wine's Z: drive is /.
std::string windows_path(const fs::path& path) {
  return "Z:" + path.generic_string();
}

class WindowsProgram : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("TAVRIN_WINDOWS_EXE");
    ASSERT_NE(exe, nullptr) << "TAVRIN_WINDOWS_EXE names the tavrin.exe to test";
    exe_ = exe;
    fs::create_directories(site_);
    profile_.id = "site";
    profile_.name = "Website";
    profile_.local_root = windows_path(site_);
    profile_.credential_id = "profile-windows-e2e-" + GetParam();
    profile_.settle_seconds = 0;
    profile_.timeout_seconds = 20;
    profile_.delete_remote = true;
    if (sftp()) {
      sshd_ = std::make_unique<test::SshdServer>();
      profile_.host = "127.0.0.1";
      profile_.port = sshd_->port();
      profile_.security = "sftp";
      profile_.username = test::SshdServer::user();
      profile_.remote_root = "/data/www";
    } else {
      test::ProftpdOptions options;
      options.tls = test::ProftpdOptions::Tls::explicit_tls;
      ftpd_ = std::make_unique<test::ProftpdServer>(options);
      // The test certificate names localhost.
      profile_.host = "localhost";
      profile_.port = ftpd_->port();
      profile_.security = "ftps_explicit";
      profile_.username = ftpd_->user();
      profile_.remote_root = "/www";
    }
    ProfileStore(AppPaths::from_root(home_, home_)).save({profile_});
  }

  [[nodiscard]] bool sftp() const { return GetParam() == "sftp"; }

  test::ProcessResult tavrin(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), exe_);
    args.insert(args.begin(), TAVRIN_WINE_RUNNER);
    test::ProcessOptions o;
    o.env["TAVRIN_HOME"] = windows_path(home_);
    o.input = input;
    o.cwd = tmp_.path();
    o.timeout = std::chrono::seconds(120);
    return test::run_process(args, o);
  }

  static Json result_of(const test::ProcessResult& r) {
    EXPECT_TRUE(Json::accept(r.out)) << r.out << r.err;
    return Json::accept(r.out) ? Json::parse(r.out) : Json();
  }

  void file(const std::string& name, const std::string& content) {
    test::write_text(site_ / name, content);
    fs::last_write_time(site_ / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  [[nodiscard]] fs::path server_dir() const {
    return (sftp() ? sshd_->root() : ftpd_->root()) / profile_.remote_root.substr(1);
  }

  // name -> SHA-256 of the content, of the server below the remote root and
  // of the folder.
  static std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) {
      return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) {
        // The digest, so that a difference shows in a line.
        out[fs::relative(entry.path(), root).generic_string()] =
            sha256_hex(test::read_text(entry.path()));
      }
    }
    return out;
  }

  test::TrustTestCa trust_;
  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path site_ = tmp_ / "site";
  std::string exe_;
  Profile profile_;
  std::unique_ptr<test::ProftpdServer> ftpd_;
  std::unique_ptr<test::SshdServer> sshd_;
};

TEST_P(WindowsProgram, StoresThePasswordPinsTheKeyAndKeepsTheServerInStep) {
  const std::string password = sftp() ? test::SshdServer::password() : ftpd_->password();
  auto r = tavrin({"set-credentials", "--profile", "site", "--username", profile_.username},
                  password + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(password), std::string::npos);
  if (sftp()) {
    r = tavrin({"trust-host-key", "--profile", "site", "--fingerprint", sshd_->fingerprint()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  file("index.html", "<h1>Start</h1>");
  file("css/site.css", std::string(300'000, 'c'));
  file("alt.html", "alt");
  // The first run only takes the baseline.
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(result_of(r)["baselined"], 3) << r.out;
  EXPECT_TRUE(tree(server_dir()).empty());

  // New files, with names beyond ASCII; what the server lacks goes too.
  file("Über uns.html", "über");
  file("bilder/日本.txt", "nihon");
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree(server_dir()), tree(site_));

  // A change run: one file changed, one gone.
  file("index.html", "<h1>Neu</h1>");
  fs::remove(site_ / "alt.html");
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json result = result_of(r);
  EXPECT_EQ(result["uploaded"], 1) << r.out;
  EXPECT_EQ(result["deleted"], 1) << r.out;
  EXPECT_EQ(tree(server_dir()), tree(site_));

  // Nothing changed: nothing goes out, and the server stays as it is.
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(result_of(r)["uploaded"], 0) << r.out;
  EXPECT_EQ(tree(server_dir()), tree(site_));
}

INSTANTIATE_TEST_SUITE_P(Servers, WindowsProgram, ::testing::Values("ftps", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavrin
