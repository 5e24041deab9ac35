// SFTP uploads of a generated tree to a loopback sshd, through Tavrin and
// through its peers, on the same data in the same run, with the ratios of
// their times:
//  1. full upload of many small files and a few large ones: SFTPTransport
//     the way the engine uses it (one connection, one upload per file, each
//     walking from the root) against `lftp mirror -R` and `rclone sync`;
//  2. an incremental run after some small files changed: Tavrin's change run
//     (UploadEngine::run_changed, also with delete_remote, which lists the
//     server and hashes every file) against `lftp mirror -R` and `rclone
//     sync` again;
//  3. large-file throughput and the read-back digest rate against OpenSSH's
//     own `sftp` (put, and get into /dev/null);
//  4. part 3 again with a long round trip: two network namespaces of this
//     benchmark joined by TUN devices and sftp_delay_forwarder, which holds
//     every packet --delay-ms per direction. A blackhole route for their
//     subnet sits in the root namespace while they exist, so nothing meant
//     for them can leave the machine.
// Peers log in with a key made for this run; Tavrin with the password.
// Times are wall-clock on a shared machine: run twice before trusting a
// ratio.
//
//   bench/sftp/run.sh [--small-files N] [--large-files K] [--large-mib M]
//                     [--changed C] [--delay-ms D] [--delay-mib M]

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/run/engine.h"
#include "core/transport/sftp/sftp_transport.h"
#include "support/memory_credential_backend.h"
#include "support/process.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using tavrin::bench::Clock;
using tavrin::bench::DelayedLink;
using tavrin::bench::files_below;
using tavrin::bench::run_checked;
using tavrin::bench::same_tree;
using tavrin::bench::seconds_since;
using tavrin::bench::write_random;
using tavrin::test::SshdOptions;
using tavrin::test::SshdServer;

namespace {

struct Options {
  int small_files = 2000;
  int large_files = 2;
  int large_mib = 64;
  int changed = 50;
  int delay_ms = 10;
  int delay_mib = 128;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      throw std::runtime_error("missing value for " + arg);
    }
    const int value = std::stoi(argv[++i]);
    if (arg == "--small-files") {
      o.small_files = value;
    } else if (arg == "--large-files") {
      o.large_files = value;
    } else if (arg == "--large-mib") {
      o.large_mib = value;
    } else if (arg == "--changed") {
      o.changed = value;
    } else if (arg == "--delay-ms") {
      o.delay_ms = value;
    } else if (arg == "--delay-mib") {
      o.delay_mib = value;
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  return o;
}

void report(const std::string& what, double ours, const std::string& peer, double theirs,
            double mib = 0) {
  std::printf("%-44s tavrin %7.2f s  %-7s %7.2f s  ratio %5.2f", what.c_str(), ours, peer.c_str(),
              theirs, ours / theirs);
  if (mib > 0) {
    std::printf("  (%.0f vs %.0f MiB/s)", mib / ours, mib / theirs);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// A server with the peers' key, and how each client reaches it.
class Endpoint {
 public:
  Endpoint(const fs::path& key, const std::string& address, const std::string& netns = "")
      : key_(key), address_(address), server_(options(key, address, netns)) {}

  [[nodiscard]] const SshdServer& server() const { return server_; }
  [[nodiscard]] fs::path data(const std::string& name) const { return server_.data_dir() / name; }

  [[nodiscard]] tavrin::Profile profile(const fs::path& local, const std::string& target) const {
    tavrin::Profile p;
    p.id = "bench";
    p.name = "bench";
    p.local_root = local.string();
    p.host = address_;
    p.port = server_.port();
    p.security = "sftp";
    p.remote_root = "/data/" + target;
    p.username = SshdServer::user();
    p.credential_id = "bench";
    p.settle_seconds = 0;
    p.host_key_fingerprint = server_.fingerprint();
    return p;
  }

  [[nodiscard]] tavrin::Credential credential() const {
    return {SshdServer::user(), SshdServer::password()};
  }

  [[nodiscard]] std::vector<std::string> ssh_options() const {
    return {"-o", "UserKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=no",
            "-o", "BatchMode=yes",
            "-o", "IdentitiesOnly=yes",
            "-o", "LogLevel=ERROR",
            "-i", key_.string()};
  }

  // OpenSSH's sftp running `commands`.
  double openssh_sftp(const std::string& commands, const fs::path& scratch) const {
    const fs::path batch = scratch / "sftp.batch";
    std::ofstream(batch) << commands;
    std::vector<std::string> argv = {"sftp",         "-q", "-b",
                                     batch.string(), "-P", std::to_string(server_.port())};
    for (const auto& o : ssh_options()) {
      argv.push_back(o);
    }
    argv.push_back(SshdServer::user() + "@" + address_);
    const auto start = Clock::now();
    run_checked(argv, "sftp");
    return seconds_since(start);
  }

  double lftp_mirror(const fs::path& local, const std::string& target) const {
    std::string connect = "ssh -a -x";
    for (const auto& o : ssh_options()) {
      connect += " " + o;
    }
    const std::string script =
        "set cmd:fail-exit yes; set net:max-retries 1; "
        "set sftp:connect-program \"" +
        connect + "\"; open -u " + SshdServer::user() + ", sftp://" + address_ + ":" +
        std::to_string(server_.port()) + "; mirror -R --no-perms " + local.string() + " /data/" +
        target;
    const auto start = Clock::now();
    run_checked({"lftp", "-c", script}, "lftp");
    return seconds_since(start);
  }

  double rclone_sync(const fs::path& local, const std::string& target) const {
    const auto start = Clock::now();
    run_checked({"rclone", "sync", local.string(), ":sftp:/data/" + target, "--sftp-host", address_,
                 "--sftp-port", std::to_string(server_.port()), "--sftp-user", SshdServer::user(),
                 "--sftp-key-file", key_.string(), "--sftp-shell-type", "none",
                 "--sftp-disable-hashcheck", "--config", "/dev/null"},
                "rclone");
    return seconds_since(start);
  }

 private:
  static SshdOptions options(const fs::path& key, const std::string& address,
                             const std::string& netns) {
    SshdOptions o;
    o.listen_address = address;
    o.network_namespace = netns;
    o.first_port = tavrin::bench::server_ports().listen;
    std::ifstream pub(key.string() + ".pub");
    std::getline(pub, o.authorized_key);
    return o;
  }

  fs::path key_;
  std::string address_;
  SshdServer server_;
};

double tavrin_upload_all(const Endpoint& endpoint, const fs::path& local,
                         const std::string& target) {
  const auto names = files_below(local);
  const auto start = Clock::now();
  tavrin::TransportScope t(std::make_unique<tavrin::SFTPTransport>(endpoint.profile(local, target),
                                                                   endpoint.credential()));
  for (const auto& name : names) {
    (void)t->upload(local / name, name);
  }
  return seconds_since(start);
}

double tavrin_digest_all(const Endpoint& endpoint, const fs::path& local,
                         const std::string& target) {
  const auto names = files_below(local);
  const auto start = Clock::now();
  tavrin::TransportScope t(std::make_unique<tavrin::SFTPTransport>(endpoint.profile(local, target),
                                                                   endpoint.credential()));
  for (const auto& name : names) {
    if (!t->remote_sha256(name)) {
      throw std::runtime_error("no digest for " + name);
    }
  }
  return seconds_since(start);
}

void expect_same(const fs::path& local, const fs::path& remote, const std::string& who) {
  if (!same_tree(local, remote)) {
    throw std::runtime_error(who + ": server copy differs from " + local.string());
  }
}

// Large-file upload and digest against OpenSSH sftp at one endpoint.
void throughput(const Endpoint& endpoint, const fs::path& large, const fs::path& scratch,
                const std::string& label, const std::string& suffix) {
  const double mib = [&] {
    std::uintmax_t total = 0;
    for (const auto& name : files_below(large)) {
      total += fs::file_size(large / name);
    }
    return static_cast<double>(total) / (1024.0 * 1024.0);
  }();
  const std::string t_target = "tp-" + label;
  const double ours = tavrin_upload_all(endpoint, large, t_target);
  expect_same(large, endpoint.data(t_target), "tavrin");
  std::string put = "-mkdir /data/sp-" + label + "\n";
  std::string get;
  for (const auto& name : files_below(large)) {
    put += "put " + (large / name).string() + " /data/sp-" + label + "/" + name + "\n";
    get += "get /data/tp-" + label + "/" + name + " /dev/null\n";
  }
  const double theirs = endpoint.openssh_sftp(put, scratch);
  expect_same(large, endpoint.data("sp-" + label), "sftp");
  report("large upload" + suffix, ours, "sftp", theirs, mib);
  const double digest = tavrin_digest_all(endpoint, large, t_target);
  const double download = endpoint.openssh_sftp(get, scratch);
  report("read-back digest vs download" + suffix, digest, "sftp", download, mib);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    spdlog::set_level(spdlog::level::off);
    tavrin::test::TempDir scratch;
    const fs::path key = scratch / "peer_key";
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, "ssh-keygen");

    const fs::path site = scratch / "site";
    const fs::path large = scratch / "large";
    fs::create_directories(site);
    std::mt19937_64 gen(42);
    std::uniform_int_distribution<std::size_t> small_size(1024, 16 * 1024);
    std::vector<fs::path> small;
    for (int i = 0; i < o.small_files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "d%02d/sub%d/file%05d.html", i % 40, i % 3, i);
      small.push_back(site / name);
      write_random(small.back(), small_size(gen), gen);
    }
    for (int i = 0; i < o.large_files; ++i) {
      const fs::path path = "big" + std::to_string(i) + ".bin";
      write_random(site / path, static_cast<std::size_t>(o.large_mib) * 1024 * 1024, gen);
      fs::create_directories(large);
      fs::copy_file(site / path, large / path);
    }
    std::printf("%d small files (1-16 KiB), %d x %d MiB; %d changed; loopback\n", o.small_files,
                o.large_files, o.large_mib, o.changed);

    {
      Endpoint loop(key, "127.0.0.1");
      // 1. Full upload.
      const double full = tavrin_upload_all(loop, site, "t");
      expect_same(site, loop.data("t"), "tavrin");
      const double lftp_full = loop.lftp_mirror(site, "l");
      expect_same(site, loop.data("l"), "lftp");
      const double rclone_full = loop.rclone_sync(site, "r");
      expect_same(site, loop.data("r"), "rclone");
      report("full upload", full, "lftp", lftp_full);
      report("full upload", full, "rclone", rclone_full);

      // 2. Incremental: baselines first, then change some small files.
      auto backend = std::make_shared<tavrin::test::MemoryCredentialBackend>();
      tavrin::CredentialStore store(backend);
      store.set("bench", SshdServer::user(), SshdServer::password());
      const tavrin::AppPaths paths =
          tavrin::AppPaths::from_root(scratch / "home", scratch / "home");
      paths.ensure();
      tavrin::UploadEngine engine(paths, store, std::make_shared<spdlog::logger>("bench"));
      const tavrin::Profile plain = loop.profile(site, "t");
      tavrin::Profile mirror = plain;
      mirror.id = "bench-mirror";
      mirror.delete_remote = true;
      (void)engine.baseline(plain);
      (void)engine.baseline(mirror);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (int i = 0; i < o.changed && i < static_cast<int>(small.size()); ++i) {
        const fs::path& path =
            small[static_cast<std::size_t>(i) * small.size() / static_cast<std::size_t>(o.changed)];
        write_random(path, small_size(gen), gen);
      }
      auto start = Clock::now();
      const auto result = engine.run_changed(plain);
      const double change_run = seconds_since(start);
      if (!result.ok() || result.uploaded != o.changed) {
        throw std::runtime_error("change run uploaded " + std::to_string(result.uploaded));
      }
      expect_same(site, loop.data("t"), "tavrin change run");
      start = Clock::now();
      const auto mirrored = engine.run_changed(mirror);
      const double mirror_run = seconds_since(start);
      if (!mirrored.ok() || mirrored.uploaded != o.changed || mirrored.deleted != 0) {
        throw std::runtime_error("mirroring change run uploaded " +
                                 std::to_string(mirrored.uploaded));
      }
      const double lftp_again = loop.lftp_mirror(site, "l");
      expect_same(site, loop.data("l"), "lftp");
      const double rclone_again = loop.rclone_sync(site, "r");
      expect_same(site, loop.data("r"), "rclone");
      const std::string changed = " (" + std::to_string(o.changed) + " changed)";
      report("change run" + changed, change_run, "lftp", lftp_again);
      report("change run" + changed, change_run, "rclone", rclone_again);
      report("change run, delete_remote" + changed, mirror_run, "lftp", lftp_again);
      report("change run, delete_remote" + changed, mirror_run, "rclone", rclone_again);

      // 3. Throughput on loopback.
      if (o.large_files > 0) {
        throughput(loop, large, scratch.path(), "loop", "");
      }
    }

    // 4. The same with a long round trip.
    if (o.delay_ms > 0) {
      const fs::path delayed = scratch / "delayed";
      write_random(delayed / "delayed.bin", static_cast<std::size_t>(o.delay_mib) * 1024 * 1024,
                   gen);
      const fs::path forwarder =
          fs::canonical("/proc/self/exe").parent_path() / "sftp_delay_forwarder";
      DelayedLink link(o.delay_ms, forwarder.string());
      Endpoint far(key, DelayedLink::SERVER_ADDRESS, link.server_namespace());
      link.enter_client();
      std::printf("%d MiB over a link with %d ms round trip\n", o.delay_mib, 2 * o.delay_ms);
      throughput(far, delayed, scratch.path(), "far",
                 ", " + std::to_string(2 * o.delay_ms) + " ms RTT");
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "sftp_upload_bench: " << e.what() << "\n";
    return 1;
  }
}
