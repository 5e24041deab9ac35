// The value functions of release publication: publication paths, the
// endpoint identity, the policy and its routes, and the manifest checks.

#include "core/publication/publication_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/publication/publication_manifest.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;

// The message `action` fails with, or "" when it succeeds.
template <typename F>
std::string failure_of(F action) {
  try {
    // An exception that is not an Error passes through and fails the test, so "" stands for a call
    // that returned.
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// remote_path() joins root and relative path and drops empty and "." parts, so "/srv//www/" with
// "./css/a.css" gives /srv/www/css/a.css. An empty relative path names the root itself, and a
// trailing slash is lost unless the whole path is "/".
TEST(RemotePath, NormalisesOrRefusesInTheDocumentedOrder) {
  struct Case {
    std::string root, relative, expected;
  };
  const std::string absolute = "Publication requires absolute POSIX server roots";
  const std::string invalid = "Invalid publication target";
  const std::string parents = "Publication target must not traverse parents";
  // The expected column holds either the joined path or the refusal's message. Backslashes and
  // roots without a leading slash get the first message; control characters, NUL, invalid UTF-8
  // and a relative path that starts with a slash get the second; ".." in either part gets the
  // third.
  const std::vector<Case> cases = {
      {"/srv//www/", "./css/a.css", "/srv/www/css/a.css"},
      {"/", "a", "/a"},
      {"/srv/www/", "", "/srv/www"},
      {"/", "", "/"},
      {"//srv", "a", "//srv/a"},  // POSIX keeps exactly two leading slashes
      {"///srv", "a", "/srv/a"},
      {"/srv/www", "a/./b//c/", "/srv/www/a/b/c"},
      {"srv/www", "", absolute},
      {"C:\\site", "a", absolute},
      {"/srv", "a\\b", absolute},
      {"", "a", absolute},
      {"/srv", "/a", invalid},
      {"/srv", "a\tb", invalid},
      {"/srv\n", "a", invalid},
      {"/srv", std::string("a\0b", 3), invalid},
      {"/srv", "\xff\xfe", invalid},
      {"/srv", "a/../b", parents},
      {"/srv/..", "a", parents},
      // A relative path with both faults gets the first check's message.
      {"/srv", "/a/../b", invalid},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = remote_path(c.root, c.relative);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << "root '" << c.root << "', relative '" << c.relative << "'";
  }
}

TEST(RemotePath, RefusesPathsNoServerCanHold) {
  EXPECT_THAT(failure_of([] { (void)remote_path("/srv", std::string(10000, 'a')); }),
              HasSubstr("Publication target too long"));
  // A single name may have 255 bytes: 256 are refused here even though the whole path is short,
  // and the check below accepts exactly 255.
  EXPECT_THAT(failure_of([] { (void)remote_path("/srv", "d/" + std::string(256, 'x')); }),
              HasSubstr("Publication target too long"));
  EXPECT_EQ(remote_path("/srv", std::string(255, 'x')), "/srv/" + std::string(255, 'x'));
}

// below() compares whole path parts: /srv/www2/a starts with the text /srv/www but is no part of
// that folder. A path counts as below itself, a trailing slash on the folder is allowed, and
// letter case matters.
TEST(Below, ComparesTextExactly) {
  EXPECT_TRUE(below("/srv/www", "/srv/www"));
  EXPECT_TRUE(below("/srv/www/a", "/srv/www/"));
  EXPECT_TRUE(below("/anything", "/"));
  EXPECT_FALSE(below("/srv/www2/a", "/srv/www"));
  EXPECT_FALSE(below("/srv/WWW/a", "/srv/www"));
  EXPECT_FALSE(below("/srv", "/srv/www"));
}

// The text identifies a server account, so spellings of the same host must agree: the host is
// lower-cased and loses its trailing dots, while the user name keeps its exact characters.
TEST(EndpointText, IsAsciiJsonOfTheFourValues) {
  const std::string text = endpoint_text("ftps_explicit", "Web01.", 21, "Müller");
  EXPECT_EQ(text, R"(["ftps_explicit", "web01", 21, "M\u00fcller"])");
  EXPECT_EQ(text.size(), 45U);
  EXPECT_EQ(endpoint_text("sftp", "h..", 22, "a\"b\\c\n\x7f\xf0\x9f\x98\x80"),
            R"(["sftp", "h", 22, "a\"b\\c\n\u007f\ud83d\ude00"])");
  // A different user name is a different endpoint.
  EXPECT_NE(sha256_hex(endpoint_text("ftps_explicit", "web01", 21, "a")),
            sha256_hex(endpoint_text("ftps_explicit", "web01", 21, "b")));
}

PublicationPolicy policy_of(const std::string& json) {
  return PublicationPolicy::from_json(Json::parse(json), "policy.json");
}

// A folder is managed when it lies below a route or contains one: /srv/www/shop is inside the
// route, and / is managed because /srv/www lies below it. Host case and the trailing dot do not
// count, so WEB01. in the policy matches web01.
TEST(PublicationPolicy, ManagesFoldersThatMeetARouteOnTheSameHostAndPort) {
  const PublicationPolicy policy = policy_of(
      R"({"routes": [{"host": "WEB01.", "port": 21, "root": "/srv/www", "owner": "a"}]})");
  // Servers read "//" (and "/./") as "/": such a root is the same folder.
  for (const char* root : {"/srv/www/shop", "/srv/www", "/srv/www/", "/", "//srv/www/shop",
                           "//srv//www/./shop", "///srv/www", "//", "/./srv/www"}) {
    EXPECT_TRUE(policy.manages("web01", 21, root)) << root;
  }
  for (const char* root : {"/srv/www2", "/srv/other", "//srv/www2"}) {
    EXPECT_FALSE(policy.manages("web01", 21, root)) << root;
  }
  EXPECT_FALSE(policy.manages("web01", 2222, "/srv/www"));
  EXPECT_FALSE(policy.manages("web02", 21, "/srv/www"));
  // The profile's root is judged only where host and port meet a route.
  EXPECT_EQ(failure_of([&] { (void)policy.manages("web01", 21, "htdocs"); }),
            "Publication requires absolute POSIX server roots");
  EXPECT_FALSE(policy.manages("other", 21, "htdocs"));
  EXPECT_FALSE(PublicationPolicy{}.manages("web01", 21, "/srv/www"));

  // A route written with the leading "//" guards the same folder; it must not
  // silently guard nothing.
  const PublicationPolicy doubled = policy_of(
      R"({"routes": [{"host": "web01", "port": 21, "root": "//srv/www", "owner": "a"}]})");
  for (const char* root : {"/srv/www", "//srv/www", "/srv/www/shop", "/"}) {
    EXPECT_TRUE(doubled.manages("web01", 21, root)) << root;
  }
  EXPECT_FALSE(doubled.manages("web01", 21, "/srv/www2"));
  // owner_of() folds the leading "//" too, on the route as well as on the target, so both
  // spellings find the same owner.
  EXPECT_EQ(doubled.owner_of("web01", 21, "/srv/www/x.css")->owner, "a");
  EXPECT_EQ(doubled.owner_of("web01", 21, "//srv/www/x.css")->owner, "a");
}

// Among the routes that hold the target on this host and port, the one with the longest root text
// wins. Route d names the file itself and has the longest root, but its port is 22, so it does not
// take part here.
TEST(PublicationPolicy, OwnerIsTheLongestMatchingRoot) {
  const PublicationPolicy policy = policy_of(R"({"routes": [
      {"host": "web01", "port": 21, "root": "/srv/www", "owner": "a"},
      {"host": "web01", "port": 21, "root": "/srv/www/shop", "owner": "b"},
      {"host": "web01", "port": 21, "root": "/srv/www/shop/", "owner": "c"},
      {"host": "web01", "port": 22, "root": "/srv/www/shop/x.css", "owner": "d"}]})");
  const auto owner = [&](const std::string& target) {
    const auto route = policy.owner_of("web01", 21, target);
    return route ? route->owner : std::string("-");
  };
  EXPECT_EQ(owner("/srv/www/shop/x.css"), "c");  // the longer root text wins
  // The root itself is below only a root written without the trailing "/".
  EXPECT_EQ(owner("/srv/www/shop"), "b");
  // /srv/www/shopx only begins like /srv/www/shop, so the shorter root /srv/www decides.
  EXPECT_EQ(owner("/srv/www/shopx/y.css"), "a");
  EXPECT_EQ(owner("/srv/other/y.css"), "-");
  EXPECT_EQ(owner("//srv/www/shop/x.css"), "c");

  const PublicationPolicy equal = policy_of(R"({"routes": [
      {"host": "web01", "port": 21, "root": "/srv/aa", "owner": "first"},
      {"host": "web01", "port": 21, "root": "/srv/aa", "owner": "second"}]})");
  // With roots of equal length the route listed first wins, which makes the order in the policy
  // file count.
  EXPECT_EQ(equal.owner_of("web01", 21, "/srv/aa/x")->owner, "first");
}

