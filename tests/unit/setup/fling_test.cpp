// The Fling account import over injected accounts: Linux has no registry.

#include "core/setup/fling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/state/storage.h"
#include "support/regex_matcher.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using test::read_text;
using test::TempDir;
using testing_seam::fling_credential_id;
using testing_seam::fling_profiles;
using testing_seam::split_fling_server;

FlingAccount account(const std::string& name, std::map<std::string, std::string> values) {
  return {name, std::move(values)};
}

// A usable FTP account with the given extra or replaced values.
FlingAccount ftp_account(const std::string& name, std::map<std::string, std::string> extra = {}) {
  // The folder and the description are built from the account name, so ftp_account("7") yields
  // C:\Web\7 and "Seite 7", and a test can tell which account a profile came from.
  std::map<std::string, std::string> values = {
      {"RemoteType", "0"},
      {"FtpServer", "192.0.2.10"},
      {"LocalFolder", "C:\\Web\\" + name},
      {"FtpUserName", "web"},
      {"FtpDescription", "Seite " + name},
      {"FtpDirectory", "/htdocs"},
  };
  // Assignment through operator[] replaces a default and adds a new key, where insert() would keep
  // the default. A key can be emptied here but not removed, so tests for missing values use
  // account() instead.
  for (auto& [key, value] : extra) {
    values[key] = value;
  }
  return account(name, std::move(values));
}

std::vector<std::string> ids(const std::vector<Profile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) {
    out.push_back(p.id);
  }
  return out;
}

TEST(FlingServer, SplitsHostAndPort) {
  EXPECT_EQ(split_fling_server("192.0.2.10:2121", false), (ServerAddress{"192.0.2.10", 2121}));
  // Surrounding blanks go before the split. The flag only picks the port used when none is
  // written: 990 if it is set, else 21.
  EXPECT_EQ(split_fling_server("  192.0.2.10  ", false), (ServerAddress{"192.0.2.10", 21}));
  EXPECT_EQ(split_fling_server("  192.0.2.10  ", true), (ServerAddress{"192.0.2.10", 990}));
  EXPECT_EQ(split_fling_server("ftp.example.org", false), (ServerAddress{"ftp.example.org", 21}));
  // A written port wins over the flag: 0021 is read as decimal 21 although the default here would
  // be 990.
  EXPECT_EQ(split_fling_server("\t ftp.example.org:0021\n", true),
            (ServerAddress{"ftp.example.org", 21}));
}

TEST(FlingServer, BracketedIpv6) {
  EXPECT_EQ(split_fling_server("[2001:db8::1]:2121", false), (ServerAddress{"2001:db8::1", 2121}));
  EXPECT_EQ(split_fling_server("[2001:db8::1]", false), (ServerAddress{"2001:db8::1", 21}));
  EXPECT_EQ(split_fling_server("[2001:db8::1]:x", false), (ServerAddress{"2001:db8::1", 21}));
  EXPECT_EQ(split_fling_server("[2001:db8::1]:", true), (ServerAddress{"2001:db8::1", 990}));
  EXPECT_EQ(split_fling_server("[2001:db8::1]:21 ", false), (ServerAddress{"2001:db8::1", 21}));
  // The first closing bracket ends the host. What follows it is "b]:5", which does not begin with
  // a colon, so the 5 is not taken as a port.
  EXPECT_EQ(split_fling_server("[a]b]:5", false), (ServerAddress{"a", 21}));
  // No closing bracket: the last colon decides.
  EXPECT_EQ(split_fling_server("[2001:db8::1:2121", false), (ServerAddress{"[2001:db8::1", 2121}));
}

TEST(FlingServer, OddFormsKeepTheWholeValueAsHost) {
  // A split needs a host before the last colon and digits after it. If either is absent, the colon
  // stays in the host and the default port is used.
  EXPECT_EQ(split_fling_server("192.0.2.10:", false), (ServerAddress{"192.0.2.10:", 21}));
  EXPECT_EQ(split_fling_server(":21", false), (ServerAddress{":21", 21}));
  EXPECT_EQ(split_fling_server("host:x1", false), (ServerAddress{"host:x1", 21}));
  EXPECT_EQ(split_fling_server("host:+21", false), (ServerAddress{"host:+21", 21}));
  EXPECT_EQ(split_fling_server("2001:db8::1", false), (ServerAddress{"2001:db8:", 1}));
  EXPECT_EQ(split_fling_server("", false), (ServerAddress{"", 21}));
}

