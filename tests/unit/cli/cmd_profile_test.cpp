// The command `profile` in-process: how its options become a profile's
// members, and the refusals that leave the profile file as it was. The
// binary itself, with a second writer, is in tests/e2e.

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <sstream>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/state/storage.h"
#include "support/temp_dir.h"
#include "unit/cli/command_run.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Gives a test its own temporary home, an existing site folder and a way to run the command
// against them. Profiles pass from one run to the next through the profile file: run() loads it
// before the command, only() loads it afterwards, and neither keeps the list in the fixture.
class ProfileCommand : public ::testing::Test {
 protected:
  // Must stay the first member: paths and site are initialised from it, in declaration order, and
  // it is destroyed after them.
  TempDir tmp;
  AppPaths paths = AppPaths::from_root(tmp / "home", tmp / "home");
  fs::path site = tmp / "site";
  CancelToken cancel;
  std::string output;

  void SetUp() override {
    paths.ensure();
    fs::create_directories(site);
  }

  // Runs `tavrin profile ARGS` over the profile file as it is, as the
  // program does.
  int run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    // The profiles are read from disk again for this one call, so the command sees what earlier
    // runs in the same test wrote, as a new process would.
    cli::CommandContext ctx{paths, nullptr, ProfileStore(paths).load(), cancel, in, out, err};
    // Copies the output in a destructor, so that it arrives in the fixture on a return and also
    // when the command throws. It must be declared after out: locals are destroyed in reverse
    // order, and the copy needs the stream still alive.
    struct Capture {
      std::ostringstream& out;
      std::string& into;
      ~Capture() { into = out.str(); }
    } capture{out, output};
    return test::run_command(cli::profile_command(), std::move(args), ctx);
  }

  std::vector<std::string> add(const std::string& id, const std::string& security,
                               std::vector<std::string> more = {}) {
    // The options a plain profile needs. Extra options go to the end, so a caller passes just what
    // its case is about; the same list also serves the refusal cases, which hand it to run()
    // later.
    std::vector<std::string> args = {
        "add", id, "--local", site.string(), "--host", "example.org", "--security", security};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Reads the file anew instead of relying on a list in memory, so a check on the result also
  // proves that the command saved it. The profile comes back by value because the loaded list is
  // gone once the call returns.
  Profile only(const std::string& id) { return cli::find_profile(ProfileStore(paths).load(), id); }

  // A key file only needs to be there for the command; its content is the
  // login's business.
  fs::path key_file() {
    const fs::path key = tmp / "id_ed25519";
    if (!fs::exists(key)) {
      test::write_text(key, "key");
    }
    return key;
  }
};

// One certificate fingerprint as `openssl x509 -fingerprint` prints it and
// in the canonical form the profile keeps.
const std::string CERTIFICATE_HEX = [] {
  // Builds the label, then 32 byte pairs with a colon before each but the first: ab:ab:...:ab, 64
  // hex digits and 31 colons. The command has to strip both label and colons.
  std::string hex = "sha256 Fingerprint=";
  for (int i = 0; i < 32; ++i) {
    hex += i == 0 ? "ab" : ":ab";
  }
  return hex;
}();
// The same 32 bytes of 0xab in Base64 without padding. Three bytes ab ab ab encode to q6ur, which
// covers 30 bytes in ten groups; the last two bytes give q6s, so the text after the prefix has 43
// characters.
const std::string CERTIFICATE_PIN = "SHA256:q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s";

// The profile `add` makes from the fewest options, as a test builds it.
Profile made(const std::string& id, const fs::path& site) {
  // Members not set here, such as security and port, keep the defaults of Profile, and the plain
  // ftp case expects exactly these.
  Profile p;
  p.id = id;
  p.name = id;
  p.local_root = site.string();
  p.host = "example.org";
  p.credential_id = "profile-" + id;
  p.source = "manual";
  p.exclude_patterns = NEW_PROFILE_EXCLUDES;
  return p;
}

