#include "core/run/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/state/locking.h"
#include "core/state/stat_cache.h"
#include "core/transfer/run_journal.h"
#include "core/transfer/transfer_batch.h"
#include "core/transfer/worker_pool.h"
#include "core/transport/ftp/ftp_transport.h"
#include "platform/utf8_path.h"
#include "support/fake_transport.h"
#include "support/memory_credential_backend.h"
#include "support/regex_matcher.h"
#ifndef _WIN32
#include "support/scripted_ftp_server.h"
#endif
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::FullyMatches;
using test::read_text;
using test::TempDir;
using test::write_text;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

class EngineTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path site = tmp / "site";
  AppPaths paths = AppPaths::from_root(tmp / "home", tmp / "home");
  std::shared_ptr<test::MemoryCredentialBackend> backend =
      std::make_shared<test::MemoryCredentialBackend>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::ostringstream log_text;
  Logger logger;
  std::vector<int> waits;
  Profile profile;
  std::unique_ptr<UploadEngine> engine;

  void SetUp() override {
    fs::create_directories(site);
    paths.ensure();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
    logger = std::make_shared<spdlog::logger>("engine-test", sink);
    // Lines end in "\n" on every system, as in the application's own log.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l|%v", spdlog::pattern_time_type::local, "\n"));
    profile.id = "p";
    profile.name = "Seite";
    profile.local_root = site.string();
    profile.host = "127.0.0.1";
    profile.credential_id = "cred";
    profile.settle_seconds = 0;
    // One connection keeps the order of calls and records fixed; the tests
    // of several connections ask for them.
    profile.parallel_connections = 1;
    CredentialStore(backend).set("cred", "nutzer", "geheim");
    engine = std::make_unique<UploadEngine>(paths, CredentialStore(backend), logger,
                                            test::fake_factory(server), &cancel);
    engine->set_retry_wait([this](std::chrono::seconds s) { waits.push_back(int(s.count())); });
  }

  CancelToken cancel;

  // Files written by the test get a time well in the past, so the settle
  // time never holds them back unless a test wants it to; each a later one
  // than the file before: on Windows the library sets whole seconds only,
  // which would give a quick rewrite of the same size the recorded time.
  void file(const std::string& name, const std::string& content) {
    const fs::path path = site / platform::path_from_utf8(name);
    write_text(path, content);
    last_time = std::max(fs::file_time_type::clock::now() - std::chrono::hours(1),
                         last_time + std::chrono::seconds(1));
    fs::last_write_time(path, last_time);
  }
  fs::file_time_type last_time = fs::file_time_type::min();

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(log_text.str());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  std::vector<Json> transfer_records() {
    std::vector<Json> out;
    std::istringstream in(read_text(paths.transfer_log()));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      j.erase("timestamp");
      out.push_back(j);
    }
    return out;
  }

  FileRecords state(const std::string& key = "p") { return engine->states().load(key).value(); }
};

// A run that fails after some uploads (here its second listing, before the
// deletions) keeps what arrived: the next run sends only the rest, and the
// file it did not get to delete keeps its record until it goes.
TEST_F(EngineTest, ARunEndedByAFailureAfterUploadsRecordsWhatArrived) {
  profile.delete_remote = true;
  file("keep.txt", "K");
  file("old.txt", "O");
  (void)engine->baseline(profile);
  server->files = {{"keep.txt", "K"}, {"old.txt", "O"}};
  fs::remove(site / "old.txt");
  file("new.txt", "N");
  file("keep.txt", "K2");
  int listings = 0;
  server->fail = [&](const std::string& call) {
    return call == "list" && ++listings == 2 ? std::string("421 Verbindung weg") : std::string();
  };
  EXPECT_THROW((void)engine->run_changed(profile), Error);
  EXPECT_EQ(server->files.at("new.txt"), "N");
  const FileRecords after = state();
  EXPECT_EQ(after.at("new.txt").sha256.text(), sha256_hex("N"));
  EXPECT_EQ(after.at("keep.txt").sha256.text(), sha256_hex("K2"));
  EXPECT_TRUE(after.contains("old.txt"));
  EXPECT_THAT(RunJournal(paths, "p").pending(), IsEmpty());

  server->fail = [](const std::string&) { return std::string(); };
  const RunResult next = engine->run_changed(profile);
  EXPECT_EQ(next.uploaded, 0);
  EXPECT_THAT(next.deleted_names, ElementsAre("old.txt"));
  EXPECT_FALSE(state().contains("old.txt"));
}

// A mirroring profile compares by content, and keeps the digests it read
// beside its state for the next run. A cache that cannot be used costs only
// the reading: a same-size edit with its time set back still goes up.
TEST_F(EngineTest, AMirroringRunKeepsItsDigestsAndABrokenCacheOnlyCostsReading) {
  profile.delete_remote = true;
  file("a.txt", "alpha");
  file("b.txt", "beta");
  (void)engine->baseline(profile);
  server->files = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
  const fs::path cache = stat_cache_path(paths, "p");
  EXPECT_TRUE(engine->run_changed(profile).ok());
  EXPECT_EQ(StatCache::load(cache).size(), 2u);

  write_text(cache, "tavrin-stat-cache 1 kaputt\n");
  const auto time = fs::last_write_time(site / "a.txt");
  write_text(site / "a.txt", "ALPHA");
  fs::last_write_time(site / "a.txt", time);
  const RunResult r = engine->run_changed(profile);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.uploaded, 1);
  EXPECT_EQ(server->files.at("a.txt"), "ALPHA");
  EXPECT_EQ(state().at("a.txt").sha256.text(), sha256_hex("ALPHA"));
  EXPECT_EQ(StatCache::load(cache).size(), 2u) << "written anew";
}

TEST_F(EngineTest, BatchRetriesWithFreshConnectionsAndWaits) {
  file("a.txt", "A");
  file("b.txt", "B");
  int upload_a = 0;
  server->fail = [&](const std::string& call) {
    if (call == "upload a.txt" && ++upload_a == 1) {
      return std::string("451 kurz nicht");
    }
    return std::string();
  };
  TransferBatch batch(*engine, profile, {{site / "a.txt", "a.txt"}, {site / "b.txt", "b.txt"}},
                      false);
  auto first = batch.next();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(*first->remote, "/a.txt");
  auto second = batch.next();
  ASSERT_TRUE(second && second->ok());
  EXPECT_FALSE(batch.next());
  EXPECT_THAT(server->take_calls(), ElementsAre("open", "upload a.txt", "close", "open",
                                                "upload a.txt", "upload b.txt", "close"));
  EXPECT_THAT(waits, ElementsAre(1));
  EXPECT_THAT(log_lines(),
              ElementsAre("warning|Uploadversuch 1/3 fehlgeschlagen für a.txt: 451 kurz nicht"));
}

TEST_F(EngineTest, BatchGivesUpAfterThreeAttemptsAndNeverRaises) {
  file("a.txt", "A");
  server->fail = [](const std::string& call) {
    return call == "open" ? std::string("530 Login incorrect.") : std::string();
  };
  TransferBatch batch(*engine, profile, {{site / "a.txt", "x/a.txt"}}, true);
  auto outcome = batch.next();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error, "530 Login incorrect.");
  EXPECT_EQ(server->connections, 0);
  EXPECT_THAT(waits, ElementsAre(1, 2));
  EXPECT_THAT(
      log_lines(),
      ElementsAre("warning|Löschversuch 1/3 fehlgeschlagen für x/a.txt: 530 Login incorrect.",
                  "warning|Löschversuch 2/3 fehlgeschlagen für x/a.txt: 530 Login incorrect.",
                  "warning|Löschversuch 3/3 fehlgeschlagen für x/a.txt: 530 Login incorrect."));
  // Each attempt opened and closed its own connection.
  EXPECT_THAT(server->take_calls(), ElementsAre("open", "close", "open", "close", "open", "close"));
}

TEST_F(EngineTest, MissingCredentialFailsEachEntryWithoutConnecting) {
  profile.credential_id = "nichts";
  file("a.txt", "A");
  TransferBatch batch(*engine, profile, {{site / "a.txt", "a.txt"}}, false);
  auto outcome = batch.next();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error,
            "Zugangsdaten fehlen für Profil p: im Fenster mit „Zugangsdaten“ oder mit 'tavrin "
            "set-credentials --profile p' speichern, oder TAVRIN_PASSWORD_NICHTS setzen");
  EXPECT_THAT(server->take_calls(), IsEmpty());

  TransferBatch empty(*engine, profile, {}, false);
  EXPECT_FALSE(empty.next());
  EXPECT_THAT(server->take_calls(), IsEmpty());
}

// A refusal for good fails its file at once, alone or in a group; what
// may pass keeps the three attempts.
TEST_F(EngineTest, OnlyFailuresThatMayPassAreRetried) {
  struct Case {
    std::string error;
    std::size_t group_limit;
    int uploads;  // of a.txt, the group's counted as one
    std::vector<int> waits;
  };
  const std::string permanent = std::string(test::PERMANENT) + "553 Prohibited file name";
  for (const auto& c : std::vector<Case>{{permanent, 1, 1, {}},
                                         {permanent, 4, 1, {}},
                                         {"451 Local error", 1, 3, {1, 2}},
                                         {"421 Timeout", 4, 3, {1, 2}}}) {
    SCOPED_TRACE(c.error + " group " + std::to_string(c.group_limit));
    file("a.txt", "A");
    file("b.txt", "B");
    server->group_limit = c.group_limit;
    server->fail = [&](const std::string& call) {
      return call == "upload a.txt" || call.starts_with("group a.txt") ? c.error : std::string();
    };
    waits.clear();
    (void)server->take_calls();
    TransferBatch batch(*engine, profile,
                        {{site / "a.txt", "a.txt", 1}, {site / "b.txt", "b.txt", 1}}, false);
    int failed = 0;
    while (auto outcome = batch.next()) {
      failed += outcome->ok() ? 0 : 1;
    }
    EXPECT_EQ(failed, 1);
    const auto calls = server->take_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) {
                              return call == "upload a.txt" || call.starts_with("group a.txt");
                            }),
              c.uploads);
    EXPECT_EQ(waits, c.waits);
  }
}

