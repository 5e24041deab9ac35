// Measures the folder scanner against the tools a user would compare it with,
// on data generated here, in the same run:
//  (a) a change scan of an unchanged tree of many small files (one metadata
//      reading per file) against `find DIR -printf '%s %T@\n'`;
//  (b) a first scan that digests about 1 GiB in files of mixed sizes against
//      `sha256sum` over the same files;
//  (c) loading and saving the state of (a) (100,000 records) against Python's
//      json module reading and writing the same file the same safe way
//      (temporary file, fsync, rename), timed inside the interpreter;
//  (d) the peak resident memory after (a).
// Every timing is the best of several warm runs, so both sides read from the
// page cache and the ratio compares work, not disk luck. Processor time is
// reported beside wall time because the machine may be shared.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/local/scanner.h"
#include "core/state/paths.h"
#include "core/state/storage.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  long files = 100'000;
  long hash_mib = 1024;
  int runs = 3;
  fs::path work;
  bool keep = false;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw std::runtime_error("missing value after " + arg);
      }
      return argv[++i];
    };
    if (arg == "--files") {
      options.files = std::stol(value());
    } else if (arg == "--hash-mib") {
      options.hash_mib = std::stol(value());
    } else if (arg == "--runs") {
      options.runs = std::stoi(value());
    } else if (arg == "--work") {
      options.work = value();
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  return options;
}

void write_file(const fs::path& path, const char* data, std::size_t size, std::size_t total) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + path.string());
  }
  std::size_t done = 0;
  while (done < total) {
    const std::size_t chunk = std::min(size, total - done);
    if (::write(fd, data, chunk) != static_cast<ssize_t>(chunk)) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    done += chunk;
  }
  ::close(fd);
}

