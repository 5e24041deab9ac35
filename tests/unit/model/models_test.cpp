/*
 * Pins down how profiles, file records, run results and project manifests are validated, read from
 * JSON and written back, together with the helpers for slugs and fingerprints. Most tests walk a
 * table of inputs and expected results and print the input or its label on a mismatch, so one bad
 * row does not hide the others. Error texts are compared word for word, in German, and where
 * several faults are reported their order counts too. Nothing is shared between tests except the
 * profile builder, which hands out a fresh value each time.
 */
#include "core/model/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/base/digest.h"
#include "core/base/errors.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills just the four members whose absence validate() reports, and local_root and host are among
// them; the rest stays at its default. The result passes validate() even with trust set, so a
// message in a test below comes from that test's own change.
Profile valid_profile() {
  Profile p;
  p.id = "p1";
  p.name = "Seite";
  p.local_root = "/tmp";
  p.host = "example.invalid";
  return p;
}

// Unsuitable characters turn into dashes one for one, without merging: "a -b" gives "a--b", the
// space becoming one dash beside the one already there. Dots and dashes are then trimmed at the
// ends only, so ".hidden." loses both dots while "x..y" keeps its inner ones. The leading Ü of
// "Übersicht" leaves nothing behind for the same reason.
TEST(Slug, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Mein Profil/1", "Mein-Profil-1"},
      {".hidden.", "hidden"},
      {"x..y", "x..y"},
      {"Übersicht", "bersicht"},
      {"a b", "a-b"},
      {"a/b", "a-b"},
      {"a -b", "a--b"},
      {"", "e3b0c44298fc1c14"},
      {"project-0123456789abcdef", "project-0123456789abcdef"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(slug(in), out) << in;
  }
  // Nothing left after trimming: the key's own digest, distinct per key.
  for (const char* key : {"...", "---", "äöü"}) {
    // Sixteen hex digits are the first 64 bits of the digest, taken over the key as it was given
    // and not over its trimmed remains.
    EXPECT_EQ(slug(key), sha256_hex(key).substr(0, 16)) << key;
  }
  // Both keys trim down to nothing; a fixed substitute name would make them collide.
  EXPECT_NE(slug("..."), slug("---"));
}