TEST(FlingServer, PortsOutOfRangeStayOutOfRange) {
  // The number is passed on unclamped so that profile validation can refuse it; the import test at
  // the end relies on this for host:70000.
  EXPECT_EQ(split_fling_server("host:70000", false).port, 70000);
  // This number does not fit in 64 bits. Only a lower bound is checked: the exact result is open,
  // but it must not wrap into the valid range.
  EXPECT_GT(split_fling_server("host:99999999999999999999999", false).port, 65535);
  EXPECT_EQ(split_fling_server("host:0", false).port, 0);
}

TEST(FlingCredentialId, MatchesTheKnownExamples) {
  EXPECT_EQ(fling_credential_id("192.0.2.10", "web"), "fling-192-0-2-10-f7795e3d7432");
  EXPECT_EQ(fling_credential_id("Server.Local", "Web"), "fling-server-local-7444da3e599a");
}

TEST(FlingCredentialId, HostPartIsFoldedReducedAndCut) {
  EXPECT_THAT(fling_credential_id("...", "web"), test::FullyMatches("fling-ftp-[0-9a-f]{12}"));
  EXPECT_THAT(fling_credential_id("", "web"), test::FullyMatches("fling-ftp-[0-9a-f]{12}"));
  EXPECT_THAT(fling_credential_id("[::1]", "web"), test::FullyMatches("fling-1-[0-9a-f]{12}"));
  EXPECT_THAT(fling_credential_id("STRASSE.de", "x"), ::testing::StartsWith("fling-strasse-de-"));
  // Full case folding: "ß" folds to "ss", so both spellings are one server.
  EXPECT_EQ(fling_credential_id("Straße.de", "x"), fling_credential_id("STRASSE.de", "x"));
  // Characters outside ASCII are replaced, not transliterated: the leading "Ü" is trimmed away,
  // and the "ï" becomes the "-" between n and code.
  EXPECT_THAT(fling_credential_id("Ünïcode-Host", "x"),
              ::testing::StartsWith("fling-n-code-host-"));
  const std::string long_host = std::string(40, 'a') + ".example.org";
  EXPECT_THAT(fling_credential_id(long_host, "x"), test::FullyMatches("fling-a{32}-[0-9a-f]{12}"));
  // Cut after trimming: a "-" at position 32 stays.
  EXPECT_THAT(fling_credential_id(std::string(31, 'b') + ".c", "x"),
              test::FullyMatches("fling-b{31}--[0-9a-f]{12}"));
  // The user name counts unchanged, letter case included.
  EXPECT_NE(fling_credential_id("h", "Web"), fling_credential_id("h", "web"));
  // Equality covers the hash as well, so the hash must be taken from the folded host and not from
  // the spelling passed in.
  EXPECT_EQ(fling_credential_id("H", "web"), fling_credential_id("h", "web"));
  // A 0xFF byte is never valid UTF-8, so such a host is refused instead of getting an id.
  EXPECT_THROW((void)fling_credential_id("h\xff", "web"), ValueError);
}

TEST(FlingProfiles, BuildsAnInactiveProfileFromAnAccount) {
  const auto profiles = fling_profiles({ftp_account("7")});
  ASSERT_EQ(profiles.size(), 1U);
  const Profile& p = profiles[0];
  EXPECT_EQ(p.id, "fling-7");
  EXPECT_EQ(p.name, "Seite 7");
  EXPECT_EQ(p.local_root, "C:\\Web\\7");
  EXPECT_EQ(p.host, "192.0.2.10");
  EXPECT_EQ(p.port, 21);
  EXPECT_EQ(p.remote_root, "/htdocs");
  EXPECT_EQ(p.security, "ftp");
  EXPECT_EQ(p.username, "web");
  EXPECT_EQ(p.credential_id, "fling-192-0-2-10-f7795e3d7432");
  EXPECT_FALSE(p.enabled);
  EXPECT_TRUE(p.passive);
  EXPECT_FALSE(p.delete_remote);
  EXPECT_EQ(p.exclude_patterns, DEFAULT_EXCLUDES);
  EXPECT_EQ(p.source, "fling-registry");
  EXPECT_EQ(p.source_id, "7");
  EXPECT_EQ(p.timeout_seconds, 30);
  EXPECT_EQ(p.settle_seconds, 2.0);
  EXPECT_EQ(p.encoding, "utf-8");
  EXPECT_TRUE(p.atomic_upload);
  EXPECT_EQ(p.host_key_fingerprint, "");
  EXPECT_TRUE(p.validate().empty());
}

