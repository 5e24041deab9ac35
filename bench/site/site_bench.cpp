// A whole site kept in step with a server, the way a user runs it: the
// built `tavrin` binary against rclone and lftp on the same generated site,
// the same ProFTPD and sshd, on loopback and over a delayed link. For FTP
// and SFTP, each with and without mirroring deletions:
//  - full upload into an empty folder (Tavrin: a change run over an empty
//    baseline, which uploads everything);
//  - a run after some small files changed;
//  - a run with nothing changed.
// Every run is checked against the site afterwards. Prints one table of
// medians with the noise (min-max) and the ratios Tavrin / peer, and for
// FTP a second one of what each tool asked of the server (from ProFTPD's
// command log; how round trips are counted is printed above it). A peer
// whose run fails ends the benchmark with its message and a non-zero exit,
// never with a missing figure.
//
// The delayed link is two network namespaces of this benchmark joined by
// sftp_delay_forwarder, with a blackhole route for their subnet in the root
// namespace while they exist; nothing else is ever a target. The servers
// listen, and take their passive ports, below the ephemeral port range.
//
//   bench/site/run.sh [--small N] [--medium N] [--large N] [--large-mib M]
//                     [--changed C] [--repeat R] [--delay-ms D]
//                     [--links loop,far] [--protocols ftp,sftp]
//                     [--peers rclone,lftp] [--far-peers rclone]
//                     [--connections N]

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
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
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavrin::bench::Clock;
using tavrin::bench::DelayedLink;
using tavrin::bench::files_below;
using tavrin::bench::run_checked;
using tavrin::bench::same_tree;
using tavrin::bench::seconds_since;
using tavrin::bench::server_ports;
using tavrin::bench::write_random;

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) {
      out.push_back(item);
    }
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct Options {
  int small = 4900;
  int medium = 100;
  int large = 5;
  int large_mib = 20;
  int changed = 50;
  int repeat = 3;
  int delay_ms = 10;
  int connections = 0;  // 0: the profile's own setting
  std::vector<std::string> links = {"loop", "far"};
  std::vector<std::string> protocols = {"ftp", "sftp"};
  std::vector<std::string> peers = {"rclone", "lftp"};
  std::vector<std::string> far_peers = {"rclone"};
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      throw std::runtime_error("missing value for " + arg);
    }
    const std::string value = argv[++i];
    if (arg == "--links") {
      o.links = split(value);
    } else if (arg == "--protocols") {
      o.protocols = split(value);
    } else if (arg == "--peers") {
      o.peers = split(value);
    } else if (arg == "--far-peers") {
      o.far_peers = split(value);
    } else {
      const int n = std::stoi(value);
      if (arg == "--small") {
        o.small = n;
      } else if (arg == "--medium") {
        o.medium = n;
      } else if (arg == "--large") {
        o.large = n;
      } else if (arg == "--large-mib") {
        o.large_mib = n;
      } else if (arg == "--changed") {
        o.changed = n;
      } else if (arg == "--repeat") {
        o.repeat = std::max(1, n);
      } else if (arg == "--delay-ms") {
        o.delay_ms = n;
      } else if (arg == "--connections") {
        o.connections = n;
      } else {
        throw std::runtime_error("unknown argument " + arg);
      }
    }
  }
  return o;
}

// The generated site: 52 folders with 10 subfolders each, small files
// spread over all of them, some medium ones, a few large ones.
struct Site {
  fs::path root;
  std::vector<fs::path> small;
  std::uint64_t bytes = 0;

  Site(fs::path where, const Options& o, std::mt19937_64& gen) : root(std::move(where)) {
    std::vector<std::string> folders;
    for (int top = 0; top < 52; ++top) {
      const std::string name = "s" + std::to_string(top);
      folders.push_back(name);
      for (int sub = 0; sub < 10; ++sub) {
        folders.push_back(name + "/p" + std::to_string(sub));
      }
    }
    std::uniform_int_distribution<std::size_t> small_size(1024, 16 * 1024);
    std::uniform_int_distribution<std::size_t> medium_size(64 * 1024, 512 * 1024);
    for (int i = 0; i < o.small; ++i) {
      small.push_back(root / folders[static_cast<std::size_t>(i) % folders.size()] /
                      ("page" + std::to_string(i) + ".html"));
      write(small.back(), small_size(gen), gen);
    }
    for (int i = 0; i < o.medium; ++i) {
      write(root / folders[static_cast<std::size_t>(i * 7) % folders.size()] /
                ("image" + std::to_string(i) + ".jpg"),
            medium_size(gen), gen);
    }
    for (int i = 0; i < o.large; ++i) {
      write(root / folders[static_cast<std::size_t>(i)] / ("video" + std::to_string(i) + ".mp4"),
            static_cast<std::size_t>(o.large_mib) * 1024 * 1024, gen);
    }
  }

