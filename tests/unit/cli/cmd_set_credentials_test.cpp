// The command set-credentials in-process over an in-memory store: prompts,
// the user name rules, when the profile file is written, refusals. The same
// command against the real Secret Service and a terminal is in tests/keyring.

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/state/storage.h"
#include "platform/credential_texts.h"
#include "support/memory_credential_backend.h"
#include "support/temp_dir.h"
#include "unit/cli/command_run.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::MemoryCredentialBackend;
using test::TempDir;

// The prompts end without a line break, so in the expected outputs this text follows directly on
// the last prompt.
const std::string kSaved = std::string(platform::CREDENTIAL_STORE_TEXTS.saved) + "\n";

Profile site(const std::string& id, const std::string& username) {
  Profile p;
  p.id = id;
  p.name = "Seite " + id;
  p.local_root = "/srv/" + id;
  p.host = "ftp.example.invalid";
  p.username = username;
  p.credential_id = "profile-manual-" + id;
  return p;
}

// Runs the command over an in-memory store and a real profile file. profiles is the list the
// command gets and gives back; a test can let it differ from the file on purpose.
class SetCredentials : public ::testing::Test {
 protected:
  TempDir tmp;
  AppPaths paths = AppPaths::from_root(tmp.path(), tmp.path());
  // Shared, because run() and stored() wrap it in separate CredentialStore objects that must see
  // the same entries.
  std::shared_ptr<MemoryCredentialBackend> backend = std::make_shared<MemoryCredentialBackend>();
  CancelToken cancel;
  // One profile with a user name and one without, since the prompt rules differ for the two.
  std::vector<Profile> profiles = {site("a", "alt"), site("b", "")};
  std::string output;
  // Whether the answers come as typed at a terminal or through a pipe.
  bool terminal = true;

  void SetUp() override {
    paths.ensure();
    ProfileStore(paths).save(profiles);
  }

  // Runs the command with `args` after its name and `input` as the answers.
  int run(std::vector<std::string> args, const std::string& input) {
    // The lambdas capture this and read terminal when called, so a test sets the flag before run()
    // and needs no real terminal.
    const cli::CommandSpec spec =
        cli::set_credentials_command([this] { return CredentialStore(backend); },
                                     [this](const std::istream&) { return terminal; });
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    cli::CommandContext ctx{paths, nullptr, profiles, cancel, in, out, err};
    // Saves the prompts even when the command throws; without that, the check for empty output
    // after an unknown profile would not see what was printed.
    struct Capture {
      std::ostringstream& out;
      std::string& into;
      ~Capture() { into = out.str(); }
    } capture{out, output};
    const int status = test::run_command(spec, std::move(args), ctx);
    // Skipped when the command throws, so after a refusal the fixture keeps the list from before.
    profiles = ctx.profiles;
    EXPECT_EQ(err.str(), "");
    return status;
  }

  [[nodiscard]] std::optional<Credential> stored(const std::string& id) const {
    return CredentialStore(backend).get(id);
  }
};

TEST_F(SetCredentials, UsernameOptionSkipsTheUsernamePrompt) {
  EXPECT_EQ(run({"--profile", "a", "--username", "neu"}, "geheim\n"), 0);
  EXPECT_EQ(output, "Kennwort: " + kSaved);
  EXPECT_EQ(stored("profile-manual-a"), (Credential{"neu", "geheim"}));
  EXPECT_EQ(ProfileStore(paths).load()[0].username, "neu");
  EXPECT_EQ(profiles[0].username, "neu");
}

TEST_F(SetCredentials, EmptyAnswerTakesTheProfilesUsernameAndLeavesTheFileAlone) {
  // With the file gone, a save would create it again, so its absence at the end shows that nothing
  // was written.
  fs::remove(paths.profiles_file());
  EXPECT_EQ(run({"--profile", "a"}, "\ngeheim\n"), 0);
  EXPECT_EQ(output, "Benutzername [alt]: Kennwort: " + kSaved);
  EXPECT_EQ(stored("profile-manual-a"), (Credential{"alt", "geheim"}));
  EXPECT_FALSE(fs::exists(paths.profiles_file()));
}