// Builds one profile per case and compares it whole with made() plus the listed change, so an
// option that also altered an unrelated member would fail as well.
TEST_F(ProfileCommand, AddMapsEveryOptionOntoItsMember) {
  struct Case {
    std::string security;
    std::vector<std::string> options;
    std::function<void(Profile&)> expect;
  };
  // Without --port the mode chooses it: ftps_implicit gives 990 and sftp 22, while a given 2222
  // wins over the 22. Blanks around a port, name or user name are cut off, and a blank --remote
  // counts as not given. A --no-mirror after --mirror takes it back.
  const std::vector<Case> cases = {
      {"ftp", {}, [](Profile&) {}},
      {"ftps_explicit", {}, [](Profile& p) { p.security = "ftps_explicit"; }},
      {"ftps_implicit", {}, [](Profile& p) { p.security = "ftps_implicit", p.port = 990; }},
      {"sftp", {}, [](Profile& p) { p.security = "sftp", p.port = 22; }},
      {"sftp", {"--port", " 2222 "}, [](Profile& p) { p.security = "sftp", p.port = 2222; }},
      {"ftp",
       {"--name", " Meine Seite ", "--remote", "/htdocs", "--username", " web1 "},
       [](Profile& p) { p.name = "Meine Seite", p.remote_root = "/htdocs", p.username = "web1"; }},
      {"ftp", {"--remote", " "}, [](Profile&) {}},
      {"ftp",
       {"--mirror", "--max-delete", "5", "--connections", "1"},
       [](Profile& p) { p.delete_remote = true, p.max_delete = 5, p.parallel_connections = 1; }},
      {"ftp", {"--mirror", "--no-mirror"}, [](Profile&) {}},
      {"ftp", {"--no-in-place"}, [](Profile& p) { p.allow_in_place = false; }},
      {"ftp",
       {"--settle", "1,5", "--timeout", "60", "--encoding", "ISO-8859-1", "--permissions", "local"},
       [](Profile& p) {
         // The decimal comma is accepted: 1,5 becomes 1.5 seconds.
         p.settle_seconds = 1.5, p.timeout_seconds = 60, p.encoding = "ISO-8859-1";
         p.permissions = "local";
       }},
      {"ftp", {"--settle", "0"}, [](Profile& p) { p.settle_seconds = 0; }},
      {"ftp", {"--enable"}, [](Profile& p) { p.enabled = true; }},
      {"ftp",
       {"--exclude", "*.log", "--exclude", "tmp"},
       [](Profile& p) {
         p.exclude_patterns = {"*.log", "tmp"};
       }},
      {"ftp", {"--no-default-excludes"}, [](Profile& p) { p.exclude_patterns.clear(); }},
      {"ftp",
       {"--no-default-excludes", "--exclude", "a"},
       [](Profile& p) { p.exclude_patterns = {"a"}; }},
      {"ftp",
       {"--add-exclude", "*.log", "--remove-exclude", "node_modules", "--add-exclude", ".git"},
       [](Profile& p) {
         // --add-exclude and --remove-exclude edit the starting list instead of replacing it.
         // node_modules goes, *.log is appended, and .git changes nothing because the list already
         // holds it; a second .git would break the comparison.
         std::erase(p.exclude_patterns, "node_modules");
         p.exclude_patterns.push_back("*.log");
       }},
      {"sftp",
       {"--fingerprint", "SHA256:" + std::string(43, 'A')},
       [](Profile& p) {
         p.security = "sftp", p.port = 22;
         // 43 characters are what 32 bytes take in unpadded Base64, so this passes the format
         // check that SHA256:kurz fails.
         p.host_key_fingerprint = "SHA256:" + std::string(43, 'A');
       }},
      {"sftp",
       {"--ssh-key-file", key_file().string(), "--ssh-agent"},
       [&](Profile& p) {
         p.security = "sftp", p.port = 22;
         p.ssh_key_file = key_file().string(), p.ssh_agent = true;
       }},
      {"sftp",
       {"--ssh-agent", "--no-ssh-agent"},
       [](Profile& p) { p.security = "sftp", p.port = 22; }},
      {"ftps_explicit",
       {"--tls-certificate-fingerprint", " " + CERTIFICATE_HEX + " "},
       [](Profile& p) {
         // The profile keeps the canonical form although the option came with outer blanks, label
         // and colons.
         p.security = "ftps_explicit", p.tls_certificate_fingerprint = CERTIFICATE_PIN;
       }},
      {"ftps_implicit",
       {"--tls-certificate-fingerprint", ""},
       [](Profile& p) { p.security = "ftps_implicit", p.port = 990; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id per case, p1, p2 and so on, because the cases share one profile file and add
    // refuses an id that exists.
    const std::string id = "p" + std::to_string(++n);
    ASSERT_EQ(run(add(id, c.security, c.options)), 0) << id;
    Profile expected = made(id, site);
    c.expect(expected);
    EXPECT_EQ(only(id).to_dict(), expected.to_dict()) << id;
  }
}

// The steps depend on mode and options, so the test walks through one profile per variant and
// checks which lines appear and which are missing.
TEST_F(ProfileCommand, AddSpeaksOfTheNextSteps) {
  ASSERT_EQ(run(add("web", "sftp")), 0);
  EXPECT_EQ(output,
            "Profil angelegt: web\n"
            "Nächste Schritte:\n"
            "  Zugangsdaten speichern: tavrin set-credentials --profile web\n"
            "  Host-Key ansehen:       tavrin host-key --profile web\n"
            "  Host-Key bestätigen:    tavrin trust-host-key --profile web --fingerprint "
            "SHA256:...\n"
            "  Probelauf:              tavrin upload --profile web --dry-run\n"
            "  Erster Upload:          tavrin upload --profile web\n"
            "  Für watch aktivieren:   tavrin profile enable web\n");
  ASSERT_EQ(run(add("klar", "ftp")), 0);
  EXPECT_EQ(output.substr(0, output.find("Nächste")),
            "Profil angelegt: klar\n"
            "Hinweis: ftp sendet Kennwort und Dateien unverschlüsselt; wenn der Server es kann, "
            "besser ftps_explicit oder sftp.\n");
  // The warning belongs to the change into ftp. The next set leaves web on ftp and alters the
  // host, and then the confirmation stands alone.
  ASSERT_EQ(run({"set", "web", "--security", "ftp"}), 0);
  EXPECT_EQ(output,
            "Profil geändert: web\n"
            "Hinweis: ftp sendet Kennwort und Dateien unverschlüsselt; wenn der Server es kann, "
            "besser ftps_explicit oder sftp.\n");
  ASSERT_EQ(run({"set", "web", "--host", "h2"}), 0);
  EXPECT_EQ(output, "Profil geändert: web\n");
  ASSERT_EQ(run(add("ftps", "ftps_explicit", {"--enable"})), 0);
  // An ftps profile has no host key to confirm, and one created with --enable needs no hint to
  // enable it.
  EXPECT_EQ(output.find("host-key"), std::string::npos);
  EXPECT_EQ(output.find("profile enable"), std::string::npos);
  EXPECT_NE(output.find("  Eigenes Zertifikat:     tavrin certificate --profile ftps, dann "
                        "trust-certificate (nur wenn es nicht öffentlich vertraut ist)\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Kennwort"), std::string::npos);
  ASSERT_EQ(
      run(add("gepinnt", "ftps_implicit", {"--tls-certificate-fingerprint", CERTIFICATE_PIN})), 0);
  // With the certificate pinned at creation, the step that would fetch and trust it is dropped.
  EXPECT_EQ(output.find("certificate"), std::string::npos) << output;
  ASSERT_EQ(run(add("schluessel", "sftp", {"--ssh-key-file", key_file().string()})), 0);
  EXPECT_NE(output.find("tavrin set-credentials --profile schluessel\n"
                        "  Kein Kennwort nötig:    die Anmeldung geht mit dem Schlüssel\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("certificate"), std::string::npos) << output;
}

TEST_F(ProfileCommand, AddStoresARelativeFolderAsAnAbsolutePath) {
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion; ASSERT_EQ returns from the test at once and would otherwise leave later tests in a
  // temporary folder.
  fs::current_path(tmp.path());
  const int status = run({"add", "rel", "--local", "site/", "--host", "h", "--security", "sftp"});
  fs::current_path(before);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(only("rel").local_root, site.string());
}

// The cases run in sequence on one profile, and expected carries their changes forward. A case
// therefore starts from the result of those before it, and moving or removing one can alter what
// the later ones must expect.
TEST_F(ProfileCommand, SetChangesOnlyWhatIsGiven) {
  ASSERT_EQ(run(add("web", "ftp", {"--username", "u", "--port", "2121"})), 0);
  ASSERT_EQ(run(add("other", "ftps_implicit")), 0);
  // Kept to show at the end that rewriting the file for web left its neighbour unchanged.
  const Profile other = only("other");
  struct Case {
    std::vector<std::string> options;
    std::function<void(Profile&)> expect;
  };
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  // The port follows the mode if it is the old mode's standard port. So 2121 stays on the change
  // to sftp, 22 turns into 990 on the way from sftp to ftps_implicit, and a --port in the same
  // call wins, even 21 next to ftps_implicit. That 21 is then foreign to ftps_implicit and stays
  // when ftp follows. The later mode changes give 22, 21, 22, 21, 990 and 21.
  const std::vector<Case> cases = {
      {{}, [](Profile&) {}},
      {{"--host", "neu.example.org", "--name", "Neu"},
       [](Profile& p) { p.host = "neu.example.org", p.name = "Neu"; }},
      // A port of the user's own stays when the mode changes.
      {{"--security", "sftp"}, [](Profile& p) { p.security = "sftp"; }},
      {{"--port", "22"}, [](Profile& p) { p.port = 22; }},
      // The standard port goes with the mode, as in the window's dialog.
      {{"--security", "ftps_implicit"},
       [](Profile& p) { p.security = "ftps_implicit", p.port = 990; }},
      {{"--security", "ftp", "--port", "22"}, [](Profile& p) { p.security = "ftp", p.port = 22; }},
      {{"--port", "21", "--security", "ftps_implicit"},
       [](Profile& p) { p.security = "ftps_implicit", p.port = 21; }},
      {{"--security", "ftp"}, [](Profile& p) { p.security = "ftp"; }},
      {{"--local", elsewhere.string()}, [&](Profile& p) { p.local_root = elsewhere.string(); }},
      {{"--mirror", "--enable"}, [](Profile& p) { p.delete_remote = true, p.enabled = true; }},
      {{"--no-mirror", "--disable"},
       [](Profile& p) { p.delete_remote = false, p.enabled = false; }},
      {{"--no-in-place"}, [](Profile& p) { p.allow_in_place = false; }},
      {{"--allow-in-place"}, [](Profile& p) { p.allow_in_place = true; }},
      {{"--exclude", "a", "--exclude", "b"},
       [](Profile& p) {
         p.exclude_patterns = {"a", "b"};
       }},
      {{"--add-exclude", "c", "--add-exclude", "a", "--remove-exclude", "b"},
       [](Profile& p) {
         // Starting from a and b: c is appended, a is already there and is not doubled, b is
         // removed, which leaves a and c.
         p.exclude_patterns = {"a", "c"};
       }},
      {{"--no-excludes"}, [](Profile& p) { p.exclude_patterns.clear(); }},
      {{"--username", ""}, [](Profile& p) { p.username.clear(); }},
      {{"--security", "sftp", "--ssh-key-file", key_file().string(), "--ssh-agent"},
       [&](Profile& p) {
         p.security = "sftp", p.port = 22;
         p.ssh_key_file = key_file().string(), p.ssh_agent = true;
       }},
      // The key stays with a profile that speaks FTP for a while.
      {{"--security", "ftp"}, [](Profile& p) { p.security = "ftp", p.port = 21; }},
      {{"--security", "sftp", "--ssh-key-file", "", "--no-ssh-agent"},
       [](Profile& p) {
         p.security = "sftp", p.port = 22;
         // The key file was still stored from two cases earlier; an empty value clears it, where
         // leaving the option out would keep it.
         p.ssh_key_file.clear(), p.ssh_agent = false;
       }},
      {{"--security", "ftps_explicit", "--tls-certificate-fingerprint", CERTIFICATE_HEX},
       [](Profile& p) {
         p.security = "ftps_explicit", p.port = 21;
         // The pin holds across the next case, a change from one FTPS mode to the other, which
         // expects nothing but the new mode and port.
         p.tls_certificate_fingerprint = CERTIFICATE_PIN;
       }},
      {{"--security", "ftps_implicit"},
       [](Profile& p) { p.security = "ftps_implicit", p.port = 990; }},
      {{"--tls-certificate-fingerprint", " "},
       [](Profile& p) { p.tls_certificate_fingerprint.clear(); }},
      {{"--tls-certificate-fingerprint", CERTIFICATE_PIN},
       [](Profile& p) { p.tls_certificate_fingerprint = CERTIFICATE_PIN; }},
      // Leaving FTPS drops the pin, as leaving SFTP drops the host key.
      {{"--security", "ftp"},
       [](Profile& p) { p.security = "ftp", p.port = 21, p.tls_certificate_fingerprint.clear(); }},
  };
  Profile expected = only("web");
  expected.port = 2121;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"set", "web"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(run(args), 0) << ::testing::PrintToString(c.options);
    // Compares just the beginning, because a change to ftp adds the warning about unencrypted
    // transfer. A set without options reports a change too.
    EXPECT_TRUE(output.starts_with("Profil geändert: web\n")) << output;
    c.expect(expected);
    EXPECT_EQ(only("web").to_dict(), expected.to_dict()) << ::testing::PrintToString(c.options);
  }
  EXPECT_EQ(only("other"), other);
}

TEST_F(ProfileCommand, RefusalsNameTheFaultAndWriteNothing) {
  ASSERT_EQ(run(add("web", "sftp")), 0);
  const std::string before = test::read_text(paths.profiles_file());
  const std::string sftp_key = "SHA256:" + std::string(43, 'A');
  // Text that is no number gets a different message from a number out of range, and
  // 99999999999999999999999, too large for a 64-bit integer, still counts as out of range. Several
  // faults are reported together, joined by a semicolon, as with an empty host and a timeout of 0.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {add("web", "ftp"), "Profil-ID existiert bereits: web"},
      {add("a/b", "ftp"),
       "Profil-ID darf nur Buchstaben (A-Z, a-z), Ziffern, \"-\", \"_\" und \".\" enthalten und "
       "muss mit einem Buchstaben oder einer Ziffer beginnen: a/b"},
      {add(".x", "ftp"),
       "Profil-ID darf nur Buchstaben (A-Z, a-z), Ziffern, \"-\", \"_\" und \".\" enthalten und "
       "muss mit einem Buchstaben oder einer Ziffer beginnen: .x"},
      {add("", "ftp"), "Profil-ID fehlt"},
      {add("n", "ftpx"), "Unbekannter Sicherheitsmodus: ftpx"},
      {add("n", "ftp", {"--port", "abc"}), "Port muss eine Zahl zwischen 1 und 65535 sein: abc"},
      {add("n", "ftp", {"--port", ""}), "Port muss eine Zahl zwischen 1 und 65535 sein: "},
      {add("n", "ftp", {"--port", "0"}), "Port liegt nicht zwischen 1 und 65535"},
      {add("n", "ftp", {"--port", "65536"}), "Port liegt nicht zwischen 1 und 65535"},
      {add("n", "ftp", {"--port", "99999999999999999999999"}),
       "Port liegt nicht zwischen 1 und 65535"},
      {{"add", "n", "--local", (tmp / "fehlt").string(), "--host", "h", "--security", "ftp"},
       "Lokaler Ordner existiert nicht: " + (tmp / "fehlt").string()},
      {{"add", "n", "--local", paths.profiles_file().string(), "--host", "h", "--security", "ftp"},
       "Lokaler Ordner ist kein Ordner: " + paths.profiles_file().string()},
      {{"add", "n", "--local", site.string(), "--host", " ", "--security", "ftp"}, "Server fehlt"},
      {add("n", "ftp", {"--name", ""}), "Profilname fehlt"},
      {add("n", "ftp", {"--connections", "17"}),
       "Parallele Verbindungen müssen zwischen 1 und 16 liegen"},
      {add("n", "ftp", {"--connections", "vier"}), "--connections muss eine ganze Zahl sein: vier"},
      {add("n", "ftp", {"--max-delete", "-1"}),
       "Höchstzahl zu löschender Serverdateien (max_delete) darf nicht negativ sein"},
      {add("n", "ftp", {"--settle", "-1"}), "Wartezeit darf nicht negativ sein"},
      {add("n", "ftp", {"--settle", "bald"}), "--settle muss eine Zahl (Sekunden) sein: bald"},
      {add("n", "ftp", {"--settle", "nan"}), "--settle muss eine Zahl (Sekunden) sein: nan"},
      {add("n", "ftp", {"--timeout", "0"}), "Zeitlimit muss positiv sein"},
      {add("n", "ftp", {"--encoding", "klingonisch"}), "Unbekannte Zeichenkodierung: klingonisch"},
      {add("n", "ftp", {"--permissions", "alle"}),
       "Unbekannte Einstellung für Dateirechte: alle (erlaubt: server, local)"},
      {add("n", "ftp", {"--fingerprint", sftp_key}),
       "Ein SSH-Host-Key-Fingerprint gilt nur für SFTP-Profile"},
      {add("n", "sftp", {"--fingerprint", "SHA256:kurz"}),
       "SFTP-Host-Key-Fingerprint hat kein gültiges SHA256-Format"},
      {{"add", "n", "--local", site.string(), "--host", "", "--security", "ftp", "--timeout", "0"},
       "Server fehlt; Zeitlimit muss positiv sein"},
      {{"set", "web", "--security", "ftp", "--port", "x"},
       "Port muss eine Zahl zwischen 1 und 65535 sein: x"},
      {{"set", "web", "--security", "ftp", "--fingerprint", sftp_key},
       "Ein SSH-Host-Key-Fingerprint gilt nur für SFTP-Profile"},
      {add("n", "sftp", {"--ssh-key-file", (tmp / "fehlt").string()}),
       "Schlüsseldatei nicht gefunden: " + (tmp / "fehlt").string()},
      {add("n", "sftp", {"--ssh-key-file", tmp.path().string()}),
       "Schlüsseldatei ist ein Ordner: " + tmp.path().string()},
      {{"set", "web", "--ssh-key-file", (tmp / "fehlt").string()},
       "Schlüsseldatei nicht gefunden: " + (tmp / "fehlt").string()},
      {add("n", "ftps_explicit", {"--ssh-key-file", key_file().string()}),
       "Eine Schlüsseldatei gilt nur für SFTP-Profile"},
      {add("n", "ftp", {"--ssh-agent"}), "Der SSH-Agent gilt nur für SFTP-Profile"},
      {{"set", "web", "--tls-certificate-fingerprint", CERTIFICATE_PIN},
       "Ein TLS-Zertifikat-Fingerprint gilt nur für FTPS-Profile"},
      {add("n", "ftps_explicit", {"--tls-certificate-fingerprint", "SHA256:kurz"}),
       "TLS-Zertifikat-Fingerprint muss das Format SHA256:<43 Base64-Zeichen> oder 64 "
       "Hex-Ziffern (mit oder ohne Doppelpunkte) haben"},
      {{"set", "nix", "--host", "h"}, "Upload-Profil nicht gefunden: nix"},
      {{"show", "nix"}, "Upload-Profil nicht gefunden: nix"},
      {{"remove", "nix"}, "Upload-Profil nicht gefunden: nix"},
      {{"enable", "nix"}, "Upload-Profil nicht gefunden: nix"},
      {{"disable", "nix"}, "Upload-Profil nicht gefunden: nix"},
  };
  // With a confirmed key on web, a refused set has something to lose: changing to ftp would drop
  // the key and the SSH port, so a write before the port x is refused would show in the file.
  ASSERT_EQ(run({"set", "web", "--fingerprint", sftp_key}), 0);
  const std::string pinned = test::read_text(paths.profiles_file());
  for (const auto& [args, message] : cases) {
    try {
      run(args);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // The whole text is compared after each case, so a partial write shows at the case that caused
    // it.
    EXPECT_EQ(test::read_text(paths.profiles_file()), pinned) << message;
  }
  ASSERT_EQ(run({"set", "web", "--fingerprint", ""}), 0);
  EXPECT_EQ(test::read_text(paths.profiles_file()), before);

  // Leaving SFTP drops the confirmed key along with the SSH port.
  ASSERT_EQ(run({"set", "web", "--fingerprint", sftp_key}), 0);
  ASSERT_EQ(run({"set", "web", "--security", "ftps_explicit"}), 0);
  EXPECT_EQ(only("web").host_key_fingerprint, "");
  EXPECT_EQ(only("web").port, 21);
}

TEST_F(ProfileCommand, ShowEnableDisableRemove) {
  ASSERT_EQ(run(add("web", "sftp", {"--username", "u"})), 0);
  ASSERT_EQ(run({"show", "web"}), 0);
  EXPECT_EQ(output,
            "Profil-ID:              web\n"
            "Name:                   web\n"
            "Aktiv:                  nein\n"
            "Lokaler Ordner:         " +
                site.string() +
                "\n"
                "Server:                 example.org\n"
                "Port:                   22\n"
                "Sicherheit:             sftp\n"
                "Serverordner:           /\n"
                "Benutzername:           u\n"
                "Zugangs-ID:             profile-web\n"
                "Auf dem Server löschen: nein\n"
                "Höchstens löschen:      50\n"
                "Verbindungen:           4\n"
                "Ausschlussmuster:       .git .svn .hg .bzr .DS_Store ._* Thumbs.db desktop.ini "
                "*.swp *.swo *~ #*# .#* *.bak node_modules .doctrees\n"
                "Wartezeit:              2 s\n"
                "Zeitlimit:              30 s\n"
                "Zeichenkodierung:       utf-8\n"
                "Dateirechte:            server\n"
                "Passiver Modus:         ja\n"
                "Temporärer Name:        ja\n"
                "Direkt schreiben:       ja\n"
                "Host-Key:               (nicht bestätigt)\n"
                "Schlüsseldatei:         (keine)\n"
                "SSH-Agent:              nein\n"
                "TLS-Zertifikat:         (nur bei ftps)\n"
                "Herkunft:               manual\n");
  ASSERT_EQ(run({"show", "web", "--json"}), 0);
  // The JSON form has to carry the complete profile: parsing it back must give one equal to the
  // stored profile.
  EXPECT_EQ(Profile::from_dict(Json::parse(output)), only("web"));
  ASSERT_EQ(run({"set", "web", "--ssh-key-file", key_file().string(), "--ssh-agent"}), 0);
  ASSERT_EQ(run({"show", "web"}), 0);
  EXPECT_NE(output.find("\nSchlüsseldatei:         " + key_file().string() +
                        "\nSSH-Agent:              ja\n"),
            std::string::npos)
      << output;
  ASSERT_EQ(run(add("tls", "ftps_explicit", {"--tls-certificate-fingerprint", CERTIFICATE_PIN})),
            0);
  ASSERT_EQ(run({"show", "tls"}), 0);
  EXPECT_NE(output.find("\nTLS-Zertifikat:         " + CERTIFICATE_PIN + "\n"), std::string::npos)
      << output;
  ASSERT_EQ(run({"set", "tls", "--tls-certificate-fingerprint", ""}), 0);
  ASSERT_EQ(run({"show", "tls"}), 0);
  // An FTPS profile without a pin names the system trust here, while the sftp profile above says
  // that the row applies to ftps only.
  EXPECT_NE(output.find("\nTLS-Zertifikat:         (Systemvertrauen)\n"), std::string::npos)
      << output;
  ASSERT_EQ(run({"remove", "tls"}), 0);

  ASSERT_EQ(run({"enable", "web"}), 0);
  EXPECT_EQ(output, "Profil aktiviert: web\n");
  EXPECT_TRUE(only("web").enabled);
  ASSERT_EQ(run({"disable", "web"}), 0);
  EXPECT_EQ(output, "Profil deaktiviert: web\n");
  EXPECT_FALSE(only("web").enabled);

  ASSERT_EQ(run(add("zwei", "ftps_explicit")), 0);
  ASSERT_EQ(run({"remove", "web"}), 0);
  EXPECT_EQ(output,
            "Profil entfernt: web (gespeicherte Zugangsdaten und der Upload-Stand bleiben "
            "erhalten)\n");
  // Asserted rather than expected, because the next line indexes the list and an empty one would
  // be read out of bounds.
  ASSERT_EQ(ProfileStore(paths).load().size(), 1U);
  EXPECT_EQ(ProfileStore(paths).load()[0].id, "zwei");
}

}  // namespace
}  // namespace tavrin
