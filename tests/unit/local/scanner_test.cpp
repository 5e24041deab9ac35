#include "core/local/scanner.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "platform/utf8_path.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

constexpr std::int64_t kSecond = 1'000'000'000;
// The finest step of a file time: NTFS counts in 100 ns.
#ifdef _WIN32
constexpr std::int64_t kTimeStep = 100;
#else
constexpr std::int64_t kTimeStep = 1;
#endif

std::int64_t now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

void set_mtime_ns(const fs::path& path, std::int64_t ns) {
#ifdef _WIN32
  // 100 ns steps since 1601.
  const std::int64_t ticks = ns / 100 + 116'444'736'000'000'000;
  const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  const FILETIME modified{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const BOOL set = SetFileTime(file, nullptr, nullptr, &modified);
  CloseHandle(file);
  ASSERT_TRUE(set) << path;
#else
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / kSecond, ns % kSecond}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
#endif
}

std::vector<std::string> names_of(const ScanRecords& records) {
  std::vector<std::string> names;
  for (const auto& [name, record] : records) {
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> names_of(const std::vector<WalkedFile>& files) {
  std::vector<std::string> names;
  for (const auto& [name, path] : files) {
    names.push_back(name);
  }
  return names;
}

#ifndef _WIN32
// Root reads everything regardless of permission bits. Runs `body` on a
// thread without the two capabilities that allow this (capabilities belong
// to a thread on Linux), so chmod makes files and folders unreadable there as
// it does for any user.
template <typename Body>
auto as_ordinary_user(Body body) -> decltype(body()) {
  std::exception_ptr failure;
  std::optional<decltype(body())> value;
  std::thread worker([&] {
    try {
      if (::geteuid() == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) {
          throw std::runtime_error("capget failed");
        }
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &header, data) != 0) {
          throw std::runtime_error("capset failed");
        }
      }
      value.emplace(body());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*value);
}

// Holds every open of one file until `on_open` has run, then allows or denies
// it: a fault injected exactly between the scan's first metadata reading and
// its reading of the bytes. Needs fanotify permission events (root).
class OpenGate {
 public:
  enum class Verdict { allow, deny };

  OpenGate(const fs::path& path, std::function<Verdict()> on_open) : on_open_(std::move(on_open)) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0) {
      return;
    }
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    responder_ = std::thread([this] { respond(); });
  }

  ~OpenGate() {
    stop_ = true;
    if (responder_.joinable()) {
      responder_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);  // lets any open still waiting through
    }
  }

  [[nodiscard]] bool available() const { return fd_ >= 0; }
  [[nodiscard]] int opens() const { return opens_; }

 private:
  void respond() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) {
        continue;
      }
      alignas(fanotify_event_metadata) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        continue;
      }
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
      ssize_t left = n;
      while (FAN_EVENT_OK(event, left)) {
        ++opens_;
        const Verdict verdict = on_open_();
        fanotify_response response{
            event->fd, static_cast<__u32>(verdict == Verdict::allow ? FAN_ALLOW : FAN_DENY)};
        (void)::write(fd_, &response, sizeof response);
        ::close(event->fd);
        event = FAN_EVENT_NEXT(event, left);
      }
    }
  }

  std::function<Verdict()> on_open_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> opens_{0};
  std::thread responder_;
};
#endif

TEST(Scanner, PatternsFoldCaseAndApplyToLastNameOrWholePath) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    bool excluded;
  };
  const Case cases[] = {
      {"Docs/Notes.Tmp", {"*.TMP"}, true},
      {"Docs/Notes.Tmp", {"*.tmp"}, true},
      {"a/b/thumbs.db", {"Thumbs.db"}, true},
      {"build", {"build/**"}, true},
      {"build/app.js", {"build/**"}, true},
      {"Build/x/y.css", {"build/**"}, true},
      {"src/build/app.js", {"build/**"}, false},
      {"build", {"build//**"}, true},
      {"src/build", {"build"}, true},          // a plain name applies at every depth
      {"src/build/app.js", {"build"}, false},  // the walk prunes the folder instead
      {"img/a.psd", {"img/*.psd"}, true},
      {"img/x/a.psd", {"img/*.psd"}, true},
      {"site/img/a.psd", {"img/*.psd"}, false},
      {"assets/a.psd", {"assets\\*.psd"}, true},
      {"assets\\a.psd", {"assets/*.psd"}, true},
      {"STRASSE.txt", {"straße.*"}, true},  // full folding on both sides
      {"Straße.txt", {"STRASSE.TXT"}, true},
      {"a.txt", {}, false},
      {"a.txt", {"*.tmp", "*.log"}, false},
      {"x/debug.log", {"*.tmp", "*.log"}, true},
      {"any/thing", {"**"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.name, c.patterns), c.excluded) << c.name << " " << c.patterns.size();
  }
}

TEST(Scanner, WalkSortsByFoldedNameAndGivesFullPaths) {
  TempDir dir;
  for (const char* name : {"c.txt", "b/c.txt", "B.txt", "a.txt", ".htaccess", "strasse.txt",
                           "Straße.txt", "Z/a.txt", "z/b.txt", "Z/c.txt", "b-c.txt", "b0.txt"}) {
    write_text(dir / name, name);
  }
  const std::vector<WalkedFile> files = iter_files(dir.path(), {});
  // "." (0x2E) sorts before "/" (0x2F), "/" before "0"; equal folded names
  // by their bytes; the folders "Z" and "z" fold alike, so their files mix.
  // On Windows they are one folder, named as first made.
#ifdef _WIN32
  const char* const z_b = "Z/b.txt";
#else
  const char* const z_b = "z/b.txt";
#endif
  EXPECT_EQ(names_of(files), (std::vector<std::string>{".htaccess", "a.txt", "b-c.txt", "B.txt",
                                                       "b/c.txt", "b0.txt", "c.txt", "Straße.txt",
                                                       "strasse.txt", "Z/a.txt", z_b, "Z/c.txt"}));
  for (const auto& [name, path] : files) {
    EXPECT_EQ(path, dir.path() / platform::path_from_utf8(name));
  }

  const ScanResult result = scan(dir.path());
  EXPECT_EQ(names_of(result.records), names_of(files));
  EXPECT_TRUE(result.skipped_unsettled.empty());
  ASSERT_EQ(result.records[1].first, "a.txt");
  EXPECT_EQ(result.records[1].second,
            (FileRecord{5, result.records[1].second.mtime_ns, sha256_hex("a.txt")}));
}

TEST(Scanner, ExcludedFoldersArePrunedBeforeTheyAreListed) {
  TempDir dir;
  write_text(dir / "index.html", "x");
  write_text(dir / "build/app.js", "x");
  write_text(dir / "Build/deep/y.css", "x");
  write_text(dir / "src/build/app.js", "x");
  write_text(dir / "src/node_modules/m/i.js", "x");
  write_text(dir / "src/Notes.TMP", "x");
  const std::vector<std::string> patterns = {"build/**", "node_modules", "*.tmp"};
  EXPECT_EQ(names_of(iter_files(dir.path(), patterns)),
            (std::vector<std::string>{"index.html", "src/build/app.js"}));
#ifndef _WIN32  // Linux: folders made unreadable by their permission bits
  // A pruned folder is never opened, so not even an unreadable one stops the walk.
  fs::permissions(dir / "build", fs::perms::none);
  const auto names =
      as_ordinary_user([&] { return names_of(scan(dir.path(), nullptr, patterns).records); });
  EXPECT_EQ(names, (std::vector<std::string>{"index.html", "src/build/app.js"}));
#endif
}

