// Uploads a generated tree to a ProFTPD on loopback through FTPTransport and
// through lftp, on the same data in the same run, and prints the ratio of
// their times:
//  (a) many small files in many folders, atomic (temporary name and rename)
//      on both sides: Tavrin's default against lftp with xfer:use-temp-file;
//  (b) the same with direct writes on both sides;
//  (c) a few large files, where throughput is what counts.
// Tavrin uploads the way the engine does: one connection per batch, one
// upload call per file, every call walking from the root. Each side writes
// into its own fresh server folder. Times are wall-clock; the machine may be
// shared, so run it twice before trusting a ratio.
//
//   bench/ftp/run.sh [--security ftp|ftps_explicit|ftps_implicit]
//                    [--small-files N] [--large-files K] [--large-mib M]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/transport/ftp/ftp_transport.h"
#include "support/process.h"
#include "support/proftpd_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tavrin::bench::Clock;
using tavrin::bench::files_below;
using tavrin::bench::seconds_since;
using tavrin::bench::write_random;
using tavrin::test::ProftpdOptions;
using tavrin::test::ProftpdServer;

namespace {

struct Options {
  std::string security = "ftp";
  int small_files = 2000;
  int large_files = 3;
  int large_mib = 64;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw std::runtime_error("missing value for " + arg);
      }
      return argv[++i];
    };
    if (arg == "--security") {
      o.security = value();
    } else if (arg == "--small-files") {
      o.small_files = std::stoi(value());
    } else if (arg == "--large-files") {
      o.large_files = std::stoi(value());
    } else if (arg == "--large-mib") {
      o.large_mib = std::stoi(value());
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  return o;
}

std::uintmax_t bytes_below(const fs::path& root) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      total += entry.file_size();
    }
  }
  return total;
}

class Bench {
 public:
  explicit Bench(Options options)
      : options_(std::move(options)), server_(server_options(options_.security)) {
    std::mt19937_64 gen(42);
    std::uniform_int_distribution<std::size_t> small_size(1024, 16 * 1024);
    for (int i = 0; i < options_.small_files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "d%02d/sub%d/file%05d.html", i % 40, i % 3, i);
      write_random(local_ / "small" / name, small_size(gen), gen);
    }
    for (int i = 0; i < options_.large_files; ++i) {
      write_random(local_ / "large" / ("big" + std::to_string(i) + ".bin"),
                   static_cast<std::size_t>(options_.large_mib) * 1024 * 1024, gen);
    }
  }

  // Seconds for uploading `tree` into the server folder `target`.
  double tavrin(const std::string& tree, const std::string& target, bool atomic) {
    tavrin::Profile p;
    p.id = "bench";
    p.name = "bench";
    p.local_root = (local_ / tree).string();
    p.host = "localhost";
    p.port = server_.port();
    p.security = options_.security;
    p.remote_root = "/" + target;
    p.atomic_upload = atomic;
    const auto names = files_below(local_ / tree);
    settle();
    const auto start = Clock::now();
    tavrin::TransportScope t(std::make_unique<tavrin::FTPTransport>(
        p, tavrin::Credential{server_.user(), server_.password()}));
    for (const auto& name : names) {
      t->upload(local_ / tree / name, name);
    }
    return check(seconds_since(start), tree, target);
  }

  double lftp(const std::string& tree, const std::string& target, bool temp_files) {
    const bool tls = options_.security != "ftp";
    std::string script = "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 30; ";
    script += "set mirror:parallel-transfer-count 1; ";
    script += std::string("set xfer:use-temp-file ") + (temp_files ? "yes" : "no") + "; ";
    if (tls) {
      script +=
          "set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:verify-certificate "
          "yes; set ssl:ca-file " +
          tavrin::test::TestPki::instance().ca_cert.string() + "; ";
    } else {
      script += "set ftp:ssl-allow no; ";
    }
    const std::string scheme = options_.security == "ftps_implicit" ? "ftps" : "ftp";
    script += "open -u " + server_.user() + "," + server_.password() + " " + scheme +
              "://localhost:" + std::to_string(server_.port()) + "; ";
    script += "mirror -R --no-perms " + (local_ / tree).string() + " /" + target;
    tavrin::test::ProcessOptions process;
    process.timeout = std::chrono::minutes(30);
    settle();
    const auto start = Clock::now();
    const auto result = tavrin::test::run_process({"lftp", "-c", script}, process);
    const double took = seconds_since(start);
    if (result.status != 0) {
      throw std::runtime_error("lftp failed: " + result.err);
    }
    return check(took, tree, target);
  }

  [[nodiscard]] std::uintmax_t bytes(const std::string& tree) const {
    return bytes_below(local_ / tree);
  }

 private:
  static ProftpdOptions server_options(const std::string& security) {
    const auto ports = tavrin::bench::server_ports();
    ProftpdOptions o;
    o.first_port = ports.listen;
    o.extra_config = {tavrin::bench::proftpd_passive_ports(ports)};
    o.tls = security == "ftps_explicit"   ? ProftpdOptions::Tls::explicit_tls
            : security == "ftps_implicit" ? ProftpdOptions::Tls::implicit_tls
                                          : ProftpdOptions::Tls::none;
    return o;
  }

  // The disk's write-back of what was written before (the generated files,
  // the other side's upload) must not fall into the next side's time.
  static void settle() { ::sync(); }

  // The timing stands only if the server holds exactly the local tree.
  double check(double took, const std::string& tree, const std::string& target) const {
    if (files_below(local_ / tree) != files_below(server_.root() / target) ||
        bytes_below(local_ / tree) != bytes_below(server_.root() / target)) {
      throw std::runtime_error("server copy of " + tree + " in " + target + " differs");
    }
    return took;
  }

  Options options_;
  tavrin::test::TrustTestCa trust_;
  tavrin::test::TempDir local_;
  ProftpdServer server_;
};

void report(const char* what, double ours, double theirs, double mib = 0) {
  std::printf("%-34s tavrin %8.2f s   lftp %8.2f s   ratio %5.2f", what, ours, theirs,
              ours / theirs);
  if (mib > 0) {
    std::printf("   (%.0f vs %.0f MiB/s)", mib / ours, mib / theirs);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    std::printf("security %s, %d small files, %d x %d MiB\n", options.security.c_str(),
                options.small_files, options.large_files, options.large_mib);
    Bench bench(options);
    const double small_atomic = bench.tavrin("small", "t-small-atomic", true);
    const double lftp_small_atomic = bench.lftp("small", "l-small-atomic", true);
    const double small_direct = bench.tavrin("small", "t-small-direct", false);
    const double lftp_small_direct = bench.lftp("small", "l-small-direct", false);
    double large = 0;
    double lftp_large = 0;
    if (options.large_files > 0) {
      large = bench.tavrin("large", "t-large", true);
      lftp_large = bench.lftp("large", "l-large", true);
    }
    report("small files, atomic", small_atomic, lftp_small_atomic);
    report("small files, direct", small_direct, lftp_small_direct);
    if (options.large_files > 0) {
      const double mib = static_cast<double>(bench.bytes("large")) / (1024.0 * 1024.0);
      report("large files", large, lftp_large, mib);
      report("full upload (small atomic + large)", small_atomic + large,
             lftp_small_atomic + lftp_large);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ftp_upload_bench: " << e.what() << "\n";
    return 1;
  }
}
