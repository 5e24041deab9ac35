// The account commands as the built binary runs them, where they need no
// keyring: import-fling on a system without Fling accounts, and the help of
// both commands. set-credentials against a keyring is in tests/keyring.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/setup/fling.h"
#include "core/state/storage.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using ::testing::HasSubstr;

class AccountCommands : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  AppPaths paths = AppPaths::from_root(home, home);

  test::ProcessResult tavrin(std::vector<std::string> args) {
    args.insert(args.begin(), {test::tavrin_exe(), "--home", home.string()});
    test::ProcessOptions options;
    options.cwd = tmp.path();
    return test::run_process(args, options);
  }
};

TEST_F(AccountCommands, ImportFlingWithoutAccountsWritesTheFileAnyway) {
  const auto r = tavrin({"import-fling"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Fling-Import abgeschlossen: 0 neu, 0 aktualisiert, alle neuen Profile inaktiv.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_text(paths.profiles_file()),
            "{\n  \"profiles\": [],\n  \"schema_version\": 1\n}\n");
}

TEST_F(AccountCommands, ImportFlingKeepsTheProfilesItFindsAndRewritesThemSorted) {
  paths.ensure();
  // Hand-written, unsorted and with extra white space: saving rewrites it.
  test::write_text(paths.profiles_file(),
                   "{\"schema_version\": 1, \"profiles\": [{\"name\": \"Hand\", \"id\": "
                   "\"fling-3\", \"local_root\": \"/srv/w\", \"host\": \"h\"}]}");
  const auto r = tavrin({"import-fling"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto profiles = ProfileStore(paths).load();
  ASSERT_EQ(profiles.size(), 1U);
  EXPECT_EQ(profiles[0].id, "fling-3");
  EXPECT_EQ(profiles[0].source, "manual");
  EXPECT_THAT(read_text(paths.profiles_file()), HasSubstr("\n  \"profiles\": [\n    {\n"));
}

TEST_F(AccountCommands, ImportFlingTakesNoOptions) {
  const auto r = tavrin({"import-fling", "--profile", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Tavrin: Fehler: "));
}

TEST_F(AccountCommands, HelpListsBothCommandsAfterList) {
  const auto r = tavrin({"--help"});
  EXPECT_EQ(r.status, 0);
  const auto list = r.out.find("Upload-Profile auflisten");
  const auto import = r.out.find("Vorhandene Fling-Aufträge sicher einlesen");
  const auto credentials = r.out.find("  set-credentials ");
  const auto validate = r.out.find("Konfiguration und lokale Ordner prüfen");
  ASSERT_NE(import, std::string::npos) << r.out;
  ASSERT_NE(credentials, std::string::npos) << r.out;
  EXPECT_LT(list, import);
  EXPECT_LT(import, credentials);
  EXPECT_LT(credentials, validate);

  const auto sub = tavrin({"set-credentials", "--help"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_THAT(sub.out, HasSubstr("Profil-ID"));
  EXPECT_THAT(sub.out, HasSubstr("Benutzername; sonst Rückfrage"));

  const auto missing = tavrin({"set-credentials"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("--profile"));
}

}  // namespace
}  // namespace tavrin
