// The check of a site against its server, the way a user runs it: the built
// `tavrin verify` against the no-change mirroring run it is meant to be no
// slower than, and against rclone check with as many checkers as Tavrin has
// connections, on the same ProFTPD and sshd, on loopback and over a delayed
// link. Each generated site goes up once with a Tavrin change run, so the
// server and the baseline match (on the delayed link, unless asked to
// upload, a local copy into the server folder and `tavrin baseline` do the
// same in seconds instead of minutes); then every round times, on that
// folder:
//  - tavrin verify (sizes only), tavrin upload with nothing changed,
//    rclone check --size-only;
//  - on the content links: tavrin verify --content and rclone check
//    --download, both reading every file back.
// Every run must find the site in step. Prints one table of medians with
// the noise (min-max), the ratios and their targets.
//
// The delayed link is two network namespaces of this benchmark joined by
// sftp_delay_forwarder, with a blackhole route for their subnet in the root
// namespace while they exist; nothing else is ever a target.
//
//   bench/verify/run.sh [--sites S:M:L,...] [--large-mib M] [--repeat R]
//                       [--delay-ms D] [--links loop,far]
//                       [--protocols ftp,sftp] [--content-links loop]
//                       [--far-seed copy|upload] [--connections N]

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/base/json_text.h"
#include "core/state/paths.h"
#include "core/state/storage.h"
#include "support/process.h"
#include "support/proftpd_server.h"
#include "support/sshd_server.h"
#include "support/system_test_user.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavrin::bench::Clock;
using tavrin::bench::DelayedLink;
using tavrin::bench::files_below;
using tavrin::bench::run_checked;
using tavrin::bench::same_tree;
using tavrin::bench::seconds_since;
using tavrin::bench::write_random;

namespace {

std::vector<std::string> split(const std::string& text, char separator = ',') {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, separator);) {
    if (!item.empty()) {
      out.push_back(item);
    }
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// How many files of each kind one site has.
struct SiteSize {
  int small = 0;
  int medium = 0;
  int large = 0;
  [[nodiscard]] int files() const { return small + medium + large; }
};

struct Options {
  // The counts of bench/site with --small 1000 --medium 20 --large 2 (1,022
  // files) and with its defaults (5,005 files).
  std::vector<SiteSize> sites = {{1000, 20, 2}, {4900, 100, 5}};
  int large_mib = 20;
  int repeat = 3;
  int delay_ms = 10;
  // Tavrin's default parallel_connections; rclone gets as many checkers.
  int connections = 4;
  std::vector<std::string> links = {"loop", "far"};
  std::vector<std::string> protocols = {"ftp", "sftp"};
  // Where every file is read back too; over the delayed link that costs
  // both tools round trips per file, minutes for the larger site.
  std::vector<std::string> content_links = {"loop"};
  // How the far servers get the sites: "upload" with Tavrin over the link
  // (minutes for FTP), or "copy" into their folders and `tavrin baseline`,
  // which records the same state without the wait.
  std::string far_seed = "copy";
};

std::vector<SiteSize> parse_sites(const std::string& text) {
  std::vector<SiteSize> out;
  for (const auto& item : split(text)) {
    const auto counts = split(item, ':');
    if (counts.size() != 3) {
      throw std::runtime_error("a site is SMALL:MEDIUM:LARGE, not " + item);
    }
    out.push_back({std::stoi(counts[0]), std::stoi(counts[1]), std::stoi(counts[2])});
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      throw std::runtime_error("missing value for " + arg);
    }
    const std::string value = argv[++i];
    if (arg == "--sites") {
      o.sites = parse_sites(value);
    } else if (arg == "--links") {
      o.links = split(value);
    } else if (arg == "--protocols") {
      o.protocols = split(value);
    } else if (arg == "--content-links") {
      o.content_links = split(value);
    } else if (arg == "--far-seed") {
      if (value != "upload" && value != "copy") {
        throw std::runtime_error("--far-seed is upload or copy");
      }
      o.far_seed = value;
    } else {
      const int n = std::stoi(value);
      if (arg == "--large-mib") {
        o.large_mib = n;
      } else if (arg == "--repeat") {
        o.repeat = std::max(1, n);
      } else if (arg == "--delay-ms") {
        o.delay_ms = n;
      } else if (arg == "--connections") {
        o.connections = std::max(1, n);
      } else {
        throw std::runtime_error("unknown argument " + arg);
      }
    }
  }
  return o;
}