// Limits are tried on both sides: ports 0 and 65536 fail where 1 and 65535 pass, connections 0 and
// 17 fail where 1 and 16 pass.
TEST(ProfileValidate, EachRuleAndItsBoundaries) {
  struct Case {
    const char* what;
    // A plain function pointer, so only lambdas without captures fit here.
    void (*change)(Profile&);
    // Passed on to validate(). With true an sftp profile must already have a host key fingerprint;
    // with false the same profile passes, so it can be saved before the key is known.
    bool trust;
    std::vector<std::string> expected;
  };
  // A SHA-256 digest has 256 bits and Base64 carries 6 per character, which makes 43 characters
  // without padding. The rows with 42 and 44 sit right beside that length.
  const std::string fp = "SHA256:" + std::string(43, 'A');
  // Static, because a lambda without captures may still name a variable of static storage; a local
  // one would need a capture and no longer convert to the function pointer.
  static const std::string good_fp = fp;
  const Case cases[] = {
      {"valid", [](Profile&) {}, true, {}},
      {"blank name passes", [](Profile& p) { p.name = " "; }, true, {}},
      {"port 0", [](Profile& p) { p.port = 0; }, false, {"Port liegt nicht zwischen 1 und 65535"}},
      {"port 65536",
       [](Profile& p) { p.port = 65536; },
       false,
       {"Port liegt nicht zwischen 1 und 65535"}},
      {"port 1", [](Profile& p) { p.port = 1; }, false, {}},
      {"port 65535", [](Profile& p) { p.port = 65535; }, false, {}},
      {"timeout 0",
       [](Profile& p) { p.timeout_seconds = 0; },
       false,
       {"Zeitlimit muss positiv sein"}},
      {"settle 0", [](Profile& p) { p.settle_seconds = 0; }, false, {}},
      {"connections 0",
       [](Profile& p) { p.parallel_connections = 0; },
       false,
       {"Parallele Verbindungen müssen zwischen 1 und 16 liegen"}},
      {"connections 17",
       [](Profile& p) { p.parallel_connections = 17; },
       false,
       {"Parallele Verbindungen müssen zwischen 1 und 16 liegen"}},
      {"connections 1", [](Profile& p) { p.parallel_connections = 1; }, false, {}},
      {"connections 16", [](Profile& p) { p.parallel_connections = 16; }, false, {}},
      {"max_delete 0", [](Profile& p) { p.max_delete = 0; }, false, {}},
      {"max_delete -1",
       [](Profile& p) { p.max_delete = -1; },
       false,
       {"Höchstzahl zu löschender Serverdateien (max_delete) darf nicht negativ sein"}},
      {"permissions local", [](Profile& p) { p.permissions = "local"; }, false, {}},
      {"in place forbidden", [](Profile& p) { p.allow_in_place = false; }, false, {}},
      {"in place forbidden without atomic upload",
       [](Profile& p) {
         // It takes both settings to raise the message: the row before forbids writing in place
         // alone and passes.
         p.allow_in_place = false;
         p.atomic_upload = false;
       },
       false,
       {"allow_in_place: false verlangt atomic_upload: ohne atomic_upload wird jede Datei direkt "
        "unter ihrem Namen geschrieben"}},
      {"permissions misspelt",
       [](Profile& p) { p.permissions = "Local"; },
       false,
       {"Unbekannte Einstellung für Dateirechte: Local (erlaubt: server, local)"}},
      {"unknown mode",
       [](Profile& p) { p.security = "FTP"; },
       false,
       {"Unbekannter Sicherheitsmodus: FTP"}},
      {"sftp without key, saving", [](Profile& p) { p.security = "sftp"; }, false, {}},
      {"sftp without key, trust",
       [](Profile& p) { p.security = "sftp"; },
       true,
       {"SFTP-Host-Key-Fingerprint fehlt"}},
      {"ftp never needs a key", [](Profile&) {}, true, {}},
      {"trailing = passes", [](Profile& p) { p.host_key_fingerprint = good_fp + "=="; }, false, {}},
      {"42 characters",
       [](Profile& p) { p.host_key_fingerprint = "SHA256:" + std::string(42, 'A'); },
       false,
       {"SFTP-Host-Key-Fingerprint hat kein gültiges SHA256-Format"}},
      {"44 characters",
       [](Profile& p) { p.host_key_fingerprint = "SHA256:" + std::string(44, 'A'); },
       false,
       {"SFTP-Host-Key-Fingerprint hat kein gültiges SHA256-Format"}},
      {"lower-case prefix",
       [](Profile& p) { p.host_key_fingerprint = "sha256:" + std::string(43, 'A'); },
       false,
       {"SFTP-Host-Key-Fingerprint hat kein gültiges SHA256-Format"}},
      {"url-safe alphabet",
       [](Profile& p) { p.host_key_fingerprint = "SHA256:" + std::string(42, 'A') + "-"; },
       false,
       {"SFTP-Host-Key-Fingerprint hat kein gültiges SHA256-Format"}},
      {"certificate pin in hex form passes",
       [](Profile& p) { p.tls_certificate_fingerprint = std::string(64, 'a'); },
       false,
       {}},
      {"malformed certificate pin",
       [](Profile& p) { p.tls_certificate_fingerprint = "SHA256:kurz"; },
       false,
       {"TLS-Zertifikat-Fingerprint muss das Format SHA256:<43 Base64-Zeichen> oder 64 "
        "Hex-Ziffern (mit oder ohne Doppelpunkte) haben"}},
      {"several, in order",
       [](Profile& p) {
         // Three independent faults in one profile: validate() must collect them all instead of
         // stopping at the first.
         p.name = "";
         p.port = 0;
         p.settle_seconds = -1;
       },
       false,
       {"Profilname fehlt", "Port liegt nicht zwischen 1 und 65535",
        "Wartezeit darf nicht negativ sein"}},
      {"all required missing",
       [](Profile& p) { p.id = p.name = p.local_root = p.host = ""; },
       false,
       {"Profil-ID fehlt", "Profilname fehlt", "Lokaler Ordner fehlt", "Server fehlt"}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no change carries over into the next.
    Profile p = valid_profile();
    c.change(p);
    // The whole list is compared, so a surplus message or a different order fails as well as a
    // missing one.
    EXPECT_EQ(p.validate(c.trust), c.expected) << c.what;
  }
}

// The values differ from the defaults checked further down, so a member lost in to_dict() or
// from_dict() would come back as its default and break the equality.
TEST(ProfileDict, RoundTripsEveryFieldAndIgnoresUnknownMembers) {
  Profile p = valid_profile();
  p.remote_root = "/htdocs";
  p.port = 2222;
  p.security = "sftp";
  p.username = "ü";
  p.credential_id = "c";
  p.enabled = true;
  p.passive = false;
  p.timeout_seconds = 5;
  p.settle_seconds = 0.25;
  p.encoding = "latin-1";
  p.atomic_upload = false;
  p.delete_remote = true;
  p.exclude_patterns = {"*.tmp", "cache/**"};
  p.source = "fling-registry";
  p.source_id = "k";
  p.host_key_fingerprint = "SHA256:" + std::string(43, 'b');
  p.parallel_connections = 7;
  p.max_delete = 0;
  p.permissions = "local";
  p.tls_certificate_fingerprint = "SHA256:" + std::string(43, 'c');
  p.ssh_key_file = "~/.ssh/deploy";
  p.ssh_agent = true;
  p.allow_in_place = false;
  Json dict = p.to_dict();
  // Four members from valid_profile() and 23 set above. A member added to the dictionary breaks
  // this count, a reminder to give it a value here too.
  EXPECT_EQ(dict.size(), 27u);
  dict["comment"] = "weg damit";
  EXPECT_EQ(Profile::from_dict(dict), p);

  // Only the required members are present; what follows is what a stored profile gets for a member
  // it does not mention.
  const Profile minimal =
      Profile::from_dict(Json{{"id", "a"}, {"name", "n"}, {"local_root", "l"}, {"host", "h"}});
  EXPECT_EQ(minimal.port, 21);
  EXPECT_EQ(minimal.remote_root, "/");
  EXPECT_EQ(minimal.settle_seconds, 2.0);
  EXPECT_TRUE(minimal.passive);
  EXPECT_THAT(minimal.exclude_patterns, IsEmpty());
  EXPECT_EQ(minimal.parallel_connections, 4);
  EXPECT_EQ(minimal.max_delete, 50);
  EXPECT_EQ(minimal.tls_certificate_fingerprint, "");
  EXPECT_EQ(minimal.ssh_key_file, "");
  EXPECT_FALSE(minimal.ssh_agent);
  EXPECT_TRUE(minimal.allow_in_place);
}

// The canonical form is "SHA256:" with 43 Base64 characters and no padding. Surrounding blanks, a
// trailing "=", colons between the pairs and a "Fingerprint=" label in front are all taken off on
// the way there.
TEST(CertificateFingerprint, EveryAcceptedFormGivesTheCanonicalOne) {
  const std::string canonical = "SHA256:AAgQGCAoMDhASFBYYGhweICIkJigqLC4wMjQ2ODo8Pg";
  const std::string hex = "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8";
  const std::string colons =
      "00:08:10:18:20:28:30:38:40:48:50:58:60:68:70:78:80:88:90:98:A0:A8:B0:B8:C0:C8:D0:D8:E0:E8:"
      "F0:F8";
  struct Case {
    std::string input;
    std::string expected;  // empty: refused
  };
  // The refused rows come close on purpose. Cutting or adding two hex digits gives 31 or 33 bytes
  // instead of 32. Swapping one colon for a dash, or moving all colons one place by putting one in
  // front and dropping the last digit, keeps the length at 95, so checking the length alone would
  // let them through.
  const std::vector<Case> cases = {
      {canonical, canonical},
      {"  " + canonical + "=\n", canonical},
      {hex, canonical},
      {colons, canonical},
      {"SHA256 Fingerprint=" + colons, canonical},
      {"sha256 Fingerprint=" + colons, canonical},
      {"sha256:" + hex, canonical},
      {"SHA256:" + std::string(43, 'A'), "SHA256:" + std::string(43, 'A')},
      {"", ""},
      {"sha256:AAgQGCAoMDhASFBYYGhweICIkJigqLC4wMjQ2ODo8Pg", ""},  // Base64 is case-sensitive
      {hex.substr(2), ""},
      {hex + "00", ""},
      {"0g" + hex.substr(2), ""},
      {colons.substr(0, 2) + "-" + colons.substr(3), ""},
      {":" + colons.substr(0, colons.size() - 1), ""},
      {"SHA256:" + std::string(42, 'A') + "-", ""},
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) {
      EXPECT_THROW((void)normalize_certificate_fingerprint(c.input), ValueError) << c.input;
    } else {
      EXPECT_EQ(normalize_certificate_fingerprint(c.input), c.expected) << c.input;
    }
  }
}