// Collector ids are compared exactly, case included, and a policy without the member has no
// collectors instead of being refused.
TEST(PublicationPolicy, CollectorsAreListedProfileIds) {
  const PublicationPolicy policy = policy_of(R"({"routes": [], "collectors": ["all", "x"]})");
  EXPECT_TRUE(policy.is_collector("all"));
  EXPECT_FALSE(policy.is_collector("ALL"));
  EXPECT_FALSE(policy_of(R"({"routes": []})").is_collector("all"));
}

// A policy with one bad route is refused as a whole, as route 2 of the port case shows. Routes are
// counted from one in the messages, a port of 21.5 is not rounded, and a root must already be in
// its normalised form.
TEST(PublicationPolicy, RefusesMalformedFilesWithAClearMessage) {
  const std::string route_ok = R"("host": "h", "port": 21, "root": "/r", "owner": "o")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "expected a JSON object, found a list"},
      {R"({})", "'routes' is missing"},
      {R"({"routes": {}})", "'routes' must be a list, found an object"},
      {R"({"routes": ["h"]})", "route 1 must be an object, found text"},
      {R"({"routes": [{"port": 21, "root": "/r", "owner": "o"}]})", "route 1 lacks 'host'"},
      {R"({"routes": [{"host": 7, "port": 21, "root": "/r", "owner": "o"}]})",
       "route 1: 'host' must be text, found a number"},
      {R"({"routes": [{)" + route_ok +
           R"(}, {"host": "h", "port": "21", "root": "/r", "owner": "o"}]})",
       "route 2: 'port' must be a whole number, found text"},
      {R"({"routes": [{"host": "h", "port": 21.5, "root": "/r", "owner": "o"}]})",
       "route 1: 'port' must be a whole number, found a number"},
      {R"({"routes": [{"host": "h", "port": 21, "owner": "o"}]})", "route 1 lacks 'root'"},
      {R"({"routes": [{"host": "h", "port": 21, "root": ["/r"], "owner": "o"}]})",
       "route 1: 'root' must be text, found a list"},
      {R"({"routes": [{"host": "h", "port": 21, "root": "srv/www", "owner": "o"}]})",
       "route 1: 'root' must be an absolute, normalised server folder such as /srv/www"},
      {R"({"routes": [{"host": "h", "port": 21, "root": "/srv//www", "owner": "o"}]})",
       "route 1: 'root' must be an absolute, normalised server folder such as /srv/www"},
      {R"({"routes": [{"host": "h", "port": 21, "root": "/srv/../www", "owner": "o"}]})",
       "route 1: 'root' must be an absolute, normalised server folder such as /srv/www"},
      {R"({"routes": [{"host": "h", "port": 21, "root": "/r"}]})", "route 1 lacks 'owner'"},
      {R"({"routes": [], "collectors": "all"})",
       "'collectors' must be a list of profile ids, found text"},
      {R"({"routes": [], "collectors": [1]})", "'collectors' must be a list of profile ids"},
  };
  for (const auto& [json, expected] : cases) {
    const std::string message = failure_of([&] { (void)policy_of(json); });
    EXPECT_THAT(message, HasSubstr("Invalid publication policy policy.json: " + expected)) << json;
  }
}