// A generated site as bench/site makes it: 52 folders with 10 subfolders
// each, small files spread over all of them, some medium ones, a few large
// ones.
struct Site {
  fs::path root;
  std::string name;  // its folder on the servers
  int files = 0;
  std::uint64_t bytes = 0;

  Site(fs::path where, const SiteSize& size, int large_mib, std::mt19937_64& gen)
      : root(std::move(where)), name("site-" + std::to_string(size.files())) {
    std::vector<std::string> folders;
    for (int top = 0; top < 52; ++top) {
      const std::string folder = "s" + std::to_string(top);
      folders.push_back(folder);
      for (int sub = 0; sub < 10; ++sub) {
        folders.push_back(folder + "/p" + std::to_string(sub));
      }
    }
    std::uniform_int_distribution<std::size_t> small_size(1024, 16 * 1024);
    std::uniform_int_distribution<std::size_t> medium_size(64 * 1024, 512 * 1024);
    for (int i = 0; i < size.small; ++i) {
      write(root / folders[static_cast<std::size_t>(i) % folders.size()] /
                ("page" + std::to_string(i) + ".html"),
            small_size(gen), gen);
    }
    for (int i = 0; i < size.medium; ++i) {
      write(root / folders[static_cast<std::size_t>(i * 7) % folders.size()] /
                ("image" + std::to_string(i) + ".jpg"),
            medium_size(gen), gen);
    }
    for (int i = 0; i < size.large; ++i) {
      write(root / folders[static_cast<std::size_t>(i) % folders.size()] /
                ("video" + std::to_string(i) + ".mp4"),
            static_cast<std::size_t>(large_mib) * 1024 * 1024, gen);
    }
  }

 private:
  void write(const fs::path& path, std::size_t size, std::mt19937_64& gen) {
    write_random(path, size, gen);
    bytes += size;
    ++files;
  }
};

// One server (FTP or SFTP) and how every client reaches a folder on it.
class Server {
 public:
  virtual ~Server() = default;
  // The folder `target` on the server, as this process sees it.
  [[nodiscard]] virtual fs::path local(const std::string& target) const = 0;
  // Its path as clients name it.
  [[nodiscard]] virtual std::string remote(const std::string& target) const = 0;
  [[nodiscard]] virtual tavrin::Profile profile() const = 0;
  [[nodiscard]] virtual std::string password() const = 0;
  [[nodiscard]] virtual std::vector<std::string> rclone_remote(const std::string& target) const = 0;
  // Hands a tree this process made below local() to the server's user.
  virtual void give(const fs::path& path) const = 0;
  // Waits after a run until the server is ready to time the next one.
  virtual void settle() const { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
};

// The processes whose parent is `parent`, with their names.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) {
      continue;  // not a process, or gone
    }
    // "pid (name) state ppid ...", where the name may hold blanks and ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 4));
    pid_t ppid = 0;
    if (rest >> ppid && ppid == parent) {
      out.emplace_back(std::stoi(stat.substr(0, open)), stat.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

class FtpServer : public Server {
 public:
  FtpServer(const std::string& address, const std::string& netns) : address_(address) {
    const auto ports = tavrin::bench::server_ports();
    tavrin::test::ProftpdOptions o;
    o.listen_address = address;
    o.network_namespace = netns;
    o.first_port = ports.listen;
    o.extra_config = {tavrin::bench::proftpd_passive_ports(ports)};
    server_ = std::make_unique<tavrin::test::ProftpdServer>(o);
    obscured_ = tavrin::bench::rclone_obscured(server_->password());
  }
  fs::path local(const std::string& target) const override { return server_->root() / target; }
  std::string remote(const std::string& target) const override { return "/" + target; }
  tavrin::Profile profile() const override {
    tavrin::Profile p;
    p.host = address_;
    p.port = server_->port();
    p.security = "ftp";
    p.username = server_->user();
    return p;
  }
  std::string password() const override { return server_->password(); }
  std::vector<std::string> rclone_remote(const std::string& target) const override {
    return {":ftp:" + remote(target),
            "--ftp-host",
            address_,
            "--ftp-port",
            std::to_string(server_->port()),
            "--ftp-user",
            server_->user(),
            "--ftp-pass",
            obscured_};
  }
  void give(const fs::path& path) const override { server_->give_to_server(path); }
  // ProFTPD 1.3.8's master takes no new connection for 0.4 s after each
  // session it reaps (two 200 ms sleeps on SIGCHLD), so a run started while
  // the sessions of the one before still end would be charged for them:
  // first every session process of the master gone, then that pause.
  void settle() const override {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (const auto& [master, name] : children_of(::getpid())) {
      if (name != "proftpd") {
        continue;
      }
      while (!children_of(master).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

 private:
  std::string address_;
  std::unique_ptr<tavrin::test::ProftpdServer> server_;
  std::string obscured_;
};

class SftpServer : public Server {
 public:
  SftpServer(const fs::path& key, const std::string& address, const std::string& netns)
      : key_(key), address_(address) {
    tavrin::test::SshdOptions o;
    o.listen_address = address;
    o.network_namespace = netns;
    o.first_port = tavrin::bench::server_ports().listen;
    std::ifstream pub(key.string() + ".pub");
    std::getline(pub, o.authorized_key);
    server_ = std::make_unique<tavrin::test::SshdServer>(o);
  }
  fs::path local(const std::string& target) const override { return server_->data_dir() / target; }
  std::string remote(const std::string& target) const override { return "/data/" + target; }
  tavrin::Profile profile() const override {
    tavrin::Profile p;
    p.host = address_;
    p.port = server_->port();
    p.security = "sftp";
    p.username = tavrin::test::SshdServer::user();
    p.host_key_fingerprint = server_->fingerprint();
    return p;
  }
  std::string password() const override { return tavrin::test::SshdServer::password(); }
  std::vector<std::string> rclone_remote(const std::string& target) const override {
    return {":sftp:" + remote(target),
            "--sftp-host",
            address_,
            "--sftp-port",
            std::to_string(server_->port()),
            "--sftp-user",
            tavrin::test::SshdServer::user(),
            "--sftp-key-file",
            key_.string(),
            "--sftp-shell-type",
            "none",
            "--sftp-disable-hashcheck"};
  }
  void give(const fs::path& path) const override {
    const auto& user = tavrin::test::system_test_user();
    const auto own = [&user](const fs::path& p) {
      if (::lchown(p.c_str(), user.uid, user.gid) != 0) {
        throw std::runtime_error("cannot hand " + p.string() + " to the test user");
      }
    };
    own(path);
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      own(entry.path());
    }
  }

 private:
  fs::path key_;
  std::string address_;
  std::unique_ptr<tavrin::test::SshdServer> server_;
};

// Tavrin with one mirroring profile per site, all in one home of their own.
class TavrinTool {
 public:
  TavrinTool(const Server& server, const std::vector<Site>& sites, const fs::path& scratch,
             int connections)
      : home_(scratch / "tavrin-home") {
    std::vector<tavrin::Profile> profiles;
    for (const auto& site : sites) {
      tavrin::Profile p = server.profile();
      p.id = site.name;
      p.name = p.id;
      p.local_root = site.root.string();
      p.remote_root = server.remote(site.name);
      p.credential_id = "bench";
      p.settle_seconds = 0;
      p.delete_remote = true;
      p.parallel_connections = connections;
      profiles.push_back(p);
    }
    tavrin::ProfileStore(tavrin::AppPaths::from_root(home_, home_)).save(profiles);
    tavrin::test::ProcessOptions po = options();
    po.input = server.password() + "\n";
    const auto r =
        tavrin::test::run_process({tavrin::test::tavrin_exe(), "set-credentials", "--profile",
                                   profiles.front().id, "--username", server.profile().username},
                                  po);
    if (r.status != 0) {
      throw std::runtime_error("set-credentials: " + r.err);
    }
  }

  // Uploads the whole site over an empty baseline, which records it.
  void seed(const Site& site) const {
    const tavrin::AppPaths paths = tavrin::AppPaths::from_root(home_, home_);
    tavrin::StateStore(paths).save(site.name, site.name, site.root, {});
    const tavrin::Json out = upload(site);
    if (out["uploaded"] != site.files) {
      throw std::runtime_error("tavrin upload of " + site.name + " sent " + out["uploaded"].dump() +
                               " files");
    }
  }

  // Records the local folder as what the server holds, for a server folder
  // filled another way.
  void baseline(const Site& site) const {
    const auto r = tavrin::test::run_process(
        {tavrin::test::tavrin_exe(), "baseline", "--profile", site.name}, options());
    if (r.status != 0 || !tavrin::Json::accept(r.out) ||
        tavrin::Json::parse(r.out)["baselined"] != site.files) {
      throw std::runtime_error("tavrin baseline: " + r.err + r.out);
    }
  }

  // A mirroring change run; it must find nothing to do once seeded.
  void no_change(const Site& site) const {
    const tavrin::Json out = upload(site);
    if (out["uploaded"] != 0 || out["deleted"] != 0) {
      throw std::runtime_error("tavrin upload with nothing changed did something: " + out.dump());
    }
  }

  void verify(const Site& site, bool content) const {
    std::vector<std::string> argv = {tavrin::test::tavrin_exe(), "verify", "--profile", site.name};
    if (content) {
      argv.emplace_back("--content");
    }
    const auto r = tavrin::test::run_process(argv, options());
    if (r.status != 0 || !tavrin::Json::accept(r.out)) {
      throw std::runtime_error("tavrin verify (exit " + std::to_string(r.status) + "): " + r.err +
                               r.out);
    }
    const tavrin::Json out = tavrin::Json::parse(r.out);
    // A message would tell of a file not compared, say one without a
    // recorded digest.
    if (out["in_step"] != true || out["checked"] != site.files || out["content"] != content ||
        !out["messages"].empty()) {
      throw std::runtime_error("tavrin verify did not find " + site.name + " in step: " + r.out);
    }
  }

 private:
  tavrin::test::ProcessOptions options() const {
    tavrin::test::ProcessOptions po;
    po.env["TAVRIN_HOME"] = home_.string();
    po.timeout = std::chrono::minutes(60);
    return po;
  }

  tavrin::Json upload(const Site& site) const {
    const auto r = tavrin::test::run_process(
        {tavrin::test::tavrin_exe(), "upload", "--profile", site.name}, options());
    if (r.status != 0 || !tavrin::Json::accept(r.out)) {
      throw std::runtime_error("tavrin upload: " + r.err + r.out);
    }
    tavrin::Json out = tavrin::Json::parse(r.out);
    if (out["failed"] != 0) {
      throw std::runtime_error("tavrin upload: " + r.err + r.out);
    }
    return out;
  }

  fs::path home_;
};

// rclone check of the folder Tavrin keeps; exit 0 only when it matches.
void rclone_check(const Server& server, const Site& site, int checkers, bool download) {
  std::vector<std::string> argv = {"rclone", "check", site.root.string()};
  for (const auto& a : server.rclone_remote(site.name)) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), {download ? "--download" : "--size-only", "--checkers",
                           std::to_string(checkers), "--config", "/dev/null"});
  run_checked(argv, "rclone check");
}

struct Figure {
  std::vector<double> times;
  [[nodiscard]] double median() const {
    auto t = times;
    std::sort(t.begin(), t.end());
    return t.empty() ? 0 : t[t.size() / 2];
  }
  [[nodiscard]] double min() const { return *std::min_element(times.begin(), times.end()); }
  [[nodiscard]] double max() const { return *std::max_element(times.begin(), times.end()); }
};

// What one site on one server and link measured.
struct Case {
  std::string name;
  std::uint64_t bytes = 0;
  Figure verify, no_change, check, content, download;
};

template <typename Work>
void timed(const Server& server, Figure& figure, Work&& work) {
  server.settle();
  const auto start = Clock::now();
  work();
  figure.times.push_back(seconds_since(start));
}

void run_server(const std::string& link, const std::string& protocol, const Server& server,
                const std::vector<Site>& sites, const fs::path& scratch, const Options& o,
                std::vector<Case>& cases) {
  const TavrinTool tavrin(server, sites, scratch, o.connections);
  const bool content = has(o.content_links, link);
  const std::size_t first = cases.size();
  for (const auto& site : sites) {
    const auto start = Clock::now();
    const bool upload = link != "far" || o.far_seed == "upload";
    if (upload) {
      tavrin.seed(site);
    } else {
      fs::copy(site.root, server.local(site.name), fs::copy_options::recursive);
      server.give(server.local(site.name));
      tavrin.baseline(site);
    }
    if (!same_tree(site.root, server.local(site.name))) {
      throw std::runtime_error("the server copy of " + site.name + " differs from the site");
    }
    std::fprintf(stderr, "%s %s: %s %s in %.1f s\n", link.c_str(), protocol.c_str(),
                 site.name.c_str(), upload ? "uploaded" : "copied and baselined",
                 seconds_since(start));
    Case c;
    c.name = link + " " + protocol + ", " + std::to_string(site.files) + " files";
    c.bytes = site.bytes;
    cases.push_back(std::move(c));
  }
  for (int r = 0; r < o.repeat; ++r) {
    for (std::size_t i = 0; i < sites.size(); ++i) {
      const Site& site = sites[i];
      Case& c = cases[first + i];
      timed(server, c.verify, [&] { tavrin.verify(site, false); });
      timed(server, c.no_change, [&] { tavrin.no_change(site); });
      timed(server, c.check, [&] { rclone_check(server, site, o.connections, false); });
      if (content) {
        timed(server, c.content, [&] { tavrin.verify(site, true); });
        timed(server, c.download, [&] { rclone_check(server, site, o.connections, true); });
      }
    }
    std::fprintf(stderr, "%s %s: round %d of %d done\n", link.c_str(), protocol.c_str(), r + 1,
                 o.repeat);
  }
}

std::string cell(double median, double low, double high) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median, low, high);
  return text;
}

