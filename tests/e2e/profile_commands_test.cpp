// `tavrin profile` through the built binary: a profile made, changed,
// shown and removed from the command line, the refusals that leave the file
// alone, a second writer (the window's save path) at the same moment, and
// the password piped to set-credentials for a profile made this way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cli/command.h"
#include "core/state/credentials.h"
#include "e2e/binary_run.h"
#include "support/held_profile_update.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs the built binary and then reads the profile file through ProfileStore in the
// test's own process, so what a command prints and what it leaves stored are checked apart from
// each other.
class ProfileCommands : public ::testing::Test, protected BinaryRun {
 protected:
  // The base BinaryRun is constructed before this member, so home is ready here. It has to name
  // the folder the binary works in, or stored() would look at another file.
  AppPaths paths = AppPaths::from_root(home, home);

  // A fatal failure here makes GoogleTest skip the test body, so no command runs without the test
  // keyring.
  void SetUp() override {
    ASSERT_NE(std::getenv("TAVRIN_TEST_KEYRING"), nullptr)
        << "end-to-end tests run inside tests/support/with-keyring.sh";
  }

  // Opens the store afresh on each call, so a test sees what the last command wrote and not a copy
  // loaded earlier.
  Profile stored(const std::string& id) {
    return cli::find_profile(ProfileStore(paths).load(), id);
  }

  // The file is in the one form every writer leaves it in.
  void expect_canonical() {
    // Read before the save, which rewrites the file. If loading and saving changes a single byte,
    // the command had left another form than ProfileStore writes.
    const std::string text = read_text(paths.profiles_file());
    ProfileStore(paths).save(ProfileStore(paths).load());
    EXPECT_EQ(read_text(paths.profiles_file()), text);
  }
};

