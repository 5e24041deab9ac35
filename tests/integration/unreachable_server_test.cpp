// A change run whose FTP server goes away in the middle: it ends within a
// few time-outs with one note, instead of trying every remaining file three
// times against a closed port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/base/cancel.h"
#include "core/run/engine.h"
#include "core/transport/transport_factory.h"
#include "support/memory_credential_backend.h"
#include "support/proftpd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::MatchesRegex;

// Stops the server once the run has uploaded `after` files, and notes when
// it did and what the run told at once.
class StopServer final : public ProgressObserver {
 public:
  StopServer(test::ProftpdServer& server, std::int64_t after) : server_(server), after_(after) {}

  // Heard from the workers' threads too.
  void on_progress(const Progress& progress) override {
    const std::lock_guard lock(mutex_);
    if (!stopped_ && progress.phase == RunPhase::uploading && progress.files_done >= after_) {
      server_.stop();
      stopped_ = Clock::now();
    }
  }
  void on_notice(const std::string& text) override {
    const std::lock_guard lock(mutex_);
    notices.push_back(text);
  }

  std::optional<Clock::time_point> stopped_;
  std::vector<std::string> notices;

 private:
  std::mutex mutex_;
  test::ProftpdServer& server_;
  std::int64_t after_;
};

TEST(UnreachableServer, AStoppedServerEndsTheRunWithinAFewTimeoutsWithOneNote) {
  test::ProftpdServer server;
  test::TempDir tmp;
  const fs::path site = tmp / "site";
  fs::create_directories(site);
  const AppPaths paths = AppPaths::from_root(tmp / "home", tmp / "home");
  paths.ensure();
  std::ostringstream log_text;
  auto logger = std::make_shared<spdlog::logger>(
      "unreachable-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
  auto backend = std::make_shared<test::MemoryCredentialBackend>();
  CredentialStore(backend).set("cred", server.user(), server.password());
  Profile profile;
  profile.id = "p";
  profile.name = "Seite";
  profile.local_root = site.string();
  profile.host = "127.0.0.1";
  profile.port = server.port();
  profile.security = "ftp";
  profile.credential_id = "cred";
  profile.settle_seconds = 0;
  profile.timeout_seconds = 2;
  profile.parallel_connections = 2;
  constexpr int FILES = 60;
  for (int i = 0; i < FILES; ++i) {
    test::write_text(site / ("seite-" + std::to_string(i) + ".html"), std::string(20000, 'x'));
  }
  CancelToken cancel;
  UploadEngine engine(paths, CredentialStore(backend), logger, default_transport_factory, &cancel);
  StopServer observer(server, 5);
  const RunResult r =
      engine.run_changed(profile, std::nullopt, std::nullopt, false, false, &observer);
  ASSERT_TRUE(observer.stopped_);
  const auto took = Clock::now() - *observer.stopped_;
  // Refused connections: one file's retry waits (1 s and 2 s), and a file
  // that was under way when the server went.
  const auto bound = 3 * std::chrono::seconds(profile.timeout_seconds) + std::chrono::seconds(3);
  std::cout << "Lauf endete " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms nach dem Anhalten des Servers\n";
  EXPECT_LT(took, bound);
  EXPECT_GT(r.failed, 0);
  EXPECT_EQ(r.uploaded + r.failed, FILES);
  const std::string note_pattern =
      std::string(
          "Server nicht erreichbar \\(Verbindung zu 127\\.0\\.0\\.1:[0-9]+ fehlgeschlagen: "
          ".*\\); ") +
      "[0-9]+ Dateien nicht übertragen, sie folgen im nächsten Lauf\\.";
  EXPECT_THAT(observer.notices, ::testing::ElementsAre(MatchesRegex(note_pattern)));
  EXPECT_THAT(r.messages, Contains(MatchesRegex(note_pattern)));
  // At most the files under way when the server went fail on their own.
  EXPECT_LE(
      std::count_if(r.messages.begin(), r.messages.end(),
                    [](const std::string& m) { return m.starts_with("Upload fehlgeschlagen"); }),
      profile.parallel_connections);
}

}  // namespace
}  // namespace tavrin
