// `host-key` and `trust-host-key` as the built binary runs them, against a
// real sshd on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/state/storage.h"
#include "support/process.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::SshdServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the built binary as a child process against an sshd started for each test, and checks its
// exit status, its output and the profile file it leaves behind. A test builds profiles that point
// at the server's port, saves them below a temporary home and then starts the binary with that
// home, so the profile file is what connects the two processes. The expected texts are put
// together from the running server's own port and fingerprint, since neither is fixed in advance.
class HostKeyCommands : public ::testing::Test {
 protected:
  SshdServer server;
  test::TempDir tmp;
  // Initialised from tmp, and paths from home, so the three must stay declared in this order.
  fs::path home = tmp / "home";
  AppPaths paths = AppPaths::from_root(home, home);

  // An empty pin stands for a profile whose host key nobody has confirmed yet.
  Profile sftp_profile(const std::string& pin = "") const {
    Profile p;
    p.id = "shop";
    p.name = "Shop";
    p.local_root = tmp.path().string();
    p.host = "127.0.0.1";
    p.port = server.port();
    p.security = "sftp";
    p.timeout_seconds = 5;
    p.host_key_fingerprint = pin;
    return p;
  }

  void save(const std::vector<Profile>& profiles) {
    paths.ensure();
    ProfileStore(paths).save(profiles);
  }

  // Takes the arguments by value to put the program and its home in front: host-key --profile shop
  // runs as tavrin_exe --home <home> host-key --profile shop.
  test::ProcessResult tavrin(std::vector<std::string> args) {
    args.insert(args.begin(), {test::tavrin_exe(), "--home", home.string()});
    test::ProcessOptions options;
    options.cwd = tmp.path();
    // Well above the 5 seconds in the profile, so a connection attempt can run into its own
    // timeout first.
    options.timeout = 30s;
    return test::run_process(args, options);
  }

  // Compared as whole text, so field order, indentation and the final newline count too. The
  // stored pin is a separate argument because a profile can hold one and still be untrusted.
  std::string expected_json(bool trusted, const std::string& stored) const {
    return "{\n  \"profile_id\": \"shop\",\n  \"host\": \"127.0.0.1\",\n  \"port\": " +
           std::to_string(server.port()) +
           ",\n  \"algorithm\": \"ssh-ed25519\",\n  \"fingerprint\": \"" + server.fingerprint() +
           "\",\n  \"trusted\": " + (trusted ? "true" : "false") +
           ",\n  \"stored_fingerprint\": \"" + stored + "\"\n}\n";
  }
};

TEST_F(HostKeyCommands, HostKeyShowsTheKeyAndWhetherItIsPinnedExactly) {
  for (const std::string& pin : {std::string(), server.fingerprint() + "=", server.fingerprint()}) {
    save({sftp_profile(pin)});
    // Read after save, so the comparison below catches a host-key call that writes to the file.
    const std::string before = read_text(paths.profiles_file());
    const auto r = tavrin({"host-key", "--profile", "shop"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A pin with padding is the same key, but not the same text.
    EXPECT_EQ(r.out, expected_json(pin == server.fingerprint(), pin));
    EXPECT_EQ(read_text(paths.profiles_file()), before);
  }
}

TEST_F(HostKeyCommands, TrustStoresTheProbedFingerprintNotTheTypedText) {
  Profile other = sftp_profile();
  // Same host and port as shop and first in the list: a pin stored by address or position would
  // land here.
  other.id = "other";
  save({other, sftp_profile()});
  const auto r = tavrin(
      {"trust-host-key", "--profile", "shop", "--fingerprint", "  " + server.fingerprint() + "= "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SSH-Host-Key bestätigt und gespeichert: ssh-ed25519 " + server.fingerprint() + "\n");
  const auto profiles = ProfileStore(paths).load();
  ASSERT_EQ(profiles.size(), 2U);
  EXPECT_EQ(profiles[0].host_key_fingerprint, "");
  EXPECT_EQ(profiles[1].host_key_fingerprint, server.fingerprint());
  // Trusted needs the exact text, so this would report false if the typed padding had been stored.
  EXPECT_EQ(tavrin({"host-key", "--profile", "shop"}).out,
            expected_json(true, server.fingerprint()));
}

TEST_F(HostKeyCommands, RefusalsLeaveTheProfileFileAlone) {
  Profile ftp = sftp_profile();
  ftp.id = "ftp";
  ftp.security = "ftp";
  ftp.port = 1;
  Profile gone = sftp_profile();
  gone.id = "gone";
  // Started only to obtain a port, then stopped so that nothing answers there.
  SshdServer stopped;
  gone.port = stopped.port();
  stopped.stop();
  save({sftp_profile(), ftp, gone});
  const std::string before = read_text(paths.profiles_file());
  const std::string other_key = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // In the last case substr(7) cuts off "SHA256:", which leaves the right digest behind a
  // lower-case prefix: the prefix is case-sensitive.
  for (const auto& [args, error] : std::vector<Case>{
           {{"host-key", "--profile", "ftp"}, "Fehler: Profil ftp verwendet nicht SFTP\n"},
           {{"trust-host-key", "--profile", "ftp", "--fingerprint", server.fingerprint()},
            "Fehler: Profil ftp verwendet nicht SFTP\n"},
           {{"host-key", "--profile", "nix"}, "Fehler: Upload-Profil nicht gefunden: nix\n"},
           {{"trust-host-key", "--profile", "shop", "--fingerprint", other_key},
            "Fehler: SSH-Host-Key stimmt nicht mit dem gespeicherten Fingerprint überein: "
            "erwartet " +
                other_key + ", empfangen " + server.fingerprint() + "\n"},
           {{"trust-host-key", "--profile", "shop", "--fingerprint",
             "sha256:" + server.fingerprint().substr(7)},
            "Fehler: SSH-Fingerprint muss das Format SHA256:<43 Base64-Zeichen> haben\n"},
       }) {
    const auto r = tavrin(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error);
  }
  // The server is asked before the typed value is judged.
  const auto r = tavrin({"trust-host-key", "--profile", "gone", "--fingerprint", "kaputt"});
  EXPECT_EQ(r.status, 2);
  // Only the start is compared; what follows the colon is left open.
  EXPECT_THAT(r.err, StartsWith("Fehler: Verbindung zu 127.0.0.1:"));
  // One comparison covers the five cases above and the failed connection.
  EXPECT_EQ(read_text(paths.profiles_file()), before);
}

TEST_F(HostKeyCommands, HelpListsBothAfterSetCredentials) {
  const auto r = tavrin({"--help"});
  EXPECT_EQ(r.status, 0);
  const auto credentials = r.out.find("  set-credentials ");
  // Searched by description, because the name host-key also occurs inside trust-host-key.
  const auto show = r.out.find("SSH-Host-Key eines SFTP-Profils anzeigen");
  const auto trust =
      r.out.find("Extern bestätigten SSH-Fingerprint prüfen und im SFTP-Profil speichern");
  const auto baseline = r.out.find("  baseline ");
  ASSERT_NE(show, std::string::npos) << r.out;
  ASSERT_NE(trust, std::string::npos) << r.out;
  EXPECT_LT(credentials, show);
  EXPECT_LT(show, trust);
  EXPECT_LT(trust, baseline);
  const auto sub = tavrin({"trust-host-key", "--help"});
  EXPECT_THAT(sub.out, HasSubstr("Vom Hoster bestätigter SHA256-Fingerprint"));
  EXPECT_THAT(tavrin({"trust-host-key", "--profile", "shop"}).status, 2);
}

}  // namespace
}  // namespace tavrin