// A server that went away mid-run costs one file's retries, not every
// file's: the rest fail at once, named in one note, and the deletions wait.
TEST_F(EngineTest, AnUnreachableServerEndsTheRunWithOneNote) {
  struct Recorder final : ProgressObserver {
    std::vector<std::string> notices;
    void on_progress(const Progress&) override {}
    void on_notice(const std::string& text) override { notices.push_back(text); }
  };
  profile.delete_remote = true;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "old.txt"}) {
    file(name, "v1");
  }
  (void)engine->baseline(profile);
  server->files["old.txt"] = "v1";
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}) {
    file(name, "v2");
  }
  fs::remove(site / "old.txt");
  const std::string refused = "Verbindung zu 127.0.0.1:21 fehlgeschlagen: Connection refused";
  bool gone = false;
  server->fail = [&](const std::string& call) {
    if (call == "upload b.txt" && !gone) {
      gone = true;
      return std::string("Verbindung unterbrochen: Connection reset by peer");
    }
    return gone && call == "open" ? std::string(test::UNREACHABLE) + refused : std::string();
  };
  Recorder observer;
  const RunResult r =
      engine->run_changed(profile, std::nullopt, std::nullopt, false, false, &observer);
  const std::string note = "Server nicht erreichbar (" + refused +
                           "); 5 Dateien nicht übertragen, sie folgen im nächsten Lauf.";
  EXPECT_EQ(r.uploaded, 1);
  EXPECT_EQ(r.failed, 5);
  EXPECT_EQ(r.deleted, 0);
  EXPECT_THAT(r.messages, ElementsAre(note));  // no line per file
  EXPECT_THAT(observer.notices, ElementsAre(note));
  EXPECT_THAT(waits, ElementsAre(1, 2));
  const auto calls = server->take_calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.starts_with("upload"); }),
            2);
  EXPECT_THAT(calls, Not(Contains(HasSubstr("delete"))));
  // Nothing that did not arrive is recorded; the deletion stays for later.
  const FileRecords after = state();
  EXPECT_TRUE(after.contains("old.txt"));
}

#ifndef _WIN32
TEST_F(EngineTest, LocalPermissionsGiveEveryUploadTheLocalModeAloneOrInGroups) {
  profile.permissions = "local";
  (void)engine->baseline(profile);
  // The first file opens the connection alone, the rest go as a group
  // where the transport takes groups.
  const std::map<std::string, std::uint32_t> modes = {
      {"a.php", 0600}, {"b.cgi", 0755}, {"c.ini", 0640}, {"d.sh", 0700}};
  for (const std::size_t group_limit : {1U, 4U}) {
    SCOPED_TRACE(group_limit);
    server->group_limit = group_limit;
    const std::string folder = "g" + std::to_string(group_limit) + "/";
    for (const auto& [name, mode] : modes) {
      file(folder + name, name);
      fs::permissions(site / (folder + name), static_cast<fs::perms>(mode));
    }
    const RunResult r = engine->run_changed(profile);
    EXPECT_EQ(r.uploaded, 4);
    for (const auto& [name, mode] : modes) {
      EXPECT_EQ(server->modes.at(folder + name), mode) << name;
    }
    // The bits are carried, so nothing needs telling.
    EXPECT_THAT(r.messages, IsEmpty());
  }
  EXPECT_THAT(server->take_calls(), Contains(HasSubstr("group ")));
}

TEST_F(EngineTest, ServerPermissionsSendNoModeAndNameNewPrivateFilesInOneNote) {
  (void)engine->baseline(profile);
  for (const char* name : {"h.php", "g.php", "f.php", "e.php", "d.php", "c.php", "b.php"}) {
    file(name, "geheim");
    fs::permissions(site / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  file("a.html", "offen");
  RunResult r = engine->run_changed(profile);
  EXPECT_EQ(r.uploaded, 8);
  EXPECT_THAT(r.messages,
              ElementsAre("Lokal private Dateien werden mit den Standardrechten des Servers "
                          "veröffentlicht: b.php, c.php, d.php, e.php, f.php und 2 weitere (mit "
                          "permissions: local blieben ihre Rechte erhalten)."));
  EXPECT_EQ(server->modes.at("b.php"), 0644U);
  // Replaced, a file keeps what the server gave it: no news.
  file("b.php", "geheimer");
  fs::permissions(site / "b.php", fs::perms::owner_read | fs::perms::owner_write);
  r = engine->run_changed(profile);
  EXPECT_EQ(r.uploaded, 1);
  EXPECT_THAT(r.messages, IsEmpty());
}
#endif  // _WIN32

TEST_F(EngineTest, BaselineRecordsWithoutServerAndLogs) {
  file("a.txt", "A");
  file("sub/b.txt", "BB");
  const RunResult r = engine->baseline(profile);
  EXPECT_EQ(r.scanned, 2);
  EXPECT_EQ(r.baselined, 2);
  EXPECT_TRUE(r.ok());
  EXPECT_THAT(r.messages, ElementsAre("Baseline ohne Serverprüfung gespeichert: 2 Dateien; ob der "
                                      "Server übereinstimmt, zeigt 'tavrin verify'."));
  EXPECT_EQ(state().size(), 2u);
  EXPECT_EQ(state().at("sub/b.txt").size, 2);
  EXPECT_THAT(server->take_calls(), IsEmpty());
  EXPECT_THAT(transfer_records(), ElementsAre(Json{{"action", "baseline"},
                                                   {"profile_id", "p"},
                                                   {"state_key", "p"},
                                                   {"scope", site.string()},
                                                   {"files", 2}}));
  EXPECT_THAT(log_lines(), ElementsAre("info|Baseline p: 2 Dateien in " + site.string()));

  // A scope outside the profile folder is refused before anything is written.
  fs::create_directories(tmp / "other");
  try {
    (void)engine->baseline(profile, "k2", tmp / "other");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Bereich liegt außerhalb des Profils: " + (tmp / "other").string());
  }
  EXPECT_FALSE(engine->states().load("k2"));
  // A scope that is a file is no folder to scan.
  EXPECT_THROW((void)engine->baseline(profile, "k3", site / "a.txt"), NotFoundError);
}

TEST_F(EngineTest, FirstRunUploadsWhatTheServerLacksAndDeletesNothing) {
  profile.delete_remote = true;
  file("same.txt", "A");
  file("other.txt", "BB");
  file("new.txt", "C");
  server->files = {{"same.txt", "X"}, {"other.txt", "B"}, {"stray.txt", "S"}};
  // The listing could not read one entry: nothing counts as online through it.
  server->doubts = {"Zeile nicht lesbar"};
  RunResult dry = engine->run_changed(profile, std::nullopt, std::nullopt, true);
  EXPECT_EQ(dry.uploaded, 2);
  EXPECT_EQ(dry.baselined, 1);
  EXPECT_THAT(dry.would_upload, ElementsAre("new.txt", "other.txt"));
  EXPECT_THAT(dry.messages,
              ElementsAre("Zeile nicht lesbar", "new.txt", "other.txt",
                          "Erster Lauf (Probelauf): 3 Dateien auf dem Server "
                          "gefunden, 2 würden hochgeladen, 1 unverändert übernommen."));
  EXPECT_FALSE(engine->states().load("p"));
  EXPECT_THAT(server->take_calls(), ElementsAre("open", "list", "close"));
  EXPECT_THAT(transfer_records(), IsEmpty());

  const RunResult first = engine->run_changed(profile);
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.scanned, 3);
  EXPECT_EQ(first.uploaded, 2);
  EXPECT_EQ(first.baselined, 1);
  EXPECT_EQ(first.deleted, 0);
  EXPECT_EQ(first.summary,
            "Erster Lauf: 3 Dateien auf dem Server gefunden, 2 hochgeladen, 1 unverändert "
            "übernommen.");
  EXPECT_EQ(first.messages.back(), first.summary);
  EXPECT_EQ(server->files,
            (std::map<std::string, std::string>{
                {"new.txt", "C"}, {"other.txt", "BB"}, {"same.txt", "X"}, {"stray.txt", "S"}}));
  EXPECT_EQ(state().size(), 3u);
  EXPECT_TRUE(RunJournal(paths, "p").pending().empty());
  const std::vector<Json> records = transfer_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["action"], "upload");
  EXPECT_EQ(records[2], (Json{{"action", "first-run"},
                              {"profile_id", "p"},
                              {"state_key", "p"},
                              {"scope", site.string()},
                              {"online", 3},
                              {"uploaded", 2},
                              {"baselined", 1}}));
}

TEST_F(EngineTest, AFirstRunThatCannotReachTheServerRecordsNothing) {
  file("a.txt", "A");
  file("b.txt", "B");
  profile.credential_id = "nichts";
  EXPECT_THROW((void)engine->run_changed(profile, std::nullopt, std::nullopt, true), Error);
  EXPECT_THROW((void)engine->run_changed(profile), Error);
  EXPECT_THAT(server->take_calls(), IsEmpty());
  profile.credential_id = "cred";
  server->fail = [](const std::string& call) {
    return call == "open" ? std::string("530 Anmeldung abgelehnt") : std::string();
  };
  EXPECT_THROW((void)engine->run_changed(profile), Error);
  EXPECT_FALSE(engine->states().load("p"));

  // A failed upload stays unrecorded, so the next run tries it again; so
  // does a file still being written.
  server->fail = [](const std::string& call) {
    return call == "upload b.txt" ? std::string("553 verweigert") : std::string();
  };
  write_text(site / "busy.txt", "wird geschrieben");
  profile.settle_seconds = 60;
  const RunResult first = engine->run_changed(profile);
  EXPECT_EQ(first.failed, 1);
  EXPECT_EQ(first.uploaded, 1);
  EXPECT_EQ(first.skipped_unsettled, 1);
  EXPECT_THAT(first.messages, Contains(HasSubstr("Upload fehlgeschlagen: " +
                                                 (site / "b.txt").string() + ": 553 verweigert")));
  EXPECT_EQ(first.summary,
            "Erster Lauf: 0 Dateien auf dem Server gefunden, 1 hochgeladen, 0 unverändert "
            "übernommen, 1 fehlgeschlagen.");
  EXPECT_THAT(state(), ElementsAre(::testing::Key("a.txt")));
  server->fail = [](const std::string&) { return std::string(); };
  profile.settle_seconds = 0;
  const RunResult next = engine->run_changed(profile);
  EXPECT_EQ(next.uploaded, 2);
  EXPECT_EQ(state().size(), 3u);
}