// Evidence must be present and not empty: null, false, 0, "", [] and {} count as none. The schema
// version must be the number 1, not the text "1". The evidence is judged before the files, so {}
// gets the first message although it has no files either.
TEST(ReleaseManifest, RefusesUncheckedOrEmptyManifests) {
  const std::string unchecked = "Checked release manifest and check_evidence required";
  const std::string empty = "Empty release is not an approval";
  const std::string files = R"("files": [{"target": "a"}])";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", unchecked},
      {R"([])", unchecked},
      {R"({"schema_version": 2, "check_evidence": "ok", )" + files + "}", unchecked},
      {R"({"schema_version": "1", "check_evidence": "ok", )" + files + "}", unchecked},
      {R"({"schema_version": 1, )" + files + "}", unchecked},
      {R"({"schema_version": 1, "check_evidence": null, )" + files + "}", unchecked},
      {R"({"schema_version": 1, "check_evidence": false, )" + files + "}", unchecked},
      {R"({"schema_version": 1, "check_evidence": 0, )" + files + "}", unchecked},
      {R"({"schema_version": 1, "check_evidence": "", )" + files + "}", unchecked},
      {R"({"schema_version": 1, "check_evidence": [], )" + files + "}", unchecked},
      {R"({"schema_version": 1, "check_evidence": {}, )" + files + "}", unchecked},
      {R"({"schema_version": 1, "check_evidence": "ok"})", empty},
      {R"({"schema_version": 1, "check_evidence": "ok", "files": []})", empty},
      {R"({"schema_version": 1, "check_evidence": "ok", "files": {"a": 1}})",
       "Release manifest: 'files' must be a list, found an object"},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(failure_of([&] { (void)read_release_manifest(Json::parse(json)); }), expected)
        << json;
  }
  // The single entry has neither source nor sha256 and still passes: this step checks the
  // manifest's frame, and read_release_entry() checks the members of an entry. Evidence is kept as
  // it was given.
  const auto manifest = read_release_manifest(
      Json::parse(R"({"schema_version": 1, "check_evidence": {"ci": 7}, )" + files + "}"));
  EXPECT_EQ(manifest.check_evidence, Json::parse(R"({"ci": 7})"));
  EXPECT_EQ(manifest.files.size(), 1U);
}

TEST(ReleaseManifest, EntriesNeedTheirMembersAsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["a"])", "Release manifest entry 3 must be an object, found a list"},
      {R"({"source": "s", "sha256": "x"})", "Release manifest entry 3 lacks 'target'"},
      {R"({"target": 5, "source": "s", "sha256": "x"})",
       "Release manifest entry 3: 'target' must be text, found a number"},
      {R"({"target": "a", "sha256": "x"})", "Release manifest entry 3 lacks 'source'"},
      {R"({"target": "a", "source": "s", "sha256": ["x"]})",
       "Release manifest entry 3: 'sha256' must be text, found a list"},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(failure_of([&] { (void)read_release_entry(Json::parse(json), 3); }), expected)
        << json;
  }
  // A classification that is not text is read as empty rather than refused here;
  // check_release_classification() then turns the empty one down.
  const ReleaseEntry entry = read_release_entry(
      Json::parse(R"({"target": "a", "source": "s", "sha256": "x", "classification": 1})"), 1);
  EXPECT_EQ(entry.classification, "");
}

// Unlike remote_path(), which accepts an empty path and drops a trailing slash, release_path()
// refuses targets that would name a folder. Different spellings such as a/./b.txt and a/b.txt give
// one path, so duplicates can be found by comparing text.
TEST(ReleaseManifest, TargetsBecomeFilePathsBelowTheProfileRoot) {
  EXPECT_EQ(release_path("/srv/www/", "css/a.css"), "/srv/www/css/a.css");
  EXPECT_EQ(release_path("/srv/www", "a/./b.txt"), release_path("/srv/www", "a/b.txt"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "A file target is required"},
      {"css/", "A file target is required"},
      {".", "A file target is required"},
      {"a\nb", "Invalid publication target"},
      {"C:\\site\\a.txt", "Publication requires absolute POSIX server roots"},
      {"/etc/passwd", "Invalid publication target"},
      {"../x", "Publication target must not traverse parents"},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(failure_of([&] { (void)release_path("/srv/www", target); }), expected) << target;
  }
  EXPECT_THAT(failure_of([] { (void)release_path("/srv/www", std::string(10000, 't')); }),
              HasSubstr("Publication target too long"));
  EXPECT_EQ(failure_of([] { (void)release_path("htdocs", "a"); }),
            "Publication requires absolute POSIX server roots");
}