TEST(FlingProfiles, DefaultExcludesInOrder) {
  EXPECT_EQ(DEFAULT_EXCLUDES,
            (std::vector<std::string>{"*.tmp", "*.part", "~$*", "Thumbs.db", "desktop.ini",
                                      ".git/**", "__pycache__/**", "*.pyc"}));
}

TEST(FlingProfiles, MissingValuesTakeTheirDefaults) {
  // RemoteType is missing here and the account still counts as FTP, whereas an empty RemoteType
  // gets it skipped, as SkipsUnusableAccounts shows. The name falls back to "Fling 12" for a
  // missing description; an empty one stays empty and fails validation in the import.
  const auto profiles =
      fling_profiles({account("12", {{"FtpServer", "ftp.example.org"}, {"LocalFolder", "C:\\W"}})});
  ASSERT_EQ(profiles.size(), 1U);
  EXPECT_EQ(profiles[0].name, "Fling 12");
  EXPECT_EQ(profiles[0].remote_root, "/");
  EXPECT_EQ(profiles[0].username, "");
  EXPECT_EQ(profiles[0].security, "ftp");
  EXPECT_EQ(profiles[0].credential_id, fling_credential_id("ftp.example.org", ""));

  const auto empty_dir = fling_profiles({ftp_account("1", {{"FtpDirectory", ""}})});
  EXPECT_EQ(empty_dir[0].remote_root, "/");
}

TEST(FlingProfiles, SecurityFromTheTlsValues) {
  // Joins security and port into one string, since the TLS values decide both: the test server is
  // written without a port, so implicit TLS moves it to 990.
  const auto security = [](const std::string& explicit_tls, const std::string& implicit_tls) {
    const auto p = fling_profiles({ftp_account(
        "1", {{"FtpUseExplicitSSL", explicit_tls}, {"FtpUseImplicitSSL", implicit_tls}})})[0];
    return p.security + ":" + std::to_string(p.port);
  };
  EXPECT_EQ(security("0", "0"), "ftp:21");
  EXPECT_EQ(security("1", "0"), "ftps_explicit:21");
  EXPECT_EQ(security("0", "1"), "ftps_implicit:990");
  EXPECT_EQ(security("1", "1"), "ftps_implicit:990");
  EXPECT_EQ(security("2", " 1"), "ftp:21");  // exactly "1" counts
}

TEST(FlingProfiles, SkipsUnusableAccounts) {
  // Accounts 1 to 6 fail through a RemoteType other than "0" or through a server or folder that is
  // missing or empty. Accounts 3 and 4 also lack RemoteType, but that alone would not exclude
  // them, as the test of the defaults shows.
  const auto profiles = fling_profiles({
      ftp_account("1", {{"RemoteType", "1"}}),
      ftp_account("2", {{"RemoteType", ""}}),
      account("3", {{"FtpServer", "h"}}),
      account("4", {{"LocalFolder", "C:\\W"}}),
      ftp_account("5", {{"FtpServer", ""}}),
      ftp_account("6", {{"LocalFolder", ""}}),
      account("7", {{"RemoteType", "0"}, {"FtpServer", "h"}, {"LocalFolder", "C:\\W"}}),
  });
  EXPECT_EQ(ids(profiles), (std::vector<std::string>{"fling-7"}));
}

TEST(FlingProfiles, SortedByAccountNumberThenEnumerationOrder) {
  // The expected order fits a rank of 999999 for names that are not numbers: abc and x tie with
  // account 999999 and keep their input order ahead of it, just as 2 and 002 tie by value. The
  // 30-digit name must still sort last, so comparing it must not overflow.
  const auto profiles =
      fling_profiles({ftp_account("abc"), ftp_account("1000000"), ftp_account("10"),
                      ftp_account("2"), ftp_account("x"), ftp_account("999999"), ftp_account("002"),
                      ftp_account("123456789012345678901234567890")});
  EXPECT_EQ(ids(profiles),
            (std::vector<std::string>{"fling-2", "fling-002", "fling-10", "fling-abc", "fling-x",
                                      "fling-999999", "fling-1000000",
                                      "fling-123456789012345678901234567890"}));
}

TEST(FlingMerge, AddsNewProfilesAtTheEnd) {
  Profile manual;
  manual.id = "manual";
  std::vector<Profile> profiles = {manual};
  const auto imported = fling_profiles({ftp_account("2"), ftp_account("1")});
  const FlingMergeCounts counts = merge_fling_profiles(profiles, imported);
  EXPECT_EQ(counts.added, 2U);
  EXPECT_EQ(counts.refreshed, 0U);
  EXPECT_EQ(ids(profiles), (std::vector<std::string>{"manual", "fling-1", "fling-2"}));
}