TEST_F(EngineTest, BaselineWithCheckRecordsOnlyWhatTheServerHolds) {
  file("a.txt", "A");
  file("b.txt", "BB");
  file("c.txt", "C");
  server->files = {{"a.txt", "A"}, {"b.txt", "B"}};
  const RunResult r = engine->baseline(profile, std::nullopt, std::nullopt, nullptr, true);
  EXPECT_EQ(r.baselined, 1);
  EXPECT_THAT(r.messages,
              ElementsAre("Baseline nach Serverprüfung gespeichert: 1 Dateien.",
                          "2 Dateien fehlen auf dem Server oder haben dort eine andere Größe; der "
                          "nächste Lauf lädt sie hoch."));
  EXPECT_THAT(state(), ElementsAre(::testing::Key("a.txt")));
  EXPECT_THAT(server->take_calls(), ElementsAre("open", "list", "close"));
  EXPECT_EQ(engine->run_changed(profile).uploaded, 2);
  EXPECT_EQ(server->files.at("b.txt"), "BB");
}

TEST_F(EngineTest, ChangeRunUploadsChangedAndNewKeepsFailuresPending) {
  file("same.txt", "same");
  file("touched.txt", "touch");
  file("changed.txt", "old");
  file("gone.txt", "bye");
  (void)engine->baseline(profile);
  const FileRecords before = state();

  file("changed.txt", "new content");
  fs::last_write_time(site / "touched.txt",
                      fs::file_time_type::clock::now() - std::chrono::minutes(5));
  file("new.txt", "fresh");
  file("broken-new.txt", "x");
  fs::remove(site / "gone.txt");
  server->fail = [](const std::string& call) {
    return call == "upload broken-new.txt" ? std::string("553 Could not create file.")
                                           : std::string();
  };
  const RunResult r = engine->run_changed(profile);
  EXPECT_EQ(r.scanned, 5);
  EXPECT_EQ(r.uploaded, 2);
  EXPECT_EQ(r.failed, 1);
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(r.messages,
              ElementsAre("Upload fehlgeschlagen: " + (site / "broken-new.txt").string() +
                          ": 553 Could not create file."));
  EXPECT_EQ(server->files.size(), 2u);
  EXPECT_EQ(server->files.at("changed.txt"), "new content");
  EXPECT_EQ(server->files.at("new.txt"), "fresh");

  const FileRecords after = state();
  EXPECT_FALSE(after.contains("gone.txt"));
  EXPECT_FALSE(after.contains("broken-new.txt"));
  EXPECT_EQ(after.at("same.txt"), before.at("same.txt"));
  EXPECT_NE(after.at("touched.txt").mtime_ns, before.at("touched.txt").mtime_ns);
  EXPECT_EQ(after.at("touched.txt").sha256, before.at("touched.txt").sha256);
  EXPECT_EQ(after.at("changed.txt").size, 11);

  const auto records = transfer_records();
  ASSERT_EQ(records.size(), 4u);  // baseline, two uploads in walk order, one failure
  EXPECT_EQ(records[1], (Json{{"action", "upload"},
                              {"profile_id", "p"},
                              {"local", (site / "broken-new.txt").string()},
                              {"status", "error"},
                              {"error", "553 Could not create file."}}));
  EXPECT_EQ(records[2], (Json{{"action", "upload"},
                              {"profile_id", "p"},
                              {"local", (site / "changed.txt").string()},
                              {"remote", "/changed.txt"},
                              {"size", 11},
                              {"status", "ok"}}));
  const auto lines = log_lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.starts_with("warning|Uploadversuch"); }),
      3);
  EXPECT_EQ(lines.back(), "error|Upload fehlgeschlagen: " + (site / "broken-new.txt").string() +
                              ": 553 Could not create file.");

  // The failed file is tried again next run, and nothing else; the copies
  // its attempts may have left are looked for first.
  server->fail = [](const std::string&) { return std::string(); };
  server->take_calls();
  const RunResult again = engine->run_changed(profile);
  EXPECT_EQ(again.uploaded, 1);
  EXPECT_THAT(
      server->take_calls(),
      ElementsAre(
          "open",
          FullyMatches("remove_leftovers (\\.broken-new\\.txt\\.tavrin-[0-9a-f]{10}\\.part,?){3}"),
          "close", "open", "upload broken-new.txt", "close"));
  // Nothing left to do: no connection at all.
  EXPECT_EQ(engine->run_changed(profile).uploaded, 0);
  EXPECT_THAT(server->take_calls(), IsEmpty());
}

TEST_F(EngineTest, HeldBackFilesKeepTheirPreviousRecord) {
  file("a.txt", "A");
  (void)engine->baseline(profile);
  const FileRecord old = state().at("a.txt");
  write_text(site / "a.txt", "still writing");  // modified just now
  profile.settle_seconds = 60;
  const RunResult r = engine->run_changed(profile);
  EXPECT_EQ(r.skipped_unsettled, 1);
  EXPECT_EQ(r.scanned, 1);
  EXPECT_EQ(r.uploaded, 0);
  EXPECT_EQ(state().at("a.txt"), old);
}

TEST_F(EngineTest, MirrorDeletesOnlyBelowTheScopeAndRequeuesMissingFiles) {
  file("sub/a.html", "a");
  file("sub/keep.html", "k");
  file("top.html", "t");
  (void)engine->baseline(profile, "scoped", site / "sub");
  profile.delete_remote = true;
  server->files = {{"sub/a.html", "a"},
                   {"sub/old.html", "o"},
                   {"sub/.x.tavrin-0123456789.part", "partial"},
                   {"subway/a.html", "keep me"},
                   {"Sub/b.html", "keep me too"},
                   {"top.html", "t"}};
  // Dry run: plans the missing upload and the deletions, changes nothing.
  RunResult dry = engine->run_changed(profile, "scoped", site / "sub", true);
  EXPECT_EQ(dry.uploaded, 1);
  EXPECT_EQ(dry.deleted, 2);
  EXPECT_THAT(dry.messages, ElementsAre("keep.html"));
  EXPECT_EQ(server->files.size(), 6u);
  EXPECT_THAT(server->take_calls(), ElementsAre("open", "list", "close"));

  const int reads_before = backend->reads();
  const RunResult r = engine->run_changed(profile, "scoped", site / "sub");
  EXPECT_TRUE(r.ok()) << r.messages.size();
  // Listing, uploads and deletions log in with one read of the credential.
  EXPECT_EQ(backend->reads() - reads_before, 1);
  EXPECT_EQ(r.uploaded, 1);  // unchanged locally but missing on the server
  EXPECT_EQ(r.deleted, 2);
  EXPECT_EQ(server->files, (std::map<std::string, std::string>{{"Sub/b.html", "keep me too"},
                                                               {"sub/a.html", "a"},
                                                               {"sub/keep.html", "k"},
                                                               {"subway/a.html", "keep me"},
                                                               {"top.html", "t"}}));
  // keep.html was missing from the listing: a second one shows that it now
  // stands under its own name before anything is deleted. Every phase goes
  // over the connection the first one opened.
  EXPECT_THAT(server->take_calls(),
              ElementsAre("open", "list", "upload sub/keep.html", "list",
                          "delete sub/.x.tavrin-0123456789.part", "delete sub/old.html", "close"));
}

// The ignore file names files below the profile's folder, whatever the
// run's scope; what it comes to hide is deleted on the server like what a
// pattern excludes, the ignore file included, and explicit uploads leave it
// out even when named. One that cannot be read stops the run at once.
TEST_F(EngineTest, TheIgnoreFileHoldsForScopedRunsDeletionsAndExplicitUploads) {
  server->files = {{"sub/a.html", "a"}, {"sub/secret.txt", "s"}, {"sub/deep/debug.log", "d"}};
  for (const auto& [name, content] : server->files) {
    file(name, content);
  }
  (void)engine->baseline(profile, "scoped", site / "sub");
  profile.delete_remote = true;
  server->files[".tavrinignore"] = "alt";
  file(".tavrinignore", "/sub/secret.txt\n*.log\n");
  const RunResult r = engine->run_changed(profile, "scoped", site / "sub");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.deleted, 2);
  EXPECT_EQ(server->files,
            (std::map<std::string, std::string>{{".tavrinignore", "alt"}, {"sub/a.html", "a"}}));
  (void)engine->baseline(profile);
  EXPECT_EQ(engine->run_changed(profile).deleted, 1);  // the whole profile: the old copy of it
  EXPECT_FALSE(server->files.contains(".tavrinignore"));

  server->take_calls();
  const std::vector<fs::path> given = {site / ".tavrinignore", site / "sub" / "secret.txt",
                                       site / "sub"};
  EXPECT_THAT(engine->upload_paths(profile, given, true).would_upload,
              ElementsAre((site / "sub" / "a.html").string()));
  const RunResult named = engine->upload_paths(profile, given);
  EXPECT_EQ(named.uploaded, 1);  // sub/a.html
  EXPECT_THAT(named.messages, ElementsAre("Von .tavrinignore ausgeschlossen, nicht hochgeladen: " +
                                              (site / ".tavrinignore").string(),
                                          "Von .tavrinignore ausgeschlossen, nicht hochgeladen: " +
                                              (site / "sub" / "secret.txt").string()));

#ifndef _WIN32
  fs::remove(site / ".tavrinignore");
  fs::create_directory(site / ".tavrinignore");
  server->take_calls();
  try {
    (void)engine->run_changed(profile);
    FAIL() << "ran without its ignore file";
  } catch (const OsError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Ignorierdatei kann nicht gelesen werden: " +
                                                (site / ".tavrinignore").string() + ": "));
  }
  EXPECT_THAT(server->take_calls(), IsEmpty());
#endif
}

TEST_F(EngineTest, MirrorKeepsHeldBackServerCopiesAndRecordsOfFailedDeletions) {
  file("a.html", "a");
  file("gone.html", "g");
  (void)engine->baseline(profile);
  const FileRecord gone = state().at("gone.html");
  fs::remove(site / "gone.html");
  write_text(site / "busy.html", "being written");
  profile.delete_remote = true;
  profile.settle_seconds = 60;
  server->files = {{"a.html", "a"}, {"busy.html", "old"}, {"gone.html", "g"}};
  server->fail = [](const std::string& call) {
    return call == "delete gone.html" ? std::string("550 Permission denied") : std::string();
  };
  const RunResult r = engine->run_changed(profile);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.skipped_unsettled, 1);
  EXPECT_THAT(r.messages,
              ElementsAre("Entfernen fehlgeschlagen: gone.html: 550 Permission denied"));
  EXPECT_EQ(server->files.at("busy.html"), "old");
  EXPECT_EQ(state().at("gone.html"), gone);
}

