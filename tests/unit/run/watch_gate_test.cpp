#include "core/run/watch_gate.h"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/errors.h"
#include "core/run/engine.h"
#include "core/state/locking.h"
#include "platform/utf8_path.h"
#include "support/fake_transport.h"
#include "support/memory_credential_backend.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::TempDir;
using test::write_text;

// What the system would report, set by the test.
struct WatchScript {
  bool changed = false;
  bool broken = false;  // the current watch lost track
  bool refuse = false;  // new watches are broken from the start (watch limit)
  int made = 0;
};

class ScriptedWatch final : public platform::TreeWatch {
 public:
  explicit ScriptedWatch(std::shared_ptr<WatchScript> script) : script_(std::move(script)) {}
  bool take_changes() override {
    const bool changed = script_->changed || script_->broken;
    script_->changed = false;
    return changed;
  }
  [[nodiscard]] bool broken() const override { return script_->broken; }

 private:
  std::shared_ptr<WatchScript> script_;
};

class WatchGateTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path site = tmp / "site";
  AppPaths paths = AppPaths::from_root(tmp / "home", tmp / "home");
  std::shared_ptr<test::MemoryCredentialBackend> backend =
      std::make_shared<test::MemoryCredentialBackend>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::ostringstream log_text;
  Profile profile;
  std::unique_ptr<UploadEngine> engine;
  std::shared_ptr<WatchScript> script = std::make_shared<WatchScript>();

  void SetUp() override {
    fs::create_directories(site);
    paths.ensure();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
    profile.id = "p";
    profile.local_root = site.string();
    profile.host = "127.0.0.1";
    profile.credential_id = "cred";
    profile.settle_seconds = 0;
    CredentialStore(backend).set("cred", "nutzer", "geheim");
    engine = std::make_unique<UploadEngine>(paths, CredentialStore(backend),
                                            std::make_shared<spdlog::logger>("gate-test", sink),
                                            test::fake_factory(server));
    engine->set_retry_wait([](std::chrono::seconds) {});
    file("a.html", "a");
  }

  WatchGate gate(int every = WatchGate::FULL_PASS_EVERY) {
    return WatchGate(*engine, every, [this](const fs::path&, platform::SkipFolder) {
      ++script->made;
      script->broken = script->refuse;
      return std::make_unique<ScriptedWatch>(script);
    });
  }

  void file(const std::string& name, const std::string& content) {
    const fs::path path = site / platform::path_from_utf8(name);
    write_text(path, content);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
};

TEST_F(WatchGateTest, SkipsOnlyQuietPassesAndAnswersAsTheRunWould) {
  WatchGate g = gate();
  const RunResult first = g.run_changed(profile);  // puts the site online
  EXPECT_EQ(first.uploaded, 1);
  const RunResult second = g.run_changed(profile);  // the first quiet run
  EXPECT_EQ(g.full_runs(), 2);
  for (int i = 0; i < 5; ++i) {
    const RunResult skipped = g.run_changed(profile);
    EXPECT_EQ(skipped.to_ordered_json(), second.to_ordered_json());
  }
  EXPECT_EQ(g.full_runs(), 2);

  // A reported change: the next pass runs and uploads; the one after runs
  // once more to confirm the quiet, and then passes are skipped again.
  file("a.html", "neu");
  script->changed = true;
  EXPECT_EQ(g.run_changed(profile).uploaded, 1);
  EXPECT_EQ(g.run_changed(profile).uploaded, 0);
  EXPECT_EQ(g.full_runs(), 4);
  (void)g.run_changed(profile);
  EXPECT_EQ(g.full_runs(), 4);
  EXPECT_EQ(server->files.at("a.html"), "neu");
}

TEST_F(WatchGateTest, FallsBackToFullPassesWhenItCannotBeSure) {
  WatchGate g = gate(/*every=*/4);
  (void)g.run_changed(profile);
  (void)g.run_changed(profile);
  const auto runs = [&] { return g.full_runs(); };
  ASSERT_EQ(runs(), 2);

  // Safety net: one pass in four runs in full.
  for (int i = 0; i < 3; ++i) {
    (void)g.run_changed(profile);
  }
  EXPECT_EQ(runs(), 2);
  (void)g.run_changed(profile);
  EXPECT_EQ(runs(), 3);

  // Events lost (queue overflow): full, and a new watch.
  script->broken = true;
  (void)g.run_changed(profile);
  EXPECT_EQ(runs(), 4);
  EXPECT_EQ(script->made, 2);
  (void)g.run_changed(profile);
  EXPECT_EQ(runs(), 4);

  // The state moved by somebody else: a baseline from another process.
  engine->baseline(profile);
  (void)g.run_changed(profile);
  EXPECT_EQ(runs(), 5);

  // A failed run: the next pass runs again although nothing was reported.
  file("a.html", "fehlschlag");
  script->changed = true;
  server->fail = [](const std::string& call) {
    return call.starts_with("upload") ? std::string("550 nein") : std::string();
  };
  EXPECT_EQ(g.run_changed(profile).failed, 1);
  server->fail = [](const std::string&) { return std::string(); };
  EXPECT_EQ(g.run_changed(profile).uploaded, 1);
  EXPECT_EQ(runs(), 7);

  // A run that ends in an error: the same, and the error reaches the caller.
  {
    ScopedLock busy(paths.lock_dir, "p");
    EXPECT_THROW((void)g.run_changed(profile), LockBusyError);
  }
  (void)g.run_changed(profile);
  EXPECT_EQ(runs(), 9);
}