// Not under Windows: the test's own file helpers stop at MAX_PATH long
// before a hundred levels.
#ifndef _WIN32
TEST(Scanner, AFolderDeeperThanTheLimitIsLeftOutWithOneNote) {
  TempDir dir;
  std::string deepest = "d";
  for (std::size_t level = 1; level < MAX_FOLDER_DEPTH; ++level) {
    deepest += "/d";
  }
  write_text(dir / "index.html", "x");
  write_text(dir / platform::path_from_utf8(deepest + "/kept.txt"), "x");
  write_text(dir / platform::path_from_utf8(deepest + "/too/deep.txt"), "x");
  write_text(dir / platform::path_from_utf8(deepest + "/too/deeper/still.txt"), "x");
  const ScanResult scanned = scan(dir.path());
  EXPECT_EQ(names_of(scanned.records),
            (std::vector<std::string>{deepest + "/kept.txt", "index.html"}));
  EXPECT_EQ(scanned.notes,
            std::vector<std::string>{
                "Ordner liegt tiefer als 100 Ebenen, ausgelassen: " +
                platform::utf8_from_path(dir / platform::path_from_utf8(deepest + "/too"))});
}
#endif

// The ignore file speaks in names below the profile's folder, in their own
// letter case, beside the folded patterns; it never goes out itself, and a
// folder ".git" that nothing keeps back is named once per walk.
TEST(Scanner, TheIgnoreFileHidesByProfileNamesAndAGitFolderGoingOutIsNoted) {
  TempDir dir;
  for (const char* name :
       {"index.html", "a.log", "keep.log", "notes.TXT", "sub/.tavrinignore", "sub/x.log",
        "sub/Tmp/t.html", "sub/inner/keep.log", ".git/config", "sub/.git/HEAD", "private/p.html"}) {
    write_text(dir / name, name);
  }
  write_text(dir / ".tavrinignore", "*.log\n!keep.log\n/sub/tmp/\n/sub/Tmp/t.html/\nprivate/\n");
  Profile profile;
  profile.local_root = dir.path().string();
  profile.exclude_patterns = {"*.txt"};
  const fs::path top = profile.local_path();
  std::vector<std::string> notes;
  EXPECT_EQ(
      names_of(iter_files(top, exclusions_for(profile, top), &notes)),
      (std::vector<std::string>{".git/config", "index.html", "keep.log", "sub/.git/HEAD",
                                "sub/.tavrinignore", "sub/inner/keep.log", "sub/Tmp/t.html"}));
  EXPECT_EQ(notes, std::vector<std::string>{GIT_FOLDER_NOTE});

  // A folder inside: its own names, matched as the profile's.
  notes.clear();
  EXPECT_EQ(
      names_of(iter_files(top / "sub", exclusions_for(profile, top / "sub"), &notes)),
      (std::vector<std::string>{".git/HEAD", ".tavrinignore", "inner/keep.log", "Tmp/t.html"}));
  EXPECT_EQ(notes, std::vector<std::string>{GIT_FOLDER_NOTE});
  EXPECT_TRUE(iter_files(top / "private", exclusions_for(profile, top / "private")).empty());

  // Whole-name questions, as deletions and checks ask them.
  const Exclusions exclusions = exclusions_for(profile, top);
  EXPECT_TRUE(exclusions.excludes("private/p.html", false));
  EXPECT_TRUE(exclusions.excludes(".tavrinignore", false));
  EXPECT_TRUE(exclusions.excludes("x/NOTES.txt", false));
  EXPECT_FALSE(exclusions.excludes("sub/inner/keep.log", false));

  // Excluded by a pattern (folded): no note, and nothing of it goes out.
  profile.exclude_patterns = {".GIT"};
  notes.clear();
  for (const auto& [name, path] : iter_files(top, exclusions_for(profile, top), &notes)) {
    EXPECT_EQ(name.find(".git"), std::string::npos) << name;
  }
  EXPECT_TRUE(notes.empty());
}