TEST(FlingMerge, RefreshKeepsTheUsersSettingsAndFollowsTheAccount) {
  std::vector<Profile> profiles = fling_profiles({ftp_account("3")});
  Profile other;
  other.id = "other";
  // Puts another profile in front, so the refresh has to find its target by id and not by
  // position.
  profiles.insert(profiles.begin(), other);
  // Taken only after the insert, which may move the elements and would leave an earlier reference
  // dangling.
  Profile& mine = profiles[1];
  mine.enabled = true;
  mine.settle_seconds = 7.5;
  mine.timeout_seconds = 99;
  mine.passive = false;
  mine.atomic_upload = false;
  mine.delete_remote = true;
  mine.exclude_patterns = {"*.log"};
  mine.encoding = "latin-1";
  mine.host_key_fingerprint = "SHA256:abc";
  mine.name = "umbenannt";

  const auto imported = fling_profiles({ftp_account(
      "3",
      {{"FtpServer", "Server.Local:2121"}, {"FtpUserName", "Web"}, {"FtpDirectory", "/neu"}})});
  const FlingMergeCounts counts = merge_fling_profiles(profiles, imported);
  EXPECT_EQ(counts.added, 0U);
  EXPECT_EQ(counts.refreshed, 1U);
  ASSERT_EQ(ids(profiles), (std::vector<std::string>{"other", "fling-3"}));
  const Profile& p = profiles[1];
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.settle_seconds, 7.5);
  EXPECT_EQ(p.timeout_seconds, 99);
  EXPECT_FALSE(p.passive);
  EXPECT_FALSE(p.atomic_upload);
  EXPECT_TRUE(p.delete_remote);
  EXPECT_EQ(p.exclude_patterns, (std::vector<std::string>{"*.log"}));
  // From here on the account decides. The name, encoding and fingerprint set by the user above are
  // overwritten, unlike the seven fields checked before this line.
  EXPECT_EQ(p.name, "Seite 3");
  EXPECT_EQ(p.host, "Server.Local");
  EXPECT_EQ(p.port, 2121);
  EXPECT_EQ(p.remote_root, "/neu");
  EXPECT_EQ(p.username, "Web");
  EXPECT_EQ(p.credential_id, "fling-server-local-7444da3e599a");
  EXPECT_EQ(p.encoding, "utf-8");
  EXPECT_EQ(p.host_key_fingerprint, "");
}

TEST(FlingMerge, ClearedExcludesGetTheDefaultsAgain) {
  std::vector<Profile> profiles = fling_profiles({ftp_account("4")});
  profiles[0].enabled = true;
  // An emptied list does not count as the user's choice: the refresh fills in the defaults again,
  // while enabled is kept.
  profiles[0].exclude_patterns.clear();
  merge_fling_profiles(profiles, fling_profiles({ftp_account("4")}));
  EXPECT_TRUE(profiles[0].enabled);
  EXPECT_EQ(profiles[0].exclude_patterns, DEFAULT_EXCLUDES);
}

TEST(FlingMerge, NeverTouchesAProfileMadeByHand) {
  Profile manual;
  // This is the id an import of account 3 would use, but source is left at its default instead of
  // "fling-registry". The merge neither overwrites the profile nor adds a second one with the same
  // id, so both counts stay 0.
  manual.id = "fling-3";
  manual.name = "Von Hand";
  manual.host = "mine.example.org";
  std::vector<Profile> profiles = {manual};
  const FlingMergeCounts counts =
      merge_fling_profiles(profiles, fling_profiles({ftp_account("3")}));
  EXPECT_EQ(counts.added, 0U);
  EXPECT_EQ(counts.refreshed, 0U);
  EXPECT_EQ(profiles, std::vector<Profile>{manual});
}

TEST(FlingMerge, ProfilesOfVanishedAccountsStay) {
  std::vector<Profile> profiles = fling_profiles({ftp_account("5")});
  const auto before = profiles;
  EXPECT_EQ(merge_fling_profiles(profiles, {}).added, 0U);
  EXPECT_EQ(profiles, before);
}

TEST(FlingMerge, TheRegistryOfThisSystemHoldsNoAccounts) {
  EXPECT_TRUE(read_fling_profiles().empty());
  std::vector<Profile> profiles;
  // Without a list of imported profiles the merge reads the accounts itself. The counts are
  // unsigned, so a sum of 0 means that both are 0.
  const FlingMergeCounts counts = merge_fling_profiles(profiles);
  EXPECT_EQ(counts.added + counts.refreshed, 0U);
  EXPECT_TRUE(profiles.empty());
}