  // New content of another size (so that no peer can miss the change by
  // comparing sizes only), with a time in the past beyond any settle time.
  void change(int count, std::mt19937_64& gen) const {
    std::uniform_int_distribution<std::size_t> small_size(1024, 16 * 1024);
    for (int i = 0; i < count && !small.empty(); ++i) {
      const fs::path& path =
          small[static_cast<std::size_t>(i) * small.size() / static_cast<std::size_t>(count)];
      const auto old = fs::file_size(path);
      std::size_t size = small_size(gen);
      if (size == old) {
        ++size;
      }
      write_random(path, size, gen);
    }
  }

 private:
  void write(const fs::path& path, std::size_t size, std::mt19937_64& gen) {
    write_random(path, size, gen);
    bytes += size;
  }
};

// One command as ProFTPD logged it once done: its session (one server
// process per connection), the time in milliseconds, the command's name
// (only the name: a PASS line never carries the password).
struct LoggedCommand {
  long session = 0;
  std::int64_t ms = 0;
  std::string name;
};

// What one run asked of the FTP server.
struct Wire {
  std::size_t commands = 0;
  std::size_t stored = 0;    // STOR and APPE: files written
  std::size_t sessions = 0;  // connections
  // Per connection: its first command, and every command done at least
  // `gap_ms` after the connection's previous one, which means the client
  // waited for a reply before sending it; summed over connections. None
  // without a delayed link (nothing tells waiting from pipelining there).
  std::optional<std::size_t> round_trips;
};

Wire wire_of(const std::vector<LoggedCommand>& commands, int gap_ms) {
  Wire w;
  std::map<long, std::int64_t> last;  // session -> time of its previous command
  std::size_t trips = 0;
  for (const auto& c : commands) {
    ++w.commands;
    if (c.name == "STOR" || c.name == "APPE") {
      ++w.stored;
    }
    const auto [it, first] = last.try_emplace(c.session, c.ms);
    if (first || c.ms - it->second >= gap_ms) {
      ++trips;
    }
    it->second = c.ms;
  }
  w.sessions = last.size();
  if (gap_ms > 0) {
    w.round_trips = trips;
  }
  return w;
}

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
  [[nodiscard]] virtual std::string lftp_open() const = 0;
  // Where the server's record of commands stands now; what it holds since.
  [[nodiscard]] virtual std::size_t wire_mark() const { return 0; }
  [[nodiscard]] virtual std::optional<Wire> wire_since(std::size_t /*mark*/) const {
    return std::nullopt;
  }
};

