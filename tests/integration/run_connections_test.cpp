// A change run opens its connections once: the listing's carry the uploads
// and deletions, a session the server ends midway is replaced alone, and a
// wrong password reaches the server once. Against ProFTPD and sshd on
// loopback, counted in the servers' own logs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/cancel.h"
#include "core/run/engine.h"
#include "core/transport/transport_factory.h"
#include "support/memory_credential_backend.h"
#include "support/proftpd_server.h"
#include "support/random_content.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::Each, ::testing::HasSubstr, ::testing::StartsWith;

constexpr int CONNECTIONS = 4;
constexpr int FOLDERS = 5;
constexpr int FILES_PER_FOLDER = 10;

// The direct children of `pid`, which serve one session each.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child = 0; list >> child;) {
    out.push_back(child);
  }
  return out;
}

// The title a process gave itself (servers name their sessions' state
// there), descendants included.
std::string titles_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string title((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const pid_t child : children_of(pid)) {
    title += "\n" + titles_of(child);
  }
  return title;
}

void kill_tree(pid_t pid) {
  for (const pid_t child : children_of(pid)) {
    kill_tree(child);
  }
  ::kill(pid, SIGKILL);
}

// Ends one of the server's sessions once the run has uploaded `after`
// files, as a server does that drops a connection.
class EndOneSession final : public ProgressObserver {
 public:
  // `logged_in` is how a session's title shows that its user logged in.
  EndOneSession(pid_t server, std::string logged_in, std::int64_t after)
      : server_(server), logged_in_(std::move(logged_in)), after_(after) {}

  // Heard from the workers' threads too.
  void on_progress(const Progress& progress) override {
    const std::lock_guard lock(mutex_);
    if (!ended && progress.phase == RunPhase::uploading && progress.files_done >= after_) {
      for (const pid_t session : children_of(server_)) {
        if (titles_of(session).find(logged_in_) != std::string::npos) {
          kill_tree(session);
          ended = true;
          break;
        }
      }
    }
  }

  bool ended = false;

 private:
  std::mutex mutex_;
  pid_t server_;
  std::string logged_in_;
  std::int64_t after_;
};

class RunConnections : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    profile.local_root = site.string();
    profile.host = "127.0.0.1";
    profile.credential_id = "cred";
    if (sftp()) {
      sshd = std::make_unique<test::SshdServer>();
      profile.port = sshd->port();
      profile.security = "sftp";
      profile.host_key_fingerprint = sshd->fingerprint();
      profile.remote_root = "/data/www";
      CredentialStore(backend).set("cred", test::SshdServer::user(), test::SshdServer::password());
    } else {
      ftpd = std::make_unique<test::ProftpdServer>();
      profile.port = ftpd->port();
      profile.security = "ftp";
      profile.remote_root = "/www";
      CredentialStore(backend).set("cred", ftpd->user(), ftpd->password());
    }
    profile.id = "p";
    // Mirroring over several connections, no settle time: every change
    // goes at once, and the deletions follow the uploads.
    profile.delete_remote = true;
    profile.parallel_connections = CONNECTIONS;
    profile.settle_seconds = 0;
    profile.timeout_seconds = 10;
    paths.ensure();
    engine.emplace(paths, CredentialStore(backend),
                   std::make_shared<spdlog::logger>(
                       "connections-test", std::make_shared<spdlog::sinks::null_sink_mt>()),
                   default_transport_factory, &cancel);
  }

  [[nodiscard]] bool sftp() const { return GetParam() == "sftp"; }

  // Every password the server was sent so far, accepted or not.
  [[nodiscard]] long passwords_sent() const {
    if (sftp()) {
      const std::string log = sshd->log();
      long count = 0;
      for (const char* what : {"Accepted password for ", "Failed password for "}) {
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
          ++count;
        }
      }
      return count;
    }
    const auto commands = ftpd->commands();
    return std::count_if(commands.begin(), commands.end(),
                         [](const std::string& line) { return line.starts_with("PASS"); });
  }

  [[nodiscard]] pid_t server_pid() const { return sftp() ? sshd->pid() : ftpd->pid(); }

  // The site in its `version`: files in folders, some small, some larger.
  void write_site(int version) {
    for (int d = 0; d < FOLDERS; ++d) {
      for (int f = 0; f < FILES_PER_FOLDER; ++f) {
        const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".html";
        const auto seed = static_cast<unsigned>(version * 1000 + d * 100 + f);
        test::write_text(site / name, test::random_bytes(f == 0 ? 200'000 : 3'000 + f, seed));
        fs::last_write_time(site / name,
                            fs::file_time_type::clock::now() - std::chrono::hours(version + 1));
      }
    }
  }

  [[nodiscard]] static std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) {
        out[fs::relative(entry.path(), root).generic_string()] = test::read_text(entry.path());
      }
    }
    return out;
  }

  [[nodiscard]] std::map<std::string, std::string> server_files() const {
    return files_below((sftp() ? sshd->root() : ftpd->root()) / profile.remote_root.substr(1));
  }

  RunResult run(ProgressObserver* observer = nullptr) {
    return engine->run_changed(profile, std::nullopt, std::nullopt, false, false, observer);
  }

  std::unique_ptr<test::ProftpdServer> ftpd;
  std::unique_ptr<test::SshdServer> sshd;
  test::TempDir tmp;
  fs::path site = tmp / "site";
  AppPaths paths = AppPaths::from_root(tmp / "home", tmp / "home");
  std::shared_ptr<test::MemoryCredentialBackend> backend =
      std::make_shared<test::MemoryCredentialBackend>();
  CancelToken cancel;
  Profile profile;
  std::optional<UploadEngine> engine;
};

