// PublicationCoordinator over the in-memory transport: approvals, the
// publication run with its receipts, and the hand-off from the engine.

#include "core/publication/publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <spdlog/sinks/null_sink.h>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/run/engine.h"
#include "core/state/locking.h"
#include "core/state/storage.h"
#include "platform/utf8_path.h"
#include "support/fake_transport.h"
#include "support/memory_credential_backend.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::read_text;
using test::TempDir;
using test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Turns an Error into its text, so an EXPECT_EQ can name the exact refusal; "" means the call
// returned. Other exceptions pass through and fail the test.
template <typename F>
std::string failure_of(F action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Holds a local site, a folder of release sources, a home folder for the program's state and a
// fake server, all new for each test. Members are built in the order of declaration, so tmp comes
// before the paths made from it; they are destroyed in reverse, so the engine goes before the
// cancel token it points to and the folders go last.
class PublicationTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path site = tmp / "site";
  fs::path release = tmp / "release";
  AppPaths paths = AppPaths::from_root(tmp / "home", tmp / "home");
  // One backend behind every CredentialStore made here: what SetUp stores through a temporary
  // store is what the engine reads.
  std::shared_ptr<test::MemoryCredentialBackend> backend =
      std::make_shared<test::MemoryCredentialBackend>();
  // Shared with the transport factory, so a test sees and changes the files the engine works on. A
  // test that puts in a new server has to build a new engine too.
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  CancelToken cancel;
  std::unique_ptr<UploadEngine> engine;
  Profile profile;

  void SetUp() override {
    fs::create_directories(site / "sub");
    fs::create_directories(release);
    paths.ensure();
    profile = make_profile("p", "/srv/www");
    CredentialStore(backend).set("cred", "nutzer", "geheim");
    engine = std::make_unique<UploadEngine>(
        paths, CredentialStore(backend),
        std::make_shared<spdlog::logger>("publication-test",
                                         std::make_shared<spdlog::sinks::null_sink_mt>()),
        test::fake_factory(server), &cancel);
    // Retries would wait between attempts; doing nothing here keeps the tests quick, and tests
    // that care about retries count the calls instead.
    engine->set_retry_wait([](std::chrono::seconds) {});
    // By default profile p owns everything below /srv/www; tests about owners and collectors write
    // their own routes.
    policy(R"({"routes": [{"host": "web01", "port": 21, "root": "/srv/www", "owner": "p"}]})");
  }

  // Host, port and security fit the policy and the approval rules, so a test changes the one
  // setting it is about. Two profiles from here with the same credential share an endpoint, and
  // with it the approvals and receipts files.
  Profile make_profile(const std::string& id, const std::string& remote_root) const {
    Profile p;
    p.id = id;
    p.name = id;
    p.local_root = site.string();
    p.host = "web01";
    p.port = 21;
    p.remote_root = remote_root;
    p.security = "ftps_explicit";
    p.credential_id = "cred";
    // One connection: the run's calls come in a known order. The tests of
    // several connections ask for them.
    p.parallel_connections = 1;
    return p;
  }

  // Replaces the whole policy file. The engine is not rebuilt, so the next operation must go by
  // the new text.
  void policy(const std::string& json) const {
    write_text(paths.config_dir / "publication-policy.json", json);
  }

  // A new coordinator each time: what one operation leaves for the next has to go through the
  // files, not through memory.
  [[nodiscard]] PublicationCoordinator coordinator() const {
    return PublicationCoordinator(*engine);
  }

  // The endpoint of profile p with the user name stored in SetUp. It picks the approvals and
  // receipts files and is part of the lock names.
  [[nodiscard]] std::string identity() const {
    return PublicationCoordinator::endpoint(profile, "nutzer");
  }
  [[nodiscard]] fs::path approvals_file() const { return coordinator().approvals_file(identity()); }
  [[nodiscard]] fs::path receipts_file() const { return coordinator().receipts_file(identity()); }

  // A source file and its manifest entry.
  Json entry(const std::string& target, const std::string& content,
             const std::string& classification = "public") const {
    // The source keeps only the last part of the target, so sub/b.txt is written as b.txt. Two
    // targets with the same file name share one source, and the later content wins.
    const fs::path source = release / platform::path_from_utf8(target).filename();
    write_text(source, content);
    return Json{{"target", target},
                {"source", source.string()},
                {"sha256", sha256_hex(content)},
                {"classification", classification}};
  }

  // Version and evidence are filled in so that the checks pass; the evidence must not be empty.
  static Json manifest(std::vector<Json> files) {
    return Json{{"schema_version", 1},
                {"check_evidence", {{"checker", "ci"}, {"run", 42}}},
                {"files", std::move(files)}};
  }

  // Approves `count` files f000.txt ... as profile `p`.
  void approve_many(const Profile& p, int count, const std::string& prefix = "f") const {
    // All files go into one approval, because a second one for the same profile would drop the
    // files of the first.
    std::vector<Json> files;
    for (int i = 0; i < count; ++i) {
      char name[32];
      // Three digits make the text order the number order, and a run takes its files in text
      // order; f2.txt would come after f10.txt.
      std::snprintf(name, sizeof name, "%s%03d.txt", prefix.c_str(), i);
      files.push_back(entry(name, std::string("content ") + name));
    }
    coordinator().approve(p, manifest(files));
  }

  // A receipts file that does not exist yet reads as an empty object.
  [[nodiscard]] Json receipts() const { return read_json(receipts_file(), Json::object()); }

  std::vector<Json> transfer_records() const {
    std::vector<Json> out;
    std::istringstream in(read_json_lines());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      j.erase("timestamp");
      out.push_back(j);
    }
    return out;
  }
  std::string read_json_lines() const {
    return fs::exists(paths.transfer_log()) ? read_text(paths.transfer_log()) : std::string();
  }

  // Everything below the home folder with its content, to show that a
  // refused operation changed nothing.
  std::map<std::string, std::string> home_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(paths.root)) {
      // Lock files are left out: a refused operation may have taken a lock first, and that is no
      // change of state.
      if (e.is_regular_file() && e.path().parent_path() != paths.lock_dir) {
        out[e.path().lexically_relative(paths.root).string()] = read_text(e.path());
      }
    }
    return out;
  }
};

TEST_F(PublicationTest, ApprovalStoresBlobsAndRecordsTheRelease) {
  Json upper = entry("css/site.css", "body{}");
  upper["sha256"] = sha256_hex("body{}");
  // The digest is given in upper case to see it stored in lower case, the form the blob names and
  // comparisons below use.
  for (auto& c : upper["sha256"].get_ref<std::string&>()) {
    c = static_cast<char>(std::toupper(c));
  }
  const ApprovalResult result =
      coordinator().approve(profile, manifest({entry("index.html", "<h1>Hallo</h1>"), upper,
                                               entry("data/shop.db", "SQLite", "public-data")}));
  // The members keep their own order here; sorted by name, profile_id would come before uploaded.
  EXPECT_EQ(dump_indented(result.to_ordered_json()),
            "{\n  \"approved\": 3,\n  \"uploaded\": 0,\n  \"profile_id\": \"p\"\n}");

  const Json approvals = read_json(approvals_file(), Json());
  ASSERT_EQ(approvals.size(), 3U);
  const Json& index = approvals["/srv/www/index.html"];
  EXPECT_EQ(index["owner"], "p");
  EXPECT_EQ(index["sha256"], sha256_hex("<h1>Hallo</h1>"));
  // Fourteen bytes: 4 for <h1>, 5 for Hallo and 5 for </h1>.
  EXPECT_EQ(index["size"], 14);
  EXPECT_EQ(index["classification"], "public");
  EXPECT_EQ(index["check_evidence"], Json::parse(R"({"checker": "ci", "run": 42})"));
  // UTC with an explicit offset; the fraction has six digits or is missing altogether.
  EXPECT_TRUE(std::regex_match(index["approved_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << index["approved_at"];
  EXPECT_EQ(approvals["/srv/www/css/site.css"]["sha256"], sha256_hex("body{}"));
  EXPECT_EQ(approvals["/srv/www/data/shop.db"]["classification"], "public-data");
  // The file is written by the sorted writer, so it reads back byte-identical.
  EXPECT_EQ(read_text(approvals_file()), dump_indented(approvals) + "\n");

  const fs::path blob = coordinator().blobs().path_of(sha256_hex("<h1>Hallo</h1>"));
  EXPECT_EQ(read_text(blob), "<h1>Hallo</h1>");
  // The blob takes over the time of its source, not the time of the approval.
  EXPECT_EQ(fs::last_write_time(blob), fs::last_write_time(release / "index.html"));
  // Blobs are named by their digest and nothing else lies in the store.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(coordinator().blobs().dir())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), 3U);
  EXPECT_TRUE(server->take_calls().empty());
}

// Every refusal of an approval, each with a manifest or setting that breaks
// one rule; none of them may change the approvals file.
TEST_F(PublicationTest, ApprovalRefusals) {
  // Another profile on the same endpoint owns /srv/www/taken.txt.
  {
    // Written straight to the file, since p's own approval could not produce an entry owned by q.
    // It also gives the loop a file whose text must stay the same.
    Approvals approvals;
    approvals["/srv/www/taken.txt"] =
        Approval{"2024-01-01T00:00:00+00:00", "x", "public", "q", sha256_hex("t"), 1};
    write_approvals(approvals_file(), approvals);
  }
  struct Case {
    std::string name;
    std::function<void(Profile&, Json&)> change;
    std::string expected;
  };
  // Changes to a single entry hit the second one, so the first is still in order: a refusal must
  // hold for the whole manifest and not leave a.txt approved. Profile changes are made on a copy.
  const std::vector<Case> cases = {
      {"implicit FTPS", [](Profile& p, Json&) { p.security = "ftps_implicit"; },
       "Publication requires pinned SFTP or certificate-verified explicit FTPS, atomic upload "
       "and no deletion"},
      {"plain FTP", [](Profile& p, Json&) { p.security = "ftp"; },
       "Publication requires pinned SFTP or certificate-verified explicit FTPS, atomic upload "
       "and no deletion"},
      {"SFTP without pinned key", [](Profile& p, Json&) { p.security = "sftp"; },
       "Publication requires pinned SFTP or certificate-verified explicit FTPS, atomic upload "
       "and no deletion"},
      {"deletion on", [](Profile& p, Json&) { p.delete_remote = true; },
       "Publication requires pinned SFTP or certificate-verified explicit FTPS, atomic upload "
       "and no deletion"},
      {"atomic upload off", [](Profile& p, Json&) { p.atomic_upload = false; },
       "Publication requires pinned SFTP or certificate-verified explicit FTPS, atomic upload "
       "and no deletion"},
      {"no credential", [](Profile& p, Json&) { p.credential_id = "none"; },
       "Zugangsdaten fehlen für Profil p: im Fenster mit „Zugangsdaten“ oder mit 'tavrin "
       "set-credentials --profile p' speichern, oder TAVRIN_PASSWORD_NONE setzen"},
      {"evidence missing", [](Profile&, Json& m) { m.erase("check_evidence"); },
       "Checked release manifest and check_evidence required"},
      {"empty evidence text", [](Profile&, Json& m) { m["check_evidence"] = ""; },
       "Checked release manifest and check_evidence required"},
      {"no files", [](Profile&, Json& m) { m["files"] = Json::array(); },
       "Empty release is not an approval"},
      {"empty target", [](Profile&, Json& m) { m["files"][1]["target"] = ""; },
       "A file target is required"},
      {"number as target", [](Profile&, Json& m) { m["files"][1]["target"] = 17; },
       "Release manifest entry 2: 'target' must be text, found a number"},
      {"list as sha256", [](Profile&, Json& m) { m["files"][1]["sha256"] = Json::array({"a"}); },
       "Release manifest entry 2: 'sha256' must be text, found a list"},
      {"missing source", [](Profile&, Json& m) { m["files"][1].erase("source"); },
       "Release manifest entry 2 lacks 'source'"},
      {"control character", [](Profile&, Json& m) { m["files"][1]["target"] = "a\x01.txt"; },
       "Invalid publication target"},
      {"Windows path", [](Profile&, Json& m) { m["files"][1]["target"] = "C:\\www\\a.txt"; },
       "Publication requires absolute POSIX server roots"},
      {"parent folder", [](Profile&, Json& m) { m["files"][1]["target"] = "../a.txt"; },
       "Publication target must not traverse parents"},
      {"other route owner",
       [this](Profile&, Json&) {
         // The longer root /srv/www/b takes b/b.txt away from p, although p still owns the folder
         // above it.
         policy(R"({"routes": [{"host": "web01", "port": 21, "root": "/srv/www", "owner": "p"},
                   {"host": "web01", "port": 21, "root": "/srv/www/b", "owner": "q"}]})");
       },
       "Other release owner for /srv/www/b/b.txt: q"},
      {"no classification", [](Profile&, Json& m) { m["files"][1].erase("classification"); },
       "Explicit public classification required: /srv/www/b/b.txt"},
      {"private folder", [](Profile&, Json& m) { m["files"][1]["target"] = "backups/b.txt"; },
       "Private/admin file cannot be approved: /srv/www/backups/b.txt"},
      {"private root", [](Profile& p, Json&) { p.remote_root = "/srv/www/internal"; },
       "Private/admin file cannot be approved: /srv/www/internal/a.txt"},
      {"server config", [](Profile&, Json& m) { m["files"][1]["target"] = ".htaccess"; },
       "Server configuration needs explicit classification: /srv/www/.htaccess"},
      {"database", [](Profile&, Json& m) { m["files"][1]["target"] = "shop.sqlite"; },
       "Database needs explicit public-data classification: /srv/www/shop.sqlite"},
      {"63 digits", [](Profile&, Json& m) { m["files"][1]["sha256"] = std::string(63, 'a'); },
       "Invalid SHA-256"},
      {"source missing",
       [this](Profile&, Json& m) { m["files"][1]["source"] = (release / "nope").string(); },
       "Release source " + (tmp / "release" / "nope").string() + ": No such file or directory"},
      {"source is a folder",
       [this](Profile&, Json& m) { m["files"][1]["source"] = release.string(); },
       "Release source is not a file"},
      {"duplicate target", [](Profile&, Json& m) { m["files"][1]["target"] = "./a.txt"; },
       "Duplicate release target: /srv/www/a.txt"},
      {"changed source",
       [this](Profile&, Json& m) { m["files"][1]["sha256"] = sha256_hex("something else"); },
       "Checked release hash changed: b.txt"},
      {"target of another profile",
       [](Profile&, Json& m) { m["files"][1]["target"] = "taken.txt"; },
       "Conflicting existing release owner: /srv/www/taken.txt"},
  };
  for (const auto& c : cases) {
    // Written again for each case, because one of them replaces the policy.
    policy(R"({"routes": [{"host": "web01", "port": 21, "root": "/srv/www", "owner": "p"}]})");
    Profile p = profile;
    // entry() also writes both source files again, so a case starts from sources that match their
    // digests.
    Json m = manifest({entry("a.txt", "A"), entry("b/b.txt", "B")});
    c.change(p, m);
    const auto before = read_text(approvals_file());
    EXPECT_EQ(failure_of([&] { coordinator().approve(p, m); }), c.expected) << c.name;
    EXPECT_EQ(read_text(approvals_file()), before) << c.name;
  }
  EXPECT_TRUE(server->take_calls().empty());
}

TEST_F(PublicationTest, ChangedSourceStillApprovesFromAStoredBlobOfTheSameSize) {
  coordinator().approve(profile, manifest({entry("a.txt", "AAAA")}));
  // The manifest is made before the source changes, so it names the digest of AAAA.
  Json m = manifest({entry("a.txt", "AAAA")});
  write_text(release / "a.txt", "BBBB");  // same size, other bytes
  // The store already holds the approved bytes, and publishing takes them from there, so a source
  // of equal size with other content does not stop the approval.
  EXPECT_EQ(coordinator().approve(profile, m).approved, 1);
  EXPECT_EQ(read_text(coordinator().blobs().path_of(sha256_hex("AAAA"))), "AAAA");

  write_text(release / "a.txt", "BBBBB");  // another size: the source is read and refused
  EXPECT_EQ(failure_of([&] { coordinator().approve(profile, m); }),
            "Checked release hash changed: a.txt");
}

TEST_F(PublicationTest, ABlobThatIsNotCurrentIsReplaced) {
  coordinator().approve(profile, manifest({entry("a.txt", "AAAA")}));
  const fs::path blob = coordinator().blobs().path_of(sha256_hex("AAAA"));
  // A stored blob may be read-only, so the test gives itself the right to write before it spoils
  // the content.
  fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
  // Four bytes as before, so a check of the size alone would take the spoiled blob for current.
  write_text(blob, "XXXX");
  coordinator().approve(profile, manifest({entry("a.txt", "AAAA")}));
  EXPECT_EQ(read_text(blob), "AAAA");
  for (const auto& e : fs::directory_iterator(blob.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(PublicationTest, ANewApprovalReplacesTheProfilesOwnAndKeepsOthers) {
  Profile other = make_profile("q", "/srv/www/q");
  // Without routes each profile may approve below its own root; under the default policy p would
  // own /srv/www/q/c.txt and q would be refused.
  policy(R"({"routes": []})");
  coordinator().approve(profile, manifest({entry("a.txt", "A"), entry("b.txt", "B")}));
  coordinator().approve(other, manifest({entry("c.txt", "C")}));
  coordinator().approve(profile, manifest({entry("b.txt", "B2")}));
  const Json approvals = read_json(approvals_file(), Json());
  // p's second approval lists b.txt alone, so its a.txt is gone and b.txt is new, while q's c.txt
  // stays: two entries.
  EXPECT_EQ(approvals.size(), 2U);
  EXPECT_EQ(approvals["/srv/www/b.txt"]["sha256"], sha256_hex("B2"));
  EXPECT_EQ(approvals["/srv/www/q/c.txt"]["owner"], "q");

  // Another user name is another endpoint with its own approvals file.
  CredentialStore(backend).set("cred2", "anderer", "pw");
  Profile third = make_profile("r", "/srv/www");
  third.credential_id = "cred2";
  coordinator().approve(third, manifest({entry("b.txt", "B3")}));
  // Same server path, but r logs in as anderer, so its entry lies in another file and does not
  // collide with p's.
  EXPECT_EQ(read_json(approvals_file(), Json())["/srv/www/b.txt"]["owner"], "p");
  EXPECT_EQ(
      read_json(coordinator().approvals_file(PublicationCoordinator::endpoint(third, "anderer")),
                Json())["/srv/www/b.txt"]["owner"],
      "r");
}

TEST_F(PublicationTest, FirstRunPublishesEverythingAndTheSecondNothing) {
  coordinator().approve(profile, manifest({entry("a.txt", "A"), entry("sub/b.txt", "B")}));
  const RunResult first = coordinator().run(profile);
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.scanned, 2);
  EXPECT_EQ(first.uploaded, 2);
  EXPECT_THAT(first.messages, IsEmpty());
  // For a file that is missing on the server the run reads its digest, uploads it and reads it
  // back before the next file starts. With one connection there is one open and one close.
  EXPECT_THAT(
      server->take_calls(),
      ElementsAre("open", "sha256 a.txt", "upload_verified a.txt", "sha256 a.txt",
                  "sha256 sub/b.txt", "upload_verified sub/b.txt", "sha256 sub/b.txt", "close"));
  EXPECT_EQ(server->files["sub/b.txt"], "B");
  EXPECT_EQ(server->last_username, "nutzer");
  const Json r = receipts();
  ASSERT_EQ(r.size(), 2U);
  EXPECT_EQ(r["/srv/www/a.txt"]["sha256"], sha256_hex("A"));
  EXPECT_EQ(r["/srv/www/a.txt"]["method"], "ftps-read-sha256");
  const std::string receipts_text = read_text(receipts_file());

  // A receipt does not spare the read: a real run asks the server again and uploads nothing when
  // the digest fits.
  const RunResult second = coordinator().run(profile);
  EXPECT_EQ(second.uploaded, 0);
  EXPECT_TRUE(second.ok());
  EXPECT_THAT(server->take_calls(),
              ElementsAre("open", "sha256 a.txt", "sha256 sub/b.txt", "close"));
  // The text is unchanged to the byte, so a file that still matches keeps its old verified_at.
  EXPECT_EQ(read_text(receipts_file()), receipts_text);
  // Both runs are recorded, the idle one too, with the latest last.
  EXPECT_THAT(transfer_records(),
              ElementsAre(Json::parse(R"({"action": "publication", "profile_id": "p", "uploaded": 2,
                                          "failed": 0, "scanned": 2, "deleted": 0})"),
                          Json::parse(R"({"action": "publication", "profile_id": "p", "uploaded": 0,
                                          "failed": 0, "scanned": 2, "deleted": 0})")));
}

TEST_F(PublicationTest, MatchingServerFilesGetReceiptsWithoutUploads) {
  coordinator().approve(profile, manifest({entry("a.txt", "A"), entry("b.txt", "B")}));
  // Both files are on the server before the first run, so one read each is enough to confirm them
  // and no upload follows.
  server->files = {{"a.txt", "A"}, {"b.txt", "B"}};
  const RunResult result = coordinator().run(profile);
  EXPECT_EQ(result.uploaded, 0);
  EXPECT_EQ(receipts().size(), 2U);
  EXPECT_THAT(server->take_calls(), ElementsAre("open", "sha256 a.txt", "sha256 b.txt", "close"));
}

TEST_F(PublicationTest, DryRunPlansFromReceiptsWithoutAnyConnection) {
  coordinator().approve(profile, manifest({entry("a.txt", "A"), entry("b.txt", "B")}));
  server->files = {{"a.txt", "A"}};
  // run() takes the dry run flag first and the reconcile flag second; b.txt is absent, so it gets
  // no receipt and stays to be planned.
  coordinator().run(profile, false, true);  // reconcile: a gets its receipt
  server->take_calls();
  const auto before = home_files();
  for (const bool reconcile : {false, true}) {
    const RunResult plan = coordinator().run(profile, true, reconcile);
    EXPECT_TRUE(plan.dry_run);
    EXPECT_EQ(plan.scanned, 2);
    EXPECT_EQ(plan.uploaded, 1);
    EXPECT_THAT(plan.messages, ElementsAre("/srv/www/b.txt"));
  }
  EXPECT_TRUE(server->take_calls().empty());
  EXPECT_EQ(home_files(), before);
}

TEST_F(PublicationTest, ReconcileRecordsWhatMatchesAndUploadsNothing) {
  coordinator().approve(profile, manifest({entry("a.txt", "A"), entry("b.txt", "B")}));
  coordinator().run(profile);
  server->files["b.txt"] = "changed behind our back";
  server->take_calls();
  const RunResult result = coordinator().run(profile, false, true);
  // A file that differs is a finding, not a failure: the result stays ok and the path is named in
  // the messages.
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.uploaded, 0);
  EXPECT_THAT(result.messages, ElementsAre("Different or absent: /srv/www/b.txt"));
  EXPECT_THAT(server->take_calls(), ElementsAre("open", "sha256 a.txt", "sha256 b.txt", "close"));
  // b.txt loses the receipt of the first run, as it no longer says what the server holds.
  EXPECT_FALSE(receipts().contains("/srv/www/b.txt"));
  EXPECT_TRUE(receipts().contains("/srv/www/a.txt"));
  EXPECT_EQ(transfer_records().back()["action"], "publication-reconcile");
}

// The receipt said the approved digest, the server had something else: the
// run replaces the file and gives it a fresh receipt right away.
TEST_F(PublicationTest, ReplacedFileGetsItsFreshReceiptInTheSameRun) {
  coordinator().approve(profile, manifest({entry("a.txt", "A")}));
  coordinator().run(profile);
  const std::string old_time = receipts()["/srv/www/a.txt"]["verified_at"];
  server->files["a.txt"] = "tampered";
  // Long enough for the new verified_at to differ from the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const RunResult result = coordinator().run(profile);
  EXPECT_EQ(result.uploaded, 1);
  EXPECT_EQ(server->files["a.txt"], "A");
  const Json receipt = receipts()["/srv/www/a.txt"];
  EXPECT_EQ(receipt["sha256"], sha256_hex("A"));
  EXPECT_NE(receipt["verified_at"], old_time);
  // A dry run plans from the receipts, so an empty plan shows that the new one counts.
  EXPECT_THAT(coordinator().run(profile, true).messages, IsEmpty());
}

TEST_F(PublicationTest, FailureStopsTheRunAndKeepsWhatWasConfirmed) {
  approve_many(profile, 5);
  coordinator().run(profile);
  // Receipts only for the last three, so the first two need new ones.
  Receipts kept = read_receipts(receipts_file());
  kept.erase("/srv/www/f000.txt");
  kept.erase("/srv/www/f001.txt");
  write_receipts(receipts_file(), kept);
  // The hook sees the server calls: a text it returns becomes that call's error, and an empty one
  // lets the call go on.
  server->fail = [](const std::string& call) {
    return call == "sha256 f002.txt" ? std::string("426 Verbindung abgebrochen") : std::string();
  };
  server->take_calls();
  const RunResult result = coordinator().run(profile);
  EXPECT_EQ(result.failed, 1);
  EXPECT_FALSE(result.ok());
  EXPECT_THAT(result.messages, ElementsAre("/srv/www/f002.txt: 426 Verbindung abgebrochen"));
  // f002.txt is tried once, and f003.txt and f004.txt are not asked about at all.
  EXPECT_THAT(server->take_calls(), ElementsAre("open", "sha256 f000.txt", "sha256 f001.txt",
                                                "sha256 f002.txt", "close"));
  const Json r = receipts();
  EXPECT_TRUE(r.contains("/srv/www/f000.txt"));
  EXPECT_TRUE(r.contains("/srv/www/f001.txt"));
  // The failed file loses its old receipt, since its state on the server was not confirmed; the
  // files after it were not touched and keep theirs unchanged.
  EXPECT_FALSE(r.contains("/srv/www/f002.txt"));
  EXPECT_EQ(r["/srv/www/f003.txt"], Json(kept["/srv/www/f003.txt"].to_json()));
  EXPECT_EQ(r["/srv/www/f004.txt"], Json(kept["/srv/www/f004.txt"].to_json()));
  EXPECT_EQ(transfer_records().back()["failed"], 1);
}

TEST_F(PublicationTest, FailedVerificationAfterUploadIsThatPathsFailure) {
  coordinator().approve(profile, manifest({entry("a.txt", "A")}));
  // The first read finds a.txt missing and the second is the check after the upload, so the swap
  // must wait for the count of two.
  int reads = 0;
  server->fail = [&](const std::string& call) {
    // The read-back after the upload sees another file than was sent.
    if (call == "sha256 a.txt" && ++reads == 2) {
      server->files["a.txt"] = "swapped";
    }
    return std::string();
  };
  const RunResult result = coordinator().run(profile);
  EXPECT_EQ(result.failed, 1);
  // The bytes were sent, but a file counts as uploaded once it has been confirmed.
  EXPECT_EQ(result.uploaded, 0);
  EXPECT_THAT(result.messages, ElementsAre("/srv/www/a.txt: Remote SHA-256 verification failed"));
  EXPECT_FALSE(receipts().contains("/srv/www/a.txt"));
}

TEST_F(PublicationTest, ReceiptsAreMergedInBatchesOfAHundred) {
  approve_many(profile, 250);
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    server->files[name] = std::string("content ") + name;
  }
  std::map<std::string, std::size_t> seen;  // receipts on file when a path is read
  server->fail = [&](const std::string& call) {
    if (call == "sha256 f000.txt" || call == "sha256 f099.txt" || call == "sha256 f100.txt" ||
        call == "sha256 f200.txt" || call == "sha256 f249.txt") {
      seen[call.substr(7)] = read_json(receipts_file(), Json::object()).size();
    }
    return std::string();
  };
  const RunResult result = coordinator().run(profile);
  EXPECT_EQ(result.uploaded, 0);
  EXPECT_EQ(result.scanned, 250);
  // The hook runs before the file in hand has its receipt. At f099.txt 99 files are confirmed and
  // none is written yet, at f100.txt the first hundred are, at f249.txt two hundred; the last 50
  // follow at the end of the run.
  EXPECT_EQ(seen, (std::map<std::string, std::size_t>{{"f000.txt", 0},
                                                      {"f099.txt", 0},
                                                      {"f100.txt", 100},
                                                      {"f200.txt", 200},
                                                      {"f249.txt", 200}}));
  EXPECT_EQ(receipts().size(), 250U);
}

TEST_F(PublicationTest, AFailedIntermediateMergeEndsTheRunWithoutLogEntry) {
  approve_many(profile, 120);
  std::unique_ptr<ProfileLock> held;
  server->fail = [&](const std::string& call) {
    if (call == "sha256 f099.txt") {
      // Somebody else works on this endpoint's files right now.
      held = std::make_unique<ProfileLock>(paths.lock_dir, "publication-" + identity());
      held->acquire();
    }
    return std::string();
  };
  EXPECT_THAT(failure_of([&] { (void)coordinator().run(profile); }),
              HasSubstr("FTP-Profil wird bereits bearbeitet: publication-"));
  // The error leaves run() as an exception instead of a result, so there is neither a record nor a
  // receipts file.
  EXPECT_THAT(transfer_records(), IsEmpty());
  EXPECT_FALSE(fs::exists(receipts_file()));
  held.reset();
  // Nothing was lost that a new run cannot find: the files are on the server.
  server->fail = [](const std::string&) { return std::string(); };
  // The first run had uploaded f000.txt to f099.txt; they match now and need no upload, which
  // leaves 120 - 100 = 20.
  EXPECT_EQ(coordinator().run(profile).uploaded, 20);
  EXPECT_EQ(receipts().size(), 120U);
}

TEST_F(PublicationTest, BrokenBlobsFailBeforeAnyConnection) {
  coordinator().approve(profile, manifest({entry("a.txt", "A"), entry("b.txt", "B")}));
  // Both files match on the server, so no blob would have to be sent; the blob of b.txt is checked
  // all the same.
  server->files = {{"a.txt", "A"}, {"b.txt", "B"}};
  const fs::path blob = coordinator().blobs().path_of(sha256_hex("B"));
  fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
  write_text(blob, "X");
  EXPECT_EQ(failure_of([&] { (void)coordinator().run(profile); }),
            "Approved content missing or corrupted: /srv/www/b.txt");
  fs::remove(blob);
  // A missing blob and a spoiled one get the same message, and a dry run checks them as well.
  EXPECT_EQ(failure_of([&] { (void)coordinator().run(profile, true); }),
            "Approved content missing or corrupted: /srv/www/b.txt");
  EXPECT_TRUE(server->take_calls().empty());
  EXPECT_FALSE(fs::exists(receipts_file()));
}

TEST_F(PublicationTest, SelectionByOwnerScopeAndCollector) {
  policy(R"({"routes": [{"host": "web01", "port": 21, "root": "/srv/www/shop", "owner": "shop"},
                        {"host": "web01", "port": 21, "root": "/srv/www/blog", "owner": "blog"}],
             "collectors": ["all"]})");
  const Profile shop = make_profile("shop", "/srv/www/shop");
  const Profile blog = make_profile("blog", "/srv/www/blog");
  Profile all = make_profile("all", "/srv/www");
  coordinator().approve(shop, manifest({entry("s.txt", "S"), entry("sub/t.txt", "T")}));
  coordinator().approve(blog, manifest({entry("b.txt", "B")}));

  // The last argument asks for the files of all owners; shop is not listed among the collectors.
  EXPECT_EQ(failure_of([&] { (void)coordinator().run(shop, true, false, {}, true); }),
            "This profile is not an authorized release collector");
  // Without that flag even a listed collector sees just its own approvals, and it has none.
  EXPECT_EQ(failure_of([&] { (void)coordinator().run(all, true); }),
            "No checked release approved for this scope; no upload performed");
  // The files come in order of their server paths, blog before shop, not in order of approval.
  EXPECT_THAT(coordinator().run(all, true, false, {}, true).messages,
              ElementsAre("/srv/www/blog/b.txt", "/srv/www/shop/s.txt", "/srv/www/shop/sub/t.txt"));
  EXPECT_THAT(coordinator().run(shop, true).messages,
              ElementsAre("/srv/www/shop/s.txt", "/srv/www/shop/sub/t.txt"));
  // The scope is a local folder: site/sub is sub below the local root, which stands for
  // /srv/www/shop/sub on the server.
  EXPECT_THAT(coordinator().run(shop, true, false, site / "sub").messages,
              ElementsAre("/srv/www/shop/sub/t.txt"));
}

TEST_F(PublicationTest, ScopeOutsideTheProfileAndChangedOwnersAreRefused) {
  coordinator().approve(profile, manifest({entry("a.txt", "A")}));
  // tmp is the parent of the local root, so it has no place on the server to stand for.
  EXPECT_EQ(failure_of([&] { (void)coordinator().run(profile, true, false, tmp.path()); }),
            "Publication scope lies outside the profile's local folder: " + tmp.path().string());
  // The approval was given while p owned the folder; the run asks the policy again and goes by the
  // present owner.
  policy(R"({"routes": [{"host": "web01", "port": 21, "root": "/srv/www", "owner": "someone"}]})");
  EXPECT_EQ(failure_of([&] { (void)coordinator().run(profile); }),
            "Release owner changed: /srv/www/a.txt; approve again");
  EXPECT_TRUE(server->take_calls().empty());
}

TEST_F(PublicationTest, ReceiptsOfOtherProfilesSurviveMerges) {
  policy(R"({"routes": []})");
  const Profile shop = make_profile("shop", "/srv/www/shop");
  const Profile blog = make_profile("blog", "/srv/www/blog");
  coordinator().approve(shop, manifest({entry("s.txt", "S")}));
  coordinator().approve(blog, manifest({entry("b.txt", "B")}));
  // The blog's run starts and ends while the shop's run holds its view of
  // the receipts; it reaches its own server so the two fakes never nest.
  auto blog_server = std::make_shared<FakeServer>();
  // A second engine on the same home folder, so both runs write the same receipts file.
  const UploadEngine blog_engine(paths, CredentialStore(backend), engine->logger(),
                                 test::fake_factory(blog_server));
  int opened = 0;
  server->fail = [&](const std::string& call) {
    // The first open of shop's run starts blog's run, which ends before shop goes on.
    if (call == "open" && ++opened == 1) {
      EXPECT_EQ(PublicationCoordinator(blog_engine).run(blog).uploaded, 1);
    }
    return std::string();
  };
  // Shop must add its receipt to the file as it is at the merge. Writing back the view it started
  // with would lose the receipt of blog.
  EXPECT_EQ(coordinator().run(shop).uploaded, 1);
  const Json r = receipts();
  EXPECT_TRUE(r.contains("/srv/www/shop/s.txt"));
  EXPECT_TRUE(r.contains("/srv/www/blog/b.txt"));
}

TEST_F(PublicationTest, LocksExcludeASecondRunOrApprovalOfTheSameProfile) {
  coordinator().approve(profile, manifest({entry("a.txt", "A")}));
  // The name holds endpoint and profile id, so the lock keeps out a second run of p but not one of
  // another profile on the same endpoint.
  ProfileLock run_lock(paths.lock_dir, "publication-run-" + identity() + "-p");
  run_lock.acquire();
  // A dry run takes the lock as well, although it writes nothing.
  EXPECT_THAT(failure_of([&] { (void)coordinator().run(profile, true); }),
              HasSubstr("FTP-Profil wird bereits bearbeitet: publication-run-"));
  EXPECT_THAT(failure_of([&] { coordinator().approve(profile, manifest({entry("a.txt", "A")})); }),
              HasSubstr("FTP-Profil wird bereits bearbeitet: publication-run-"));
  run_lock.release();
  EXPECT_EQ(coordinator().run(profile, true).uploaded, 1);
}

TEST_F(PublicationTest, HandEditedStateFilesAreRefusedAndLeftAlone) {
  coordinator().approve(profile, manifest({entry("a.txt", "A")}));
  const std::string good = read_text(approvals_file());
  const std::string sha = sha256_hex("A");
  // A full approval in which just the size varies; with size 1 the fault of a case lies in the
  // path.
  const auto approval = [&](const std::string& size) {
    return R"({"approved_at": "t", "check_evidence": 1, "classification": "public", "owner": "p",)"
           R"( "sha256": ")" +
           sha + R"(", "size": )" + size + "}";
  };
  struct Case {
    std::string approvals, receipts, expected;
  };
  // Paths must already be in normalised form. The digest names a blob file, so a text with ../ in
  // it would lead out of the store.
  const std::vector<Case> cases = {
      {"[]", "{}",
       "Damaged approvals file " + approvals_file().string() +
           ": expected a JSON object, found a list; repair or remove it"},
      {"{\"/srv/www/a.txt\": 1}", "{}", "the entry of /srv/www/a.txt must be an object"},
      {"{\"srv/a.txt\": " + approval("1") + "}", "{}", "\"srv/a.txt\" is not a publication path"},
      {"{\"/srv/www/../../etc/x\": " + approval("1") + "}", "{}",
       "\"/srv/www/../../etc/x\" is not a publication path"},
      {"{\"/srv/www//a.txt\": " + approval("1") + "}", "{}",
       "\"/srv/www//a.txt\" is not a publication path"},
      {R"({"/srv/www/a.txt": {"approved_at": "t", "check_evidence": 1, "classification": "public",)"
       R"( "owner": "p", "sha256": "../../../etc/passwd", "size": 1}})",
       "{}", "'sha256' of /srv/www/a.txt is not 64 lower-case hex digits"},
      {R"({"/srv/www/a.txt": {"approved_at": "t", "check_evidence": 1, "classification": "public",)"
       R"( "sha256": ")" +
           sha + R"(", "size": 1}})",
       "{}", "the entry of /srv/www/a.txt lacks 'owner'"},
      {"{\"/srv/www/a.txt\": " + approval("-1") + "}", "{}",
       "'size' of /srv/www/a.txt must be a whole number of bytes"},
      {good, "{\"/srv/www/a.txt\": {\"method\": \"m\", \"sha256\": 5, \"verified_at\": \"t\"}}",
       "Damaged receipts file " + receipts_file().string() +
           ": 'sha256' of /srv/www/a.txt must be text, found a number; repair or remove it"},
      {good, "{\"/srv/www/a.txt\": {\"method\": \"m\", \"sha256\": \"" + sha + "\"}}",
       "the entry of /srv/www/a.txt lacks 'verified_at'"},
      {good, "nonsense", "Ungültiges JSON in " + receipts_file().string()},
  };
  for (const auto& c : cases) {
    write_text(approvals_file(), c.approvals);
    write_text(receipts_file(), c.receipts);
    const auto before = home_files();
    const std::string run_error = failure_of([&] { (void)coordinator().run(profile); });
    EXPECT_THAT(run_error, HasSubstr(c.expected)) << c.approvals << " / " << c.receipts;
    // The damaged receipts go with good approvals; for those cases the run alone is tried.
    if (c.approvals != good) {
      EXPECT_THAT(
          failure_of([&] { coordinator().approve(profile, manifest({entry("a.txt", "A")})); }),
          HasSubstr(c.expected));
    }
    // Nothing is repaired, removed or rewritten; that is left to whoever edited the file.
    EXPECT_EQ(home_files(), before);
  }
  EXPECT_TRUE(server->take_calls().empty());
}

