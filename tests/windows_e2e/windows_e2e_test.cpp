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

#include "core/base/digest.h"
#include "core/base/json_text.h"
#include "core/model/models.h"
#include "core/state/storage.h"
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
  // The first run finds the server empty and puts the folder online.
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(result_of(r)["uploaded"], 3) << r.out;
  EXPECT_EQ(result_of(r)["baselined"], 0) << r.out;
  EXPECT_EQ(tree(server_dir()), tree(site_));

  // New files, with names beyond ASCII.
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

// UTF-16LE with a byte-order mark, the form of a .reg file that carries any
// character. ASCII and two-byte UTF-8 are all the fixture needs.
std::string utf16_file(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned code = static_cast<unsigned char>(utf8[i]);
    if (code >= 0xC0 && i + 1 < utf8.size()) {
      code = ((code & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
    }
    out += static_cast<char>(code & 0xFF);
    out += static_cast<char>(code >> 8);
  }
  return out;
}

TEST(WindowsFlingImport, ReadsTheAccountsFromTheRegistrysThirtyTwoBitView) {
  const char* exe = std::getenv("TAVRIN_WINDOWS_EXE");
  ASSERT_NE(exe, nullptr) << "TAVRIN_WINDOWS_EXE names the tavrin.exe to test";
  test::TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  // Fling is a 32-bit program: its machine-wide keys lie in WOW6432Node.
  const std::string key =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\NCH Software\\Fling\\Accounts";
  test::write_text(tmp / "fling.reg", utf16_file("Windows Registry Editor Version 5.00\r\n\r\n" +
                                                 key + "]\r\n\r\n" + key +
                                                 "\\7]\r\n\"RemoteType\"=\"0\"\r\n"
                                                 "\"FtpServer\"=\"ftp.example.org:2121\"\r\n"
                                                 "\"LocalFolder\"=\"C:\\\\Web\\\\Müller\"\r\n"
                                                 "\"FtpUserName\"=\"müller\"\r\n"
                                                 "\"FtpDescription\"=\"Seite Müller\"\r\n"
                                                 "\"FtpDirectory\"=\"/htdocs\"\r\n"
                                                 "\"FtpUseExplicitSSL\"=\"1\"\r\n\r\n" +
                                                 key +
                                                 "\\8]\r\n\"RemoteType\"=\"1\"\r\n"
                                                 "\"FtpServer\"=\"192.0.2.1\"\r\n"
                                                 "\"LocalFolder\"=\"C:\\\\Andere\"\r\n"));
  test::ProcessOptions o;
  o.env["TAVRIN_HOME"] = windows_path(home);
  // reg.exe would be taken from the working folder first: this one has none.
  o.cwd = tmp.path();
  o.timeout = std::chrono::seconds(120);
  auto r =
      test::run_process({TAVRIN_WINE_RUNNER, "reg", "import", windows_path(tmp / "fling.reg")}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = test::run_process({TAVRIN_WINE_RUNNER, exe, "import-fling"}, o);
  // The Wine prefix is shared with later runs, whose window would import
  // these accounts on its first start.
  (void)test::run_process({TAVRIN_WINE_RUNNER, "reg", "delete",
                           "HKLM\\SOFTWARE\\WOW6432Node\\NCH Software\\Fling", "/f"},
                          o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<Profile> profiles = ProfileStore(AppPaths::from_root(home, home)).load();
  ASSERT_EQ(profiles.size(), 1U) << r.out;
  const Profile& p = profiles.front();
  EXPECT_EQ(p.id, "fling-7");
  EXPECT_EQ(p.name, "Seite Müller");
  EXPECT_EQ(p.local_root, "C:\\Web\\Müller");
  EXPECT_EQ(p.host, "ftp.example.org");
  EXPECT_EQ(p.port, 2121);
  EXPECT_EQ(p.security, "ftps_explicit");
  EXPECT_EQ(p.username, "müller");
  EXPECT_EQ(p.remote_root, "/htdocs");
  EXPECT_FALSE(p.enabled);
}

}  // namespace
}  // namespace tavrin