std::string seconds(const Figure& f) {
  return cell(f.median(), f.min(), f.max());
}

double megabytes_per_second(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / 1e6 / seconds;
}

std::string throughput(std::uint64_t bytes, const Figure& f) {
  return cell(megabytes_per_second(bytes, f.median()), megabytes_per_second(bytes, f.max()),
              megabytes_per_second(bytes, f.min()));
}

void row(const std::string& what, const char* comparison, const std::string& a,
         const std::string& b, double ratio, bool at_most, double target) {
  const bool met = at_most ? ratio <= target : ratio >= target;
  char goal[32];
  std::snprintf(goal, sizeof goal, "%s %.1f %s", at_most ? "<=" : ">=", target,
                met ? "met" : "MISSED");
  std::printf("%-22s %-30s %-22s %-22s %6.2f  %s\n", what.c_str(), comparison, a.c_str(), b.c_str(),
              ratio, goal);
}

void print(const std::vector<Case>& cases, const Options& o) {
  std::printf(
      "\nmedians in seconds or MB/s (10^6 bytes/s), (min-max) over %d rounds; "
      "%d connections, rclone --checkers %d\n",
      o.repeat, o.connections, o.connections);
  std::printf("%-22s %-30s %-22s %-22s %6s  %s\n", "case", "A / B", "A", "B", "ratio", "target");
  for (const auto& c : cases) {
    row(c.name, "verify / no-change run", seconds(c.verify), seconds(c.no_change),
        c.verify.median() / c.no_change.median(), true, 1.0);
    row(c.name, "rclone check / verify", seconds(c.check), seconds(c.verify),
        c.check.median() / c.verify.median(), false, 2.0);
    if (!c.content.times.empty()) {
      row(c.name, "MB/s verify --content / rclone", throughput(c.bytes, c.content),
          throughput(c.bytes, c.download), c.download.median() / c.content.median(), false, 0.9);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (std::getenv("TAVRIN_TEST_KEYRING") == nullptr) {
      throw std::runtime_error("run through bench/verify/run.sh (it provides a keyring)");
    }
    spdlog::set_level(spdlog::level::off);
    tavrin::test::TempDir scratch;
    const fs::path key = scratch / "peer_key";
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, "ssh-keygen");
    std::mt19937_64 gen(42);
    std::vector<Site> sites;
    for (const auto& size : o.sites) {
      sites.emplace_back(scratch / ("site-" + std::to_string(size.files())), size, o.large_mib,
                         gen);
      const Site& site = sites.back();
      std::size_t folders = 0;
      for (const auto& entry : fs::recursive_directory_iterator(site.root)) {
        folders += entry.is_directory() ? 1 : 0;
      }
      std::printf("%s: %zu files in %zu folders, %.1f MiB\n", site.name.c_str(),
                  files_below(site.root).size(), folders,
                  static_cast<double>(site.bytes) / 1048576.0);
    }
    std::vector<Case> cases;
    int round = 0;
    for (const auto& link : o.links) {
      std::unique_ptr<DelayedLink> delayed;
      std::string address = "127.0.0.1";
      std::string netns;
      if (link == "far") {
        delayed = std::make_unique<DelayedLink>(o.delay_ms, TAVRIN_DELAY_FORWARDER);
        address = DelayedLink::SERVER_ADDRESS;
        netns = delayed->server_namespace();
        std::printf("far: a link with %d ms round trip\n", 2 * o.delay_ms);
      } else if (link != "loop") {
        throw std::runtime_error("unknown link " + link);
      }
      for (const auto& protocol : o.protocols) {
        std::unique_ptr<Server> server;
        if (protocol == "ftp") {
          server = std::make_unique<FtpServer>(address, netns);
        } else if (protocol == "sftp") {
          server = std::make_unique<SftpServer>(key, address, netns);
        } else {
          throw std::runtime_error("unknown protocol " + protocol);
        }
        if (delayed && round++ == 0) {
          delayed->enter_client();
        }
        run_server(link, protocol, *server, sites, scratch / (link + "-" + protocol), o, cases);
      }
    }
    print(cases, o);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "verify_bench: " << e.what() << "\n";
    return 1;
  }
}