TEST_F(PublicationTest, ChangeRunOfAManagedProfileIsItsPublicationRun) {
  // The change run hands a managed profile over to publication, so without an approval it refuses
  // instead of taking a baseline.
  EXPECT_EQ(failure_of([&] { (void)engine->run_changed(profile); }),
            "No checked release approved for this scope; no upload performed");
  coordinator().approve(profile, manifest({entry("a.txt", "A"), entry("sub/b.txt", "B")}));
  write_text(site / "local.txt", "not approved");

  // The own state key has no effect here, and the local folder becomes the scope as in a direct
  // publication run.
  const RunResult plan = engine->run_changed(profile, "own-key", site / "sub", true, true);
  EXPECT_TRUE(plan.dry_run);
  EXPECT_THAT(plan.messages, ElementsAre("/srv/www/sub/b.txt"));
  const RunResult run = engine->run_changed(profile, "own-key");
  EXPECT_EQ(run.uploaded, 2);
  EXPECT_FALSE(server->files.contains("local.txt"));
  // No baseline was read or written, under any key.
  EXPECT_FALSE(fs::exists(engine->states().path_for("own-key")));
  EXPECT_FALSE(fs::exists(engine->states().path_for("p")));
  EXPECT_EQ(transfer_records().back()["action"], "publication");
}