// Linux: symbolic links and a FIFO made by an ordinary user.
#ifndef _WIN32
TEST(Scanner, LinksAndSpecialFilesAreNeitherListedNorEntered) {
  TempDir dir;
  TempDir outside;
  write_text(dir / "real/file.txt", "x");
  write_text(outside / "secret.txt", "x");
  fs::create_symlink(dir / "real/file.txt", dir / "file-link.txt");
  fs::create_directory_symlink(dir / "real", dir / "folder-link");
  fs::create_directory_symlink(outside.path(), dir / "outside-link");
  fs::create_directory_symlink(".", dir / "real/loop");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);  // reading it would block the scan

  EXPECT_EQ(names_of(iter_files(dir.path(), {})), (std::vector<std::string>{"real/file.txt"}));
  const ScanResult result = scan(dir.path());
  EXPECT_EQ(names_of(result.records), (std::vector<std::string>{"real/file.txt"}));
  EXPECT_TRUE(result.skipped_unsettled.empty());
  // Counted and named in one note, the pipe not among them.
  EXPECT_EQ(result.links, (std::vector<std::string>{"dangling", "file-link.txt", "folder-link",
                                                    "outside-link", "real/loop"}));
  EXPECT_EQ(result.notes,
            (std::vector<std::string>{"5 symbolische Links übersprungen (werden nie hochgeladen): "
                                      "dangling, file-link.txt, folder-link, outside-link, "
                                      "real/loop"}));
  // What a pattern excludes, or sits in an excluded folder, is no news.
  fs::create_symlink(dir / "real/file.txt", dir / ".htaccess");
  const ScanResult fewer = scan(dir.path(), nullptr, {"*-link*", "real/**"});
  EXPECT_EQ(fewer.links, (std::vector<std::string>{".htaccess", "dangling"}));
  EXPECT_EQ(fewer.notes, (std::vector<std::string>{"2 symbolische Links übersprungen (werden nie "
                                                   "hochgeladen): .htaccess, dangling"}));
  fs::remove(dir / "dangling");
  for (int i = 0; i < 5; ++i) {
    fs::create_symlink(dir / "real/file.txt", dir / ("z" + std::to_string(i)));
  }
  EXPECT_EQ(scan(dir.path(), nullptr, {"*-link*", "real/**"}).notes.back(),
            "6 symbolische Links übersprungen (werden nie hochgeladen): .htaccess, z0, z1, z2, "
            "z3, …");
  for (int i = 0; i < 5; ++i) {
    fs::remove(dir / ("z" + std::to_string(i)));
  }
  EXPECT_EQ(scan(dir.path(), nullptr, {"*-link*", "real/**"}).notes.back(),
            "1 symbolischer Link übersprungen (wird nie hochgeladen): .htaccess");

  EXPECT_TRUE(is_reparse_point(dir / "file-link.txt"));
  EXPECT_TRUE(is_reparse_point(dir / "folder-link"));
  EXPECT_TRUE(is_reparse_point(dir / "dangling"));
  EXPECT_TRUE(is_reparse_point(dir / "does-not-exist"));  // cannot be examined
  EXPECT_FALSE(is_reparse_point(dir / "real"));
  EXPECT_FALSE(is_reparse_point(dir / "real/file.txt"));
}
#endif

TEST(Scanner, RootMustBeAnExistingFolder) {
  TempDir dir;
  write_text(dir / "file.txt", "x");
  for (const fs::path& root : {dir / "file.txt", dir / "missing"}) {
    try {
      (void)scan(root);
      ADD_FAILURE() << "no error for " << root;
    } catch (const NotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "Lokaler FTP-Ordner ist nicht erreichbar: " + root.string());
    }
  }
  const ScanResult empty = scan(dir / ".");
  EXPECT_EQ(names_of(empty.records), (std::vector<std::string>{"file.txt"}));

  fs::remove(dir / "file.txt");
  const ScanResult none = scan(dir.path());
  EXPECT_TRUE(none.records.empty());
  EXPECT_TRUE(none.skipped_unsettled.empty());
  EXPECT_TRUE(iter_files(dir / "missing", {}).empty());
}