class FtpServer : public Server {
 public:
  // `gap_ms`: half the link's round trip, 0 on loopback.
  FtpServer(const std::string& address, const std::string& netns, int gap_ms)
      : address_(address), gap_ms_(gap_ms) {
    const auto ports = server_ports();
    tavrin::test::ProftpdOptions o;
    o.listen_address = address;
    o.network_namespace = netns;
    o.first_port = ports.listen;
    // Every command of every session with the millisecond it was done:
    // %P is the session's server process, %m the command's name alone.
    o.extra_config = {tavrin::bench::proftpd_passive_ports(ports),
                      "LogFormat benchwire \"%P %{epoch} %{millisecs} %m\"",
                      "ExtendedLog \"" + log_.string() + "\" ALL benchwire"};
    server_ = std::make_unique<tavrin::test::ProftpdServer>(o);
    std::fprintf(stderr, "ftp server at %s:%d, passive ports %d-%d\n", address.c_str(),
                 server_->port(), ports.passive_first, ports.passive_last);
    obscured_ = tavrin::bench::rclone_obscured(server_->password());
  }
  std::size_t wire_mark() const override { return logged().size(); }
  std::optional<Wire> wire_since(std::size_t mark) const override {
    auto commands = logged();
    commands.erase(commands.begin(),
                   commands.begin() + static_cast<std::ptrdiff_t>(std::min(mark, commands.size())));
    return wire_of(commands, gap_ms_);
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
  std::string lftp_open() const override {
    return "open -u " + server_->user() + "," + server_->password() + " ftp://" + address_ + ":" +
           std::to_string(server_->port());
  }

 private:
  std::vector<LoggedCommand> logged() const {
    std::vector<LoggedCommand> out;
    std::ifstream in(log_);
    LoggedCommand c;
    std::int64_t seconds = 0;
    int millis = 0;
    while (in >> c.session >> seconds >> millis >> c.name) {
      c.ms = seconds * 1000 + millis;
      out.push_back(c);
    }
    return out;
  }

  std::string address_;
  int gap_ms_;
  tavrin::test::TempDir log_dir_;
  fs::path log_ = log_dir_ / "wire.log";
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
    o.first_port = server_ports().listen;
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
  std::string lftp_open() const override {
    const std::string connect =
        "ssh -a -x -o UserKnownHostsFile=/dev/null -o "
        "StrictHostKeyChecking=no -o BatchMode=yes -o IdentitiesOnly=yes "
        "-o LogLevel=ERROR -i " +
        key_.string();
    return "set sftp:connect-program \"" + connect + "\"; open -u " +
           tavrin::test::SshdServer::user() + ", sftp://" + address_ + ":" +
           std::to_string(server_->port());
  }

 private:
  fs::path key_;
  std::string address_;
  std::unique_ptr<tavrin::test::SshdServer> server_;
};

// A tool that brings the site into one folder of the server, mirroring
// deletions or not.
class Tool {
 public:
  virtual ~Tool() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  // Forgets what it knows of the folder before a full upload.
  virtual void reset(bool /*mirror*/) {}
  virtual void run(bool mirror) = 0;
  [[nodiscard]] virtual std::string target(bool mirror) const = 0;
};

class TavrinTool : public Tool {
 public:
  TavrinTool(const Server& server, const Site& site, const fs::path& scratch, int connections)
      : site_(site), home_(scratch / "tavrin-home"), connections_(connections) {
    std::vector<tavrin::Profile> profiles;
    for (const bool mirror : {false, true}) {
      tavrin::Profile p = server.profile();
      p.id = id(mirror);
      p.name = p.id;
      p.local_root = site.root.string();
      p.remote_root = server.remote(target(mirror));
      p.credential_id = "bench";
      p.settle_seconds = 0;
      p.delete_remote = mirror;
      profiles.push_back(p);
    }
    tavrin::ProfileStore(tavrin::AppPaths::from_root(home_, home_)).save(profiles);
    tavrin::test::ProcessOptions po = options();
    po.input = server.password() + "\n";
    const auto r =
        tavrin::test::run_process({tavrin::test::tavrin_exe(), "set-credentials", "--profile",
                                   id(false), "--username", server.profile().username},
                                  po);
    if (r.status != 0) {
      throw std::runtime_error("set-credentials: " + r.err);
    }
  }
  std::string name() const override { return "tavrin"; }
  std::string target(bool mirror) const override { return mirror ? "tavrin-m" : "tavrin"; }
  void reset(bool mirror) override {
    // An empty baseline: the next change run uploads every file.
    const tavrin::AppPaths paths = tavrin::AppPaths::from_root(home_, home_);
    tavrin::StateStore(paths).save(id(mirror), id(mirror), site_.root, {});
  }
  void run(bool mirror) override {
    std::vector<std::string> argv = {tavrin::test::tavrin_exe(), "upload", "--profile", id(mirror)};
    if (connections_ > 0) {
      argv.push_back("--connections");
      argv.push_back(std::to_string(connections_));
    }
    tavrin::test::ProcessOptions po = options();
    po.timeout = std::chrono::minutes(60);
    const auto r = tavrin::test::run_process(argv, po);
    if (r.status != 0 || !tavrin::Json::accept(r.out) ||
        tavrin::Json::parse(r.out)["failed"] != 0) {
      throw std::runtime_error("tavrin upload: " + r.err + r.out);
    }
  }

 private:
  static std::string id(bool mirror) { return mirror ? "bench-m" : "bench"; }
  tavrin::test::ProcessOptions options() const {
    tavrin::test::ProcessOptions po;
    po.env["TAVRIN_HOME"] = home_.string();
    return po;
  }
  const Site& site_;
  fs::path home_;
  int connections_;
};

class RcloneTool : public Tool {
 public:
  RcloneTool(const Server& server, const Site& site) : server_(server), site_(site) {}
  std::string name() const override { return "rclone"; }
  std::string target(bool mirror) const override { return mirror ? "rclone-m" : "rclone"; }
  void run(bool mirror) override {
    std::vector<std::string> argv = {"rclone", mirror ? "sync" : "copy", site_.root.string()};
    for (const auto& a : server_.rclone_remote(target(mirror))) {
      argv.push_back(a);
    }
    argv.push_back("--config");
    argv.push_back("/dev/null");
    run_checked(argv, "rclone");
  }

