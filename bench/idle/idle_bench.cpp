// What an idle profile costs, measured on the built program as a user runs
// it, on a generated website of small files with a baseline taken and
// nothing changed since:
//  (a) `tavrin upload --profile big` against `find DIR -printf '%s %T@\n'`,
//      whole processes, median of several runs, wall and processor time;
//  (b) the peak resident memory of that upload;
//  (c) whether the state file was left alone (same inode, same time);
//  (d) `tavrin watch --profile big --interval 2` over the same tree for a
//      while: processor time in total, and whether anything in the state
//      folder was written.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/state/paths.h"
#include "core/state/storage.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Options {
  long files = 100'000;
  int runs = 7;
  int watch_seconds = 20;
  fs::path work;
  bool keep = false;
  std::string tavrin = TAVRIN_EXE;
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
    } else if (arg == "--runs") {
      options.runs = std::stoi(value());
    } else if (arg == "--watch-seconds") {
      options.watch_seconds = std::stoi(value());
    } else if (arg == "--work") {
      options.work = value();
    } else if (arg == "--tavrin") {
      options.tavrin = value();
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  return options;
}

// 11 sections of 100 folders, the files spread evenly, a few hundred bytes
// to a few KiB each, all dated an hour back.
void make_tree(const fs::path& root, long files) {
  const std::string bytes(8192, 'x');
  const long folders = 1100;
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (long made = 0; made < files; ++made) {
    const long folder = made % folders;
    const fs::path dir = root / ("section-" + std::to_string(folder / 100)) /
                         ("folder-" + std::to_string(folder % 100));
    if (made < folders) {
      fs::create_directories(dir);
    }
    const fs::path file = dir / ("page-" + std::to_string(made / folders) + ".html");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::size_t size = 200 + static_cast<std::size_t>((made * 7919) % 7000);
    if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("cannot write " + file.string());
    }
    ::close(fd);
    fs::last_write_time(file, past);
  }
}

struct Cost {
  double wall = 0;
  double cpu = 0;
  double peak_mib = 0;
  int status = 0;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_extra,
            const char* out_path) {
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env_extra);
  for (char** e = environ; *e != nullptr; ++e) {
    env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Cost finish(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    throw std::runtime_error("wait4 failed");
  }
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  cost.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return cost;
}

Cost run(const std::vector<std::string>& args, const std::vector<std::string>& env,
         const char* out = "/dev/null") {
  const auto start = std::chrono::steady_clock::now();
  return finish(spawn(args, env, out), start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Every entry below `dir` with its inode, size and times: a write anywhere
// changes this.
std::map<std::string, std::tuple<ino_t, off_t, long, long>> snapshot(const fs::path& dir) {
  std::map<std::string, std::tuple<ino_t, off_t, long, long>> out;
  const auto add = [&](const fs::path& p) {
    struct stat info {};
    if (::lstat(p.c_str(), &info) == 0) {
      out[p.string()] = {info.st_ino, info.st_size,
                         info.st_mtim.tv_sec * 1'000'000'000L + info.st_mtim.tv_nsec,
                         info.st_ctim.tv_sec * 1'000'000'000L + info.st_ctim.tv_nsec};
    }
  };
  add(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    add(entry.path());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    fs::path work = options.work;
    const bool own_work = work.empty();
    if (own_work) {
      std::string pattern = (fs::temp_directory_path() / "tavrin-idle-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
      }
      work = pattern;
    }
    const fs::path tree = work / "tree";
    const fs::path home = work / "home";
    std::printf("generating %ld files in %s ...\n", options.files, tree.c_str());
    make_tree(tree, options.files);

    const tavrin::AppPaths paths = tavrin::AppPaths::from_root(home, home);
    paths.ensure();
    tavrin::Profile profile;
    profile.id = "big";
    profile.name = "Big";
    profile.local_root = tree.string();
    profile.host = "127.0.0.1";
    profile.port = 9;  // never contacted: nothing changes
    profile.credential_id = "profile-big";
    profile.settle_seconds = 2;
    tavrin::ProfileStore(paths).save({profile});
    const std::vector<std::string> env = {"TAVRIN_HOME=" + home.string()};
    const std::vector<std::string> upload = {options.tavrin, "upload", "--profile", "big"};
    if (run({options.tavrin, "baseline", "--profile", "big"}, env).status != 0) {
      throw std::runtime_error("baseline failed");
    }
    const fs::path state = tavrin::StateStore(paths).path_for("big");
    const std::vector<std::string> find = {"/usr/bin/find", tree.string(), "-printf", "%s %T@\\n"};
    // Warm both, so each side reads from the page cache.
    (void)run(upload, env);
    (void)run(find, env);

    const auto state_before = snapshot(home / "state");
    std::vector<double> up_wall, up_cpu, up_peak, find_wall, find_cpu, find_peak;
    for (int i = 0; i < options.runs; ++i) {
      const Cost u = run(upload, env);
      if (u.status != 0) {
        throw std::runtime_error("upload failed with status " + std::to_string(u.status));
      }
      up_wall.push_back(u.wall);
      up_cpu.push_back(u.cpu);
      up_peak.push_back(u.peak_mib);
      const Cost f = run(find, env);
      find_wall.push_back(f.wall);
      find_cpu.push_back(f.cpu);
      find_peak.push_back(f.peak_mib);
    }
    const bool state_untouched = snapshot(home / "state") == state_before;
    std::printf(
        "(a) no-change upload of %ld files, median of %d: tavrin %.3f s (cpu %.3f s), find %.3f s "
        "(cpu %.3f s), ratio %.2f wall, %.2f cpu\n",
        options.files, options.runs, median(up_wall), median(up_cpu), median(find_wall),
        median(find_cpu), median(up_wall) / median(find_wall), median(up_cpu) / median(find_cpu));
    std::printf("(b) peak memory: tavrin %.1f MiB (largest run %.1f MiB), find %.1f MiB\n",
                median(up_peak), *std::max_element(up_peak.begin(), up_peak.end()),
                median(find_peak));
    std::printf("(c) state file %s (%.1f MiB): %s\n", state.c_str(),
                static_cast<double>(fs::file_size(state)) / (1 << 20),
                state_untouched ? "untouched (same inode and times)" : "WRITTEN");

    // (d) the monitor over the quiet tree.
    const auto before_watch = snapshot(home / "state");
    const fs::path watch_out = work / "watch.out";
    const auto start = std::chrono::steady_clock::now();
    const pid_t watcher = spawn({options.tavrin, "watch", "--profile", "big", "--interval", "2"},
                                env, watch_out.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(options.watch_seconds));
    ::kill(watcher, SIGINT);
    const Cost watched = finish(watcher, start);
    const bool watch_untouched = snapshot(home / "state") == before_watch;
    long passes = 0;
    {
      FILE* f = std::fopen(watch_out.c_str(), "r");
      char line[512];
      while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        passes += std::string(line).starts_with("big: ") ? 1 : 0;
      }
      if (f != nullptr) {
        std::fclose(f);
      }
    }
    std::printf(
        "(d) watch --interval 2 for %.1f s: %ld passes, cpu %.3f s in total, peak %.1f MiB, "
        "state folder %s\n",
        watched.wall, passes, watched.cpu, watched.peak_mib,
        watch_untouched ? "untouched" : "WRITTEN");
    std::printf("    (the first pass reads the tree and the state in full: %.3f s of cpu as (a))\n",
                median(up_cpu));

    if (!options.keep) {
      fs::remove_all(work);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