TEST_F(PublicationTest, ExplicitUploadsOfAManagedProfileAreRefused) {
  const std::string refusal =
      "Managed publication scope: use approve-release and publish-approved; explicit paths "
      "cannot bypass approval";
  for (const bool dry_run : {false, true}) {
    // The path does not exist, yet the refusal is about the managed scope: that is checked before
    // the files are.
    EXPECT_EQ(failure_of([&] { (void)engine->upload_paths(profile, {site / "missing"}, dry_run); }),
              refusal);
  }
  // Managed is about the folder, not the security mode.
  Profile plain = profile;
  plain.security = "ftp";
  EXPECT_EQ(failure_of([&] { (void)engine->upload_paths(plain, {site}, true); }), refusal);
  Profile elsewhere = make_profile("x", "/srv/other");
  write_text(site / "a.txt", "A");
  // /srv/other meets no route, so explicit paths work there as usual.
  EXPECT_EQ(engine->upload_paths(elsewhere, {site / "a.txt"}, true).uploaded, 1);
  EXPECT_TRUE(server->take_calls().empty());
}

TEST_F(PublicationTest, ABrokenPolicyStopsEveryChangeRunAndExplicitUpload) {
  policy(R"({"routes": [{"host": "web01", "port": "21", "root": "/srv/www", "owner": "p"}]})");
  // This host has no route, yet its operations stop too: while the policy cannot be read, whether
  // a profile is managed cannot be answered.
  Profile unrelated = make_profile("x", "/srv/other");
  unrelated.host = "elsewhere";
  const std::string message = "Invalid publication policy " +
                              (paths.config_dir / "publication-policy.json").string() +
                              ": route 1: 'port' must be a whole number, found text";
  EXPECT_EQ(failure_of([&] { (void)engine->run_changed(unrelated); }), message);
  EXPECT_EQ(failure_of([&] { (void)engine->upload_paths(unrelated, {site}); }), message);
  policy("{\"routes\": [");
  EXPECT_THAT(failure_of([&] { (void)engine->run_changed(unrelated); }),
              HasSubstr("publication-policy.json"));
  EXPECT_FALSE(fs::exists(engine->states().path_for("x")));
}