TEST_F(WatchGateTest, AQuietPassStillMeetsABusyKeyAndAReplacedFolder) {
  WatchGate g = gate();
  (void)g.run_changed(profile);
  (void)g.run_changed(profile);
  {
    ScopedLock busy(paths.lock_dir, "p");
    EXPECT_THROW((void)g.run_changed(profile), LockBusyError);
  }
  EXPECT_EQ(g.full_runs(), 2);

  // The folder moved away and another put in its place, without any event.
  fs::rename(site, tmp / "old-site");
  fs::create_directories(site);
  file("b.html", "b");
  const RunResult r = g.run_changed(profile);
  EXPECT_EQ(g.full_runs(), 3);
  EXPECT_EQ(r.uploaded, 1);
}

// The watch passes over the folders the run leaves out, those of the
// ignore file included; another ignore file, heard or not, means a full pass
// and a watch that knows the folders it now hides.
TEST_F(WatchGateTest, TheWatchSkipsWhatTheIgnoreFileHidesAndFollowsItsChanges) {
  platform::SkipFolder skip;
  WatchGate g(*engine, WatchGate::FULL_PASS_EVERY, [&](const fs::path&, platform::SkipFolder s) {
    ++script->made;
    skip = std::move(s);
    return std::make_unique<ScriptedWatch>(script);
  });
  profile.exclude_patterns = {"node_modules"};
  file(".tavrinignore", "private/\n");
  for (int i = 0; i < 3; ++i) {
    (void)g.run_changed(profile);
  }
  EXPECT_EQ(g.full_runs(), 2);
  ASSERT_TRUE(skip);
  EXPECT_TRUE(skip("private"));
  EXPECT_TRUE(skip("x/node_modules"));
  EXPECT_FALSE(skip("drafts"));

  file(".tavrinignore", "drafts/\n");
  (void)g.run_changed(profile);
  EXPECT_EQ(g.full_runs(), 3);
  EXPECT_EQ(script->made, 2);
  EXPECT_FALSE(skip("private"));
  EXPECT_TRUE(skip("drafts/a"));
}

TEST_F(WatchGateTest, AWatchRefusedAtOnceIsNotAskedForEveryPass) {
  script->refuse = true;  // as when the watch limit is reached while it is set up
  WatchGate g = gate(/*every=*/3);
  for (int i = 0; i < 4; ++i) {
    (void)g.run_changed(profile);
  }
  EXPECT_EQ(g.full_runs(), 4);
  EXPECT_EQ(script->made, 1);
  script->refuse = false;
  (void)g.run_changed(profile);  // asks again, and gets one
  EXPECT_EQ(script->made, 2);
  (void)g.run_changed(profile);
  (void)g.run_changed(profile);
  EXPECT_EQ(g.full_runs(), 5);
}

TEST_F(WatchGateTest, ProfilesThatListTheServerAlwaysRunInFull) {
  profile.delete_remote = true;
  WatchGate g = gate();
  for (int i = 0; i < 4; ++i) {
    (void)g.run_changed(profile);
  }
  EXPECT_EQ(g.full_runs(), 4);
}

TEST_F(WatchGateTest, WithRealEventsAChangeDuringAPassIsSeenByTheNext) {
  file("sub/b.html", "b");
  WatchGate g(*engine, /*full_pass_every=*/3);
  for (int i = 0; i < 4; ++i) {
    (void)g.run_changed(profile);
  }
  ASSERT_EQ(g.full_runs(), 2) << "an unchanged tree is left alone";

  // The safety net's pass finds nothing; a file in a subfolder changes once
  // the scan has read it, so the run itself cannot see the new content.
  struct Writer final : ProgressObserver {
    std::function<void()> write;
    void on_progress(const Progress& progress) override {
      if (write && progress.files_total > 0 && progress.files_done == progress.files_total) {
        write();
        write = nullptr;
      }
    }
  } writer;
  writer.write = [&] { file("sub/b.html", "b2"); };
  const RunResult during = g.run_changed(profile, &writer);
  ASSERT_EQ(g.full_runs(), 3);
  ASSERT_FALSE(writer.write) << "the scan reported no end";
  EXPECT_EQ(during.uploaded, 0);
  const RunResult next = g.run_changed(profile);
  EXPECT_EQ(g.full_runs(), 4);
  EXPECT_EQ(next.uploaded, 1);
  EXPECT_EQ(server->files.at("sub/b.html"), "b2");

  // A folder made after the watch began is watched as well.
  (void)g.run_changed(profile);
  file("new/deeper/c.html", "c");
  (void)g.run_changed(profile);  // sees the new folders, uploads c.html
  (void)g.run_changed(profile);  // quiet again
  const std::int64_t quiet = g.full_runs();
  (void)g.run_changed(profile);
  ASSERT_EQ(g.full_runs(), quiet);
  file("new/deeper/c.html", "c2");
  EXPECT_EQ(g.run_changed(profile).uploaded, 1);
}

}  // namespace
}  // namespace tavrin