// Incompressible bytes, cheaply.
std::vector<char> noise(std::size_t size, std::uint64_t seed) {
  std::vector<char> out(size);
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// A website-like tree: 20 sections of 50 folders of `files / 1000` pages,
// each a few hundred bytes to a few KiB.
void make_small_tree(const fs::path& root, long files) {
  const std::vector<char> bytes = noise(8192, 42);
  const long per_folder = std::max(1L, files / 1000);
  long made = 0;
  for (int section = 0; made < files; ++section) {
    for (int folder = 0; folder < 50 && made < files; ++folder) {
      const fs::path dir =
          root / ("section-" + std::to_string(section)) / ("Folder_" + std::to_string(folder));
      fs::create_directories(dir);
      for (long i = 0; i < per_folder && made < files; ++i, ++made) {
        const std::size_t size = 200 + static_cast<std::size_t>((made * 7919) % 7000);
        write_file(dir / ("page-" + std::to_string(i) + ".html"), bytes.data(), size, size);
      }
    }
  }
}

// About `mib` MiB: half in a few large files, the rest in medium and small ones.
std::vector<fs::path> make_hash_tree(const fs::path& root, long mib) {
  fs::create_directories(root / "large");
  fs::create_directories(root / "medium");
  fs::create_directories(root / "small");
  const std::vector<char> block = noise(1 << 20, 7);
  std::vector<fs::path> made;
  const auto add = [&](const fs::path& path, std::size_t size) {
    write_file(path, block.data(), block.size(), size);
    made.push_back(path);
  };
  constexpr std::size_t kMiB = 1 << 20;
  const long large = mib / 2 / 128;
  for (long i = 0; i < large; ++i) {
    add(root / "large" / ("video-" + std::to_string(i) + ".mp4"), 128 * kMiB);
  }
  const long rest = mib - large * 128;
  const long medium = rest * 3 / 4 / 4;
  for (long i = 0; i < medium; ++i) {
    add(root / "medium" / ("image-" + std::to_string(i) + ".jpg"),
        4 * kMiB - 4321 * static_cast<std::size_t>(i % 17));
  }
  const long small_bytes = (rest - medium * 4) * static_cast<long>(kMiB);
  long done = 0;
  for (long i = 0; done < small_bytes; ++i) {
    const std::size_t size = 1024 + static_cast<std::size_t>((i * 104729) % (256 * 1024));
    add(root / "small" / ("asset-" + std::to_string(i) + ".js"), size);
    done += static_cast<long>(size);
  }
  return made;
}

struct Cost {
  double wall = 1e300;  // seconds
  double cpu = 1e300;   // user + system seconds, of this process or of the commands it ran
};

double cpu_seconds(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The best of `runs` runs, wall clock and processor time separately: on a
// shared machine the processor time still compares the work done.
Cost best_of(int runs, bool in_children, const std::function<void()>& work) {
  const int who = in_children ? RUSAGE_CHILDREN : RUSAGE_SELF;
  Cost best;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = cpu_seconds(who);
    const auto start = std::chrono::steady_clock::now();
    work();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best.wall = std::min(best.wall, wall);
    best.cpu = std::min(best.cpu, cpu_seconds(who) - cpu_start);
  }
  return best;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

// The peer of (c): Python reads the state file and writes it back the way a
// careful program would, best of `runs`; prints "load save" in seconds.
constexpr const char* PYTHON_PEER = R"(import json, os, sys, time
src, dst, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
best_load = best_save = float("inf")
for _ in range(runs):
    t = time.perf_counter()
    with open(src, encoding="utf-8") as f:
        data = json.load(f)
    best_load = min(best_load, time.perf_counter() - t)
    t = time.perf_counter()
    text = json.dumps(data, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    tmp = dst + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, dst)
    fd = os.open(os.path.dirname(dst), os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    best_save = min(best_save, time.perf_counter() - t)
print(best_load, best_save)
)";

std::string capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run: " + command);
  }
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    out += buf;
  }
  if (::pclose(pipe) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
  return out;
}

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    fs::path work = options.work;
    const bool own_work = work.empty();
    if (own_work) {
      std::string pattern = (fs::temp_directory_path() / "tavrin-scan-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
      }
      work = pattern;
    }
    const fs::path tree = work / "tree";
    const fs::path blobs = work / "blobs";

    // (a) unchanged tree
    std::printf("generating %ld small files in %s ...\n", options.files, tree.c_str());
    make_small_tree(tree, options.files);
    const long rss_before = peak_rss_kib();
    // The state a change run would load: only the records, as a map.
    const tavrin::FileRecords previous = [&] {
      const tavrin::ScanResult baseline = tavrin::scan(tree);
      return tavrin::FileRecords(baseline.records.begin(), baseline.records.end());
    }();
    std::size_t recorded = 0;
    const Cost scan_cost = best_of(options.runs, false, [&] {
      const tavrin::ScanResult again = tavrin::scan(tree, &previous, {"*.tmp", "build/**"});
      recorded = again.records.size();
    });
    const long rss_after = peak_rss_kib();
    const Cost find_cost = best_of(options.runs, true, [&] {
      shell("find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null");
    });
    std::printf(
        "(a) change scan of %zu unchanged files: scanner %.3f s (cpu %.3f s), find %.3f s "
        "(cpu %.3f s), ratio %.2f wall, %.2f cpu\n",
        recorded, scan_cost.wall, scan_cost.cpu, find_cost.wall, find_cost.cpu,
        scan_cost.wall / find_cost.wall, scan_cost.cpu / find_cost.cpu);
    std::printf("(d) peak RSS after (a): %.1f MiB (%.1f MiB before the scans)\n",
                static_cast<double>(rss_after) / 1024, static_cast<double>(rss_before) / 1024);

    // (c) state load and save
    {
      const fs::path home = work / "home";
      const tavrin::AppPaths paths = tavrin::AppPaths::from_root(home, home);
      paths.ensure();
      const tavrin::StateStore states(paths);
      states.save("bench", "bench", tree, previous);
      const fs::path state_file = states.path_for("bench");
      std::size_t loaded = 0;
      const Cost load_cost =
          best_of(options.runs, false, [&] { loaded = states.load("bench")->size(); });
      const Cost save_cost =
          best_of(options.runs, false, [&] { states.save("bench", "bench", tree, previous); });
      const fs::path script = work / "peer.py";
      {
        const std::string text = PYTHON_PEER;
        write_file(script, text.data(), text.size(), text.size());
      }
      const fs::path copy = home / "peer-state.json";
      fs::copy_file(state_file, copy, fs::copy_options::overwrite_existing);
      double py_load = 0;
      double py_save = 0;
      const std::string out = capture("python3 '" + script.string() + "' '" + state_file.string() +
                                      "' '" + copy.string() + "' " + std::to_string(options.runs));
      if (std::sscanf(out.c_str(), "%lf %lf", &py_load, &py_save) != 2) {
        throw std::runtime_error("unexpected output of the Python peer: " + out);
      }
      std::printf(
          "(c) state of %zu records (%.1f MiB): load %.3f s vs Python json %.3f s, ratio %.2f; "
          "save %.3f s vs %.3f s, ratio %.2f\n",
          loaded, static_cast<double>(fs::file_size(state_file)) / (1 << 20), load_cost.wall,
          py_load, load_cost.wall / py_load, save_cost.wall, py_save, save_cost.wall / py_save);
      fs::remove_all(home);
      fs::remove(script);
    }

    // (b) digests
    if (options.hash_mib > 0) {
      std::printf("generating %ld MiB in files of mixed sizes in %s ...\n", options.hash_mib,
                  blobs.c_str());
      (void)make_hash_tree(blobs, options.hash_mib);
      const std::string sha256sum =
          "find '" + blobs.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
      shell(sha256sum);  // warms the page cache for both
      std::size_t digested = 0;
      const Cost hash_cost =
          best_of(options.runs, false, [&] { digested = tavrin::scan(blobs).records.size(); });
      const Cost sum_cost = best_of(options.runs, true, [&] { shell(sha256sum); });
      const double mib = static_cast<double>(options.hash_mib);
      std::printf(
          "(b) first scan digesting %zu files (%.0f MiB): scanner %.3f s (%.0f MiB/s, cpu %.3f s), "
          "sha256sum %.3f s (%.0f MiB/s, cpu %.3f s), ratio %.2f wall, %.2f cpu\n",
          digested, mib, hash_cost.wall, mib / hash_cost.wall, hash_cost.cpu, sum_cost.wall,
          mib / sum_cost.wall, sum_cost.cpu, hash_cost.wall / sum_cost.wall,
          hash_cost.cpu / sum_cost.cpu);
    }

    if (!options.keep) {
      fs::remove_all(tree);
      fs::remove_all(blobs);
      if (own_work) {
        fs::remove(work);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