// One profile goes through its whole life. Each step builds on the file the step before left, and
// expected is changed along with it, so the order of the blocks matters.
TEST_F(ProfileCommands, AddSetShowEnableDisableRemove) {
  auto r = tavrin({"profile", "add", "shop", "--local", "site", "--host", "sftp.example.org",
                   "--security", "sftp", "--username", "web1", "--remote", "/htdocs", "--mirror",
                   "--exclude", "*.log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Profil angelegt: shop\nNächste Schritte:\n"));
  EXPECT_THAT(r.out, HasSubstr("tavrin set-credentials --profile shop\n"));
  EXPECT_THAT(r.out, HasSubstr("tavrin trust-host-key --profile shop"));
  EXPECT_EQ(r.err, "");
  // Members not set here keep their defaults, so comparing the whole to_dict() also catches a
  // command that touches something it was not asked to. The port was not given: 22 comes with
  // sftp. The credential id is "profile-" and the profile's id.
  Profile expected;
  expected.id = "shop";
  expected.name = "shop";
  expected.local_root = site.string();
  expected.host = "sftp.example.org";
  expected.port = 22;
  expected.security = "sftp";
  expected.username = "web1";
  expected.remote_root = "/htdocs";
  expected.delete_remote = true;
  expected.exclude_patterns = {"*.log"};
  expected.credential_id = "profile-shop";
  EXPECT_EQ(stored("shop").to_dict(), expected.to_dict());
  expect_canonical();

  // Members without an option must survive a set: host, user and remote folder stay as added.
  // --add-exclude appends, so "*.log" becomes "*.log", "tmp".
  r = tavrin({"profile", "set", "shop", "--name", "Shop", "--port", "2222", "--no-mirror",
              "--add-exclude", "tmp", "--connections", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Profil geändert: shop\n");
  expected.name = "Shop";
  expected.port = 2222;
  expected.delete_remote = false;
  expected.exclude_patterns = {"*.log", "tmp"};
  expected.parallel_connections = 2;
  EXPECT_EQ(stored("shop").to_dict(), expected.to_dict());

  r = tavrin({"profile", "show", "shop"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Values start at column 24 after the label: "Port:" takes 5 characters and 19 spaces,
  // "Ausschlussmuster:" 17 and 7.
  EXPECT_THAT(r.out, StartsWith("Profil-ID:              shop\nName:                   Shop\n"));
  EXPECT_THAT(r.out, HasSubstr("\nPort:                   2222\n"));
  EXPECT_THAT(r.out, HasSubstr("\nAusschlussmuster:       *.log tmp\n"));
  r = tavrin({"profile", "show", "shop", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared as parsed JSON, so spacing and the order of keys in the output do not matter.
  EXPECT_EQ(Json::parse(r.out), expected.to_dict());

  r = tavrin({"profile", "enable", "shop"});
  EXPECT_EQ(r.out, "Profil aktiviert: shop\n");
  EXPECT_TRUE(stored("shop").enabled);
  r = tavrin({"list"});
  // The whole output is compared, so this also shows that no second profile is listed.
  EXPECT_EQ(r.out, "shop         aktiv    Shop | " + site.string() + " -> /htdocs\n");
  r = tavrin({"profile", "disable", "shop"});
  EXPECT_EQ(r.out, "Profil deaktiviert: shop\n");
  EXPECT_FALSE(stored("shop").enabled);
  expect_canonical();

  r = tavrin({"profile", "remove", "shop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Profil entfernt: shop"));
  EXPECT_TRUE(ProfileStore(paths).load().empty());
  r = tavrin({"profile", "show", "shop"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Upload-Profil nicht gefunden: shop\n");
}

// The key file stays as typed with "~", so the profile follows the home
// folder; show and --json read it back.
TEST_F(ProfileCommands, KeyFileUnderTheHomeFolderIsKeptAsTyped) {
  // The file has to exist, as a missing key file is refused further down. Its content need not be
  // a real key for the profile to be added.
  test::write_text(tmp / ".ssh" / "id_ed25519", "key");
  auto o = options();
  // "~" must lead to the temporary folder and not to the home of whoever runs the tests, hence a
  // runner of its own with changed options.
  o.env["HOME"] = tmp.path().string();
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), test::tavrin_exe());
    return test::run_process(args, o);
  };
  auto r = run({"profile", "add", "key", "--local", "site", "--host", "h", "--security", "sftp",
                "--ssh-key-file", "~/.ssh/id_ed25519", "--ssh-agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Kein Kennwort nötig:    die Anmeldung geht mit dem Schlüssel\n"));
  EXPECT_EQ(stored("key").ssh_key_file, "~/.ssh/id_ed25519");
  EXPECT_TRUE(stored("key").ssh_agent);
  r = run({"profile", "show", "key"});
  // The padding counts characters, not bytes: the "ü" takes two bytes in UTF-8 but one column.
  EXPECT_THAT(r.out, HasSubstr("\nSchlüsseldatei:         ~/.ssh/id_ed25519\n"
                               "SSH-Agent:              ja\n"));
  r = run({"profile", "set", "key", "--ssh-key-file", "~/.ssh/fehlt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Schlüsseldatei nicht gefunden: ~/.ssh/fehlt\n");
  r = run({"profile", "set", "key", "--ssh-key-file", "", "--no-ssh-agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"profile", "show", "key", "--json"});
  EXPECT_EQ(Json::parse(r.out)["ssh_key_file"], "");
  EXPECT_EQ(Json::parse(r.out)["ssh_agent"], false);
}

TEST_F(ProfileCommands, RefusalsEndWithStatusTwoAndLeaveTheFileAlone) {
  ASSERT_EQ(tavrin({"profile", "add", "shop", "--local", "site", "--host", "h", "--security",
                    "ftps_explicit"})
                .status,
            0);
  // Taken after the one add that succeeds. Every command from here on is refused, so the file must
  // still equal this text at the end.
  const std::string before = read_text(paths.profiles_file());
  // The fixed arguments end with "--security", so the first entry of more is its value: {"ftp",
  // "--port", "0"} gives "--security ftp --port 0".
  const auto add = [&](const std::string& id, std::vector<std::string> more) {
    std::vector<std::string> args = {"profile", "add",    id,          "--local",
                                     "site",    "--host", "h.example", "--security"};
    args.insert(args.end(), more.begin(), more.end());
    return tavrin(args);
  };
  // The commands run while this list is built, in the order written; the loop below only looks at
  // their results.
  const std::vector<std::pair<test::ProcessResult, std::string>> cases = {
      {add("neu", {"ftp", "--port", "0"}), "Port liegt nicht zwischen 1 und 65535"},
      {add("neu", {"ftp", "--port", "einundzwanzig"}),
       "Port muss eine Zahl zwischen 1 und 65535 sein: einundzwanzig"},
      {add("neu", {"ftpes"}), "Unbekannter Sicherheitsmodus: ftpes"},
      {tavrin({"profile", "add", "neu", "--local", "fehlt", "--host", "h", "--security", "ftp"}),
       "Lokaler Ordner existiert nicht: fehlt"},
      {add("shop", {"sftp"}), "Profil-ID existiert bereits: shop"},
      {tavrin({"profile", "set", "anderes", "--host", "h"}),
       "Upload-Profil nicht gefunden: anderes"},
  };
  for (const auto& [r, message] : cases) {
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err, "Fehler: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
  const auto bare = tavrin({"profile"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err,
            "Fehler: Unterbefehl fehlt: add, set, show, enable, disable oder remove (Hilfe: "
            "tavrin profile --help)\n");
  // A missing --security is a usage error: the user chooses the mode.
  const auto r = tavrin({"profile", "add", "neu", "--local", "site", "--host", "h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("--security"));
  EXPECT_EQ(read_text(paths.profiles_file()), before);
}

// The window saves through ProfileStore::update while a command changes
// another member of another profile: the command waits for the window's
// save and changes the file as the window left it.
TEST_F(ProfileCommands, AWriterAtTheSameMomentIsNotOverwritten) {
  ASSERT_EQ(tavrin({"profile", "add", "a", "--local", "site", "--host", "a.example", "--security",
                    "sftp"})
                .status,
            0);
  ASSERT_EQ(tavrin({"profile", "add", "b", "--local", "site", "--host", "b.example", "--security",
                    "sftp"})
                .status,
            0);
  // list[0] is "a" because it was added first; the check on its name at the end relies on that
  // order.
  test::HeldProfileUpdate window(paths,
                                 [](std::vector<Profile>& list) { list[0].name = "Vom Fenster"; });
  // Polled here while the other thread sets it, so it is atomic. command is a plain object and may
  // be read only after join().
  std::atomic<bool> done = false;
  test::ProcessResult command;
  std::thread cli([&] {
    command = tavrin({"profile", "set", "b", "--remote", "/neu"});
    done = true;
  });
  // Long enough for the command to start and meet the held lock.
  std::this_thread::sleep_for(300ms);
  // Must not be an ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the whole test program.
  EXPECT_FALSE(done) << "the command did not wait for the window's save";
  // Release comes before join, since the command waits for this very lock and joining first would
  // never return.
  window.release();
  cli.join();
  EXPECT_EQ(command.status, 0) << command.err;
  // Both changes must be there. Had the command written back a list loaded before the window's
  // save, this name would be lost.
  EXPECT_EQ(stored("a").name, "Vom Fenster");
  EXPECT_EQ(stored("b").remote_root, "/neu");
  expect_canonical();
}

// The user name comes from the profile and only the password from the pipe, where the closing
// newline ends the input and is not stored.
TEST_F(ProfileCommands, PipedPasswordIsStoredForTheProfilesUser) {
  ASSERT_EQ(tavrin({"profile", "add", "web", "--local", "site", "--host", "h", "--security",
                    "ftps_explicit", "--username", "webuser"})
                .status,
            0);
  const std::string before = read_text(paths.profiles_file());
  const auto r = tavrin({"set-credentials", "--profile", "web"}, "Pw-aus-der-Pipe\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The password may appear in neither output stream, as both can end up in logs.
  EXPECT_EQ(r.out.find("Pw-aus-der-Pipe"), std::string::npos);
  EXPECT_EQ(r.err.find("Pw-aus-der-Pipe"), std::string::npos);
  EXPECT_EQ(CredentialStore().get("profile-web"), (Credential{"webuser", "Pw-aus-der-Pipe"}));
  EXPECT_EQ(read_text(paths.profiles_file()), before);
}

}  // namespace
}  // namespace tavrin