// The whole server path is judged, so a private folder name in the profile's root counts too, as
// in /backups/w/a.txt. Names are compared without regard to case and by whole folder name, so
// backupsx is allowed; .htpasswd is caught even inside a longer file name.
TEST(ReleaseManifest, ClassificationRules) {
  struct Case {
    std::string path, classification, expected;  // expected "" = accepted
  };
  // The private check wins over the classification: x.htpasswd.txt is refused even as
  // server-config. After that, .htaccess and config.php need server-config, and database
  // extensions need public-data.
  const std::vector<Case> cases = {
      {"/w/index.html", "public", ""},
      {"/w/index.html", "Public", "Explicit public classification required: /w/index.html"},
      {"/w/index.html", "", "Explicit public classification required: /w/index.html"},
      {"/w/.git/config", "public", "Private/admin file cannot be approved: /w/.git/config"},
      {"/w/Internal/a.txt", "public", "Private/admin file cannot be approved: /w/Internal/a.txt"},
      {"/backups/w/a.txt", "public", "Private/admin file cannot be approved: /backups/w/a.txt"},
      {"/w/Verwaltung/a", "server-config",
       "Private/admin file cannot be approved: /w/Verwaltung/a"},
      {"/w/x.htpasswd.txt", "server-config",
       "Private/admin file cannot be approved: /w/x.htpasswd.txt"},
      {"/w/backupsx/a.txt", "public", ""},
      {"/w/.htaccess", "public",
       "Server configuration needs explicit classification: /w/.htaccess"},
      {"/w/.htaccess", "server-config", ""},
      {"/w/Config.PHP", "public-data",
       "Server configuration needs explicit classification: /w/Config.PHP"},
      {"/w/shop.db", "public", "Database needs explicit public-data classification: /w/shop.db"},
      {"/w/shop.SQLite3", "server-config",
       "Database needs explicit public-data classification: /w/shop.SQLite3"},
      {"/w/shop.db", "public-data", ""},
      {"/w/.db", "public", ""},       // a leading dot starts no extension
      {"/w/shop.db.", "public", ""},  // nor does a trailing one
      {"/w/shop.db.txt", "public", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { check_release_classification(c.path, c.classification); }),
              c.expected)
        << c.path << " as " << c.classification;
  }
}

// Upper-case digits are accepted and folded to lower case, so digests can later be compared and
// used as blob names in one spelling.
TEST(ReleaseManifest, DigestsAreLowerCaseHex) {
  const std::string upper(64, 'A');
  EXPECT_EQ(release_digest(upper), std::string(64, 'a'));
  // The bad values are one digit short, one digit long, of the right length with a letter beyond
  // f, and empty.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'), std::string()}) {
    EXPECT_EQ(failure_of([&] { (void)release_digest(bad); }), "Invalid SHA-256") << bad;
  }
}

}  // namespace
}  // namespace tavrin