 private:
  const Server& server_;
  const Site& site_;
};

class LftpTool : public Tool {
 public:
  LftpTool(const Server& server, const Site& site) : server_(server), site_(site) {}
  std::string name() const override { return "lftp"; }
  std::string target(bool mirror) const override { return mirror ? "lftp-m" : "lftp"; }
  void run(bool mirror) override {
    const std::string script = "set cmd:fail-exit yes; set net:max-retries 1; " +
                               server_.lftp_open() + "; mirror -R --no-perms " +
                               (mirror ? "--delete " : "") + site_.root.string() + " " +
                               server_.remote(target(mirror));
    run_checked({"lftp", "-c", script}, "lftp");
  }

 private:
  const Server& server_;
  const Site& site_;
};

struct Figure {
  std::vector<double> times;
  std::vector<Wire> wires;  // FTP only, one per round
  [[nodiscard]] double median() const {
    auto t = times;
    std::sort(t.begin(), t.end());
    return t.empty() ? 0 : t[t.size() / 2];
  }
  [[nodiscard]] double min() const { return *std::min_element(times.begin(), times.end()); }
  [[nodiscard]] double max() const { return *std::max_element(times.begin(), times.end()); }
};

// case name -> tool name -> times
using Table = std::map<std::string, std::map<std::string, Figure>>;

void measure(Table& table, const std::string& what, Tool& tool, bool mirror, const Server& server,
             const Site& site) {
  const std::size_t mark = server.wire_mark();
  const auto start = Clock::now();
  try {
    tool.run(mirror);
  } catch (const std::exception& e) {
    throw std::runtime_error(tool.name() + " failed in \"" + what + "\": " + e.what());
  }
  Figure& figure = table[what][tool.name()];
  figure.times.push_back(seconds_since(start));
  if (!same_tree(site.root, server.local(tool.target(mirror)))) {
    throw std::runtime_error(tool.name() + ": the server copy differs from the site after " + what);
  }
  // Read after the comparison, which gives the server time to log the
  // last commands of the run.
  if (auto wire = server.wire_since(mark)) {
    figure.wires.push_back(*wire);
  }
}

void run_link(const std::string& link, const std::string& protocol, Server& server, Site& site,
              const fs::path& scratch, const Options& o, std::mt19937_64& gen,
              const std::vector<std::string>& peers, std::vector<std::string>& order,
              Table& table) {
  std::vector<std::unique_ptr<Tool>> tools;
  tools.push_back(std::make_unique<TavrinTool>(server, site, scratch, o.connections));
  if (has(peers, "rclone")) {
    tools.push_back(std::make_unique<RcloneTool>(server, site));
  }
  if (has(peers, "lftp")) {
    tools.push_back(std::make_unique<LftpTool>(server, site));
  }
  const std::string prefix = link + " " + protocol + ", ";
  for (int r = 0; r < o.repeat; ++r) {
    for (const bool mirror : {false, true}) {
      const std::string suffix = mirror ? ", mirroring" : "";
      const std::string full = prefix + "full upload" + suffix;
      const std::string changed = prefix + std::to_string(o.changed) + " changed" + suffix;
      const std::string nothing = prefix + "nothing changed" + suffix;
      if (r == 0) {
        order.insert(order.end(), {full, changed, nothing});
      }
      for (auto& tool : tools) {
        fs::remove_all(server.local(tool->target(mirror)));
        tool->reset(mirror);
        measure(table, full, *tool, mirror, server, site);
      }
      // A second or more between the runs and the change, so that peers
      // comparing times to the second see it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      site.change(o.changed, gen);
      for (auto& tool : tools) {
        measure(table, changed, *tool, mirror, server, site);
      }
      for (auto& tool : tools) {
        measure(table, nothing, *tool, mirror, server, site);
      }
      std::fprintf(stderr, "%s%s: round %d of %d done\n", prefix.c_str(),
                   mirror ? "mirroring" : "plain", r + 1, o.repeat);
    }
  }
}

constexpr const char* TOOLS[] = {"tavrin", "rclone", "lftp"};

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Per file stored; totals for a run that stores nothing.
std::string wire_cell(const std::vector<Wire>& wires) {
  std::vector<double> commands, trips, sessions;
  bool per_file = true;
  bool estimated = true;
  for (const auto& w : wires) {
    per_file = per_file && w.stored > 0;
    estimated = estimated && w.round_trips.has_value();
  }
  for (const auto& w : wires) {
    const double files = per_file ? static_cast<double>(w.stored) : 1.0;
    commands.push_back(static_cast<double>(w.commands) / files);
    trips.push_back(estimated ? static_cast<double>(*w.round_trips) / files : 0.0);
    sessions.push_back(static_cast<double>(w.sessions));
  }
  char text[64];
  if (estimated) {
    std::snprintf(text, sizeof text, "%.2f %.2f %.0f%s", median_of(commands), median_of(trips),
                  median_of(sessions), per_file ? "" : " total");
  } else {
    std::snprintf(text, sizeof text, "%.2f - %.0f%s", median_of(commands), median_of(sessions),
                  per_file ? "" : " total");
  }
  return text;
}

void print_wire(const Table& table, const std::vector<std::string>& order, int delay_ms) {
  std::vector<std::string> rows;
  for (const auto& what : order) {
    const auto& row = table.at(what);
    if (std::any_of(row.begin(), row.end(),
                    [](const auto& t) { return !t.second.wires.empty(); })) {
      rows.push_back(what);
    }
  }
  if (rows.empty()) {
    return;
  }
  std::printf(
      "\nFTP on the wire, from ProFTPD's command log (each command with its connection and the\n"
      "millisecond it was done); medians over the rounds, per file stored (STOR/APPE):\n"
      "  cmd   commands per file, logins, listings and folder commands included\n"
      "  rt    round trips per file and connection, estimated over the delayed link: on each\n"
      "        connection its first command and every command done at least %d ms (half the\n"
      "        round trip) after the connection's previous one count as one round trip (the\n"
      "        client waited for a reply); a command done sooner was pipelined behind the one\n"
      "        before. Summed over the connections, divided by the files stored. Commands are\n"
      "        logged once done, so a transfer's time falls in its command's gap. No estimate on\n"
      "        loopback (\"-\"): nothing there tells waiting from pipelining.\n"
      "  conn  connections of the run\n"
      "  a run that stores no file shows its totals (\"total\")\n",
      delay_ms);
  std::printf("%-40s %-24s %-24s %-24s\n", "run (cmd rt conn)", "tavrin", "rclone", "lftp");
  for (const auto& what : rows) {
    const auto& row = table.at(what);
    std::printf("%-40s", what.c_str());
    for (const char* tool : TOOLS) {
      const auto it = row.find(tool);
      std::printf(" %-24s", it == row.end() || it->second.wires.empty()
                                ? "-"
                                : wire_cell(it->second.wires).c_str());
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

void print(const Table& table, const std::vector<std::string>& order) {
  std::printf("\nmedians in seconds, (min-max) over the rounds; ratio = tavrin / peer\n");
  std::printf("%-40s %-22s %-22s %-22s %8s %8s\n", "run", "tavrin", "rclone", "lftp", "/rclone",
              "/lftp");
  for (const auto& what : order) {
    const auto& row = table.at(what);
    std::printf("%-40s", what.c_str());
    for (const char* tool : TOOLS) {
      const auto it = row.find(tool);
      if (it == row.end()) {
        std::printf(" %-22s", "-");
        continue;
      }
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.2f (%.2f-%.2f)", it->second.median(), it->second.min(),
                    it->second.max());
      std::printf(" %-22s", cell);
    }
    const double ours = row.at("tavrin").median();
    for (const char* peer : {"rclone", "lftp"}) {
      const auto it = row.find(peer);
      if (it == row.end()) {
        std::printf(" %8s", "-");
      } else {
        std::printf(" %8.2f", ours / it->second.median());
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (std::getenv("TAVRIN_TEST_KEYRING") == nullptr) {
      throw std::runtime_error("run through bench/site/run.sh (it provides a keyring)");
    }
    spdlog::set_level(spdlog::level::off);
    tavrin::test::TempDir scratch;
    const fs::path key = scratch / "peer_key";
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, "ssh-keygen");
    std::mt19937_64 gen(42);
    Site site(scratch / "site", o, gen);
    std::printf("site: %zu files in 572 folders, %.1f MiB; %d small files change\n",
                files_below(site.root).size(), static_cast<double>(site.bytes) / 1048576.0,
                o.changed);
    Table table;
    std::vector<std::string> order;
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
          server = std::make_unique<FtpServer>(address, netns, link == "far" ? o.delay_ms : 0);
        } else if (protocol == "sftp") {
          server = std::make_unique<SftpServer>(key, address, netns);
        } else {
          throw std::runtime_error("unknown protocol " + protocol);
        }
        if (delayed && round++ == 0) {
          delayed->enter_client();
        }
        run_link(link, protocol, *server, site, scratch / (link + "-" + protocol), o, gen,
                 link == "far" ? o.far_peers : o.peers, order, table);
      }
    }
    print(table, order);
    print_wire(table, order, o.delay_ms);
    return 0;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << "site_bench: FAILED, no figures: " << e.what() << "\n";
    return 1;
  }
}
