// A pinned FTPS certificate through the built binary against ProFTPD: a
// self-signed certificate for the hoster's own name is refused with the way
// to pin it, shown without a login, pinned, then trusted for uploads; a
// different certificate after the pin is refused before the user name goes
// out.

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/binary_run.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate of the kind shared hosters serve: for their own
// name, not the customer's.
struct SelfSigned {
  fs::path cert, key;
};

// `file` is the stem of both paths, so a second call in the same folder needs another stem or it
// overwrites the first pair. The subject stays the same between calls while `-newkey` makes a new
// key each time, so two certificates differ in fingerprint but not in name.
SelfSigned self_signed(const fs::path& dir, const std::string& file) {
  SelfSigned made{dir / (file + ".crt"), dir / (file + ".key")};
  // `-nodes` leaves the key unencrypted, so the server can load it without a passphrase.
  test::run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key.string(), "-out",
                     made.cert.string(), "-days", "2", "-subj", "/CN=hoster.example", "-addext",
                     "subjectAltName=DNS:hoster.example"});
  return made;
}

// What `openssl x509 -fingerprint -sha256` prints after the "=".
std::string openssl_hex_fingerprint(const fs::path& cert) {
  const auto r = test::run_process(
      {"openssl", "x509", "-in", cert.string(), "-noout", "-fingerprint", "-sha256"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  // Cuts "sha256 Fingerprint=AB:CD\n" down to "AB:CD". Without a "=", `find` gives npos, npos + 1
  // wraps to 0 and the whole output stays.
  std::string hex = r.out.substr(r.out.find('=') + 1);
  hex.erase(hex.find_last_not_of("\r\n") + 1);
  return hex;
}

// Looks through the server's whole command list, so one check covers all runs since that server
// started. Once a login has succeeded it stays true for that server.
bool sent_user(const test::ProftpdServer& server) {
  const auto commands = server.commands();
  return std::any_of(commands.begin(), commands.end(), [](const std::string& line) {
    return line.starts_with("USER") || line.starts_with("PASS");
  });
}

class PinnedCertificate : public ::testing::TestWithParam<std::string>, protected BinaryRun {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TAVRIN_TEST_KEYRING"), nullptr)
        << "end-to-end tests run inside tests/support/with-keyring.sh";
    // The test parameter doubles as the profile's security value. Port and user name are known
    // only once `start` has a server running.
    profile.security = GetParam();
    profile.remote_root = "/www";
  }

  // A ProFTPD with `certificate`, and the profile pointed at it.
  std::unique_ptr<test::ProftpdServer> start(const SelfSigned& certificate) {
    test::ProftpdOptions options;
    options.tls = GetParam() == "ftps_implicit" ? test::ProftpdOptions::Tls::implicit_tls
                                                : test::ProftpdOptions::Tls::explicit_tls;
    options.certificate_file = certificate.cert;
    options.key_file = certificate.key;
    auto server = std::make_unique<test::ProftpdServer>(options);
    profile.port = server->port();
    profile.username = server->user();
    // Writes the in-memory profile over the stored one, so whatever the binary saved in between
    // must be loaded into `profile` first or it is lost.
    save_profile();
    return server;
  }

  [[nodiscard]] Profile stored_profile() const {
    // `front()` relies on `save_profile` having stored exactly one profile; an empty store would
    // make it undefined.
    return ProfileStore(AppPaths::from_root(home, home)).load().front();
  }

  [[nodiscard]] static std::string output(const test::ProcessResult& r) { return r.out + r.err; }
};

TEST_P(PinnedCertificate, RefusedUntilPinnedThenUploadsAndRefusesAnotherOne) {
  const SelfSigned first = self_signed(tmp.path(), "hoster");
  auto server = start(first);
  store_password(server->user(), server->password());
  file("index.html", "v1");
  // Records "v1" as the known content without uploading it, so the next version is the one change
  // and the later upload counts exactly 1.
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  file("index.html", "version 2");

  auto r = tavrin({"upload", "--profile", "site"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(output(r).find("Zertifikat abgelehnt: self-signed certificate; prüfen Sie den "
                           "Fingerprint mit 'tavrin certificate --profile site' und bestätigen "
                           "Sie ihn mit 'tavrin trust-certificate'."),
            std::string::npos)
      << output(r);
  EXPECT_FALSE(sent_user(*server));

  // The expected value comes from openssl, not from the binary, so the two are computed
  // independently.
  const std::string hex = openssl_hex_fingerprint(first.cert);
  const std::string fingerprint = normalize_certificate_fingerprint(hex);
  r = tavrin({"certificate", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json shown = result_of(r);
  EXPECT_EQ(shown["profile_id"], "site");
  EXPECT_EQ(shown["port"], profile.port);
  EXPECT_EQ(shown["subject"], "CN=hoster.example");
  EXPECT_EQ(shown["issuer"], "CN=hoster.example");
  EXPECT_EQ(shown["names"], Json::array({"hoster.example"}));
  EXPECT_TRUE(shown["not_after"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(shown["fingerprint"], fingerprint);
  EXPECT_EQ(shown["trusted_by_system"], false);
  EXPECT_EQ(shown["name_matches"], false);
  // Showing a certificate must not pin it: nothing is stored yet.
  EXPECT_EQ(shown["pinned"], false);
  EXPECT_EQ(shown["stored_fingerprint"], "");
  EXPECT_FALSE(sent_user(*server));

  // The value the hoster confirmed, as openssl prints it.
  r = tavrin({"trust-certificate", "--profile", "site", "--fingerprint", hex});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "TLS-Zertifikat bestätigt und gespeichert: " + fingerprint + "\n");
  EXPECT_FALSE(sent_user(*server));
  // The binary wrote the pin to disk only. Without this reload the next `start` would save the old
  // profile, drop the pin, and the second half would run unpinned.
  profile = stored_profile();
  EXPECT_EQ(profile.tls_certificate_fingerprint, fingerprint);
  r = tavrin({"certificate", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_of(r)["pinned"], true);
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << output(r);
  EXPECT_EQ(result_of(r)["uploaded"], 1);
  EXPECT_EQ(test::read_text(server->root() / "www" / "index.html"), "version 2");

  // The same name, another key: what an impostor would show.
  server.reset();
  const SelfSigned second = self_signed(tmp.path(), "impostor");
  server = start(second);
  const std::string other = normalize_certificate_fingerprint(openssl_hex_fingerprint(second.cert));
  // New content gives the run something to upload again, since "version 2" is already recorded as
  // uploaded.
  file("index.html", "version 3");
  r = tavrin({"upload", "--profile", "site"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(output(r).find("stimmt nicht mit dem gespeicherten Fingerprint überein: erwartet " +
                           fingerprint + ", empfangen " + other),
            std::string::npos)
      << output(r);
  EXPECT_FALSE(sent_user(*server));
  r = tavrin({"certificate", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The command still succeeds on a mismatch: `pinned` compares with what the server shows now,
  // while the old pin stays listed beside it.
  EXPECT_EQ(result_of(r)["pinned"], false);
  EXPECT_EQ(result_of(r)["stored_fingerprint"], fingerprint);
  // A typed value that is not what the server shows pins nothing.
  r = tavrin({"trust-certificate", "--profile", "site", "--fingerprint", fingerprint});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bestätigt " + fingerprint + ", vom Server empfangen " + other),
            std::string::npos)
      << output(r);
  // The typed value equals the stored one, so this shows that the server's new certificate did not
  // replace the pin.
  EXPECT_EQ(stored_profile().tls_certificate_fingerprint, fingerprint);
  EXPECT_FALSE(sent_user(*server));
}

INSTANTIATE_TEST_SUITE_P(Modes, PinnedCertificate,
                         ::testing::Values("ftps_explicit", "ftps_implicit"));

// No server is started and no password stored: both commands have to refuse on the profile's
// security setting alone.
TEST(CertificateCommands, RefuseProfilesWithoutFtps) {
  BinaryRun run;
  run.profile.security = "ftp";
  run.save_profile();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"certificate", "--profile", "site"},
                                             {"trust-certificate", "--profile", "site",
                                              "--fingerprint", "SHA256:" + std::string(43, 'A')}}) {
    // The fingerprint here is well formed on purpose. The "abc" case below shows that the format
    // is checked before the profile's security, so a malformed value would give the other message.
    const auto r = run.tavrin(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Fehler: Profil site verwendet kein FTPS\n") << r.out;
  }
  const auto r = run.tavrin({"trust-certificate", "--profile", "site", "--fingerprint", "abc"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("TLS-Zertifikat-Fingerprint muss das Format"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tavrin