TEST(ProfileDict, RefusesMissingMembersAndWrongTypes) {
  const Json base{{"id", "a"}, {"name", "n"}, {"local_root", "l"}, {"host", "h"}};
  // Copies the base object on each call, so a row differs from a valid profile in exactly one
  // member.
  const auto with = [&](const char* key, Json value) {
    Json object = base;
    object[key] = std::move(value);
    return object;
  };
  Json without_host = base;
  without_host.erase("host");
  // Types are not converted: 21.5 is not cut to a port and 1 is not taken for true. For a list the
  // message names the type of the offending element, hence "Ganzzahl" for the pattern 1. The
  // ranges of parallel_connections and max_delete are enforced on reading already, in the words
  // validate() uses.
  const std::pair<Json, const char*> cases[] = {
      {without_host, "Profil ohne Pflichtfeld 'host'"},
      {Json::array(), "Profil muss ein JSON-Objekt sein, ist aber Liste"},
      {with("port", "21"), "Feld 'port' muss eine Ganzzahl sein, ist aber Text"},
      {with("port", 21.5), "Feld 'port' muss eine Ganzzahl sein, ist aber Kommazahl"},
      {with("enabled", 1), "Feld 'enabled' muss ein Wahrheitswert sein, ist aber Ganzzahl"},
      {with("id", 7), "Feld 'id' muss Text sein, ist aber Ganzzahl"},
      {with("settle_seconds", "2"), "Feld 'settle_seconds' muss eine Zahl sein, ist aber Text"},
      {with("exclude_patterns", Json::array({"a", 1})),
       "Feld 'exclude_patterns' muss eine Liste von Texten sein, ist aber Ganzzahl"},
      {with("host", nullptr), "Feld 'host' muss Text sein, ist aber null"},
      {with("parallel_connections", "4"),
       "Feld 'parallel_connections' muss eine Ganzzahl sein, ist aber Text"},
      {with("parallel_connections", 0), "Parallele Verbindungen müssen zwischen 1 und 16 liegen"},
      {with("parallel_connections", 17), "Parallele Verbindungen müssen zwischen 1 und 16 liegen"},
      {with("parallel_connections", -1), "Parallele Verbindungen müssen zwischen 1 und 16 liegen"},
      {with("max_delete", -1),
       "Höchstzahl zu löschender Serverdateien (max_delete) darf nicht negativ sein"},
      {with("max_delete", "50"), "Feld 'max_delete' muss eine Ganzzahl sein, ist aber Text"},
  };
  for (const auto& [object, message] : cases) {
    // Caught by hand because the text matters as well as the type.
    try {
      (void)Profile::from_dict(object);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "accepted: " << object.dump();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // A whole number where a real is expected is that real.
  EXPECT_EQ(Profile::from_dict(with("settle_seconds", 3)).settle_seconds, 3.0);
}

// Unlike a profile, a record converts what it can: absent members become 0 or empty text, numbers
// may come as text with blanks around them, and a number serves as digest text. Fractions are cut
// towards zero, so 5.9 gives 5 and -1.5 gives -1, not -2.
TEST(FileRecordDict, TolerantReading) {
  EXPECT_EQ(FileRecord::from_dict(Json{{"size", 5}}), (FileRecord{5, 0, ""}));
  EXPECT_EQ(FileRecord::from_dict(Json{{"size", 5.9}, {"mtime_ns", "-12"}, {"sha256", 3}}),
            (FileRecord{5, -12, "3"}));
  EXPECT_EQ(FileRecord::from_dict(Json{{"size", " 7 "}, {"mtime_ns", -1.5}}),
            (FileRecord{7, -1, ""}));
  // Tolerance ends where no integer can be had: text without a number, an explicit null (unlike an
  // absent member), 1e30, which is far beyond 64 bits, and a list. A value that is no object at
  // all is refused too.
  for (const Json& bad : {Json{{"size", "x"}}, Json{{"size", nullptr}}, Json{{"size", 1e30}},
                          Json{{"mtime_ns", Json::array()}}, Json("text")}) {
    EXPECT_THROW((void)FileRecord::from_dict(bad), ValueError) << bad.dump();
  }
}

// A digest is kept as bytes only when its text can be written back exactly;
// every text compares, and is written back, as the text it was.
TEST(RecordDigest, EveryTextComesBackAndComparesAsText) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  // Near misses of a lower-case digest: the same bytes in capitals, 63 and 65 digits, and 64
  // characters of which only the last, "g", is no hex digit. The capitals matter most, since
  // comparing decoded bytes would call them equal to hex.
  const std::vector<std::string> texts = {"",        hex, upper, hex.substr(1),
                                          hex + "0", "7", "ü x", "0" + hex.substr(1, 62) + "g"};
  for (const std::string& a : texts) {
    const RecordDigest digest(a);
    EXPECT_EQ(digest.text(), a);
    EXPECT_EQ(digest.empty(), a.empty());
    // Every text meets every other in both orders, and itself.
    for (const std::string& b : texts) {
      EXPECT_EQ(digest == RecordDigest(b), a == b) << a << " / " << b;
    }
  }
  RecordDigest copy = RecordDigest("odd");
  const RecordDigest original = copy;
  // Replaces an odd text by a real digest in a value that has been copied; the copy taken before
  // must not change with it.
  copy = hex;
  EXPECT_EQ(original.text(), "odd");
  EXPECT_EQ(copy, RecordDigest(hex));
}

// "a" is added twice with "b" and "c" around it. After sorting, the record of size 4 stands and
// the one of size 1 is gone, so the order of adding has to decide between equal names.
TEST(RecordTable, SortsKeepsTheLastOfANameAndFindsInAnyOrder) {
  RecordTable table;
  table.add("b", {2, 0, ""});
  table.add("a", {1, 0, ""});
  table.add("c", {3, 0, ""});
  table.add("a", {4, 0, ""});
  table.sorted();
  const FileRecords expected{{"a", {4, 0, ""}}, {"b", {2, 0, ""}}, {"c", {3, 0, ""}}};
  EXPECT_EQ(table, expected);
  EXPECT_EQ(table, RecordTable(expected));
  EXPECT_EQ(table.to_map(), expected);
  // The shorter table agrees on every name it has, so only the missing "c" tells them apart.
  EXPECT_FALSE(table == FileRecords({{"a", {4, 0, ""}}, {"b", {2, 0, ""}}}));

  RecordFinder finder(table);
  // Climbs in name order first, then jumps back, asks for a name past the end and for one before
  // the start. Neither a miss nor a step backwards may spoil the lookups after it.
  for (const std::string name : {"a", "b", "c", "a", "x", "c", "b", "", "c"}) {
    const FileRecord* found = finder.find(name);
    const auto it = expected.find(name);
    // Stops the test on a disagreement, because the iterator is dereferenced below whenever the
    // finder returned a record.
    ASSERT_EQ(found != nullptr, it != expected.end()) << name;
    if (found != nullptr) {
      EXPECT_EQ(*found, it->second) << name;
    }
  }
}

TEST(RunResult, PrintsInFieldOrderAndOkFollowsFailures) {
  RunResult r;
  r.profile_id = "p";
  r.uploaded = 10;
  r.failed = 1;
  r.messages = {"eins"};
  EXPECT_FALSE(r.ok());
  // Counters still at zero are printed as well, while would_delete does not appear at all in this
  // ordinary run.
  EXPECT_EQ(dump_indented(r.to_ordered_json()),
            "{\n  \"profile_id\": \"p\",\n  \"scanned\": 0,\n  \"uploaded\": 10,\n"
            "  \"deleted\": 0,\n  \"skipped_unsettled\": 0,\n  \"skipped_links\": 0,\n"
            "  \"failed\": 1,\n  \"withheld_deletions\": 0,\n  \"baselined\": 0,\n  \"dry_run\": "
            "false,\n  \"messages\": [\n    \"eins\"\n  ]\n}");
  // A dry run names what it would delete after the nine fields.
  r.dry_run = true;
  r.would_delete = {"alt.html"};
  // Only the end is compared; the fields before it are covered by the full text above.
  const std::string dry = dump_indented(r.to_ordered_json());
  EXPECT_TRUE(
      dry.ends_with("\"messages\": [\n    \"eins\"\n  ],\n  \"would_delete\": [\n"
                    "    \"alt.html\"\n  ]\n}"))
      << dry;
}

// Leaves out enabled and schema_version to see their defaults, and adds an unknown member, which
// must not be refused.
TEST(ProjectManifestDict, DefaultsAndRequiredMembers) {
  const auto m = ProjectManifest::from_dict(Json{{"project_name", "x"},
                                                 {"profile_id", "p"},
                                                 {"scope_root", "/s"},
                                                 {"state_key", "k"},
                                                 {"extra", 1}});
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.schema_version, 1);
  // Written out even though the input lacked it, and placed first although project_name came first
  // there.
  EXPECT_EQ(m.to_dict().begin().key(), "enabled");
  EXPECT_THROW((void)ProjectManifest::from_dict(Json{{"project_name", "x"}}), ValueError);
}

}  // namespace
}  // namespace tavrin