TEST_F(PublicationTest, RelativeRootOnAManagedEndpointFailsTheHandOff) {
  // Host and port have a route, and a relative root cannot be compared with its absolute folder,
  // so the run is refused rather than taken as unmanaged.
  Profile relative = make_profile("r", "htdocs");
  EXPECT_EQ(failure_of([&] { (void)engine->run_changed(relative); }),
            "Publication requires absolute POSIX server roots");
  relative.port = 2121;  // no route there: an ordinary change run (first run)
  EXPECT_EQ(engine->run_changed(relative).baselined, 0);
}

// --- Several connections ------------------------------------------------------

std::string numbered(int i) {
  // The names must match those approve_many() makes with its default prefix.
  char name[32];
  std::snprintf(name, sizeof name, "f%03d.txt", i);
  return name;
}

// Waits up to five seconds for `flag`.
void await(const std::atomic<bool>& flag) {
  // If the flag does not come, the wait just ends, and the test goes on to its expectations
  // instead of hanging.
  for (int i = 0; i < 500 && !flag; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Every file read back once over several connections, the differing ones
// replaced and read back again, the credential read once, and the messages
// in the order of the approvals whichever file ends first.
TEST_F(PublicationTest, SeveralConnectionsCheckEveryFileOnce) {
  profile.parallel_connections = 4;
  approve_many(profile, 30);
  for (int i = 0; i < 20; ++i) {  // 0-9 as approved, 10-19 outdated, 20-29 absent
    server->files[numbered(i)] = i < 10 ? "content " + numbered(i) : "old";
  }
  server->pause = [](const std::string& call) {
    // f003 slow, so that later files end before it; all a little slow, so
    // that the workers overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(call == "sha256 f003.txt" ? 60 : 2));
  };
  std::atomic<int> waits = 0;
  engine->set_retry_wait([&](std::chrono::seconds) { ++waits; });
  const int reads_before = backend->reads();
  const RunResult result = coordinator().run(profile);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.scanned, 30);
  EXPECT_EQ(result.uploaded, 20);
  EXPECT_THAT(result.messages, IsEmpty());
  // One read for up to four connections: they share the credential.
  EXPECT_EQ(backend->reads() - reads_before, 1);
  EXPECT_EQ(waits, 0);
  EXPECT_GT(server->connections, 1);
  EXPECT_LE(server->connections, 4);
  const auto calls = server->take_calls();
  for (int i = 0; i < 30; ++i) {
    // Files that match are read once, the others once before and once after the upload.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sha256 " + numbered(i)), i < 10 ? 1 : 2)
        << numbered(i);
    EXPECT_EQ(server->files[numbered(i)], "content " + numbered(i));
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open"), server->connections);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), server->connections);
  const Json r = receipts();
  ASSERT_EQ(r.size(), 30U);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(r["/srv/www/" + numbered(i)]["sha256"], sha256_hex("content " + numbered(i)));
  }
  EXPECT_EQ(transfer_records().back()["uploaded"], 20);

  server->files["f003.txt"] = "x";
  server->files["f017.txt"] = "y";
  server->files.erase("f025.txt");
  const RunResult reconciled = coordinator().run(profile, false, true);
  EXPECT_TRUE(reconciled.ok());
  // The pause is still in place, so f003.txt is the slow one again and yet its message comes
  // first.
  EXPECT_THAT(reconciled.messages, ElementsAre("Different or absent: /srv/www/f003.txt",
                                               "Different or absent: /srv/www/f017.txt",
                                               "Different or absent: /srv/www/f025.txt"));
  EXPECT_EQ(receipts().size(), 27U);
}

// No retry and no new file after the first failure; the file another
// connection has in flight ends and is recorded as it ended, and the
// messages keep the order of the approvals.
TEST_F(PublicationTest, TheFirstFailureStopsEveryConnection) {
  struct Case {
    std::string name;
    bool in_flight_fails;
  };
  for (const Case& c :
       {Case{"in-flight file verifies", false}, Case{"in-flight file fails", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.state_dir / "publication");
    fs::remove(paths.transfer_log());
    server = std::make_shared<FakeServer>();
    // The old engine is replaced once the new one is built, so its logger can still be asked for
    // here.
    engine = std::make_unique<UploadEngine>(paths, CredentialStore(backend), engine->logger(),
                                            test::fake_factory(server), &cancel);
    std::atomic<int> waits = 0;
    engine->set_retry_wait([&](std::chrono::seconds) { ++waits; });
    profile.parallel_connections = 2;
    approve_many(profile, 10);
    (void)coordinator().run(profile);
    const Receipts before = read_receipts(receipts_file());
    // f000.txt is missing, so it needs an upload after its read; the others match and have
    // receipts.
    server->files.erase("f000.txt");
    server->take_calls();

    // f000 on the first connection is held until f001 failed on the second,
    // and a while longer, so the failure is known before f000 goes on.
    std::atomic<bool> f000_busy = false;
    std::atomic<bool> f001_failed = false;
    server->pause = [&](const std::string& call) {
      // exchange() lets just the first read of f000.txt wait, so the read after its upload passes.
      // The waiting is done in this hook because the fail hook runs under the server's lock, where
      // it would hold up the other connection.
      if (call == "sha256 f000.txt" && !f000_busy.exchange(true)) {
        await(f001_failed);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      } else if (call == "sha256 f001.txt") {
        // f001.txt goes on once f000.txt is under way, which makes sure both are in flight when
        // the failure comes.
        await(f000_busy);
      }
    };
    server->fail = [&](const std::string& call) {
      if (call == "sha256 f001.txt") {
        f001_failed = true;
        return std::string("426 Verbindung abgebrochen");
      }
      return c.in_flight_fails && call == "upload_verified f000.txt" ? std::string("552 Kein Platz")
                                                                     : std::string();
    };
    const RunResult result = coordinator().run(profile);
    const auto calls = server->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sha256 f001.txt"), 1);
    for (int i = 2; i < 10; ++i) {
      // f002.txt to f009.txt were still waiting at the failure, and no connection takes them up.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "sha256 " + numbered(i)), 0);
    }
    EXPECT_EQ(waits, 0);
    const Json r = receipts();
    EXPECT_FALSE(r.contains("/srv/www/f001.txt"));
    for (int i = 2; i < 10; ++i) {
      const std::string path = "/srv/www/" + numbered(i);
      EXPECT_EQ(r[path], Json(before.at(path).to_json()));
    }
    if (c.in_flight_fails) {
      EXPECT_EQ(result.failed, 2);
      EXPECT_EQ(result.uploaded, 0);
      // f000.txt failed later than f001.txt but comes first in path order, so its message leads.
      EXPECT_THAT(result.messages, ElementsAre("/srv/www/f000.txt: 552 Kein Platz",
                                               "/srv/www/f001.txt: 426 Verbindung abgebrochen"));
      EXPECT_FALSE(r.contains("/srv/www/f000.txt"));
    } else {
      EXPECT_EQ(result.failed, 1);
      // The upload of f000.txt ends and is read back after the failure, and it counts although the
      // run failed.
      EXPECT_EQ(result.uploaded, 1);
      EXPECT_THAT(result.messages, ElementsAre("/srv/www/f001.txt: 426 Verbindung abgebrochen"));
      EXPECT_EQ(server->files["f000.txt"], "content f000.txt");
      EXPECT_EQ(r["/srv/www/f000.txt"]["sha256"], sha256_hex("content f000.txt"));
    }
    EXPECT_EQ(transfer_records().back()["failed"], result.failed);
  }
}

// A first connection that cannot be opened ends the run with its error and
// changes nothing; extra connections the server refuses are no failure.
TEST_F(PublicationTest, OpeningFailsTheRunButRefusedExtraConnectionsDoNot) {
  profile.parallel_connections = 4;
  approve_many(profile, 8);
  // Every open fails, the first included, so there is no connection to work with.
  server->fail = [](const std::string& call) {
    return call == "open" ? std::string("530 Login incorrect") : std::string();
  };
  EXPECT_EQ(failure_of([&] { (void)coordinator().run(profile); }), "530 Login incorrect");
  EXPECT_FALSE(fs::exists(receipts_file()));
  EXPECT_THAT(transfer_records(), IsEmpty());

  int opens = 0;
  server->fail = [&](const std::string& call) {
    // opens counts the attempts: the first gets through and the later ones are refused.
    return call == "open" && ++opens > 1 ? std::string("421 Too many connections") : std::string();
  };
  server->pause = [](const std::string& call) {
    if (call.starts_with("sha256")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the others get to ask
    }
  };
  const RunResult result = coordinator().run(profile);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.uploaded, 8);
  EXPECT_EQ(receipts().size(), 8U);
  EXPECT_EQ(server->connections, 1);
}

// Ctrl+C with several connections busy: the run ends with Interrupted; the
// files read back right after their upload keep a fresh receipt and those
// found different lose theirs, also where no worker had handed the file in
// yet; the files no worker reached keep theirs.
TEST_F(PublicationTest, InterruptKeepsWhatTheRunLearnt) {
  profile.parallel_connections = 4;
  approve_many(profile, 40);
  (void)coordinator().run(profile);
  // Every file changed behind our back; every receipt still says approved.
  for (auto& [name, content] : server->files) {
    content = "old";
  }
  std::atomic<int> uploads = 0;
  // The fail hook fills these sets under the server's lock, so they need none of their own; they
  // are read after the run has ended.
  std::set<std::string> differed;
  std::set<std::string> confirmed;
  server->pause = [](const std::string& call) {
    if (call.starts_with("upload_verified")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  server->fail = [&](const std::string& call) {  // under the server's lock
    // The eighth upload requests the cancel and is itself stopped by the check below, as is each
    // server call after it.
    if (call.starts_with("upload_verified") && ++uploads == 8) {
      cancel.request();
    }
    if (cancel.requested()) {
      throw Interrupted();
    }
    if (call.starts_with("sha256 ")) {
      // What the read is about to find tells the two cases apart: old content is a difference,
      // anything else is the read-back of a file just replaced.
      const std::string name = call.substr(7);
      (server->files[name] == "old" ? differed : confirmed).insert("/srv/www/" + name);
    }
    return std::string();
  };
  server->take_calls();
  const std::size_t log_entries = transfer_records().size();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)coordinator().run(profile), Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // After the eighth upload the three other connections can each start one more before they are
  // stopped: 8 + 3 = 11.
  EXPECT_LT(uploads.load(), 12);
  // Of eight uploads at most four can be unconfirmed, one per connection, so some files have been
  // read back.
  EXPECT_FALSE(confirmed.empty());
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string path = "/srv/www/" + numbered(i);
    // A receipt stays if the file was not found different, which includes those not reached, or if
    // it was read back after its upload.
    if (!differed.contains(path) || confirmed.contains(path)) {
      expected.insert(path);
    }
  }
  std::set<std::string> with_receipt;
  for (const auto& [path, receipt] : read_receipts(receipts_file())) {
    with_receipt.insert(path);
  }
  EXPECT_EQ(with_receipt, expected);
  // The file of the eighth upload was found different and not confirmed, so at least its receipt
  // is gone.
  EXPECT_LT(with_receipt.size(), 40U);
  EXPECT_EQ(transfer_records().size(), log_entries);
  const auto calls = server->take_calls();
  // Connections are closed on this way out too.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open"),
            std::count(calls.begin(), calls.end(), "close"));
}

}  // namespace
}  // namespace tavrin