TEST_F(SetCredentials, SameUsernameGivenLeavesTheFileAlone) {
  fs::remove(paths.profiles_file());
  EXPECT_EQ(run({"--profile", "a", "--username", "alt"}, "pw\n"), 0);
  EXPECT_FALSE(fs::exists(paths.profiles_file()));
}

TEST_F(SetCredentials, AnswerIsTrimmedAndANewNameRewritesTheProfile) {
  // The user name loses its outer blanks and the tab, while the password keeps its blanks, since
  // they may be part of it.
  EXPECT_EQ(run({"--profile", "a"}, "  Jürgen \t\n  pass word  \n"), 0);
  EXPECT_EQ(stored("profile-manual-a"), (Credential{"Jürgen", "  pass word  "}));
  const auto saved = ProfileStore(paths).load();
  EXPECT_EQ(saved[0].username, "Jürgen");
  EXPECT_EQ(saved[1], profiles[1]);
}

TEST_F(SetCredentials, EmptyUsernameOptionStillAsks) {
  EXPECT_EQ(run({"--profile", "a", "--username", ""}, "neu\npw\n"), 0);
  EXPECT_EQ(output, "Benutzername [alt]: Kennwort: " + kSaved);
  EXPECT_EQ(stored("profile-manual-a")->username, "neu");
}

TEST_F(SetCredentials, PasswordIsTakenExactlyAndMayBeEmpty) {
  EXPECT_EQ(run({"--profile", "a", "--username", "alt"}, "\n"), 0);
  EXPECT_EQ(stored("profile-manual-a"), (Credential{"alt", ""}));
  // Input that ends without a line break still counts as an answer, and so does the empty line
  // above; the refusal cases cover input with no line at all.
  EXPECT_EQ(run({"--profile", "a", "--username", "alt"}, "last line without end"), 0);
  EXPECT_EQ(stored("profile-manual-a")->password, "last line without end");
  // One carriage return directly before the line break belongs to the line ending and goes; others
  // stay. From "\r pw\r\r\n" the password is therefore "\r pw\r".
  EXPECT_EQ(run({"--profile", "a"}, "windows\r\n\r pw\r\r\n"), 0);
  EXPECT_EQ(stored("profile-manual-a"), (Credential{"windows", "\r pw\r"}));
}

// Through a pipe a known user name is not asked for, so `echo PASSWORD |
// tavrin set-credentials --profile p` works; without one it still is.
TEST_F(SetCredentials, PipedInputTakesTheKnownUsernameAndOnlyThePassword) {
  terminal = false;
  const std::string before = test::read_text(paths.profiles_file());
  // The first line must become the password. If the command asked for the user name here, geheim
  // would be stored as the name and the second line as the password.
  EXPECT_EQ(run({"--profile", "a"}, "geheim\nnicht gelesen\n"), 0);
  EXPECT_EQ(output, "Kennwort: " + kSaved);
  EXPECT_EQ(stored("profile-manual-a"), (Credential{"alt", "geheim"}));
  EXPECT_EQ(test::read_text(paths.profiles_file()), before);

  EXPECT_EQ(run({"--profile", "a", "--username", "neu"}, "pw2\n"), 0);
  EXPECT_EQ(stored("profile-manual-a"), (Credential{"neu", "pw2"}));

  EXPECT_EQ(run({"--profile", "b"}, "jemand\npw3\n"), 0);
  EXPECT_EQ(output, "Benutzername []: Kennwort: " + kSaved);
  EXPECT_EQ(stored("profile-manual-b"), (Credential{"jemand", "pw3"}));
  EXPECT_EQ(ProfileStore(paths).load()[1].username, "jemand");
}

// The profile is looked up before the first prompt, so nobody types a password for an id that does
// not exist.
TEST_F(SetCredentials, UnknownProfileAsksNothing) {
  try {
    run({"--profile", "x"}, "u\npw\n");
    ADD_FAILURE() << "no error";
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Upload-Profil nicht gefunden: x");
  }
  EXPECT_EQ(output, "");
  EXPECT_EQ(backend->writes(), 0);
}