// A deletion whose answer got lost is found done by its retry: deleted,
// not failed; a file somebody else removed before the first attempt is
// still a failure.
TEST_F(EngineTest, ADeletionWhoseAnswerWasLostCountsAsDeleted) {
  file("a.html", "a");
  (void)engine->baseline(profile);
  profile.delete_remote = true;
  server->files = {{"a.html", "a"}, {"alt1.html", "1"}, {"alt2.html", "2"}};
  server->lose_reply = [](const std::string& call) { return call == "delete alt1.html"; };
  RunResult r = engine->run_changed(profile);
  EXPECT_EQ(r.deleted, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_THAT(server->files, ElementsAre(::testing::Key("a.html")));

  server->files["weg.html"] = "w";
  server->pause = [&](const std::string& call) {
    if (call == "delete weg.html") {
      const std::lock_guard guard(server->mutex);
      server->files.erase("weg.html");  // somebody else was first
    }
  };
  r = engine->run_changed(profile);
  EXPECT_EQ(r.deleted, 0);
  EXPECT_EQ(r.failed, 1);
}

TEST_F(EngineTest, ListingFailureEndsTheRunWithoutState) {
  file("a.html", "a");
  (void)engine->baseline(profile);
  const std::string before = read_text(engine->states().path_for("p"));
  file("a.html", "changed");
  profile.delete_remote = true;
  server->fail = [](const std::string& call) {
    return call == "list" ? std::string("Der Server bietet keine maschinenlesbare Auflistung") : "";
  };
  EXPECT_THROW((void)engine->run_changed(profile), Error);
  EXPECT_EQ(read_text(engine->states().path_for("p")), before);
  EXPECT_TRUE(server->files.empty());
}

TEST_F(EngineTest, BusyKeyFailsAtOnceButExplicitUploadsProceed) {
  file("a.txt", "A");
  (void)engine->baseline(profile);
  ProfileLock held(paths.lock_dir, "p");
  held.acquire();
  EXPECT_THROW((void)engine->run_changed(profile), LockBusyError);
  EXPECT_THROW((void)engine->baseline(profile), LockBusyError);
  const RunResult r = engine->upload_paths(profile, {site / "a.txt"});
  EXPECT_EQ(r.uploaded, 1);
}

TEST_F(EngineTest, InterruptDuringRetryWaitLeavesStateUntouched) {
  file("a.txt", "A");
  (void)engine->baseline(profile);
  const std::string before = read_text(engine->states().path_for("p"));
  file("a.txt", "B!");
  server->fail = [](const std::string&) { return std::string("421 Timeout"); };
  engine->set_retry_wait([this](std::chrono::seconds) {
    cancel.request();
    cancel.throw_if_requested();
  });
  EXPECT_THROW((void)engine->run_changed(profile), Interrupted);
  EXPECT_EQ(read_text(engine->states().path_for("p")), before);
  // The lock is free again.
  ProfileLock lock(paths.lock_dir, "p");
  EXPECT_NO_THROW(lock.acquire());
}

TEST_F(EngineTest, ExplicitUploadsTakeEachFileOnceInFoldedOrder) {
  file("assets/tmp/x.css", "x");
  file("assets/B.css", "b");
  file("assets/a.css", "a");
  file("assets/A.css", "A");  // a case twin: another file
  file("notes.tmp", "n");
  profile.exclude_patterns = {"assets/tmp/**", "*.tmp"};
  // A folder, a file inside it, and a directly named excluded file.
  RunResult dry = engine->upload_paths(
      profile, {site / "assets", site / "assets" / "a.css", site / "notes.tmp"}, true);
#ifdef _WIN32
  // Windows: names equal up to letter case are one file, the first one's.
  const std::vector<std::string> names = {"assets/a.css", "assets/B.css", "assets/tmp/x.css",
                                          "notes.tmp"};
#else
  const std::vector<std::string> names = {"assets/A.css", "assets/a.css", "assets/B.css",
                                          "assets/tmp/x.css", "notes.tmp"};
#endif
  std::vector<std::string> shown;
  for (const std::string& name : names) {
    shown.push_back(
        platform::utf8_from_path((site / platform::path_from_utf8(name)).make_preferred()));
  }
  EXPECT_EQ(dry.uploaded, static_cast<std::int64_t>(names.size()));
  EXPECT_EQ(dry.messages, shown);
  EXPECT_THAT(server->take_calls(), IsEmpty());

  const RunResult r = engine->upload_paths(profile, {site / "assets", site / "notes.tmp"});
  EXPECT_EQ(r.uploaded, static_cast<std::int64_t>(names.size()));
#ifdef _WIN32
  EXPECT_EQ(server->files.at("assets/a.css"), "A");
  EXPECT_FALSE(server->files.contains("assets/A.css"));
#else
  EXPECT_EQ(server->files.at("assets/A.css"), "A");
  EXPECT_EQ(server->files.at("assets/a.css"), "a");
#endif
  EXPECT_EQ(server->files.count("assets/tmp/x.css"), 1u);
  EXPECT_EQ(transfer_records().back(), (Json{{"action", "upload-explicit"},
                                             {"profile_id", "p"},
                                             {"local", (site / "notes.tmp").string()},
                                             {"remote", "/notes.tmp"},
                                             {"size", 1},
                                             {"status", "ok"}}));
  EXPECT_FALSE(engine->states().load("p"));

  // A path that does not exist ends the call before anything is uploaded.
  server->take_calls();
  try {
    (void)engine->upload_paths(profile, {site / "assets", site / "nope.css"});
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Upload-Pfad ist nicht erreichbar: " + (site / "nope.css").string());
  }
  EXPECT_THAT(server->take_calls(), IsEmpty());
  fs::create_directories(tmp / "outside");
  EXPECT_THROW((void)engine->upload_paths(profile, {tmp / "outside"}), ValueError);
}

// What a display is told: scanning counts every file and the bytes read for
// digests, uploading counts files and bytes up to their totals, and the
// observer hears that the run is over exactly once.
TEST_F(EngineTest, ProgressReachesTheObserverPhaseByPhase) {
  struct Recorder final : ProgressObserver {
    std::vector<Progress> seen;
    int finished = 0;
    void on_progress(const Progress& p) override { seen.push_back(p); }
    void on_finished() override { ++finished; }
  };
  file("a.txt", "aaaa");
  file("b.txt", "bb");
  file("c.txt", "c");
  Recorder baseline;
  (void)engine->baseline(profile, std::nullopt, std::nullopt, &baseline);
  ASSERT_FALSE(baseline.seen.empty());
  EXPECT_EQ(baseline.finished, 1);
  const Progress last_scan = baseline.seen.back();
  EXPECT_EQ(last_scan.phase, RunPhase::scanning);
  EXPECT_EQ(last_scan.files_done, 3);
  EXPECT_EQ(last_scan.files_total, 3);
  EXPECT_EQ(last_scan.bytes_done, 7u);

  file("b.txt", "bbbbbb");
  file("d.txt", "dd");
  Recorder run;
  const RunResult r = engine->run_changed(profile, std::nullopt, std::nullopt, false, false, &run);
  ASSERT_EQ(r.uploaded, 2);
  EXPECT_EQ(run.finished, 1);
  std::vector<Progress> scanning;
  std::vector<Progress> uploading;
  for (const Progress& p : run.seen) {
    (p.phase == RunPhase::scanning ? scanning : uploading).push_back(p);
    EXPECT_LE(p.files_done, std::max(p.files_total, std::int64_t{0}));
  }
  ASSERT_FALSE(scanning.empty());
  ASSERT_FALSE(uploading.empty());
  // Unchanged files are taken over unread: only the two new digests count.
  EXPECT_EQ(scanning.back().files_done, 4);
  EXPECT_EQ(scanning.back().bytes_done, 8u);
  // Bytes move within a file too: "bbbbbb" is reported half-way first.
  EXPECT_TRUE(std::any_of(uploading.begin(), uploading.end(), [](const Progress& p) {
    return p.files_done == 0 && p.bytes_done == 3;
  }));
  for (std::size_t i = 1; i < uploading.size(); ++i) {
    EXPECT_GE(uploading[i].bytes_done, uploading[i - 1].bytes_done);
  }
  EXPECT_EQ(uploading.back().phase, RunPhase::uploading);
  EXPECT_EQ(uploading.back().files_done, 2);
  EXPECT_EQ(uploading.back().files_total, 2);
  EXPECT_EQ(uploading.back().bytes_done, 8u);
  EXPECT_EQ(uploading.back().bytes_total, 8u);
}

// What a transfer list is told: every file of a batch first as waiting,
// then as running (with its bytes on the way), last as done or failed with
// its reason; deletions as deletions. The same over one connection and
// several.
TEST_F(EngineTest, EveryFileOfABatchIsToldFromWaitingToItsEnd) {
  profile.delete_remote = true;
  file("old.txt", "x");
  (void)engine->baseline(profile);
  server->files["old.txt"] = "x";
  fs::remove(site / "old.txt");
  struct Recorder final : ProgressObserver {
    std::mutex mutex;
    std::map<std::string, std::vector<FileEvent>> seen;
    void on_progress(const Progress&) override {}
    void on_file(const FileEvent& e) override {
      const std::lock_guard lock(mutex);
      seen[(e.deletion ? "-" : "+") + e.name].push_back(e);
    }
  };
  for (const int connections : {1, 3}) {
    SCOPED_TRACE(connections);
    profile.parallel_connections = connections;
    file("a.txt", "aaaa" + std::to_string(connections));
    file("b.txt", "bbbbbb" + std::to_string(connections));
    file("c.txt", "cc" + std::to_string(connections));
    server->files["old.txt"] = "x";
    server->fail = [](const std::string& call) {
      return call == "upload c.txt" ? std::string(test::PERMANENT) + "553 nicht erlaubt"
                                    : std::string();
    };
    Recorder run;
    const RunResult r =
        engine->run_changed(profile, std::nullopt, std::nullopt, false, false, &run);
    ASSERT_EQ(r.failed, 1);
    ASSERT_EQ(run.seen.size(), 4u);
    for (const auto& [key, events] : run.seen) {
      SCOPED_TRACE(key);
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events.front().state, FileState::waiting);
      EXPECT_EQ(events[1].state, FileState::running);
      EXPECT_EQ(events.back().deletion, key == "-old.txt");
      if (key == "+c.txt") {
        EXPECT_EQ(events.back().state, FileState::failed);
        EXPECT_THAT(events.back().reason, HasSubstr("553 nicht erlaubt"));
      } else {
        EXPECT_EQ(events.back().state, FileState::done);
        EXPECT_EQ(events.back().bytes_done, events.back().bytes_total);
      }
    }
    // Bytes on the way to the end, named by file.
    const auto& b = run.seen.at("+b.txt");
    EXPECT_EQ(b.front().bytes_total, 7u);
    EXPECT_TRUE(std::any_of(b.begin(), b.end(), [](const FileEvent& e) {
      return e.state == FileState::running && e.bytes_done > 0 && e.bytes_done < 7;
    }));
  }
}

