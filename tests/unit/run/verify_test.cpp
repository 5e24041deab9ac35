// The server check over an in-memory server, for what a real server does
// not do on demand: a read-back that keeps failing, an upload that fails
// during a repair, names a killed run left pending, and local edits judged
// exactly as a change run judges them.

#include "core/run/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/run/engine.h"
#include "core/transfer/run_journal.h"
#include "support/fake_transport.h"
#include "support/memory_credential_backend.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class VerifyTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path site = tmp / "site";
  AppPaths paths = AppPaths::from_root(tmp / "home", tmp / "home");
  std::shared_ptr<test::MemoryCredentialBackend> backend =
      std::make_shared<test::MemoryCredentialBackend>();
  std::shared_ptr<test::FakeServer> server = std::make_shared<test::FakeServer>();
  std::ostringstream log_text;
  Profile profile;
  CancelToken cancel;
  static VerifyOptions content(bool repair = false) {
    VerifyOptions options;
    options.content = true;
    options.repair = repair;
    return options;
  }
  std::unique_ptr<UploadEngine> engine;

  void SetUp() override {
    fs::create_directories(site);
    paths.ensure();
    auto logger = std::make_shared<spdlog::logger>(
        "verify-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
    profile.id = "p";
    profile.name = "Seite";
    profile.local_root = site.string();
    profile.host = "127.0.0.1";
    profile.credential_id = "cred";
    profile.settle_seconds = 0;
    profile.parallel_connections = 2;
    CredentialStore(backend).set("cred", "nutzer", "geheim");
    engine = std::make_unique<UploadEngine>(paths, CredentialStore(backend), logger,
                                            test::fake_factory(server), &cancel);
    engine->set_retry_wait([](std::chrono::seconds) {});
    for (const auto& [name, content] : {std::pair{"a.html", "a"}, {"b.html", "bb"}}) {
      test::write_text(site / name, content);
      server->files[name] = content;
    }
    engine->baseline(profile);
  }
};

TEST_F(VerifyTest, AReadBackThatKeepsFailingIsAFailureNotADifference) {
  server->fail = [](const std::string& call) {
    return call == "sha256 a.html" ? std::string("Verbindung abgebrochen") : std::string();
  };
  // One file after the other, and in runs, where the failure ends the run
  // and the rest go again alone.
  for (const std::size_t run : {std::size_t{1}, std::size_t{16}}) {
    server->group_limit = run;
    const VerifyResult r = verify_server(*engine, profile, content());
    EXPECT_EQ(r.failed, 1) << run;
    EXPECT_EQ(r.exit_status(), 2) << run;
    EXPECT_THAT(r.different, IsEmpty()) << run;
    EXPECT_THAT(r.missing, IsEmpty()) << run;
    EXPECT_THAT(r.messages, Contains(HasSubstr("Prüfung fehlgeschlagen: a.html"))) << run;
  }
}

// A killed run may have put new versions online, or junk: no record vouches
// for a pending name's server copy, so it is held to the local file, found
// wrong, repaired and settled; one whose copy is the local file byte for
// byte is settled with the local record.
TEST_F(VerifyTest, NamesARunLeftPendingAreHeldToTheLocalFileAndSettledByARepair) {
  test::write_text(site / "c.html", "neu");  // new, its first upload killed
  server->files["c.html"] = "neu";
  RunJournal(paths, "p").set_pending({"a.html", "b.html", "c.html"});
  server->files["b.html"] = "XX";  // same size, other bytes
  VerifyResult r = verify_server(*engine, profile, VerifyOptions{});
  EXPECT_EQ(r.checked, 3);
  EXPECT_THAT(r.different, IsEmpty());  // sizes only
  EXPECT_THAT(r.unrecorded, IsEmpty());
  EXPECT_THAT(r.extra, IsEmpty());

  r = verify_server(*engine, profile, content());
  EXPECT_EQ(r.checked, 3);
  EXPECT_THAT(r.different, ElementsAre("b.html"));
  EXPECT_EQ(r.exit_status(), 1);

  r = verify_server(*engine, profile, content(true));
  EXPECT_THAT(r.repaired, ElementsAre("b.html"));
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(server->files.at("b.html"), "bb");
  EXPECT_THAT(RunJournal(paths, "p").pending(), IsEmpty());
  const auto state = engine->states().load("p");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("c.html").sha256.text(), sha256_hex("neu"));
  EXPECT_EQ(verify_server(*engine, profile, content()).exit_status(), 0);
  EXPECT_EQ(engine->run_changed(profile).uploaded, 0);
}