TEST_F(SetCredentials, RefusalsStoreNothingAndLeaveTheFileAlone) {
  const std::string before = test::read_text(paths.profiles_file());
  const auto refused = [&](std::vector<std::string> args, const std::string& input,
                           const std::string& message) {
    try {
      run(std::move(args), input);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(backend->writes(), 0) << message;
    EXPECT_EQ(test::read_text(paths.profiles_file()), before) << message;
  };
  refused({"--profile", "b"}, "\npw\n", "Benutzername fehlt");
  refused({"--profile", "b"}, "   \npw\n", "Benutzername fehlt");
  refused({"--profile", "a", "--username", "u"}, std::string(1281, 'x') + "\n",
          platform::CREDENTIAL_STORE_TEXTS.password_too_long);
  // End of input differs from an empty answer: the message names the answer that was missing.
  refused({"--profile", "a"}, "", "Eingabe beendet, bevor ein Benutzername gelesen wurde");
  refused({"--profile", "a"}, "neu\n", "Eingabe beendet, bevor ein Kennwort gelesen wurde");

  // Added in memory alone, as the context takes its list from the fixture; the file check stays
  // valid.
  profiles.push_back(site("c", "u"));
  profiles.back().credential_id = "";
  refused({"--profile", "c", "--username", "neu"}, "pw\n", "Zugangs-ID fehlt");
}

// Fixes the order: store first, profile file second. The other way round, a failed store would
// leave a profile with the new user name and no matching credential.
TEST_F(SetCredentials, StoreFailurePassesOnBeforeTheFileIsWritten) {
  const std::string before = test::read_text(paths.profiles_file());
  backend->fail_with("Schlüsselbund nicht erreichbar");
  EXPECT_THROW(run({"--profile", "a", "--username", "neu"}, "pw\n"), OsError);
  EXPECT_EQ(test::read_text(paths.profiles_file()), before);
}

TEST_F(SetCredentials, InvalidProfileListIsNotSavedButTheCredentialIsStored) {
  // Put in the list as well, because the command saves that list and the check for doubled ids
  // happens then.
  profiles.push_back(site("a", "doppelt"));  // a second profile with the id "a"
  // Written past the validation, as a hand-edited file would be.
  Json list = Json::array();
  for (const auto& p : profiles) {
    list.push_back(p.to_dict());
  }
  atomic_write_json(paths.profiles_file(), Json{{"profiles", list}, {"schema_version", 1}});
  const std::string before = test::read_text(paths.profiles_file());
  try {
    run({"--profile", "a", "--username", "neu"}, "pw\n");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Doppelte Profil-ID: a");
  }
  // The credential went in before the save was refused, in keeping with the store-first order.
  EXPECT_EQ(stored("profile-manual-a"), (Credential{"neu", "pw"}));
  EXPECT_EQ(test::read_text(paths.profiles_file()), before);
}

TEST_F(SetCredentials, CancelledWhileWaitingEndsWithInterrupted) {
  // Requested before the run although answers are waiting, so the command has to notice the
  // request instead of storing them.
  cancel.request();
  EXPECT_THROW(run({"--profile", "a"}, "neu\npw\n"), Interrupted);
  EXPECT_EQ(backend->writes(), 0);
}

TEST(CommandTable, ListsTheCommandsInHelpOrder) {
  std::vector<std::string> names;
  for (const auto& spec : cli::command_table()) {
    names.push_back(spec.name);
  }
  const std::vector<std::string> help_order = {"gui",
                                               "local-help",
                                               "list",
                                               "profile",
                                               "import-fling",
                                               "set-credentials",
                                               "host-key",
                                               "trust-host-key",
                                               "certificate",
                                               "trust-certificate",
                                               "baseline",
                                               "upload",
                                               "register-project",
                                               "project",
                                               "watch",
                                               "approve-release",
                                               "publish-approved",
                                               "validate",
                                               "verify"};
  // Turns names into their places in the help order. A table that lacks some commands still
  // passes, as 0, 2, 5 is sorted too, while an unknown or misplaced name fails.
  std::vector<std::size_t> positions;
  for (const auto& name : names) {
    const auto it = std::find(help_order.begin(), help_order.end(), name);
    ASSERT_NE(it, help_order.end()) << name;
    positions.push_back(static_cast<std::size_t>(it - help_order.begin()));
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  // The order check would accept a table without these two, so they are required by name.
  EXPECT_NE(std::find(names.begin(), names.end(), "import-fling"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "set-credentials"), names.end());
}

}  // namespace
}  // namespace tavrin