// Several connections: every file goes up once, each worker on its own
// connection, the credential read once, and the observer hears bytes that
// never go back and end at the total.
TEST_F(EngineTest, SeveralConnectionsShareTheBatch) {
  profile.parallel_connections = 4;
  (void)engine->baseline(profile);
  for (int i = 0; i < 24; ++i) {
    file("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", std::string(i + 1, 'x'));
  }
  // Slow uploads, so the workers overlap.
  server->fail = [](const std::string& call) {
    if (call.starts_with("upload")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::string();
  };
  struct Recorder final : ProgressObserver {
    std::mutex mutex;
    std::vector<Progress> seen;
    void on_progress(const Progress& p) override {
      const std::lock_guard lock(mutex);
      seen.push_back(p);
    }
  } progress;
  const int reads_before = backend->reads();
  const RunResult r =
      engine->run_changed(profile, std::nullopt, std::nullopt, false, false, &progress);
  EXPECT_EQ(r.uploaded, 24);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(server->files.size(), 24u);
  EXPECT_EQ(state().size(), 24u);
  EXPECT_EQ(backend->reads() - reads_before, 1);
  EXPECT_GT(server->connections, 1);
  EXPECT_LE(server->connections, 4);
  const auto calls = server->take_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open"), server->connections);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), server->connections);
  EXPECT_EQ(transfer_records().size(), 25u);
  std::uint64_t last = 0;
  for (const Progress& p : progress.seen) {
    if (p.phase == RunPhase::uploading) {
      EXPECT_GE(p.bytes_done, last);
      EXPECT_LE(p.bytes_done, p.bytes_total);
      last = p.bytes_done;
    }
  }
  EXPECT_EQ(progress.seen.back().files_done, 24);
  EXPECT_EQ(last, 300u);  // 1 + 2 + ... + 24
  EXPECT_THAT(log_lines(),
              Contains(FullyMatches("info\\|Upload: 24 Dateien über [234] von 4 Verbindungen")));
}

// A server that takes fewer connections than asked: the refused ones are no
// file's failure, the one that stands does all the work.
TEST_F(EngineTest, RefusedExtraConnectionsAreNoFailures) {
  profile.parallel_connections = 4;
  for (int i = 0; i < 8; ++i) {
    file("f" + std::to_string(i) + ".txt", "x");
  }
  int opens = 0;
  server->fail = [&](const std::string& call) {
    if (call == "open" && ++opens > 1) {
      return std::string("421 Too many connections from this address");
    }
    if (call.starts_with("upload")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the others get to ask
    }
    return std::string();
  };
  const RunResult r = engine->upload_paths(profile, {site});
  EXPECT_EQ(r.uploaded, 8);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(server->connections, 1);
  const auto lines = log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("warning|"); }),
            0);
  EXPECT_THAT(lines, Contains("info|Server nimmt keine weitere Verbindung an, weiter mit den "
                              "bestehenden: 421 Too many connections from this address"));
  EXPECT_THAT(lines, Contains("info|Upload: 8 Dateien über 1 von 4 Verbindungen"));
}

// A failure costs one worker its connection; that worker retries the file
// on a fresh one while the others go on, and deletions share the pool too.
TEST_F(EngineTest, OneWorkersFailureRetriesOnAFreshConnection) {
  profile.parallel_connections = 3;
  profile.delete_remote = true;
  for (int i = 0; i < 6; ++i) {
    file("f" + std::to_string(i) + ".txt", "x");
  }
  (void)engine->baseline(profile);
  server->files = {{"old1.txt", "1"}, {"old2.txt", "2"}, {"old3.txt", "3"}};
  std::atomic<int> failures = 0;
  server->fail = [&](const std::string& call) {
    if (call == "upload f2.txt" && failures++ == 0) {
      return std::string("451 Local error");
    }
    return std::string();
  };
  std::mutex waits_mutex;
  engine->set_retry_wait([&](std::chrono::seconds s) {
    const std::lock_guard lock(waits_mutex);
    waits.push_back(int(s.count()));
  });
  const RunResult r = engine->run_changed(profile);
  EXPECT_EQ(r.uploaded, 6);
  EXPECT_EQ(r.deleted, 3);
  EXPECT_EQ(r.failed, 0);
  EXPECT_THAT(waits, ElementsAre(1));
  EXPECT_EQ(server->files.size(), 6u);
  EXPECT_THAT(log_lines(),
              Contains("warning|Uploadversuch 1/3 fehlgeschlagen für f2.txt: 451 Local error"));
  EXPECT_THAT(log_lines(),
              Contains(FullyMatches("info\\|Löschen: 3 Dateien über . von 3 Verbindungen")));
  EXPECT_EQ(state().size(), 6u);
}

// Ctrl+C while several workers upload: the run ends with Interrupted, every
// worker stops, and the state records only what reached the server, the
// rest pending with its old record.
TEST_F(EngineTest, InterruptStopsEveryWorker) {
  profile.parallel_connections = 4;
  for (int i = 0; i < 40; ++i) {
    file("f" + std::to_string(i) + ".txt", "x");
  }
  (void)engine->baseline(profile);
  const FileRecords old = state();
  for (int i = 0; i < 40; ++i) {
    file("f" + std::to_string(i) + ".txt", "y");
  }
  std::atomic<int> uploads = 0;
  server->fail = [&](const std::string& call) {
    if (call.starts_with("upload")) {
      if (++uploads == 6) {
        cancel.request();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (cancel.requested()) {
        throw Interrupted();
      }
    }
    return std::string();
  };
  EXPECT_THROW((void)engine->run_changed(profile), Interrupted);
  EXPECT_LT(uploads.load(), 12);
  const std::set<std::string> pending = RunJournal(paths, "p").pending();
  const FileRecords after = state();
  ASSERT_EQ(after.size(), 40u);
  int recorded = 0;
  for (const auto& [name, record] : after) {
    if (record.sha256.text() == sha256_hex("y")) {
      ++recorded;
      EXPECT_EQ(server->files.at(name), "y") << name;
      EXPECT_FALSE(pending.contains(name)) << name;
    } else {
      EXPECT_EQ(record, old.at(name)) << name;
      EXPECT_TRUE(pending.contains(name)) << name;
    }
  }
  EXPECT_GT(recorded, 0);
  EXPECT_LT(recorded, 40);
  const auto calls = server->take_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open"),
            std::count(calls.begin(), calls.end(), "close"));
  ProfileLock lock(paths.lock_dir, "p");
  EXPECT_NO_THROW(lock.acquire());
}

// A transport that moves small files in groups: only small files go in
// them, a file that fails in a group retries alone by the retry policy
// (its first wait shared with the group) while the rest of the group
// counts as done, and every file is recorded once.
TEST_F(EngineTest, SmallFilesGoInGroupsAndAFailedOneRetriesAlone) {
  profile.parallel_connections = 1;
  server->group_limit = 16;
  (void)engine->baseline(profile);
  for (int i = 0; i < 20; ++i) {
    file("d/f" + std::to_string(i) + ".txt", std::string(i + 1, 'x'));
  }
  file("d/f3big.bin", std::string(300 * 1024, 'b'));
  file("d/never.txt", "n");
  std::atomic<int> f5_failures = 0;
  server->fail = [&](const std::string& call) {
    if (call == "upload d/f5.txt" && f5_failures++ == 0) {
      return std::string("SFTP-Fehler beim Schreiben");
    }
    if (call == "upload d/never.txt") {
      return std::string("Permission denied");
    }
    return std::string();
  };
  engine->set_retry_wait([&](std::chrono::seconds s) { waits.push_back(int(s.count())); });
  const RunResult r = engine->run_changed(profile);
  EXPECT_EQ(r.uploaded, 21);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(server->files.size(), 21u);
  EXPECT_FALSE(server->files.contains("d/never.txt"));
  EXPECT_EQ(state().size(), 21u);
  // A failure in a group: one wait of 1 s for all its failed files, then
  // each goes on alone (never.txt waits 2 s before its third attempt).
  EXPECT_THAT(waits, ElementsAre(1, 2));
  const auto lines = log_lines();
  EXPECT_THAT(lines, Contains("warning|Uploadversuch 1/3 fehlgeschlagen für d/f5.txt: "
                              "SFTP-Fehler beim Schreiben"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Uploadversuch 2/3 fehlgeschlagen für d/f5.txt"))));
  EXPECT_THAT(lines, Contains("warning|Uploadversuch 3/3 fehlgeschlagen für d/never.txt: "
                              "Permission denied"));
  const auto calls = server->take_calls();
  std::vector<std::string> groups;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(groups),
               [](const std::string& c) { return c.starts_with("group "); });
  ASSERT_FALSE(groups.empty());
  for (const auto& group : groups) {
    EXPECT_THAT(group, Not(HasSubstr("big")));
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "upload d/f3big.bin"), 1);
  // A failure costs the connection: the retries open fresh ones.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open"),
            std::count(calls.begin(), calls.end(), "close"));
  EXPECT_GE(std::count(calls.begin(), calls.end(), "open"), 3);
  std::size_t ok = 0;
  std::size_t errors = 0;
  for (const auto& record : transfer_records()) {
    if (record.value("action", "") == "upload") {
      (record.value("status", "") == "ok" ? ok : errors) += 1;
    }
  }
  EXPECT_EQ(ok, 21u);
  EXPECT_EQ(errors, 1u);
}