// Server files the ignore file hides are not the folder's to miss: like
// those a pattern excludes, they are no extra files, and the hidden local
// ones are not looked for.
TEST_F(VerifyTest, WhatTheIgnoreFileHidesIsNoExtraFile) {
  test::write_text(site / ".tavrinignore", "logs/\n");
  test::write_text(site / "logs" / "today.log", "l");
  server->files["logs/old.log"] = "o";
  server->files[".tavrinignore"] = "alt";
  server->files["other.html"] = "x";
  const VerifyResult r = verify_server(*engine, profile, content());
  EXPECT_THAT(r.extra, ElementsAre("other.html"));
  EXPECT_THAT(r.unrecorded, IsEmpty());
}

TEST_F(VerifyTest, ARepairThatFailsKeepsTheFilePendingAndItsRecord) {
  server->files["a.html"] = "X";  // same size, other bytes
  server->files.erase("b.html");
  server->fail = [](const std::string& call) {
    return call.starts_with("upload b.html") ? std::string("550 voll") : std::string();
  };
  const auto before = engine->states().load("p");
  const VerifyResult r = verify_server(*engine, profile, content(true));
  EXPECT_THAT(r.repaired, ElementsAre("a.html"));
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.exit_status(), 2);
  EXPECT_EQ(server->files.at("a.html"), "a");
  EXPECT_FALSE(server->files.contains("b.html"));
  // The failed one goes again with the next change run.
  EXPECT_EQ(RunJournal(paths, "p").pending(), std::set<std::string>{"b.html"});
  EXPECT_EQ(engine->states().load("p")->at("b.html"), before->at("b.html"));
  server->fail = [](const std::string&) { return std::string(); };
  const RunResult next = engine->run_changed(profile);
  EXPECT_EQ(next.uploaded, 1);
  EXPECT_EQ(server->files.at("b.html"), "bb");
}

// A local edit not uploaded yet leaves the folder out of step, and the
// check counts as changed exactly what a change run would upload: by size
// and time, a touched file by its digest, and by digest alone with content
// (as with full hashing) or for a mirroring profile.
TEST_F(VerifyTest, LocalEditsAreCountedAsAChangeRunCountsThem) {
  using namespace std::chrono_literals;
  const fs::path a = site / "a.html";
  const auto recorded = fs::last_write_time(a);
  struct Case {
    const char* what;
    const char* text;
    bool keeps_time;
    bool content;
    bool mirrors;
    bool changed;
  };
  for (const Case& c : {
           Case{"same size", "X", false, false, false, true},
           Case{"same size, with content", "X", false, true, false, true},
           Case{"same size and time", "X", true, false, false, false},
           Case{"same size and time, with content", "X", true, true, false, true},
           Case{"same size and time, mirroring", "X", true, false, true, true},
           Case{"other size", "länger", false, false, false, true},
           Case{"other size, with content", "länger", false, true, false, true},
           Case{"touched only", "a", false, false, false, false},
           Case{"touched only, with content", "a", false, true, false, false},
       }) {
    SCOPED_TRACE(c.what);
    test::write_text(a, c.text);
    fs::last_write_time(a, c.keeps_time ? recorded : recorded + 5s);
    Profile checked = profile;
    checked.delete_remote = c.mirrors;
    VerifyOptions options;
    options.content = c.content;
    const VerifyResult r = verify_server(*engine, checked, options);
#ifdef _WIN32
    // Wine does not give back a file time set back to the recorded one
    // exactly, so there only the agreement with the change run is sure.
    const bool time_kept_exactly = !c.keeps_time;
#else
    const bool time_kept_exactly = true;
#endif
    if (time_kept_exactly) {
      EXPECT_EQ(r.changed_locally,
                c.changed ? std::vector<std::string>{"a.html"} : std::vector<std::string>{});
      EXPECT_EQ(r.in_step(), !c.changed);
      EXPECT_EQ(r.exit_status(), c.changed ? 1 : 0);
      EXPECT_EQ(r.to_ordered_json()["changed_locally"].size(), c.changed ? 1U : 0U);
    }
    const RunResult plan = engine->run_changed(checked, {}, {}, /*dry_run=*/true, c.content);
    EXPECT_EQ(plan.would_upload, r.changed_locally);
    test::write_text(a, "a");
    fs::last_write_time(a, recorded);
  }
}

TEST_F(VerifyTest, ARepairLeavesLocalEditsToTheChangeRun) {
  test::write_text(site / "a.html", "neuer Stand");
  server->files.erase("b.html");
  const VerifyResult r = verify_server(*engine, profile, content(true));
  EXPECT_THAT(r.changed_locally, ElementsAre("a.html"));
  EXPECT_THAT(r.repaired, ElementsAre("b.html"));
  EXPECT_EQ(server->files.at("a.html"), "a");
  EXPECT_TRUE(r.server_agrees());
  EXPECT_TRUE(r.local_pending());
  EXPECT_EQ(r.exit_status(), 1);
}

}  // namespace
}  // namespace tavrin
