// The main job as a user runs it: the built binary against a real ProFTPD on
// loopback, with the password in a real (private) Secret Service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>
#include <chrono>
#include <functional>
#include <random>
#include <regex>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/digest.h"
#include "core/state/storage.h"
#include "support/process.h"
#include "support/proftpd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::list_tree;
using test::read_text;
using test::run_process;
using test::TempDir;
using test::write_text;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the built program as a child process against a local FTP server and checks exit status,
// printed text, logs, state files and the bytes that arrived. A test calls start() first, which
// brings up the server, writes the profile and stores the password; then it changes files under
// site, runs commands and compares. The tests and the program meet only through the disk and the
// server, so a change to profile counts once save_profiles() has written it. Many expectations pin
// exact German messages, so rewording one in the program means changing it here too.
class ChangeRun : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so without the keyring variable
  // no server is started and no password is stored.
  void SetUp() override {
    ASSERT_NE(std::getenv("TAVRIN_TEST_KEYRING"), nullptr)
        << "end-to-end tests run inside tests/support/with-keyring.sh";
  }

  // The order matters: the server must exist before the profile can take its port and user, and
  // the profile must be on disk before set-credentials can name it. It returns void because
  // ASSERT_ macros need that.
  void start(test::ProftpdOptions::Tls tls = test::ProftpdOptions::Tls::none,
             std::vector<std::string> extra_config = {}) {
    test::ProftpdOptions options;
    options.tls = tls;
    options.extra_config = std::move(extra_config);
    server = std::make_unique<test::ProftpdServer>(options);
    fs::create_directories(site);
    profile.id = "site";
    profile.name = "Website";
    profile.local_root = site.string();
    profile.host = tls == test::ProftpdOptions::Tls::none ? "127.0.0.1" : "localhost";
    profile.port = server->port();
    profile.security = tls == test::ProftpdOptions::Tls::explicit_tls ? "ftps_explicit" : "ftp";
    profile.username = server->user();
    profile.credential_id = "profile-site";
    // Zero switches the settle time off for most tests; a test that wants files held back raises
    // it and saves the profile again.
    profile.settle_seconds = 0;
    profile.timeout_seconds = 10;
    save_profiles();
    // The password travels on standard input, ended by a newline, and so does not appear among the
    // arguments.
    const auto r = tavrin({"set-credentials", "--profile", "site", "--username", server->user()},
                          server->password() + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Writes a list holding just this profile. Call it after every change to profile, because a
  // command started later reads the file and knows nothing of the object in memory.
  void save_profiles() { ProfileStore(AppPaths::from_root(home, home)).save({profile}); }

  // A file with a time well in the past, so no settle time holds it back.
  void file(const std::string& name, const std::string& content) {
    write_text(site / name, content);
    // This has to follow the write, which sets the time to now. Two calls for one name also give
    // two different times, so a rewritten file differs in time as well as in content.
    fs::last_write_time(site / name, fs::file_time_type::clock::now() - 1h);
  }

  // Puts the program's path in front of the arguments, runs the command to its end and hands back
  // status, output and error text. For a process that must be signalled while it runs, tests use
  // test::Child with options() instead.
  test::ProcessResult tavrin(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), test::tavrin_exe());
    return run_process(args, options(input));
  }

  // TAVRIN_HOME points the program at the test's own home folder, the same one the tests open
  // through AppPaths::from_root, so both sides see the same profiles, state and logs.
  test::ProcessOptions options(const std::string& input = "") {
    test::ProcessOptions o;
    o.env["TAVRIN_HOME"] = home.string();
    o.input = input;
    o.cwd = tmp.path();
    return o;
  }

  // Output that is not JSON fails the test and shows both streams, then yields a null value, so
  // that parse() does not end the test with an exception.
  Json result_of(const test::ProcessResult& r) {
    EXPECT_TRUE(Json::accept(r.out)) << r.out << r.err;
    return Json::accept(r.out) ? Json::parse(r.out) : Json();
  }

  // What the server holds: name -> content, temporary upload names included.
  std::map<std::string, std::string> server_files() {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(server->root())) {
      if (entry.is_regular_file()) {
        // Keys are relative to the server root and use forward slashes, so the map can be compared
        // with names given to file(). Directories are left out, so an empty folder on the server
        // goes unnoticed.
        out[fs::relative(entry.path(), server->root()).generic_string()] = read_text(entry.path());
      }
    }
    return out;
  }

  // Starts an upload run, sends it Ctrl+C once `ready` holds, and expects
  // it to end within a second or so with status 130.
  void interrupt_upload_when(const std::function<bool()>& ready) {
    test::Child run({test::tavrin_exe(), "upload", "--profile", "site"}, options());
    // Bounds the wait for the condition, so a run that never gets there fails the test after 20
    // seconds and does not hang it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(20ms);
    }
    // Taken just before the signal, so the measured time covers the program's whole shutdown and
    // none of the polling above.
    const auto interrupted = std::chrono::steady_clock::now();
    run.signal(SIGINT);
    const auto r = run.wait(10s);
    // The limit is far below the 10 seconds wait() allows: a slow exit is reported as slow, with
    // its status and output still checked below.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1500ms);
    // 130 is the shell convention for an end by Ctrl+C: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "Abgebrochen.\n");
  }

  // Must stay the first member: home and site are built from it, and members are destroyed in
  // reverse order, so the server is gone before the temporary folder is.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path site = tmp / "site";
  Profile profile;
  // Null until start() has run, so server_files() and anything else that uses the server must come
  // after it.
  std::unique_ptr<test::ProftpdServer> server;
  test::TrustTestCa trust;
};

TEST_F(ChangeRun, UploadsExactlyWhatChangedOverFtps) {
  start(test::ProftpdOptions::Tls::explicit_tls);
  file("index.html", "v1");
  file("css/site.css", "body{}");
  file("touched.html", "same");
  auto r = tavrin({"baseline", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_of(r)["messages"],
            Json::array({"Baseline ohne Serverprüfung gespeichert: 3 Dateien; ob der Server "
                         "übereinstimmt, zeigt 'tavrin verify'."}));
  EXPECT_TRUE(server_files().empty());

  file("index.html", "version 2");
  fs::last_write_time(site / "touched.html", fs::file_time_type::clock::now() - 30min);
  file("new/page.html", "neu");
  write_text(site / "busy.html", "wird noch geschrieben");  // modified just now
  profile.settle_seconds = 60;
  save_profiles();
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json result = result_of(r);
  EXPECT_EQ(result["scanned"], 5);
  EXPECT_EQ(result["uploaded"], 2);
  EXPECT_EQ(result["skipped_unsettled"], 1);
  EXPECT_EQ(server_files(), (std::map<std::string, std::string>{{"index.html", "version 2"},
                                                                {"new/page.html", "neu"}}));
  // Nothing left to do: a second run uploads nothing.
  r = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(result_of(r)["uploaded"], 0);
}

TEST_F(ChangeRun, AFailedUploadKeepsTheOldRecordAndIsRetriedNextRun) {
  start();
  file("locked/a.html", "alt");
  file("b.html", "b");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  const FileRecords before = *StateStore(AppPaths::from_root(home, home)).load("site");
  // A folder the server's user may not write into refuses every upload.
  fs::create_directories(server->root() / "locked");
  file("locked/a.html", "neu");
  file("b.html", "bb");
  auto r = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(r.status, 2);
  Json result = result_of(r);
  EXPECT_EQ(result["uploaded"], 1);
  EXPECT_EQ(result["failed"], 1);
  EXPECT_THAT(result["messages"][0].get<std::string>(),
              HasSubstr("Upload fehlgeschlagen: " + (site / "locked/a.html").string() + ": "));
  const FileRecords after = *StateStore(AppPaths::from_root(home, home)).load("site");
  EXPECT_EQ(after.at("locked/a.html"), before.at("locked/a.html"));
  EXPECT_NE(after.at("b.html"), before.at("b.html"));
  // The server's refusal (550) is final: one attempt, no retries.
  const std::string log = read_text(home / "logs" / "tavrin.log");
  EXPECT_THAT(log, HasSubstr("Upload fehlgeschlagen: " + (site / "locked/a.html").string()));
  EXPECT_THAT(log, Not(HasSubstr("Uploadversuch")));

  server->give_to_server(server->root() / "locked");
  r = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(result_of(r)["uploaded"], 1);
  EXPECT_EQ(server_files().at("locked/a.html"), "neu");
}

TEST_F(ChangeRun, MirrorsDeletionsOnlyBelowTheScopeAndDryRunsChangeNothing) {
  start();
  file("sub/a.html", "a");
  file("sub/b.html", "b");
  profile.delete_remote = true;
  save_profiles();
  // The state key gives this scope a state file of its own, sub-only, and the later runs must pass
  // the same key to find this baseline.
  ASSERT_EQ(tavrin({"baseline", "--profile", "site", "--scope", (site / "sub").string(),
                    "--state-key", "sub-only"})
                .status,
            0);
  server->put_file("sub/a.html", "a");
  // Exists only on the server and below the scope, so it is the one file that mirroring should
  // delete.
  server->put_file("sub/old.html", "weg");
  // Shares the leading letters of sub but lies outside it. Comparing paths as plain text, without
  // regard for the folder boundary, would delete this file.
  server->put_file("subway/x.html", "bleibt");
  const auto before = server_files();
  const std::string state_before =
      read_text(StateStore(AppPaths::from_root(home, home)).path_for("sub-only"));

  const std::vector<std::string> run = {
      "upload", "--profile", "site", "--scope", (site / "sub").string(), "--state-key", "sub-only"};
  auto args = run;
  args.push_back("--dry-run");
  auto r = tavrin(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // b.html has not changed since the baseline, but it is missing on the server, and mirroring
  // brings such files up. The message names it relative to the scope, not to the profile's root.
  EXPECT_EQ(result_of(r)["messages"], Json::array({"b.html"}));
  EXPECT_EQ(result_of(r)["deleted"], 1);
  EXPECT_EQ(server_files(), before);
  EXPECT_EQ(read_text(StateStore(AppPaths::from_root(home, home)).path_for("sub-only")),
            state_before);

  r = tavrin(run);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_files(),
            (std::map<std::string, std::string>{
                {"sub/a.html", "a"}, {"sub/b.html", "b"}, {"subway/x.html", "bleibt"}}));
  std::vector<std::string> actions;
  std::istringstream transfers(read_text(home / "logs" / "transfers.jsonl"));
  for (std::string line; std::getline(transfers, line);) {
    actions.push_back(Json::parse(line)["action"].get<std::string>());
  }
  // The dry run stands between the baseline and the real run and has left no entry, so the
  // transfer log holds real actions only.
  EXPECT_THAT(actions, ElementsAre("baseline", "upload", "delete"));
}

// Linux names as they are: a backslash is part of a name (and no server path
// can carry it without meaning another file), letter case tells files apart.
TEST_F(ChangeRun, BackslashNamesStayLocalAndCaseTwinsStayTwoFiles) {
  start();
  file("x\\y.txt", "backslash");
  file("x/y.txt", "slash");
  file("d/A.txt", "gross");
  file("d/a.txt", "klein");
  profile.delete_remote = true;
  save_profiles();
  const std::string note =
      "Name enthält einen Backslash, übersprungen: " + (site / "x\\y.txt").string();

  const std::map<std::string, std::string> expected{
      {"d/A.txt", "gross"}, {"d/a.txt", "klein"}, {"x/y.txt", "slash"}};
  // The first run brings the files up; the runs after it find nothing to
  // do, however often they run.
  test::ProcessResult r;
  for (int round = 0; round < 3; ++round) {
    r = tavrin({"upload", "--profile", "site"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json result = result_of(r);
    EXPECT_EQ(result["uploaded"], round == 0 ? 3 : 0) << round;
    EXPECT_EQ(result["deleted"], 0) << round;
    EXPECT_EQ(result["messages"][0], note) << round;
    EXPECT_EQ(result["messages"].size(), round == 0 ? 2U : 1U) << round;
    EXPECT_EQ(server_files(), expected) << round;
  }
  EXPECT_FALSE(StateStore(AppPaths::from_root(home, home)).load("site")->contains("x\\y.txt"));

  // Explicit uploads: both case twins, the backslash name left out with the
  // same note, and refused when named directly.
  for (const auto& [name, content] : expected) {
    server->put_file(name, "alt");
  }
  r = tavrin({"upload", "--profile", "site", "--path", site.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_of(r)["uploaded"], 3);
  EXPECT_EQ(result_of(r)["messages"], Json::array({note}));
  EXPECT_EQ(server_files(), expected);
  r = tavrin({"upload", "--profile", "site", "--path", (site / "x\\y.txt").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Name enthält einen Backslash und kann nicht hochgeladen werden: " +
                       (site / "x\\y.txt").string() + "\n");
  EXPECT_EQ(server_files(), expected);
}

// Links never go up (a WordPress folder has a few, .htaccess among them):
// the result counts them and one note names them, in a dry run too; what a
// pattern excludes is not counted.
TEST_F(ChangeRun, LinksAreCountedAndNamedInOneNoteAndNeverUploaded) {
  start();
  const TempDir outside;
  write_text(outside.path() / "bild.png", "fremd");
  file("index.html", "start");
  fs::create_symlink("index.html", site / ".htaccess");
  fs::create_directories(site / "wp-content");
  fs::create_directory_symlink(outside.path(), site / "wp-content/uploads");
  fs::create_symlink("index.html", site / "cache-kopie");
  profile.delete_remote = true;
  profile.exclude_patterns = {"cache-*"};
  save_profiles();
  const auto baseline = tavrin({"baseline", "--profile", "site"});
  ASSERT_EQ(baseline.status, 0) << baseline.err;
  EXPECT_EQ(result_of(baseline)["skipped_links"], 2);
  const std::string note =
      "2 symbolische Links übersprungen (werden nie hochgeladen): .htaccess, wp-content/uploads";
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "run");
    std::vector<std::string> args = {"upload", "--profile", "site"};
    if (dry) {
      args.emplace_back("--dry-run");
    }
    const auto r = tavrin(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json result = result_of(r);
    EXPECT_EQ(result["skipped_links"], 2);
    EXPECT_EQ(result["uploaded"], 1);
    EXPECT_EQ(std::count(result["messages"].begin(), result["messages"].end(), Json(note)), 1)
        << result["messages"];
  }
  EXPECT_EQ(server_files(), (std::map<std::string, std::string>{{"index.html", "start"}}));
}

TEST_F(ChangeRun, LocksKeepRunsApartButExplicitUploadsProceed) {
  start();
  file("a.html", "a");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  // A second process takes the lock for site in the program's own lock folder and keeps it for the
  // rest of the test.
  test::Child holder({test::helper_exe(), "lock", (home / "state" / "locks").string(), "site"});
  // Without this wait the upload could start before the lock is taken and succeed by chance.
  ASSERT_TRUE(holder.wait_for_output("locked", 10s));
  auto r = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: FTP-Profil wird bereits bearbeitet: site\n");
  // a.html is unchanged since the baseline, so its arrival shows two things: an explicit path goes
  // ahead while the lock is held, and it uploads without asking the state.
  r = tavrin({"upload", "--profile", "site", "--path", (site / "a.html").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_files().at("a.html"), "a");
}

TEST_F(ChangeRun, ProjectsAndWatch) {
  start();
  file("docs/a.html", "a");
  const fs::path project = tmp / "projekt";
  fs::create_directories(project);
  auto r = tavrin(
      {"register-project", "--project", project.string(), "--source", (site / "docs").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const ProjectManifest manifest = load_manifest(project);
  EXPECT_EQ(r.out, "Projekt registriert: " + (project / "tavrin.json").string() +
                       "\nBaseline: 1 Dateien; es wurde nichts hochgeladen.\n");
  EXPECT_EQ(manifest.profile_id, "site");
  EXPECT_THAT(manifest.state_key, ::testing::MatchesRegex("project-[0-9a-f]{16}"));

  file("docs/a.html", "a2");
  r = tavrin({"project", "--project", project.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_files().at("docs/a.html"), "a2");

  file("docs/b.html", "b");
  r = tavrin({"watch", "--profile", "site", "--profile", "site", "--once"});
  EXPECT_EQ(r.status, 0);
  // The profile's own first run finds what the project put online.
  EXPECT_EQ(r.out,
            "site: Scan=2, Upload=1, Fehler=0, Baseline=1\nsite: Erster Lauf: 1 Dateien auf dem "
            "Server gefunden, 1 hochgeladen, 1 unverändert übernommen.\n");
  r = tavrin({"watch", "--profile", "site", "--once"});
  EXPECT_EQ(r.out, "site: Scan=2, Upload=0, Fehler=0, Baseline=0\n");
  r = tavrin({"watch", "--interval", "0.5", "--once"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Das Prüfintervall muss mindestens 1 Sekunde betragen.\n");
  r = tavrin({"watch", "--profile", "x", "--once"});
  EXPECT_EQ(r.err, "Fehler: Keine aktiven oder ausgewählten Upload-Profile vorhanden.\n");
}

// Where the state file is, which file it is, and when it was last written.
std::tuple<ino_t, std::int64_t> file_stamp(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Inode and time complement each other: a file replaced by another has a new inode, one
  // rewritten in place has a new time. Seconds and nanoseconds are joined into one number, so 2 s
  // and 5 ns become 2'000'000'005.
  return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000L + info.st_mtim.tv_nsec};
}

TEST_F(ChangeRun, AnIdleRunLeavesTheStateFileAloneAndAChangedOneReplacesIt) {
  start();
  file("index.html", "v1");
  file("css/site.css", "body{}");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  const fs::path state = StateStore(AppPaths::from_root(home, home)).path_for("site");
  const std::string text = read_text(state);
  const auto stamp = file_stamp(state);

  std::this_thread::sleep_for(20ms);  // a rewrite would show in the time
  auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_of(r)["scanned"], 2);
  // The same inode and time mean the file was not written at all; equal text alone would also be
  // true of a needless rewrite.
  EXPECT_EQ(file_stamp(state), stamp);
  EXPECT_EQ(read_text(state), text);
  r = tavrin({"watch", "--profile", "site", "--once"});
  EXPECT_EQ(r.out, "site: Scan=2, Upload=0, Fehler=0, Baseline=0\n");
  EXPECT_EQ(file_stamp(state), stamp);

  // A touched file moves the state by its new time: written, atomically.
  fs::last_write_time(site / "index.html", fs::file_time_type::clock::now() - 30min);
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_of(r)["uploaded"], 0);
  // Only the inode is compared here. A replacement is written beside the old file before taking
  // its name, so it must have another inode, while writing in place would keep it.
  EXPECT_NE(std::get<0>(file_stamp(state)), std::get<0>(stamp));
  EXPECT_NE(read_text(state), text);
  EXPECT_THAT(list_tree(state.parent_path()),
              ::testing::Not(::testing::Contains(::testing::HasSubstr(".tmp"))));

  // A failed upload leaves the state as it was, unwritten.
  const auto before_failure = file_stamp(state);
  fs::create_directories(server->root() / "locked");
  file("locked/a.html", "neu");
  r = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(r.status, 2);
  // The new file has no record and gets none, so there is nothing to store and the state is not
  // even rewritten with equal content.
  EXPECT_EQ(file_stamp(state), before_failure);
}

TEST_F(ChangeRun, WatchLeavesAQuietTreeAloneAndStillSeesEveryChange) {
  start();
  file("index.html", "v1");
  file("sub/page.html", "p1");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  const fs::path state = StateStore(AppPaths::from_root(home, home)).path_for("site");
  const auto stamp = file_stamp(state);
  test::Child watch({test::tavrin_exe(), "watch", "--profile", "site", "--interval", "1"},
                    options());
  const std::string quiet = "site: Scan=2, Upload=0, Fehler=0, Baseline=0\n";
  // Three passes in a row with nothing to do, so the check of the stamp covers repeated idle
  // passes and not just the first.
  ASSERT_TRUE(watch.wait_for_output(quiet + quiet + quiet, 20s));
  EXPECT_EQ(file_stamp(state), stamp);

  // Each change reaches the server at the next pass, in a watched folder or
  // one made while watching.
  const auto reaches_server = [&](const std::string& name, const std::string& content) {
    // Polls for up to 20 seconds because the watch works at its own pace. Content is compared too,
    // since the old version of a changed file is already there under the same name.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto files = server_files();
      if (files.contains(name) && files.at(name) == content) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  file("sub/page.html", "p2");
  EXPECT_TRUE(reaches_server("sub/page.html", "p2"));
  file("sub/new/deep.html", "d");
  EXPECT_TRUE(reaches_server("sub/new/deep.html", "d"));
  // Two idle passes with three files show that the new folder has become part of the quiet tree.
  // Only then does the next change prove that edits inside it are noticed as well.
  ASSERT_TRUE(watch.wait_for_output(
      "site: Scan=3, Upload=0, Fehler=0, Baseline=0\nsite: Scan=3, Upload=0", 20s));
  file("sub/new/deep.html", "d2");
  EXPECT_TRUE(reaches_server("sub/new/deep.html", "d2"));
  watch.signal(SIGINT);
  const auto r = watch.wait(10s);
  EXPECT_EQ(r.status, 130);
  // The whole output must match. Files are changed one at a time, each after the last has arrived,
  // so a pass uploads at most one, and the count grows from 2 to 3 with deep.html.
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "(site: Scan=[23], Upload=[01], Fehler=0, Baseline=0\n)+Abgebrochen.\n"));
}

TEST_F(ChangeRun, CtrlCDuringARetryWaitEndsQuicklyAndLeavesTheStateAlone) {
  start();
  file("locked/a.html", "a");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  const fs::path state = StateStore(AppPaths::from_root(home, home)).path_for("site");
  const std::string before = read_text(state);
  file("locked/a.html", "b");
  // A refused connection may pass: once the first attempt failed, the run
  // sits in its retry wait.
  server->stop();
  interrupt_upload_when([&] {
    return read_text(home / "logs" / "tavrin.log").find("Uploadversuch 1/3") != std::string::npos;
  });
  EXPECT_EQ(read_text(state), before);
  // The lock was released with the process.
  EXPECT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
}

// A local tree of nested folders with files small and large.
std::map<std::string, std::string> tree(int files) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < files; ++i) {
    // The number i makes each name unique while the remainders spread the files over folders. For
    // i = 10 the name is d0/s1/f10.html with 300'000 bytes of k; for i = 7 it is d2/s1/f7.html
    // with 107 bytes of h.
    const std::string name = "d" + std::to_string(i % 5) + "/s" + std::to_string(i % 3) + "/f" +
                             std::to_string(i) + ".html";
    out[name] = std::string(i % 10 == 0 ? 300'000 : 100 + i, static_cast<char>('a' + i % 26));
  }
  return out;
}

// Counts the PASS commands the server received, failed logins included, so it measures connections
// that got as far as logging in.
int logins(const test::ProftpdServer& server) {
  const auto commands = server.commands();
  return static_cast<int>(std::count_if(commands.begin(), commands.end(), [](const std::string& c) {
    return c.starts_with("PASS");
  }));
}

TEST_F(ChangeRun, SeveralConnectionsUploadTheTreeExactly) {
  start(test::ProftpdOptions::Tls::explicit_tls);
  // Run on an empty site so that a state exists. Without it the upload would be a first run, which
  // only records files.
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  const auto files = tree(60);
  for (const auto& [name, content] : files) {
    file(name, content);
  }
  auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_of(r)["uploaded"], 60);
  EXPECT_EQ(server_files(), files);
  // The number in use is a range because it depends on how fast connections open compared with the
  // work; at least two must have shared it.
  EXPECT_THAT(read_text(home / "logs" / "tavrin.log"),
              ::testing::ContainsRegex("Upload: 60 Dateien über [2-4] von 4 Verbindungen"));
  EXPECT_EQ(StateStore(AppPaths::from_root(home, home)).load("site")->size(), 60u);

  // One connection for one run, from the command line.
  file("d0/f0.html", "eins");
  file("d1/f1.html", "zwei");
  r = tavrin({"upload", "--profile", "site", "--connections", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_files().at("d0/f0.html"), "eins");
  EXPECT_EQ(server_files().at("d1/f1.html"), "zwei");
  // One above the upper limit of 16: the value is refused with an error and not cut down to 16.
  r = tavrin({"upload", "--profile", "site", "--connections", "17"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: --connections muss zwischen 1 und 16 liegen\n");
}

// A control connection of the test's own, logged in and kept open until
// the end of the scope.
class HeldSession {
 public:
  // Failure at any step returns early and leaves logged_in() false, so callers must check it
  // before relying on the session.
  HeldSession(int port, const std::string& user, const std::string& password)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits each recv() to 10 seconds, so a silent server ends the login attempt and does not
    // block the test.
    const timeval wait{10, 0};
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    // Both commands go out in one send; the server reads them in order and its replies are
    // collected below.
    const std::string login = "USER " + user + "\r\nPASS " + password + "\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return, where SIGPIPE
    // would end the whole test program.
    if (::send(fd_, login.data(), login.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(login.size())) {
      return;
    }
    std::string replies;
    char block[512];
    // Code 230 followed by a space is the last line of a successful login reply. The greeting
    // comes before it, so there is a newline in front. Replies are gathered in one string because
    // the match may be split over two reads.
    while (replies.find("\n230 ") == std::string::npos) {
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n <= 0) {
        return;
      }
      replies.append(block, static_cast<std::size_t>(n));
    }
    logged_in_ = true;
  }
  ~HeldSession() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Copying is ruled out because two objects would close the same descriptor.
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;
  [[nodiscard]] bool logged_in() const { return logged_in_; }

 private:
  int fd_;
  bool logged_in_ = false;
};

TEST_F(ChangeRun, AServerTakingFewerConnectionsStillGetsEverything) {
  start(test::ProftpdOptions::Tls::none, {"MaxClientsPerHost 2"});
  // The test's own session takes one of the two places first. ProFTPD
  // counts logged-in sessions as they register, so extra logins at the same
  // moment could all pass a free place; with one place left, the run's
  // first connection takes it and every extra one is refused, however they
  // race.
  const HeldSession held(server->port(), server->user(), server->password());
  ASSERT_TRUE(held.logged_in());
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  const auto files = tree(40);
  for (const auto& [name, content] : files) {
    file(name, content);
  }
  auto r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(result_of(r)["failed"], 0);
  EXPECT_EQ(result_of(r)["uploaded"], 40);
  EXPECT_EQ(server_files(), files);
  const std::string log = read_text(home / "logs" / "tavrin.log");
  EXPECT_THAT(log, HasSubstr("Server nimmt keine weitere Verbindung an"));
  // ProFTPD's count of a host's sessions lags behind logins and logouts now
  // and then (a loaded machine saw two extra logins slip through while the
  // listing's sessions ended); never all of them.
  EXPECT_THAT(log, ContainsRegex("Upload: 40 Dateien über [123] von 4 Verbindungen"));
  EXPECT_THAT(log, Not(HasSubstr("WARNING")));

  // Explicit uploads and deletions take the same road.
  profile.delete_remote = true;
  save_profiles();
  for (int i = 0; i < 6; ++i) {
    server->put_file("alt/x" + std::to_string(i) + ".html", "weg");
  }
  r = tavrin({"upload", "--profile", "site"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(result_of(r)["deleted"], 7);  // the six files and their folder
  EXPECT_EQ(server_files(), files);
  r = tavrin({"upload", "--profile", "site", "--path", site.string()});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(result_of(r)["uploaded"], 40);
}

TEST_F(ChangeRun, OneWorkersRefusalCostsItsConnectionWhileTheOthersGoOn) {
  start();
  file("locked/a.html", "alt");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  fs::create_directories(server->root() / "locked");  // the server's user may not write here
  file("locked/a.html", "neu");
  const auto files = tree(30);
  for (const auto& [name, content] : files) {
    file(name, content);
  }
  const auto r = tavrin({"upload", "--profile", "site"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(result_of(r)["uploaded"], 30);
  EXPECT_EQ(result_of(r)["failed"], 1);
  EXPECT_EQ(server_files(), files);
  // The refusal (550) is final, tried once; its worker gave up the
  // connection and logged in anew for its next file, if it had one.
  const std::string log = read_text(home / "logs" / "tavrin.log");
  EXPECT_THAT(log, HasSubstr("Upload fehlgeschlagen: " + (site / "locked/a.html").string()));
  EXPECT_THAT(log, Not(HasSubstr("Uploadversuch")));
  std::smatch used;
  ASSERT_TRUE(std::regex_search(log, used, std::regex("über (\\d+) von 4 Verbindungen")));
  EXPECT_GE(logins(*server), std::stoi(used[1]));
}

TEST_F(ChangeRun, CtrlCWithFourBusyWorkersEndsQuicklyAndClaimsNothing) {
  // Slow uploads keep all four workers busy.
  start(test::ProftpdOptions::Tls::none, {"TransferRate STOR 800"});
  file("keep.html", "k");
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  const fs::path state = StateStore(AppPaths::from_root(home, home)).path_for("site");
  const std::string before = read_text(state);
  for (int i = 0; i < 8; ++i) {
    // Eight files for four workers, so none runs out of work early. At 800 kilobytes per second,
    // 3'000'000 bytes take nearly four seconds, long enough to see four uploads at once.
    file("big/f" + std::to_string(i) + ".bin", std::string(3'000'000, 'a' + i));
  }
  // Four temporary copies growing on the server: four workers at work.
  interrupt_upload_when([&] {
    int parts = 0;
    for (const auto& [name, content] : server_files()) {
      // The .tavrin- part marks a temporary upload name; final files do not carry it.
      parts += name.find(".tavrin-") != std::string::npos ? 1 : 0;
    }
    return parts >= 4;
  });
  EXPECT_EQ(read_text(state), before);
  for (const auto& [name, content] : server_files()) {
    // Nothing below big/ may remain, finished or temporary, so the interrupted run has to clear
    // away its partial copies within the time allowed.
    EXPECT_EQ(name.find("big/"), std::string::npos) << name;
  }
}

// Killing the process at any moment must never leave a state that claims a
// file reached the server when it did not, nor a half-written final file.
TEST_F(ChangeRun, KilledAtRandomMomentsNeverClaimsMissingFiles) {
  start();
  ASSERT_EQ(tavrin({"baseline", "--profile", "site"}).status, 0);
  // The fixed seed repeats the same sizes and delays on every run of the test; where exactly the
  // kill strikes still depends on the machine.
  std::mt19937 random(20261215);
  const fs::path state_file = StateStore(AppPaths::from_root(home, home)).path_for("site");
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 12; ++i) {
      // Every fourth file is large, 700'000 to 999'999 bytes, so that a kill can land in the
      // middle of a transfer. The rest have 10 to 5009 bytes.
      const std::size_t size = (i % 4 == 0) ? 700'000 + random() % 300'000 : 10 + random() % 5000;
      file("f" + std::to_string(i % 6) + "/n" + std::to_string(i) + ".bin",
           std::string(size, static_cast<char>('a' + (round + i) % 26)));
    }
    test::Child run({test::tavrin_exe(), "upload", "--profile", "site"}, options());
    // Waits 0 to 399 ms, so kills can fall anywhere from program start to a late stage of the
    // uploads.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    // SIGKILL cannot be caught, so the program gets no chance to clean up, and what is on disk and
    // on the server at that moment must already be consistent.
    run.signal(SIGKILL);
    (void)run.wait(10s);

    const std::string text = read_text(state_file);
    // Checked before loading: a state cut off in the middle of a write would not parse.
    ASSERT_TRUE(Json::accept(text)) << "round " << round << ": " << text;
    const FileRecords records = *StateStore(AppPaths::from_root(home, home)).load("site");
    const auto on_server = server_files();
    for (const auto& [name, record] : records) {
      const std::string local = read_text(site / name);
      // A different hash means the record is from an earlier round and the file is still due. Only
      // a matching hash claims that these bytes arrived, and that claim is checked against the
      // server.
      if (record.sha256 != sha256_hex(local)) {
        continue;  // the state does not claim the current bytes
      }
      ASSERT_TRUE(on_server.contains(name)) << "round " << round << ": " << name;
      EXPECT_EQ(sha256_hex(on_server.at(name)), record.sha256) << "round " << round << ": " << name;
    }
    for (const auto& [name, content] : on_server) {
      if (name.find(".tavrin-") != std::string::npos) {
        continue;  // a temporary copy the killed run could not remove
      }
      // Every final file is some whole version of its local file: one
      // repeated letter of the expected length for that version.
      ASSERT_FALSE(content.empty()) << name;
      // The letter moves on by one each round, and 12 rounds do not use up 26 letters, so a file
      // mixed from two versions would contain two different letters.
      EXPECT_EQ(content, std::string(content.size(), content[0])) << name;
      const auto slash = name.rfind("/n");
      // In f2/n8.bin the slash before n is at position 2, so the text from position 4 is 8.bin,
      // which stoi reads as 8.
      const int index = std::stoi(name.substr(slash + 2));
      if (index % 4 == 0) {
        // A whole version of a large file has at least 700'000 bytes, so a shorter one is a
        // partial upload under its final name. Small files have no such telling minimum and are
        // not checked for length.
        EXPECT_GE(content.size(), 700'000u) << "round " << round << ": " << name;
      }
    }
  }
  // A finishing run brings everything up to date.
  const auto r = tavrin({"upload", "--profile", "site"});
  // Status 0 also shows that neither a lock nor leftovers of the killed runs stand in the way of a
  // later run.
  EXPECT_EQ(r.status, 0) << r.out;
  const auto on_server = server_files();
  for (const auto& entry : fs::recursive_directory_iterator(site)) {
    if (entry.is_regular_file()) {
      const auto name = fs::relative(entry.path(), site).generic_string();
      // Goes from local files to the server, so each local file must be there with its current
      // bytes; at() throws and fails the test if one is missing. Stray temporary copies on the
      // server are not looked at.
      EXPECT_EQ(on_server.at(name), read_text(entry.path())) << name;
    }
  }
}

}  // namespace
}  // namespace tavrin