// A file that changes between the scan and the end of its upload is not
// recorded as uploaded: the old record stays (or none, for a new file),
// so the next run looks at it again; one that settles before the retry
// goes through on that retry.
TEST_F(EngineTest, AFileThatChangedSinceTheScanIsNeverRecordedAsUploaded) {
  // One by one and in groups, whose first attempt is the group's.
  for (const std::size_t group_limit : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(group_limit);
    fs::remove_all(site);
    server->files.clear();
    server->group_limit = group_limit;
    profile.id = "changing-" + std::to_string(group_limit);
    file("stetig.html", "v1");
    file("wackelt.html", "v1");
    file("kurz.html", "v1");
    file("kaputt.html", "v1");
    (void)engine->baseline(profile);
    const FileRecords before = state(profile.id);
    file("stetig.html", "v2");
    file("wackelt.html", "v2");
    file("kurz.html", "v2");
    file("kaputt.html", "v2");
    int short_changes = 0;
    int broken_calls = 0;
    server->fail = [&](const std::string& call) {
      // Refused once by the server, then caught mid-rewrite: no
      // unsettled file, since not every attempt met a rewrite.
      return call == "upload kaputt.html" && broken_calls++ == 0 ? std::string("451 kaputt")
                                                                 : std::string();
    };
    server->while_uploading = [&](const fs::path& local, const std::string& name) {
      if (name == "wackelt.html" || name == "kaputt.html") {
        write_text(local, "v3 " + std::to_string(waits.size()));  // changes on every attempt
      } else if (name == "kurz.html" && short_changes++ == 0) {
        write_text(local, "");  // truncated for a moment by a generator
      } else if (name == "kurz.html") {
        write_text(local, "v2");
      }
    };
    const RunResult result = engine->run_changed(profile);
    EXPECT_EQ(result.uploaded, 2);
    // Still being written, not failed: it waits for the next run.
    EXPECT_EQ(result.skipped_unsettled, 1);
    EXPECT_EQ(result.failed, 1);
    EXPECT_THAT(result.messages,
                UnorderedElementsAre("Noch in Bearbeitung, folgt im nächsten Lauf: " +
                                         platform::utf8_from_path(site / "wackelt.html"),
                                     HasSubstr("Upload fehlgeschlagen: " +
                                               platform::utf8_from_path(site / "kaputt.html"))));
    const FileRecords after = state(profile.id);
    EXPECT_EQ(after.at("wackelt.html"), before.at("wackelt.html"));
    EXPECT_EQ(after.at("kurz.html").sha256, sha256_hex("v2"));
    EXPECT_EQ(server->files.at("kurz.html"), "v2");
    EXPECT_FALSE(server->files.contains("wackelt.html"));

    server->while_uploading = {};
    const RunResult next = engine->run_changed(profile);
    EXPECT_EQ(next.uploaded, 2);
    EXPECT_TRUE(next.ok());
    EXPECT_EQ(server->files.at("wackelt.html"), read_text(site / "wackelt.html"));
  }
}

// Interrupted after a new version went online and before the state was
// saved: the next run may not trust the old record, even when the file is
// back to the version that record names.
TEST_F(EngineTest, AnInterruptedRunLeavesItsFilesToUploadAgainEvenWhenReverted) {
  file("a.html", "v1");
  file("b.html", "b1");
  (void)engine->baseline(profile);
  file("a.html", "v2");
  file("b.html", "b2");
  server->pause = [&](const std::string& call) {
    if (call == "upload b.html") {
      throw Interrupted();
    }
  };
  EXPECT_THROW((void)engine->run_changed(profile), Interrupted);
  EXPECT_EQ(server->files.at("a.html"), "v2");
  server->pause = {};
  file("a.html", "v1");  // the user reverts the page
  file("b.html", "b1");
  const RunResult result = engine->run_changed(profile);
  EXPECT_EQ(result.uploaded, 2);
  EXPECT_EQ(server->files.at("a.html"), "v1");
  EXPECT_EQ(server->files.at("b.html"), "b1");
  EXPECT_EQ(engine->run_changed(profile).uploaded, 0);
  EXPECT_FALSE(fs::exists(paths.state_dir / "journal" / "p.pending.json"));
}

// Temporary copies are noted before they exist: those a failed attempt or
// an interrupted run left are removed, by the run itself or the next one,
// whether or not the profile mirrors, and a run spares those of an explicit
// upload still running.
TEST_F(EngineTest, TemporaryCopiesLeftOnTheServerAreRemovedByThisRunOrTheNext) {
  server->leave_temporaries = true;
  file("a.html", "a");
  file("b.html", "b");
  (void)engine->baseline(profile);
  file("a.html", "a2");
  file("b.html", "b2");
  int fails = 0;
  server->fail = [&](const std::string& call) {
    return call == "upload a.html" && fails++ == 0 ? std::string("426 Verbindung weg")
                                                   : std::string();
  };
  RunResult result = engine->run_changed(profile);
  EXPECT_EQ(result.uploaded, 2);
  EXPECT_THAT(server->temporaries, IsEmpty());  // the failed attempt's copy went at the end
  EXPECT_FALSE(fs::exists(paths.state_dir / "journal" / "p.temporaries.json"));

  // A run that cannot remove them leaves them noted; the next one removes
  // them before anything else, with nothing to upload and no mirroring.
  file("a.html", "a3");
  server->fail = [&](const std::string& call) {
    return call == "upload a.html" || call.starts_with("remove_leftovers")
               ? std::string("421 zu viele")
               : std::string();
  };
  result = engine->run_changed(profile);
  EXPECT_EQ(result.failed, 1);
  EXPECT_EQ(server->temporaries.size(), 3u);  // one per attempt
  EXPECT_EQ(RunJournal(paths, "p").temporaries(), server->temporaries);
  server->fail = [](const std::string&) { return std::string(); };
  file("a.html", "a2");  // back to what the state holds: nothing to upload
  (void)server->take_calls();
  result = engine->run_changed(profile);
  EXPECT_THAT(server->temporaries, IsEmpty());
  EXPECT_THAT(RunJournal(paths, "p").temporaries(), IsEmpty());
}

// The scripted FTP server runs on POSIX sockets: the Linux build only.
#ifndef _WIN32
// The FTP reply decides: a 553 (a name the server does not allow) or 550
// ends the file's only attempt, a 451 or 452 is tried three times. A
// refused temporary name is tried once more within its attempt under a
// name without the leading dot, hence the second STOR of a refusal.
TEST_F(EngineTest, OverFtpOnlyRepliesThatMayPassAreRetried) {
  for (const auto& [reply, stors] :
       std::vector<std::pair<std::string, long>>{{"553 Prohibited file name", 2},
                                                 {"550 Permission denied", 2},
                                                 {"451 Local error in processing", 3},
                                                 {"452 Insufficient storage space", 3}}) {
    SCOPED_TRACE(reply);
    test::ScriptedFtpServer::Script script;
    script.replies["STOR"] = reply + "\r\n";
    test::ScriptedFtpServer ftp(script);
    profile.port = ftp.port();
    profile.security = "ftp";
    UploadEngine real(paths, CredentialStore(backend), logger, default_transport_factory, &cancel);
    std::vector<int> slept;
    real.set_retry_wait([&](std::chrono::seconds s) { slept.push_back(int(s.count())); });
    file("index.html", "<p>");
    const RunResult r = real.upload_paths(profile, {site / "index.html"});
    EXPECT_EQ(r.failed, 1);
    const auto commands = ftp.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& line) { return line.starts_with("STOR "); }),
              stors);
    EXPECT_EQ(slept, (stors == 3 ? std::vector<int>{1, 2} : std::vector<int>{}));
  }
}

// Uploads that time out on a slow FTP server leave a partial temporary
// copy per attempt, which the broken connection cannot remove: the run
// removes what it finds at its end, and the next run whatever the server
// finished writing after that.
TEST_F(EngineTest, TimedOutUploadsLeaveNoTemporaryCopyBehind) {
  using namespace std::chrono_literals;
  test::ScriptedFtpServer::Script script;
  script.trickle = 100ms;
  test::ScriptedFtpServer ftp(script);
  profile.port = ftp.port();
  profile.security = "ftp";
  profile.timeout_seconds = 1;
  UploadEngine real(paths, CredentialStore(backend), logger, default_transport_factory, &cancel);
  real.set_retry_wait([](std::chrono::seconds) {});
  file("gross.bin", "");
  (void)real.baseline(profile);
  fs::resize_file(site / "gross.bin", 16 * 1024 * 1024);  // more than the socket buffers hold
  const RunResult r = real.run_changed(profile);
  EXPECT_EQ(r.failed, 1);
  std::this_thread::sleep_for(300ms);  // the server stores what it got of the last attempt
  file("gross.bin", "");               // back to the recorded version: nothing to upload
  EXPECT_EQ(real.run_changed(profile).uploaded, 0);
  for (const auto& [name, content] : ftp.files()) {
    EXPECT_EQ(name.find(".tavrin-"), std::string::npos) << name;
  }
  EXPECT_THAT(RunJournal(paths, "p").temporaries(), IsEmpty());
}