TEST_P(RunConnections, ListingUploadsAndDeletionsShareOneLoginPerConnection) {
  write_site(1);
  ASSERT_EQ(run().uploaded, FOLDERS * FILES_PER_FOLDER);

  // Every file changed, one gone: listed, uploaded and deleted over the
  // same connections.
  write_site(2);
  fs::remove(site / "d0/f1.html");
  long before = passwords_sent();
  RunResult r = run();
  EXPECT_EQ(r.failed, 0) << ::testing::PrintToString(r.messages);
  EXPECT_EQ(r.uploaded, FOLDERS * FILES_PER_FOLDER - 1);
  EXPECT_EQ(r.deleted, 1);
  EXPECT_EQ(passwords_sent() - before, CONNECTIONS);
  EXPECT_EQ(server_files(), files_below(site));

  // A session the server ends midway: that connection alone is replaced,
  // its file goes again, and the server ends up with every byte (the gone
  // file back too).
  write_site(3);
  before = passwords_sent();
  EndOneSession observer(server_pid(),
                         sftp() ? test::SshdServer::user() + "@" : ftpd->user() + " - ", 5);
  r = run(&observer);
  ASSERT_TRUE(observer.ended);
  EXPECT_EQ(r.failed, 0) << ::testing::PrintToString(r.messages);
  EXPECT_EQ(r.uploaded, FOLDERS * FILES_PER_FOLDER);
  const long logins = passwords_sent() - before;
  EXPECT_GE(logins, CONNECTIONS);
  EXPECT_LE(logins, CONNECTIONS + 1);
  EXPECT_EQ(server_files(), files_below(site));
}

// A wrong password is sent once, however many connections the run wants:
// a mirroring run ends at its listing with the server's refusal, a run
// without listing fails every file with it.
TEST_P(RunConnections, AWrongPasswordReachesTheServerOnce) {
  write_site(1);
  ASSERT_EQ(run().uploaded, FOLDERS * FILES_PER_FOLDER);
  write_site(2);
  CredentialStore(backend).set("cred", sftp() ? test::SshdServer::user() : ftpd->user(), "falsch");
  const std::string refusal = sftp() ? "SSH-Anmeldung fehlgeschlagen: " : "530 ";
  for (const bool mirroring : {true, false}) {
    SCOPED_TRACE(mirroring ? "mirroring" : "uploads only");
    profile.delete_remote = mirroring;
    const long before = passwords_sent();
    if (mirroring) {
      try {
        (void)run();
        ADD_FAILURE() << "the run went on after a refused login";
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), StartsWith(refusal));
      }
    } else {
      const RunResult r = run();
      EXPECT_EQ(r.uploaded, 0);
      EXPECT_EQ(r.failed, FOLDERS * FILES_PER_FOLDER);
      std::vector<std::string> failures;
      std::copy_if(r.messages.begin(), r.messages.end(), std::back_inserter(failures),
                   [](const std::string& m) { return m.starts_with("Upload fehlgeschlagen"); });
      EXPECT_EQ(failures.size(), std::size_t{FOLDERS * FILES_PER_FOLDER});
      EXPECT_THAT(failures, Each(HasSubstr(": " + refusal)));
    }
    EXPECT_EQ(passwords_sent() - before, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, RunConnections, ::testing::Values("ftp", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavrin
