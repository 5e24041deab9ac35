// The command line as a user meets it: the built binary, its exit statuses,
// its exact output and the files it leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <thread>

#include "core/state/storage.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::list_tree;
using test::read_text;
using test::run_process;
using test::TempDir;
using test::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Cli : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";

  test::ProcessResult tavrin(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), test::tavrin_exe());
    test::ProcessOptions options;
    options.env["TAVRIN_HOME"] = home.string();
    options.input = input;
    options.cwd = tmp.path();
    return run_process(args, options);
  }

  void write_profiles(const std::vector<Profile>& profiles) {
    ProfileStore(AppPaths::from_root(home, home)).save(profiles);
  }
};

Profile profile(const std::string& id, const std::string& name, const std::string& local_root) {
  Profile p;
  p.id = id;
  p.name = name;
  p.local_root = local_root;
  p.host = "ftp.example.invalid";
  p.remote_root = "/htdocs";
  return p;
}

TEST_F(Cli, VersionAndHelpCreateNothing) {
  auto r = tavrin({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Tavrin 0.2.5\n");
  EXPECT_EQ(r.err, "");

  r = tavrin({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Überträgt neue und geänderte Projektdateien per FTP/FTPS/SFTP."));
  EXPECT_THAT(r.out, HasSubstr("Upload-Profile auflisten"));
  EXPECT_THAT(r.out, HasSubstr("Projektlokaler Ordner für Konfiguration, Status und Logs"));

  r = tavrin({"list", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Maschinenlesbare JSON-Ausgabe"));
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(Cli, UsageErrorsPrintUsageWithStatusTwoAndCreateNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"list", "--verbose"},  // global options stand before the command
      {"nosuch"},
      {"--bogus", "list"},
      {"validate", "extra"},
      {"--home"},
  };
  for (const auto& args : cases) {
    const auto r = tavrin(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_THAT(r.err, HasSubstr("Aufruf: Tavrin")) << args[0];
    EXPECT_THAT(r.err, HasSubstr("Tavrin: Fehler: ")) << args[0];
  }
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(Cli, HomeOptionPreparesTheFoldersRelativeToTheCurrentFolder) {
  test::ProcessOptions options;
  options.env["TAVRIN_HOME"] = std::nullopt;
  options.cwd = tmp.path();
  const auto r = run_process({test::tavrin_exe(), "--home", "./h", "list"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Keine Upload-Profile vorhanden."));
  EXPECT_EQ(list_tree(tmp / "h"), (std::vector<std::string>{"config/", "logs/", "logs/tavrin.log",
                                                            "state/", "state/locks/"}));
  EXPECT_EQ(read_text(tmp / "h" / "logs" / "tavrin.log"), "");
}

TEST_F(Cli, ListPlainAndJson) {
  auto r = tavrin({"list", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");
  r = tavrin({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Keine Upload-Profile vorhanden. Neues Profil: tavrin profile add ID --local ORDNER "
            "--host SERVER --security sftp\n");

  Profile a = profile("kurz", "Seite Ä", "~/web");
  a.enabled = true;
  Profile b = profile("fling-0123456", "Lang", "/srv/lang");
  b.port = 990;
  b.security = "ftps_implicit";
  b.username = "geheimer-nutzer";
  b.credential_id = "cred-id";
  write_profiles({a, b});

  r = tavrin({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "kurz         aktiv    Seite Ä | ~/web -> /htdocs\n"
            "fling-0123456 inaktiv  Lang | /srv/lang -> /htdocs\n");

  r = tavrin({"list", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"id\": \"kurz\",\n"
            "    \"name\": \"Seite Ä\",\n"
            "    \"local_root\": \"~/web\",\n"
            "    \"host\": \"ftp.example.invalid\",\n"
            "    \"port\": 21,\n"
            "    \"remote_root\": \"/htdocs\",\n"
            "    \"security\": \"ftp\",\n"
            "    \"enabled\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"fling-0123456\",\n"
            "    \"name\": \"Lang\",\n"
            "    \"local_root\": \"/srv/lang\",\n"
            "    \"host\": \"ftp.example.invalid\",\n"
            "    \"port\": 990,\n"
            "    \"remote_root\": \"/htdocs\",\n"
            "    \"security\": \"ftps_implicit\",\n"
            "    \"enabled\": false\n"
            "  }\n"
            "]\n");
  EXPECT_THAT(r.out, Not(HasSubstr("geheimer-nutzer")));
}

TEST_F(Cli, ValidateReportsErrorsDuplicatesAndUnreachableFolders) {
  auto r = tavrin({"validate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Validierung abgeschlossen: 0 Fehler, 0 Profile.\n");

  fs::create_directories(tmp / "site");
  write_profiles({profile("ok", "Gut", (tmp / "site").string()),
                  profile("weg", "Fehlt", (tmp / "missing").string())});
  r = tavrin({"validate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "HINWEIS weg: Lokaler Ordner derzeit nicht erreichbar: " + (tmp / "missing").string() +
                "\nValidierung abgeschlossen: 0 Fehler, 2 Profile.\n");

  // Duplicates and an untrusted SFTP profile cannot be saved by the program,
  // but a hand-edited file can hold them.
  Profile sftp = profile("ok", "Gut", (tmp / "site").string());
  sftp.security = "sftp";
  Json file{{"profiles", Json::array({profile("ok", "Gut", (tmp / "site").string()).to_dict(),
                                      sftp.to_dict()})},
            {"schema_version", 1}};
  atomic_write_json(home / "config" / "profiles.json", file);
  r = tavrin({"validate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "FEHLER ok: SFTP-Host-Key-Fingerprint fehlt\n"
            "FEHLER: Doppelte Profil-ID ok\n"
            "Validierung abgeschlossen: 2 Fehler, 2 Profile.\n");
}

TEST_F(Cli, BrokenProfileFileEndsBeforeDispatchAndIsNeverOverwritten) {
  const std::vector<std::string> contents = {
      "{kaputt",
      "[1, 2]",
      "{\"profiles\": [{\"id\": \"a\", \"name\": \"n\", \"host\": \"h\"}]}",
      "{\"profiles\": [{\"id\": \"a\", \"name\": \"n\", \"local_root\": \"l\", \"host\": \"h\", "
      "\"enabled\": \"ja\"}]}",
      std::string("\xff\xfe{}"),
  };
  for (const auto& content : contents) {
    write_text(home / "config" / "profiles.json", content);
    const auto r = tavrin({"list"});
    EXPECT_EQ(r.status, 1) << content;
    EXPECT_EQ(r.out, "") << content;
    EXPECT_THAT(r.err, StartsWith("Fehler beim Start: ")) << content;
    EXPECT_THAT(r.err, HasSubstr("profiles.json")) << content;
    EXPECT_THAT(r.err, Not(HasSubstr("Fehler: "))) << content;
    EXPECT_EQ(read_text(home / "config" / "profiles.json"), content);
    EXPECT_THAT(read_text(home / "logs" / "tavrin.log"), Not(HasSubstr("Befehl fehlgeschlagen")));
  }
}

TEST_F(Cli, CommandErrorsGoToStandardErrorAndTheLog) {
  const auto r = tavrin({"upload", "--profile", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Fehler: Upload-Profil nicht gefunden: x\n");
  const std::string log = read_text(home / "logs" / "tavrin.log");
  EXPECT_THAT(log, HasSubstr(" | ERROR | Befehl fehlgeschlagen\n"));
  EXPECT_THAT(log, HasSubstr("NotFoundError: Upload-Profil nicht gefunden: x"));
}

// A manifest nested far too deep once crashed the writer; now it is refused
// as it is read, and nothing is written.
TEST_F(Cli, DeeplyNestedJsonIsRefusedWithTheFileNamed) {
  fs::create_directories(tmp / "site");
  write_profiles({profile("p", "Seite", (tmp / "site").string())});
  const fs::path manifest = tmp / "release.json";
  write_text(manifest, "{\"schema_version\": 1, \"check_evidence\": " + std::string(100'000, '[') +
                           std::string(100'000, ']') + ", \"files\": []}");
  ASSERT_EQ(tavrin({"list"}).status, 0);
  const auto before = list_tree(home);
  const auto r = tavrin({"approve-release", "--profile", "p", "--manifest", manifest.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Ungültiges JSON in " + manifest.string() +
                       ": mehr als 256 Ebenen verschachtelt\n");
  std::vector<std::string> after = list_tree(home);
  std::erase_if(after, [](const std::string& name) { return name.starts_with("logs/"); });
  std::vector<std::string> expected = before;
  std::erase_if(expected, [](const std::string& name) { return name.starts_with("logs/"); });
  EXPECT_EQ(after, expected);
}

// An interval beyond the clock's range once overflowed into no wait at all,
// so watch ran its passes back to back. It waits (until Ctrl+C) instead.
TEST_F(Cli, WatchWithAHugeIntervalWaitsUntilInterrupted) {
  fs::create_directories(tmp / "site");
  write_profiles({profile("p", "Seite", (tmp / "site").string())});
  // With a state the passes need no server.
  ASSERT_EQ(tavrin({"baseline", "--profile", "p"}).status, 0);
  for (const char* interval : {"1e10", "inf", "1e300"}) {
    test::ProcessOptions options;
    options.env["TAVRIN_HOME"] = home.string();
    options.cwd = tmp.path();
    test::Child watch({test::tavrin_exe(), "watch", "--profile", "p", "--interval", interval},
                      options);
    ASSERT_TRUE(watch.wait_for_output("p: Scan=", std::chrono::seconds(20))) << interval;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    watch.signal(SIGINT);
    const auto r = watch.wait(std::chrono::seconds(10));
    EXPECT_EQ(r.status, 130) << interval;
    EXPECT_EQ(r.out, "p: Scan=0, Upload=0, Fehler=0, Baseline=0\nAbgebrochen.\n") << interval;
  }
}

// A scope must be a folder that exists now: one that is a file, or a
// registered source folder removed since, ends the run before any state or
// project file is touched and before any connection.
TEST_F(Cli, ScopesThatAreNoFolderEndTheRunAndChangeNothing) {
  const fs::path site = tmp / "site";
  write_text(site / "a.html", "a");
  write_text(site / "sub" / "b.html", "b");
  write_profiles({profile("p", "P", site.string())});
  const fs::path state_dir = home / "state";

  auto r = tavrin({"baseline", "--profile", "p", "--scope", (site / "a.html").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Lokaler Upload-Ordner ist nicht erreichbar: " +
                       (site / "a.html").string() + "\n");
  EXPECT_FALSE(fs::exists(state_dir / "p.json"));

  const fs::path project = tmp / "project";
  fs::create_directories(project);
  r = tavrin({"register-project", "--project", project.string(), "--source",
              (site / "sub").string(), "--profile", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string manifest = read_text(project / "tavrin.json");
  const auto states = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(state_dir)) {
      if (entry.is_regular_file()) {
        files[entry.path().filename().string()] = read_text(entry.path());
      }
    }
    return files;
  };
  const auto states_before = states();
  ASSERT_EQ(states_before.size(), 1u);

  fs::remove_all(site / "sub");
  r = tavrin({"project", "--project", project.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Lokaler Upload-Ordner ist nicht erreichbar: " +
                       (site / "sub").string() + "\n");
  EXPECT_EQ(read_text(project / "tavrin.json"), manifest);
  EXPECT_EQ(states(), states_before);
}

TEST_F(Cli, WithoutArgumentsPreparesTheHomeFolder) {
  test::ProcessOptions options;
  options.env["TAVRIN_HOME"] = home.string();
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.cwd = tmp.path();
  const auto r = run_process({test::tavrin_exe()}, options);
  EXPECT_EQ(list_tree(home),
            (std::vector<std::string>{"config/", "logs/", "state/", "state/locks/"}));
  // Without a desktop session the window cannot open; it says so instead of
  // letting the toolkit abort.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Fehler beim Start: Keine grafische Sitzung gefunden (weder DISPLAY noch "
            "WAYLAND_DISPLAY gesetzt). Befehle ohne Fenster: tavrin --help\n");
}

// A display nobody serves, or a Wayland session without its compositor:
// the toolkit would abort (SIGABRT, "Reinstalling the application may fix
// this problem"); the program names the session and ends with status 1.
TEST_F(Cli, UnreachableSessionEndsWithAGermanWordNotAnAbort) {
  int free_display = 99;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(free_display)) ||
         fs::exists("/tmp/.X" + std::to_string(free_display) + "-lock")) {
    ++free_display;
  }
  const std::string display = ":" + std::to_string(free_display);
  const fs::path runtime = tmp / "runtime";
  fs::create_directories(runtime);
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string session;
  };
  const Case cases[] = {
      {{{"DISPLAY", display}}, "DISPLAY=" + display + ": keine Verbindung zum X-Server"},
      {{{"WAYLAND_DISPLAY", "wayland-99"}, {"XDG_RUNTIME_DIR", runtime.string()}},
       "WAYLAND_DISPLAY=wayland-99: kein Wayland-Compositor unter " +
           (runtime / "wayland-99").string() + "; DISPLAY nicht gesetzt"},
  };
  for (const Case& c : cases) {
    test::ProcessOptions options;
    options.env = {{"TAVRIN_HOME", home.string()},    {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt}, {"WAYLAND_SOCKET", std::nullopt},
                   {"QT_QPA_PLATFORM", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt}};
    for (const auto& [name, value] : c.env) {
      options.env[name] = value;
    }
    options.cwd = tmp.path();
    options.timeout = std::chrono::seconds(20);
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_process({test::tavrin_exe()}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.session;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Fehler beim Start: Die grafische Sitzung ist nicht erreichbar (" + c.session +
                         "). Befehle ohne Fenster: tavrin --help\n");
  }
}

TEST_F(Cli, InstalledBinaryFindsItsHomeThroughTheMarkerFile) {
  // A copy outside the build tree counts as installed.
  const fs::path bin = tmp / "opt" / "bin";
  fs::create_directories(bin);
  fs::copy_file(test::tavrin_exe(), bin / "tavrin");
  fs::permissions(bin / "tavrin", fs::perms::owner_all);
  write_text(bin / "tavrin-home.txt", "\xEF\xBB\xBF../daten\n");
  test::ProcessOptions options;
  options.env["TAVRIN_HOME"] = std::nullopt;
  auto r = run_process({(bin / "tavrin").string(), "list"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(tmp / "opt" / "daten" / "state" / "locks"));

  write_text(bin / "tavrin-home.txt", "da\xfften");
  r = run_process({(bin / "tavrin").string(), "list"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kein gültiges UTF-8"));
}

}  // namespace
}  // namespace tavrin