// A server whose LIST hides dot files, MLSD unknown: an unchanged
// .htaccess is not uploaded again on every run, a .env gone locally is not
// taken for missing or extra, a journalled temporary goes by its name, and
// the run says once why. Where "LIST -a" shows them, all is as usual.
TEST_F(EngineTest, OverFtpAListingThatHidesDotFilesNeitherReuploadsNorDeletesThem) {
  const std::string hidden_note =
      "Die Serverauflistung zeigt keine Dateien, deren Name mit einem Punkt beginnt; solche "
      "Dateien werden in diesem Lauf weder gelöscht noch erneut hochgeladen.";
  for (const bool with_a : {false, true}) {
    SCOPED_TRACE(with_a ? "LIST -a shows them" : "LIST hides them");
    fs::remove_all(site);
    fs::create_directories(site);
    profile.id = with_a ? "shown" : "hidden";  // a baseline and journal of its own
    test::ScriptedFtpServer::Script script;
    script.replies["MLSD"] = "500 Unknown command\r\n";
    script.hide_dot_names = true;
    script.dot_names_with_a = with_a;
    test::ScriptedFtpServer ftp(script);
    profile.port = ftp.port();
    profile.security = "ftp";
    profile.delete_remote = true;
    UploadEngine real(paths, CredentialStore(backend), logger, default_transport_factory, &cancel);
    file("index.html", "<p>");
    file(".htaccess", "Deny");
    file(".env", "KEY=1");
    const RunResult first = real.run_changed(profile);
    EXPECT_EQ(first.uploaded, 3);
    EXPECT_EQ(first.failed, 0);
    const auto notes = [&](const RunResult& r) {
      return std::count(r.messages.begin(), r.messages.end(), hidden_note);
    };
    EXPECT_EQ(notes(first), 0);  // nothing held back yet
    const std::string temporary = temporary_name("index.html");
    ftp.put_file("/" + temporary, "half");
    RunJournal(paths, profile.id).set_temporaries({temporary});
    fs::remove(site / ".env");
    file("index.html", "<p>2");
    const RunResult second = real.run_changed(profile);
    EXPECT_EQ(second.uploaded, 1);  // index.html alone
    EXPECT_EQ(second.failed, 0);
    EXPECT_EQ(notes(second), with_a ? 0 : 1);
    const auto files = ftp.files();
    EXPECT_FALSE(files.contains("/" + temporary));
    EXPECT_THAT(RunJournal(paths, profile.id).temporaries(), IsEmpty());
    EXPECT_TRUE(files.contains("/.htaccess"));
    // Where the listing shows it, the stale .env goes as any other file.
    EXPECT_EQ(files.contains("/.env"), !with_a);
    EXPECT_EQ(second.deleted, with_a ? 1 : 0);
    const RunResult third = real.run_changed(profile);
    EXPECT_EQ(third.uploaded, 0);
    EXPECT_EQ(notes(third), with_a ? 0 : 1);
    // The stale .env alone is reason enough to say so.
    fs::remove(site / ".htaccess");
    EXPECT_EQ(notes(real.run_changed(profile)), with_a ? 0 : 1);
  }
}

#endif  // _WIN32

// An emptied folder (an unmounted share) or a mass deletion never reaches
// the server: the uploads go ahead, the deletions wait and count as
// withheld, the guard's refusal fails the command (a person's "no" does
// not), and the records of the files stay for when they come back.
TEST_F(EngineTest, TheDeletionGuardWithholdsEveryDeletionOfAnEmptyFolderOrBeyondTheLimit) {
  using Answer = ProgressObserver::DeletionAnswer;
  struct Observer final : ProgressObserver {
    Answer answer = Answer::unasked;
    std::vector<std::string> asked;
    void on_progress(const Progress&) override {}
    Answer approve_deletions(const std::vector<std::string>& names, std::int64_t) override {
      asked = names;
      return answer;
    }
  };
  struct Case {
    const char* what;
    std::vector<std::string> kept;  // local files left of a.html .. d.html
    std::int64_t max_delete;
    Answer answer;
    std::int64_t deleted;
    std::int64_t withheld;
    int exit_status;
    const char* message;  // part of the one note
  };
  const std::vector<Case> cases = {
      {"empty folder",
       {},
       50,
       Answer::approved,
       0,
       4,
       2,
       "Der lokale Ordner enthält keine Dateien"},
      {"beyond the limit", {"a.html"}, 2, Answer::unasked, 0, 3, 2, "Löschschutz: 3 Serverdateien"},
      {"declined",
       {"a.html"},
       2,
       Answer::declined,
       0,
       3,
       0,
       "Löschen abgelehnt: 3 Serverdateien wurden nicht gelöscht."},
      {"approved", {"a.html"}, 2, Answer::approved, 3, 0, 0, nullptr},
      {"at the limit", {"a.html"}, 3, Answer::unasked, 3, 0, 0, nullptr},
      {"limit 0", {"a.html", "b.html", "c.html"}, 0, Answer::unasked, 0, 1, 2, "höchstens 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(site);
    fs::create_directories(site);
    server->files.clear();
    profile.id = std::string("guard-") + std::to_string(&c - cases.data());
    profile.delete_remote = true;
    profile.max_delete = c.max_delete;
    for (const char* name : {"a.html", "b.html", "c.html", "d.html"}) {
      file(name, name);
      server->files[name] = name;
    }
    (void)engine->baseline(profile);
    for (const char* name : {"a.html", "b.html", "c.html", "d.html"}) {
      if (std::ranges::find(c.kept, name) == c.kept.end()) {
        fs::remove(site / name);
      }
    }
    if (!c.kept.empty()) {
      file("neu.html", "neu");
    }
    Observer observer;
    observer.answer = c.answer;
    const RunResult dry = engine->run_changed(profile, {}, {}, true, false, &observer);
    EXPECT_THAT(observer.asked, IsEmpty());  // a dry run asks nobody
    // Nobody to ask: the dry run tells what the guard would withhold.
    const std::int64_t gone = c.deleted + c.withheld;
    EXPECT_EQ(dry.withheld_deletions, !c.kept.empty() && gone <= c.max_delete ? 0 : gone);
    EXPECT_EQ(dry.deleted + dry.withheld_deletions, gone);
    EXPECT_EQ(dry.exit_status(), 0);
    const RunResult r = engine->run_changed(profile, {}, {}, false, false, &observer);
    EXPECT_EQ(r.deleted, c.deleted);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.withheld_deletions, c.withheld);
    EXPECT_EQ(r.exit_status(), c.exit_status);
    EXPECT_EQ(r.uploaded, c.kept.empty() ? 0 : 1);
    EXPECT_EQ(server->files.size(), 4 + (c.kept.empty() ? 0 : 1) - c.deleted);
    if (c.message != nullptr) {
      ASSERT_EQ(r.deletion_notes.size(), 1u);
      EXPECT_THAT(r.deletion_notes[0], HasSubstr(c.message));
      EXPECT_THAT(r.messages, Contains(r.deletion_notes[0]));
      // Back in place, the files match their records: nothing to upload.
      for (const char* name : {"a.html", "b.html", "c.html", "d.html"}) {
        file(name, name);
      }
      (void)server->take_calls();
      EXPECT_EQ(engine->run_changed(profile).uploaded, 0);
    } else {
      EXPECT_THAT(r.deletion_notes, IsEmpty());
    }
  }
}

// The dry run names exactly what the real run would delete.
TEST_F(EngineTest, ADryRunNamesEveryDeletionSorted) {
  profile.delete_remote = true;
  file("bleibt.html", "x");
  (void)engine->baseline(profile);
  server->files = {{"bleibt.html", "x"}, {"z-alt.html", "z"}, {"A/alt.html", "a"}};
  RunResult r = engine->run_changed(profile, {}, {}, true);
  // The folder the deletions empty goes too, named with its "/".
  EXPECT_THAT(r.would_delete, ElementsAre("A/", "A/alt.html", "z-alt.html"));
  EXPECT_EQ(r.deleted, 3);
  EXPECT_EQ(r.withheld_deletions, 0);
  EXPECT_THAT(r.messages, IsEmpty());
  EXPECT_EQ(server->files.size(), 3u);
  profile.max_delete = 2;
  r = engine->run_changed(profile, {}, {}, true);
  EXPECT_THAT(r.would_delete, IsEmpty());
  EXPECT_EQ(r.deleted, 0);
  EXPECT_EQ(r.withheld_deletions, 3);
  ASSERT_EQ(r.deletion_notes.size(), 1u);
  EXPECT_EQ(r.deletion_notes[0],
            "Löschschutz: 2 Serverdateien und 1 Ordner wären zu löschen, erlaubt sind höchstens "
            "2 (max_delete); es wurde nichts gelöscht.");
}

// A mirroring run takes away the server folders its deletions emptied,
// deepest first, once nothing is left in them and their local folder is
// gone; every other folder stays, and one the server will not remove is a
// note, not a failure.
TEST_F(EngineTest, AMirroringRunRemovesTheFoldersItsDeletionsEmptied) {
  profile.delete_remote = true;
  profile.max_delete = 100;
  file("bleibt.html", "x");
  file("da/neu.html", "n");
  fs::create_directories(site / "leer-lokal");
  (void)engine->baseline(profile);
  server->files = {
      {"bleibt.html", "x"},        {"da/neu.html", "n"},         {"da/alt.html", "a"},
      {"alt/a/b/c.html", "c"},     {"alt/a/d.html", "d"},        {"halb/weg.html", "w"},
      {"halb/x\\y.txt", "bleibt"}, {"leer-lokal/alt.html", "l"}, {"zaeh/alt.html", "z"}};
  server->folders = {"schon-leer"};
  server->fail = [](const std::string& call) {
    return call == "rmdir zaeh" ? std::string("550 zaeh: Permission denied") : std::string();
  };
  const RunResult dry = engine->run_changed(profile, {}, {}, true);
  EXPECT_THAT(dry.would_delete, ElementsAre("alt/", "alt/a/", "alt/a/b/", "alt/a/b/c.html",
                                            "alt/a/d.html", "da/alt.html", "halb/weg.html",
                                            "leer-lokal/alt.html", "zaeh/", "zaeh/alt.html"));
  (void)server->take_calls();

  const RunResult r = engine->run_changed(profile);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.deleted, 9);  // six files and three folders
  std::vector<std::string> removals;
  for (const auto& call : server->take_calls()) {
    if (call.starts_with("rmdir ")) {
      removals.push_back(call);
    }
  }
  EXPECT_THAT(removals, ElementsAre("rmdir alt/a/b", "rmdir alt/a", "rmdir alt", "rmdir zaeh"));
  EXPECT_THAT(server->folders, ElementsAre("da", "halb", "leer-lokal", "schon-leer", "zaeh"));
  EXPECT_THAT(r.messages,
              Contains("Leerer Ordner auf dem Server nicht entfernt: zaeh/: 550 zaeh: Permission "
                       "denied"));
  EXPECT_THAT(r.deleted_names, Contains("alt/a/b/"));
}