TEST(StripWhitespace, RemovesPythonWhitespaceAtBothEnds) {
  // Python counts \x1c to \x1f as whitespace, but isspace() in the C locale does not. The blank
  // between the letters stays.
  EXPECT_EQ(strip_whitespace(" \t\n\r\v\f a b \x1c\x1f"), "a b");
  // These blanks take several bytes each in UTF-8, so trimming has to go by code points and not by
  // bytes.
  EXPECT_EQ(strip_whitespace("\u00a0\u2003x\u3000\u2029"), "x");
  EXPECT_EQ(strip_whitespace("   "), "");
  EXPECT_EQ(strip_whitespace(""), "");
  // Invalid bytes are not whitespace, so they stop the trimming and the blanks behind them stay.
  EXPECT_EQ(strip_whitespace("\xff x \xfe"), "\xff x \xfe");
  EXPECT_EQ(strip_whitespace("ä"), "ä");
}

// The command's work with injected accounts: merge, save the whole list,
// print the counts; a broken import leaves the profile file as it was.
class ImportFlingCommand : public ::testing::Test {
 protected:
  TempDir tmp;
  AppPaths paths = AppPaths::from_root(tmp.path(), tmp.path());
  CancelToken cancel;
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;

  cli::CommandContext context(std::vector<Profile> profiles) {
    // Streams cannot be copied, so the context refers to the fixture's own. Tests can therefore
    // read out after the call, and a context must not outlive the fixture.
    return cli::CommandContext{paths, nullptr, std::move(profiles), cancel, in, out, err};
  }
};

TEST_F(ImportFlingCommand, MergesSavesAndPrintsTheCounts) {
  paths.ensure();
  std::vector<Profile> existing = fling_profiles({ftp_account("1")});
  ProfileStore(paths).save(existing);
  auto ctx = context(existing);
  // Account 1 is already in the list and is refreshed, account 2 is new, which gives the counts 1
  // and 1.
  EXPECT_EQ(cli::import_fling(ctx, fling_profiles({ftp_account("1"), ftp_account("2")})), 0);
  EXPECT_EQ(out.str(),
            "Fling-Import abgeschlossen: 1 neu, 1 aktualisiert, alle neuen Profile inaktiv.\n");
  EXPECT_EQ(ids(ProfileStore(paths).load()), (std::vector<std::string>{"fling-1", "fling-2"}));
  EXPECT_EQ(ids(ctx.profiles), (std::vector<std::string>{"fling-1", "fling-2"}));
}

TEST_F(ImportFlingCommand, NothingToImportStillWritesTheFile) {
  paths.ensure();
  auto ctx = context({});
  EXPECT_EQ(cli::import_fling(ctx, {}), 0);
  EXPECT_EQ(out.str(),
            "Fling-Import abgeschlossen: 0 neu, 0 aktualisiert, alle neuen Profile inaktiv.\n");
  EXPECT_EQ(read_text(paths.profiles_file()),
            "{\n  \"profiles\": [],\n  \"schema_version\": 1\n}\n");
}

TEST_F(ImportFlingCommand, InvalidAccountRefusesTheWholeImport) {
  paths.ensure();
  const std::vector<Profile> existing = fling_profiles({ftp_account("1")});
  ProfileStore(paths).save(existing);
  const std::string before = read_text(paths.profiles_file());

  // Each call gets a fresh context and pairs the bad account with a valid one. Account 2 sorts
  // before 7 and 8, so a merge that saved one profile at a time would already have written it.
  const auto refused = [&](const FlingAccount& bad, const std::string& message) {
    auto ctx = context(existing);
    try {
      cli::import_fling(ctx, fling_profiles({ftp_account("2"), bad}));
      // Reached only if nothing was thrown. ADD_FAILURE records the failure without leaving the
      // lambda, so the checks below still run.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // Validation has to come before any change becomes visible: the file, the context's list and
    // the output must all be as they were.
    EXPECT_EQ(read_text(paths.profiles_file()), before);
    EXPECT_EQ(ctx.profiles, existing);
    EXPECT_EQ(out.str(), "");
  };
  refused(ftp_account("7", {{"FtpDescription", ""}}), "fling-7: Profilname fehlt");
  refused(ftp_account("8", {{"FtpServer", "host:70000"}}),
          "fling-8: Port liegt nicht zwischen 1 und 65535");
}

}  // namespace
}  // namespace tavrin