TEST(Scanner, SettleTimeHoldsBackRecentAndFutureFiles) {
  TempDir dir;
  for (const char* name : {"one-second.txt", "three-seconds.txt", "future.txt", "old.txt"}) {
    write_text(dir / name, name);
  }
  const std::int64_t now = now_ns();
  set_mtime_ns(dir / "one-second.txt", now - 1 * kSecond);
  set_mtime_ns(dir / "three-seconds.txt", now - 3 * kSecond);
  set_mtime_ns(dir / "future.txt", now + 100 * kSecond);
  set_mtime_ns(dir / "old.txt", 86'400 * kSecond + 123 * kTimeStep);

  const ScanResult settled = scan(dir.path(), nullptr, {}, 2.0);
  EXPECT_EQ(names_of(settled.records), (std::vector<std::string>{"old.txt", "three-seconds.txt"}));
  EXPECT_EQ(settled.skipped_unsettled, (std::set<std::string>{"future.txt", "one-second.txt"}));
  EXPECT_EQ(settled.records[0].second.mtime_ns, 86'400 * kSecond + 123 * kTimeStep);

  const ScanResult unsettled = scan(dir.path(), nullptr, {}, 0.0);
  EXPECT_EQ(unsettled.records.size(), 4u);
  EXPECT_TRUE(unsettled.skipped_unsettled.empty());
}

TEST(Scanner, UnchangedMetadataKeepsThePreviousDigestWithoutReading) {
  TempDir dir;
  write_text(dir / "same.txt", "aaaa");
  write_text(dir / "grown.txt", "aaaa");
  write_text(dir / "touched.txt", "aaaa");
  const ScanResult first = scan(dir.path());
  const FileRecords previous(first.records.begin(), first.records.end());
  const FileRecord& before = previous.at("same.txt");
  ASSERT_EQ(before.sha256, sha256_hex("aaaa"));

  // Same size and time, new bytes: the old digest stands, the file is not read.
  write_text(dir / "same.txt", "bbbb");
  set_mtime_ns(dir / "same.txt", before.mtime_ns);
  write_text(dir / "grown.txt", "aaaaa");
  set_mtime_ns(dir / "touched.txt", before.mtime_ns + kSecond);

  const ScanResult second = scan(dir.path(), &previous);
  const FileRecords after(second.records.begin(), second.records.end());
  EXPECT_EQ(after.at("same.txt"), before);
  EXPECT_EQ(after.at("grown.txt").sha256, sha256_hex("aaaaa"));
  EXPECT_EQ(after.at("grown.txt").size, 5);
  EXPECT_EQ(after.at("touched.txt").sha256, sha256_hex("aaaa"));
  EXPECT_EQ(after.at("touched.txt").mtime_ns, before.mtime_ns + kSecond);
  EXPECT_TRUE(records_equal(&previous.at("touched.txt"), after.at("touched.txt")));

  const ScanResult full = scan(dir.path(), &previous, {}, 0.0, true);
  const FileRecords fresh(full.records.begin(), full.records.end());
  EXPECT_EQ(fresh.at("same.txt"), (FileRecord{4, before.mtime_ns, sha256_hex("bbbb")}));

  // Proof that the shortcut reads nothing: an unreadable file passes with a
  // previous record; a full scan holds it back as unreadable, alone.
  const auto held_back_alone = [&](const ScanResult& full) {
    EXPECT_EQ(full.records.size(), 2u);
    EXPECT_EQ(full.skipped_unsettled, std::set<std::string>{"same.txt"});
    EXPECT_EQ(full.unreadable.size(), 1u);
    return full.unreadable.empty() ? std::string() : full.unreadable.front();
  };
  const std::string prefix =
      "Datei kann nicht gelesen werden: " + platform::utf8_from_path(dir / "same.txt") + ": ";
#ifdef _WIN32
  // Unreadable on Windows: held open by a handle that shares nothing, as
  // Excel holds its files; the message is the system's own.
  const HANDLE holder = CreateFileW((dir / "same.txt").c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(scan(dir.path(), &previous).records.size(), 3u);
  const std::string message = held_back_alone(scan(dir.path(), &previous, {}, 0.0, true));
  EXPECT_THAT(message, ::testing::StartsWith(prefix));
  EXPECT_GT(message.size(), prefix.size());
  CloseHandle(holder);
#else
  fs::permissions(dir / "same.txt", fs::perms::none);
  const auto shortcut =
      as_ordinary_user([&] { return scan(dir.path(), &previous).records.size(); });
  EXPECT_EQ(shortcut, 3u);
  const std::string message =
      held_back_alone(as_ordinary_user([&] { return scan(dir.path(), &previous, {}, 0.0, true); }));
  EXPECT_EQ(message, prefix + "keine Leseberechtigung");
#endif
}

// The digests a mirroring run knows from its last one. A planted digest no
// file has shows which were reused unread: only for the file as it was read.
// A rewrite of the same size with its time set back moves the change time,
// a rename brings another inode, and a change within a time step of the
// reading may not show in either time: all three are read again.
TEST(Scanner, AKnownDigestIsReusedOnlyWhileTheFileIsAsItWasRead) {
  const std::string planted(64, 'f');
  const auto rewrite_keeping_time = [](const fs::path& file) {
    const platform::FileMeta before = platform::read_meta(file).value();
    // The change time moves with the system's clock tick: wait for one.
    for (int i = 0; i < 2000 && platform::read_meta(file)->ctime_ns == before.ctime_ns; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      write_text(file, "omega");
      set_mtime_ns(file, before.mtime_ns);
    }
  };
  const auto replace_keeping_time = [](const fs::path& file) {
    const platform::FileMeta before = platform::read_meta(file).value();
    const fs::path other = file.parent_path() / "a.tmp";
    write_text(other, "omega");
    set_mtime_ns(other, before.mtime_ns);
    fs::rename(other, file);
  };
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool racy;  // the cache was written within a time step of the change
    bool reused;
  } cases[] = {
      {"untouched", [](const fs::path&) {}, false, true},
      {"rewritten with the same size, time set back", rewrite_keeping_time, false, false},
      {"replaced through a rename, same size and time", replace_keeping_time, false, false},
      {"read within a time step of its last change", [](const fs::path&) {}, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "a.txt";
    write_text(file, "alpha");
    set_mtime_ns(file, now_ns() - 3600 * kSecond);
    if (!platform::keeps_change_time(file)) {
      GTEST_SKIP() << "the temporary folder's file system keeps no change time";
    }
    const platform::FileMeta read = platform::read_meta(file).value();
    ASSERT_TRUE(read.identified);
    const std::int64_t written =
        c.racy ? read.ctime_ns : read.ctime_ns + StatCache::TIME_STEP_NS + 1;
    StatCache cache(written);
    ASSERT_TRUE(cache.add("a.txt", read, planted));
    ASSERT_TRUE(cache.finish(written));  // as the last run left it
    c.change(file);

    const ScanResult result = scan(walk_tree(dir.path(), std::vector<std::string>{}), nullptr, 0.0,
                                   true, nullptr, {}, &cache);
    ASSERT_EQ(result.records.size(), 1u) << c.what;
    const FileRecord& record = result.records.front().second;
    const std::string content = c.reused || c.racy ? "alpha" : "omega";
    EXPECT_EQ(record.sha256, c.reused ? planted : sha256_hex(content)) << c.what;
    EXPECT_EQ(result.hashes_changed, !c.reused) << c.what;
    // The next run gets the digests as this scan took them, read anew
    // counting from its walk.
    EXPECT_EQ(cache.size(), 1u) << c.what;
    EXPECT_EQ(cache.read_ns() == written, c.reused) << c.what;
  }
}

// Linux: folders made unlistable by their permission bits; fanotify, for
// faults between the reading of a file's metadata and of its bytes; names
// holding a backslash (a separator on Windows) or bytes that are not UTF-8.
#ifndef _WIN32
TEST(Scanner, UnlistableFolderEndsTheWalkWithAnError) {
  TempDir dir;
  write_text(dir / "index.html", "x");
  write_text(dir / "private/data.txt", "x");
  fs::permissions(dir / "private", fs::perms::none);
  const std::string expected =
      "Ordner kann nicht gelesen werden: " + (dir / "private").string() + ": Permission denied";
  for (const bool use_scan : {true, false}) {
    try {
      as_ordinary_user([&] {
        return use_scan ? scan(dir.path()).records.size() : iter_files(dir.path(), {}).size();
      });
      ADD_FAILURE() << "listing failure passed silently";
    } catch (const OsError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

TEST(Scanner, FileChangedWhileBeingReadIsHeldBack) {
  TempDir dir;
  write_text(dir / "busy.bin", std::string(4096, 'x'));
  write_text(dir / "calm.txt", "calm");
  const int writer = ::open((dir / "busy.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ScanResult result;
  {
    OpenGate gate(dir / "busy.bin", [&] {
      EXPECT_EQ(::write(writer, "y", 1), 1);
      return OpenGate::Verdict::allow;
    });
    if (!gate.available()) {
      ::close(writer);
      GTEST_SKIP() << "fanotify permission events unavailable";
    }
    result = scan(dir.path());
    EXPECT_EQ(gate.opens(), 1);
  }
  ::close(writer);
  EXPECT_EQ(names_of(result.records), (std::vector<std::string>{"calm.txt"}));
  EXPECT_EQ(result.skipped_unsettled, (std::set<std::string>{"busy.bin"}));

  const ScanResult later = scan(dir.path());
  EXPECT_EQ(later.records.size(), 2u);
  EXPECT_EQ(later.records[0].second.size, 4097);
}

TEST(Scanner, FileThatCannotBeOpenedForHashingFailsAlone) {
  TempDir dir;
  write_text(dir / "locked.bin", "x");
  write_text(dir / "other.bin", "y");
  OpenGate gate(dir / "locked.bin", [] { return OpenGate::Verdict::deny; });
  if (!gate.available()) {
    GTEST_SKIP() << "fanotify permission events unavailable";
  }
  const ScanResult scanned = scan(dir.path());
  EXPECT_EQ(names_of(scanned.records), std::vector<std::string>{"other.bin"});
  EXPECT_EQ(scanned.skipped_unsettled, std::set<std::string>{"locked.bin"});
  EXPECT_EQ(scanned.unreadable,
            std::vector<std::string>{"Datei kann nicht gelesen werden: " +
                                     (dir / "locked.bin").string() + ": Zugriff verweigert"});
}

TEST(Scanner, NamesThatAreNotUtf8OrHoldABackslashAreLeftOutWithANote) {
  TempDir dir;
  write_text(dir / "ok.txt", "x");
  write_text(dir / "bad\xff.html", "x");
  write_text(dir / "dir\xfe/inner.txt", "x");
  write_text(dir / "skip\xff.tmp", "x");  // excluded anyway: no note
  // A backslash is an ordinary character here; as a server path "x\y.txt"
  // would become "x/y.txt", another file.
  write_text(dir / "x\\y.txt", "x");
  write_text(dir / "x/y.txt", "x");
  write_text(dir / "back\\slash/inner.txt", "x");
  write_text(dir / "skip\\me.tmp", "x");

  const ScanResult result = scan(dir.path(), nullptr, {"*.tmp"});
  EXPECT_EQ(names_of(result.records), (std::vector<std::string>{"ok.txt", "x/y.txt"}));
  const std::string root = dir.path().string();
  EXPECT_EQ(result.notes,
            (std::vector<std::string>{
                "Name enthält einen Backslash, übersprungen: " + root + "/back\\slash",
                "Name enthält einen Backslash, übersprungen: " + root + "/x\\y.txt",
                "Name ist kein gültiges UTF-8, übersprungen: " + root + "/bad\\xff.html",
                "Name ist kein gültiges UTF-8, übersprungen: " + root + "/dir\\xfe"}));
  // The records make a state file.
  Json state = Json::object();
  for (const auto& [name, record] : result.records) {
    state[name] = record.to_dict();
  }
  EXPECT_NO_THROW((void)dump_indented(state));

  std::vector<std::string> notes;
  EXPECT_EQ(names_of(iter_files(dir.path(), {}, &notes)),
            (std::vector<std::string>{"ok.txt", "x/y.txt"}));
  EXPECT_EQ(notes.size(), 6u);
}
#endif

TEST(Scanner, RecordsEqualTable) {
  const FileRecord base{10, 100, "aa"};
  struct Case {
    FileRecord changed;
    bool equal;
  };
  const Case cases[] = {
      {{10, 100, "bb"}, true},  // size and time decide, digests not consulted
      {{10, 100, ""}, true},   {{10, 200, "aa"}, true},  // only touched
      {{11, 200, "aa"}, true}, {{10, 200, "bb"}, false}, {{10, 200, ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(records_equal(&base, c.changed), c.equal)
        << c.changed.size << " " << c.changed.mtime_ns;
  }
  const FileRecord no_digest{10, 100, ""};
  EXPECT_FALSE(records_equal(&no_digest, FileRecord{10, 200, ""}));
  EXPECT_FALSE(records_equal(nullptr, base));
}

TEST(Scanner, DigestsSpanBlockBoundaries) {
  TempDir dir;
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"block", std::string(HASH_BLOCK_SIZE, 'q')},
      {"block-plus-one", std::string(HASH_BLOCK_SIZE, 'q') + "r"},
  };
  for (const auto& [name, content] : files) {
    write_text(dir / name, content);
    EXPECT_EQ(sha256_file(dir / name), sha256_hex(content)) << name;
  }
  EXPECT_EQ(sha256_file(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW((void)sha256_file(dir / "missing"), OsError);
  EXPECT_THROW((void)sha256_file(dir.path()), OsError);  // a folder has no bytes to read
}

// What a progress display hears: the total first, bytes block by block while
// a large file is read, files taken over unread without any bytes, and the
// whole count at the end.
TEST(Scanner, ProgressCountsFilesAndTheBytesReadForDigests) {
  TempDir dir;
  write_text(dir / "big.bin", std::string(3 * HASH_BLOCK_SIZE + 5, 'b'));
  write_text(dir / "kept.txt", "kept");
  const ScanResult first = scan(dir.path());
  FileRecords previous(first.records.begin(), first.records.end());
  previous.erase("big.bin");

  std::vector<ScanProgress> seen;
  const ScanResult again = scan(dir.path(), &previous, {}, 0.0, false, nullptr,
                                [&](const ScanProgress& p) { seen.push_back(p); });
  ASSERT_EQ(again.records.size(), 2u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().files_done, 0u);
  EXPECT_EQ(seen.front().files_total, 2u);
  // Within big.bin (walked first): four blocks, no file finished yet.
  std::vector<std::uint64_t> within;
  for (const ScanProgress& p : seen) {
    if (p.files_done == 0 && p.bytes_read > 0) {
      within.push_back(p.bytes_read);
    }
    EXPECT_EQ(p.files_total, 2u);
  }
  EXPECT_EQ(within, (std::vector<std::uint64_t>{HASH_BLOCK_SIZE, 2 * HASH_BLOCK_SIZE,
                                                3 * HASH_BLOCK_SIZE, 3 * HASH_BLOCK_SIZE + 5}));
  // kept.txt is taken over unread.
  EXPECT_EQ(seen.back().files_done, 2u);
  EXPECT_EQ(seen.back().bytes_read, 3 * HASH_BLOCK_SIZE + 5);
}

TEST(Scanner, CancellationStopsWalkAndDigest) {
  TempDir dir;
  write_text(dir / "a/b.txt", "x");
  CancelToken cancel;
  cancel.request();
  EXPECT_THROW((void)scan(dir.path(), nullptr, {}, 0.0, false, &cancel), Interrupted);
  EXPECT_THROW((void)iter_files(dir.path(), {}, nullptr, &cancel), Interrupted);
  EXPECT_THROW((void)sha256_file(dir / "a/b.txt", &cancel), Interrupted);
}

}  // namespace
}  // namespace tavrin