// Deletions only hit what is really gone: not the server's own spelling of
// a local name, not after a listing it could not read, not a file that
// came back while the run went on.
TEST_F(EngineTest, ServerSpellingsOfLocalNamesAndUnreadableListingsAreNeverDeleted) {
  const auto ignore_case = [](const std::string& name,
                              const std::map<std::string, std::string>& files) {
    for (const auto& [existing, content] : files) {
      if (fold_case(existing) == fold_case(name)) {
        return existing;
      }
    }
    return name;
  };
  const auto trim_blanks = [](const std::string& name, const std::map<std::string, std::string>&) {
    const std::size_t first = name.find_first_not_of(' ');
    return name.substr(first, name.find_last_not_of(' ') - first + 1);
  };
  profile.delete_remote = true;
  profile.max_delete = 1000;
  struct Case {
    const char* what;
    std::function<std::string(const std::string&, const std::map<std::string, std::string>&)>
        store_as;
    std::string local;   // the local file after the baseline
    std::string listed;  // the server's name of it
    std::vector<std::string> doubts;
    std::size_t files_after;
  };
  const std::vector<Case> cases = {
      // Index.html renamed locally: the upload lands on the listed file.
      {"case", ignore_case, "index.html", "Index.html", {}, 2},
      {"blanks", trim_blanks, " seite.html ", "seite.html", {}, 2},
      // Two files on this server, but one name to a person.
      {"composed", {}, "caf\xC3\xA9.html", "cafe\xCC\x81.html", {}, 3},
      {"doubt", {}, "x.html", "x.html", {"Unlesbare Zeile: ???"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(site);
    fs::create_directories(site);
    profile.id = std::string("spell-") + c.what;
    server->store_as = c.store_as;
    server->doubts = c.doubts;
    server->files = {{c.listed, "alt"}, {"stray.html", "s"}};
    file("anker.html", "a");
    server->files["anker.html"] = "a";
    (void)engine->baseline(profile);
    file(c.local, "neu");
    const RunResult r = engine->run_changed(profile);
    EXPECT_TRUE(server->files.contains(c.listed) || server->files.contains(c.local));
    EXPECT_EQ(server->files.size(), c.files_after) << ::testing::PrintToString(server->files);
    if (!c.doubts.empty()) {
      EXPECT_EQ(r.deleted, 0);
      EXPECT_THAT(r.messages, Contains("Unlesbare Zeile: ???"));
    } else {
      EXPECT_EQ(r.deleted, 1);  // the stray
      EXPECT_THAT(r.messages, Contains(HasSubstr(c.listed)));
    }
    EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.messages);
  }
  server->store_as = {};
  server->doubts.clear();

  // A file put back locally after the listing is not deleted.
  fs::remove_all(site);
  fs::create_directories(site);
  profile.id = "back";
  file("bleibt.html", "b");
  server->files = {{"bleibt.html", "b"}, {"wieder.html", "w"}};
  (void)engine->baseline(profile);
  server->pause = [&](const std::string& call) {
    if (call == "list") {  // after the scan, before the deletion
      file("wieder.html", "w");
    }
  };
  const RunResult r = engine->run_changed(profile);
  server->pause = {};
  EXPECT_EQ(r.deleted, 0);
  EXPECT_TRUE(server->files.contains("wieder.html"));
  EXPECT_THAT(r.messages, Contains(HasSubstr("lokal wieder vorhanden: wieder.html")));
}

// The scripted FTP server runs on POSIX sockets: the Linux build only.
#ifndef _WIN32
// The same over FTP, against a server that ignores letter case and one
// that trims blanks from names, through the real transport.
TEST_F(EngineTest, OverFtpAServersOwnSpellingOfALocalNameIsNeverDeleted) {
  const auto ignore_case = [](const std::string& path,
                              const std::map<std::string, std::string>& files) {
    for (const auto& [existing, content] : files) {
      if (fold_case(existing) == fold_case(path)) {
        return existing;
      }
    }
    return path;
  };
  const auto trim_blanks = [](const std::string& path, const std::map<std::string, std::string>&) {
    const std::size_t slash = path.rfind('/') + 1;
    const std::string name = path.substr(slash);
    const std::size_t first = name.find_first_not_of(' ');
    return first == std::string::npos
               ? path
               : path.substr(0, slash) + name.substr(first, name.find_last_not_of(' ') - first + 1);
  };
  struct Case {
    const char* what;
    test::ScriptedFtpServer::Script script;
    std::string local;
    std::string listed;
  };
  std::vector<Case> cases(2);
  cases[0] = {"case", {}, "index.html", "Index.html"};
  cases[0].script.store_as = ignore_case;
  cases[1] = {"blanks", {}, " seite.html", "seite.html"};
  cases[1].script.store_as = trim_blanks;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedFtpServer ftp(c.script);
    fs::remove_all(site);
    fs::create_directories(site);
    profile.id = std::string("ftp-") + c.what;
    profile.port = ftp.port();
    profile.security = "ftp";
    profile.delete_remote = true;
    file("anker.html", "a");
    ftp.put_file("/anker.html", "a");
    ftp.put_file("/" + c.listed, "alt");
    ftp.put_file("/stray.html", "s");
    UploadEngine real(paths, CredentialStore(backend), logger);
    (void)real.baseline(profile);
    file(c.local, "neu");
    for (int run = 0; run < 2; ++run) {
      const RunResult r = real.run_changed(profile);
      EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.messages);
      EXPECT_THAT(r.messages, Contains(HasSubstr("Nicht gelöscht, da sich")));
    }
    EXPECT_EQ(ftp.files(),
              (std::map<std::string, std::string>{{"/anker.html", "a"}, {"/" + c.listed, "neu"}}));
  }
}

#endif  // _WIN32

// A server that changes names on upload (trimming, folding) shows up when
// the uploaded names are looked for: nothing is deleted in that run.
TEST_F(EngineTest, NothingIsDeletedWhenUploadedNamesDoNotShowUpUnderTheirOwnNames) {
  profile.delete_remote = true;
  file("anker.html", "a");
  server->files = {{"anker.html", "a"}, {"stray.html", "s"}};
  (void)engine->baseline(profile);
  file("NEU.html", "n");
  server->store_as = [](const std::string& name, const std::map<std::string, std::string>&) {
    return name == "NEU.html" ? std::string("neu-umbenannt.html") : name;
  };
  const RunResult r = engine->run_changed(profile);
  EXPECT_EQ(r.uploaded, 1);
  EXPECT_EQ(r.deleted, 0);
  EXPECT_TRUE(server->files.contains("stray.html"));
  EXPECT_THAT(r.messages, Contains(HasSubstr("nicht unter ihrem Namen (NEU.html)")));
}

// The scripted FTP server runs on POSIX sockets: the Linux build only.
#ifndef _WIN32
// Names beyond ASCII go out in UTF-8 whatever the server says; where its
// FEAT does not list UTF8 the run says once that they may arrive garbled.
TEST_F(EngineTest, NotesOncePerRunThatAServerDidNotAnnounceUtf8) {
  struct Case {
    std::string feat;  // the reply to FEAT; empty: the verb is unknown
    std::vector<std::string> names;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"", {"ä.html", "sub/ö.html", "x.html"}, true},
      {"211-Features:\r\n SIZE\r\n211 End\r\n", {"über.html"}, true},
      {"211-Features:\r\n UTF8\r\n211 End\r\n", {"ä.html", "ö.html"}, false},
      {"", {"plain.html", "sub/x.html"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feat + c.names.front());
    test::ScriptedFtpServer::Script script;
    if (!c.feat.empty()) {
      script.replies["FEAT"] = c.feat;
    }
    test::ScriptedFtpServer ftp(script);
    fs::remove_all(site);
    fs::create_directories(site);
    profile.id = "utf8-" + std::to_string(&c - cases.data());
    profile.port = ftp.port();
    profile.security = "ftp";
    profile.parallel_connections = 2;
    UploadEngine real(paths, CredentialStore(backend), logger);
    (void)real.baseline(profile);
    for (const auto& name : c.names) {
      file(name, "x");
    }
    const RunResult r = real.run_changed(profile);
    EXPECT_EQ(r.uploaded, static_cast<std::int64_t>(c.names.size()));
    EXPECT_EQ(std::ranges::count(r.messages, std::string(FTPTransport::UNANNOUNCED_UTF8_NOTE)),
              c.noted ? 1 : 0)
        << ::testing::PrintToString(r.messages);
    std::vector<fs::path> given;
    for (const auto& name : c.names) {
      given.push_back(site / name);
    }
    const RunResult e = real.upload_paths(profile, given);
    EXPECT_EQ(std::ranges::count(e.messages, std::string(FTPTransport::UNANNOUNCED_UTF8_NOTE)),
              c.noted ? 1 : 0);
  }
}

#endif  // _WIN32

TEST(TemporaryLedger, NotesTheNamesOfAWindowAheadAndEveryRetryBeforeHandingThemOut) {
  TempDir tmp;
  const AppPaths paths = AppPaths::from_root(tmp / "home", tmp / "home");
  const RunJournal journal(paths, "k");
  journal.set_temporaries({"alt/.x.tavrin-0123456789.part"});
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("d/f" + std::to_string(i) + ".html");
  }
  TemporaryLedger ledger(journal, names);
  std::vector<TransferEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries.emplace_back(platform::path_from_utf8(names[i]), names[i]);
    entries.back().index = i;
  }
  const std::string first = ledger.token(entries[0], 1);
  EXPECT_EQ(first.size(), 10u);
  std::set<std::string> noted = journal.temporaries();
  EXPECT_EQ(noted.size(), 1 + TemporaryLedger::WINDOW);
  EXPECT_TRUE(noted.contains("d/.f0.html.tavrin-" + first + ".part"));
  EXPECT_EQ(ledger.token(entries[0], 1), first);  // the same attempt, the same copy
  const std::string retry = ledger.token(entries[0], 2);
  EXPECT_NE(retry, first);
  EXPECT_TRUE(journal.temporaries().contains("d/.f0.html.tavrin-" + retry + ".part"));
  ledger.completed(entries[0], true);
  (void)ledger.token(entries[70], 1);  // the next window
  EXPECT_EQ(journal.temporaries().size(), 1 + 100 + 1 - 1);
  // The first attempt's copy and the inherited one may still be there; the
  // entries never started left nothing.
  EXPECT_THAT(ledger.leftovers(),
              ElementsAre("alt/.x.tavrin-0123456789.part", "d/.f0.html.tavrin-" + first + ".part",
                          ::testing::StartsWith("d/.f70.html.tavrin-")));
  ledger.removed({"alt/.x.tavrin-0123456789.part"});
  EXPECT_EQ(journal.temporaries().size(), 2u);
}

}  // namespace
}  // namespace tavrin
