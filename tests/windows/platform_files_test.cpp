// The Windows implementations of the platform layer: files and locks,
// the folder walk, the tree watch and sockets. Runs on Windows and under
// Wine; what Wine cannot show is skipped with a note that it needs real
// Windows.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/local/scanner.h"
#include "platform/directory.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/tree_watch.h"
#include "platform/utf8_path.h"
#include "platform/win_util.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// UTF-8 text from a u8 literal.
std::string u8(std::u8string_view text) {
  // In C++20 a u8 literal consists of char8_t and does not convert to std::string, so the bytes
  // are copied one by one.
  return std::string(text.begin(), text.end());
}

// A fresh folder below the system's temporary folder, removed afterwards
// (by the long path, so that deep trees go too).
class TempDir {
 public:
  TempDir() {
    // Shared by all TempDirs of the process and moved on at each try, so the loop below never
    // tries the same name twice.
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, base);
    // Process ids repeat (under Wine they are small): try until a name is new.
    do {
      path_ = fs::path(std::wstring(base)) /
              (L"tavrin-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++));
    } while (!CreateDirectoryW(path_.c_str(), nullptr) && GetLastError() == ERROR_ALREADY_EXISTS);
  }
  ~TempDir() { remove_tree(win::long_path(path_)); }
  // A copy would remove the same folder a second time, perhaps while the first owner still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

  // Works depth first, because RemoveDirectoryW takes only an empty folder. `dir` is expected in
  // its long form, which child_path extends for the levels below. Failures are not reported.
  static void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(win::child_path(dir, L"*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        // Following these two would lead back into the same folder or out to its parent.
        if (name == L"." || name == L"..") {
          continue;
        }
        const std::wstring child = win::child_path(dir, name);
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          // A link to a folder is removed as an entry and not descended into; otherwise the
          // contents of its target would be deleted, which may lie outside the test folder.
          if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            remove_tree(child);
          } else if (!RemoveDirectoryW(child.c_str())) {
            DeleteFileW(child.c_str());  // Wine: a Unix link to a folder
          }
        } else {
          DeleteFileW(child.c_str());
        }
      } while (FindNextFileW(find, &data));
      // The search holds the folder open, so it has to end before the folder itself can go.
      FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
  }

 private:
  fs::path path_;
};

void make_dir(const fs::path& path) {
  // A failed ASSERT returns only from this helper; the calling test goes on with its failure
  // recorded.
  ASSERT_TRUE(CreateDirectoryW(win::long_path(path).c_str(), nullptr))
      << utf8_from_path(path) << ": " << GetLastError();
}

void put_file(const fs::path& path, std::string_view text) {
  // Refuses an existing file, so a test can put each path only once. Rewriting in place needs a
  // handle of its own, as in the identity test.
  write_new_file_synced(path, text);
}

// Waits up to `limit` for `condition`, looking every 50 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    // Looked at before the clock, so the condition is tried at least once even with a limit of
    // zero, and once more after the last sleep.
    if (condition()) {
      return true;
    }
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool running_under_wine() {
  // Wine's ntdll exports this function and the one of Windows does not. Tests ask only after a
  // check has failed, so that real Windows never gets the skip.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// --- helpers of the platform layer ----------------------------------------

TEST(WindowsPaths, LongPathsAreAbsoluteWithThePrefix) {
  // Windows does not normalise a path that has the prefix, so slashes, doubled separators and ".."
  // must be settled before it is put in front.
  EXPECT_EQ(win::long_path(fs::path(L"C:/a/b")), L"\\\\?\\C:\\a\\b");
  EXPECT_EQ(win::long_path(fs::path(L"C:\\a\\\\b\\")), L"\\\\?\\C:\\a\\b");
  // A root keeps its last backslash, for a drive here and for a share below; deeper paths lose
  // theirs.
  EXPECT_EQ(win::long_path(fs::path(L"C:\\")), L"\\\\?\\C:\\");
  EXPECT_EQ(win::long_path(fs::path(L"C:\\a\\..\\b")), L"\\\\?\\C:\\b");
  EXPECT_EQ(win::long_path(fs::path(L"\\\\server\\share\\x")), L"\\\\?\\UNC\\server\\share\\x");
  EXPECT_EQ(win::long_path(fs::path(L"\\\\server\\share\\")), L"\\\\?\\UNC\\server\\share\\");
  EXPECT_EQ(win::long_path(fs::path(L"\\\\server\\share\\x\\")), L"\\\\?\\UNC\\server\\share\\x");
  // A path that already has the prefix does not get a second one, but its separators are still put
  // in order.
  EXPECT_EQ(win::long_path(fs::path(L"\\\\?\\C:\\a/b")), L"\\\\?\\C:\\a\\b");
  // Without the prefix Windows would drop the dot at the end and reach another name.
  EXPECT_EQ(win::long_path(fs::path(L"C:\\name.")), L"\\\\?\\C:\\name.") << "kept as it is";
  const std::wstring relative = win::long_path(fs::path(L"x\\y"));
  EXPECT_EQ(relative.rfind(L"\\\\?\\", 0), 0u) << utf8_from_path(relative);
  EXPECT_TRUE(relative.ends_with(L"\\x\\y"));
}

TEST(WindowsPaths, NamesSurviveTheWayThereAndBack) {
  // Windows names are 16-bit units that need not be valid UTF-16, so half a surrogate pair can
  // occur in a real name and must survive the round trip.
  const std::wstring lone = std::wstring(L"a") + wchar_t(0xD800) + L"b";
  const std::string wtf8 = win::utf8_from_system(lone);
  // D800 spread over three bytes gives ED A0 80. The literal is split because "\x80b" would be
  // read as one longer hex escape.
  EXPECT_EQ(wtf8,
            "a\xED\xA0\x80"
            "b");
  EXPECT_EQ(win::wide_from_system(wtf8), lone);
  EXPECT_EQ(win::utf8_from_system(L"\u00e4\u65e5\U0001F600"), u8(u8"ä日😀"));
  EXPECT_EQ(win::wide_from_system(u8(u8"ä日😀")), std::wstring(L"\u00e4\u65e5\U0001F600"));
  // An overlong form of the zero character is refused with an empty result, as two spellings of
  // one name must not both be accepted.
  EXPECT_FALSE(win::wide_from_system("\xC0\x80"));
}

TEST(WindowsPaths, ErrorsCarryTheSystemTextAndCompareAsErrno) {
  TempDir tmp;
  try {
    (void)read_file(tmp.path() / u8"fehlt.txt");
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Datei kann nicht gelesen werden: ")) << e.what();
    // One code serves both uses: it equals the portable condition, so callers need no Windows
    // numbers, and its message stays the text of the system.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.code().message();
    EXPECT_EQ(e.code().message(), win::error_text(ERROR_FILE_NOT_FOUND));
  }
  // A FILETIME counts steps of 100 ns from 1601, and this many of them lie before 1970, so one
  // step more gives 100.
  EXPECT_EQ(win::unix_ns_from_filetime(116'444'736'000'000'000), 0);
  EXPECT_EQ(win::unix_ns_from_filetime(116'444'736'000'000'001), 100);
  // The year 1601 is about -1.16e19 ns from 1970, below the -9.22e18 that 64 bits can hold, so the
  // result stops at the minimum instead of wrapping round.
  EXPECT_EQ(win::unix_ns_from_filetime(0), std::numeric_limits<std::int64_t>::min());
}

// --- files -----------------------------------------------------------------

TEST(WindowsFiles, WriteNewFileSyncedRefusesAnExistingFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / u8"stand-ä.json";
  write_new_file_synced(file, "eins");
  EXPECT_EQ(read_file(file), "eins");
  try {
    write_new_file_synced(file, "zwei");
    FAIL() << "an existing file was overwritten";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists) << e.what();
    // The path appears in the message as UTF-8, so it is compared with the bytes of the u8
    // literal.
    EXPECT_NE(std::string(e.what()).find(u8(u8"stand-ä.json")), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(file), "eins");
}

TEST(WindowsFiles, ReadFileAndFileContentReadLargeFiles) {
  TempDir tmp;
  const fs::path file = tmp.path() / u8"groß.bin";
  // The odd 17 bytes leave a last piece that fills no block.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // i * 7 alone repeats every 256 bytes. The second term shifts the pattern by one for each 4096
    // bytes (byte 0 is 0, byte 4096 is 1), so a swapped or repeated page shows.
    data[i] = static_cast<char>(i * 7 + i / 4096);
  }
  write_new_file_synced(file, data);
  EXPECT_EQ(read_file(file), data);
  const FileContent content(file);
  EXPECT_EQ(content.view(), data);
  put_file(tmp.path() / u8"leer", "");
  const FileContent empty_content(tmp.path() / u8"leer");
  // An empty file gives an empty view and no error.
  EXPECT_EQ(empty_content.view(), "");
}

TEST(WindowsFiles, AppendsFromTwoThreadsNeverInterleave) {
  TempDir tmp;
  const fs::path file = tmp.path() / u8"protokoll.log";
  constexpr int kLines = 400;
  constexpr std::size_t kLength = 3000;
  const auto writer = [&](char c) {
    const std::string line = std::string(kLength, c) + "\n";
    for (int i = 0; i < kLines; ++i) {
      // Each line is one call that gets the path, not an open file, so the two threads meet in the
      // file system and share no object here.
      append_file(file, line);
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  const std::string text = read_file(file);
  // Overlapping writes lose bytes, so the total falls below 2 * 400 * 3001 = 2,400,800. Only this
  // sign, and only under Wine, leads to the skip.
  if (text.size() != 2 * kLines * (kLength + 1) && running_under_wine()) {
    // Wine does not make an append one step: now and then two handles
    // appending at once write at the same offset.
    GTEST_SKIP() << "needs real Windows: Wine's appends from two handles can overlap";
  }
  ASSERT_EQ(text.size(), 2 * kLines * (kLength + 1));
  std::map<char, int> counts;
  for (std::size_t at = 0; at < text.size(); at += kLength + 1) {
    const std::string_view line(text.data() + at, kLength + 1);
    ASSERT_EQ(line.back(), '\n') << "at " << at;
    // The first character that differs from the start must be the newline at index 3000. An
    // earlier one means that the other thread's text got in.
    ASSERT_EQ(line.find_first_not_of(line[0]), kLength) << "a line was split at " << at;
    ++counts[line[0]];
  }
  EXPECT_EQ(counts['a'], kLines);
  EXPECT_EQ(counts['b'], kLines);
}

TEST(WindowsFiles, IdentityChangesWhenTheFileIsRewritten) {
  TempDir tmp;
  const fs::path file = tmp.path() / u8"seite.html";
  put_file(file, "inhalt");
  const FileIdentity first = file_identity(file);
  EXPECT_EQ(first.size, 6u);
  EXPECT_NE(first.inode, 0u);
  EXPECT_EQ(file_identity(file), first) << "stable while untouched";
  {
    ReadOnlyFile open(file);
    EXPECT_EQ(open.identity(), first) << "by handle as by name";
    char buffer[16] = {};
    EXPECT_EQ(open.read(buffer, sizeof buffer), 6u);
    EXPECT_EQ(open.read(buffer, sizeof buffer), 0u);
  }

  // The same bytes written again in place: the times move.
  std::this_thread::sleep_for(20ms);
  {
    // TRUNCATE_EXISTING empties the file but keeps it the same file, which the inode check below
    // depends on. The block closes the handle, opened without sharing, before the identity is read
    // again.
    const win::OwnedHandle h(CreateFileW(win::long_path(file).c_str(), GENERIC_WRITE, 0, nullptr,
                                         TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h.valid());
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h.get(), "inhalt", 6, &written, nullptr));
  }
  const FileIdentity second = file_identity(file);
  EXPECT_EQ(second.inode, first.inode);
  EXPECT_EQ(second.size, first.size);
  // Inode and size were just found equal, so it is the times that have to make the difference;
  // hence the pause before the rewrite.
  EXPECT_NE(second, first) << "a rewrite with the same bytes changes the identity";

  // Replaced by a rename: another file.
  const fs::path temp = tmp.path() / u8".seite.html.tmp";
  put_file(temp, "inhalt");
  std::error_code ec;
  replace_file(temp, file, ec);
  ASSERT_FALSE(ec) << ec.message();
  const FileIdentity third = file_identity(file);
  // The rename brings the temporary file with its own inode, so a replacement is noticed even when
  // name and content are the same.
  EXPECT_NE(third.inode, second.inode);
  EXPECT_EQ(read_file(file), "inhalt");

  // Folders have an identity too (the watch gate stamps the root).
  const FileIdentity folder = file_identity(tmp.path());
  EXPECT_EQ(folder.device, third.device);

  // No mode bits to carry: uploads leave the mode to the server.
  EXPECT_EQ(permission_bits(file), std::nullopt);
}

TEST(WindowsFiles, ReadersNeverBlockARenameOntoTheFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / u8"zustand.json";
  put_file(file, "alt");
  // Stays open across the replacement. Windows allows that only if the file was opened with
  // sharing for deletion.
  ReadOnlyFile reader(file);
  const fs::path temp = tmp.path() / u8"zustand.json.tmp";
  put_file(temp, "neu");
  std::error_code ec;
  replace_file(temp, file, ec);
  if (ec && running_under_wine()) {
    GTEST_SKIP() << "needs real Windows: Wine refuses to replace a file open for reading ("
                 << ec.message() << ")";
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_file(file), "neu");
  char buffer[8] = {};
  // The first read comes after the rename, so the old text shows that the handle belongs to the
  // file and not to its name.
  EXPECT_EQ(std::string(buffer, reader.read(buffer, sizeof buffer)), "alt")
      << "the reader keeps the old file";
}

// A file another program holds open without sharing (as Excel does) is one
// unreadable file with the system's reason; the rest of the folder scans.
TEST(WindowsFiles, AFileLockedWithoutSharingIsOneUnreadableFile) {
  TempDir tmp;
  put_file(tmp.path() / u8"index.html", "start");
  const fs::path locked = tmp.path() / u8"preise.xlsx";
  put_file(locked, "tabelle");
  // Share mode 0 makes further attempts to open the file for reading fail until this handle is
  // closed.
  const HANDLE held = CreateFileW(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  try {
    ReadOnlyFile reader(locked);
    // Not FAIL, which would return at once and leave `held` open, so that the temporary folder
    // could not be removed.
    ADD_FAILURE() << "a file held without sharing was opened";
  } catch (const tavrin::OsError& e) {
    EXPECT_NE(std::string(e.what()).find("Lokale Datei nicht lesbar: "), std::string::npos)
        << e.what();
  }
  const tavrin::ScanResult scanned = tavrin::scan(tmp.path());
  // Closed before the first ASSERT, which may return early; the file must be free by the time
  // TempDir cleans up.
  CloseHandle(held);
  ASSERT_EQ(scanned.records.size(), 1U);
  EXPECT_EQ(scanned.records.begin()->first, "index.html");
  // The locked file is left out of the records but named here, so it can be told from a file that
  // is gone. The text for the user is in `unreadable`.
  EXPECT_EQ(scanned.skipped_unsettled, std::set<std::string>{"preise.xlsx"});
  ASSERT_EQ(scanned.unreadable.size(), 1U);
  EXPECT_NE(scanned.unreadable.front().find("preise.xlsx"), std::string::npos)
      << scanned.unreadable.front();
}

TEST(WindowsFiles, ReplaceFileReportsTheSystemsReason) {
  TempDir tmp;
  std::error_code ec;
  // The failure comes back in `ec`; this function is used without a try block.
  replace_file(tmp.path() / u8"nicht-da", tmp.path() / u8"ziel", ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
}

TEST(WindowsFiles, TheLockRefusesASecondHandleAndIsFreeAfterClose) {
  TempDir tmp;
  const fs::path path = tmp.path() / u8"profil-ä.lock";
  // On the heap so that the test can close it early with reset(), while `second` lives on.
  auto first = std::make_unique<LockableFile>(path);
  LockableFile second(path);
  ASSERT_TRUE(first->try_lock());
  EXPECT_EQ(first->size(), 0u);
  first->append("0");
  EXPECT_EQ(first->size(), 1u);
  // Windows enforces its locks against other handles, so a query through `second` must get by
  // without reading the locked content.
  EXPECT_EQ(second.size(), 1u) << "the size is readable while locked";
  EXPECT_FALSE(second.try_lock()) << "a second handle of the same process";
  first->unlock();
  EXPECT_TRUE(second.try_lock());
  second.unlock();
  ASSERT_TRUE(first->try_lock());
  // No unlock before it: closing the handle alone must free the lock for `second`.
  first.reset();  // closing drops the lock
  EXPECT_TRUE(second.try_lock());
  second.unlock();
  second.unlock();  // as flock: no error
}

// The child of the next test: holds the lock until it is ended.
int hold_lock(const fs::path& lock, const fs::path& ready) {
  LockableFile file(lock);
  // The exit codes 3 here and 4 in main tell a lock already taken from an exception.
  if (!file.try_lock()) {
    return 3;
  }
  // Written only once the lock is held, so the parent may take the file's existence as the sign to
  // go on.
  write_new_file_synced(ready, "1");
  // Long enough for the parent to end the process, and a bound in case the parent stops before
  // doing so.
  Sleep(60'000);
  return 0;
}

TEST(WindowsFiles, TheLockOfAnotherProcessHoldsUntilItEnds) {
  TempDir tmp;
  const fs::path lock = tmp.path() / u8"publication-x.lock";
  const fs::path ready = tmp.path() / u8"ready";
  wchar_t exe[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
  // Gives the four arguments main looks for: program, switch, lock and ready file. The quotes keep
  // paths with blanks in one piece.
  std::wstring command = L"\"" + std::wstring(exe) + L"\" --hold-lock \"" + lock.native() +
                         L"\" \"" + ready.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child))
      << GetLastError();
  // Both handles get owners at once, so they are closed even if the next ASSERT returns.
  const win::OwnedHandle process(child.hProcess);
  const win::OwnedHandle thread(child.hThread);
  ASSERT_TRUE(
      eventually([&] { return GetFileAttributesW(ready.c_str()) != INVALID_FILE_ATTRIBUTES; }, 20s))
      << "the child never took the lock";
  LockableFile mine(lock);
  EXPECT_FALSE(mine.try_lock()) << "held by the other process";
  // Ends the child without running its destructors, so only the system can release the lock.
  TerminateProcess(child.hProcess, 9);
  WaitForSingleObject(child.hProcess, 10'000);
  // The wait above covers the end of the process; the lock may be released a little later, so the
  // attempt is repeated.
  EXPECT_TRUE(eventually([&] { return mine.try_lock(); }, 5s))
      << "the system drops the lock with the process";
}

TEST(WindowsFiles, CopyFileSyncedCopiesBytesAndTimesInBlocks) {
  TempDir tmp;
  const fs::path source = tmp.path() / u8"quelle-日本.bin";
  std::string data(2 * 1024 * 1024 + 5, 'x');
  put_file(source, data);
  {
    // A modification time of its own, far from now.
    const win::OwnedHandle h(CreateFileW(win::long_path(source).c_str(), FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    FILETIME t{};
    t.dwHighDateTime = 30'000'000;  // 2021 or so
    // Sets access and write time and leaves the creation time alone. A copy that merely got the
    // current time would then fail the comparison below.
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, &t, &t));
  }
  const fs::path target = tmp.path() / u8".blob.tmp";
  int blocks = 0;
  // The callback runs once per look at the source. With blocks of 1 MiB these are 1 MiB, 1 MiB, 5
  // bytes and the empty read at the end.
  copy_file_synced(source, target, [&] { ++blocks; });
  EXPECT_EQ(read_file(target), data);
  EXPECT_EQ(blocks, 4) << "three blocks and the look that finds the end";
  // Size and time travel with the copy; its identity is its own.
  const auto copied = read_meta(target);
  const auto original = read_meta(source);
  ASSERT_TRUE(copied && original);
  EXPECT_EQ(copied->size, original->size);
  EXPECT_EQ(copied->mtime_ns, original->mtime_ns);
  // The target is still there from the first copy, and that alone must make the second one fail.
  EXPECT_THROW(copy_file_synced(source, target), OsError) << "the target must not exist";
  try {
    copy_file_synced(tmp.path() / u8"fehlt", tmp.path() / u8"neu");
    FAIL();
  } catch (const OsError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot read release source ")) << e.what();
  }
}

// --- folder walk -----------------------------------------------------------

struct Walked {
  // Keys are paths relative to the root with "/" between the parts. `metas` has entries for files
  // only.
  std::map<std::string, EntryKind> kinds;
  std::map<std::string, FileMeta> metas;
};

// Collects a tree by recursion, with `prefix` either empty or ending in "/". An ASSERT that fails
// ends only its own level, and the levels above go on.
void walk(const Folder& folder, const std::string& prefix, Walked& out) {
  std::error_code ec;
  const std::vector<FolderEntry> entries = folder.list(ec);
  ASSERT_FALSE(ec) << prefix << ": " << ec.message();
  for (const FolderEntry& entry : entries) {
    const std::string name = prefix + entry.name;
    out.kinds[name] = entry.kind;
    if (entry.kind == EntryKind::file) {
      // The listing may bring the metadata along; the separate query is made only when it does
      // not.
      const std::optional<FileMeta> meta = entry.meta ? entry.meta : folder.file_meta(entry.name);
      ASSERT_TRUE(meta) << name;
      out.metas[name] = *meta;
    }
    // Links are recorded by kind but not entered, so a link back to a parent cannot make the walk
    // endless.
    if (entry.kind == EntryKind::folder) {
      // Opened by its single name through the parent, so no full path is put together on the way
      // down.
      const Folder child = folder.open_child(entry.name, ec);
      ASSERT_FALSE(ec) << name << ": " << ec.message();
      walk(child, name + "/", out);
    }
  }
}

TEST(WindowsFolders, WalksNonAsciiNamesAndPathsBeyond260Characters) {
  TempDir tmp;
  const fs::path root = tmp.path() / u8"website";
  make_dir(root);
  put_file(root / u8"ä.txt", "1");
  make_dir(root / u8"日本");
  put_file(root / u8"日本" / u8"ファイル.html", "22");
  make_dir(root / u8"😀");
  put_file(root / u8"😀" / u8"e.css", "333");
  // Six folders of 50 characters: far beyond MAX_PATH.
  fs::path deep = root;
  std::string deep_name;
  for (int i = 0; i < 6; ++i) {
    // 49 letters and an "ö" make 50 characters. Six such parts with their separators are 306,
    // beyond 260 even without the root.
    const std::wstring part = std::wstring(49, wchar_t(L'a' + i)) + L"\u00f6";
    deep /= part;
    deep_name += win::utf8_from_system(part) + "/";
    make_dir(deep);
  }
  put_file(deep / u8"tief.txt", "4444");
  deep_name += "tief.txt";
  // Secures the premise of the test: with a shorter path the walk would prove nothing about long
  // ones.
  ASSERT_GT(win::long_path(deep / u8"tief.txt").size(), 300u);

  std::error_code ec;
  const Folder top = Folder::open(root, ec);
  ASSERT_FALSE(ec) << ec.message();
  Walked walked;
  walk(top, "", walked);
  EXPECT_EQ(walked.kinds[u8(u8"ä.txt")], EntryKind::file);
  EXPECT_EQ(walked.kinds[u8(u8"日本")], EntryKind::folder);
  EXPECT_EQ(walked.metas[u8(u8"日本/ファイル.html")].size, 2);
  EXPECT_EQ(walked.metas[u8(u8"😀/e.css")].size, 3);
  // Asked with count first, because the [] in the next check would quietly add an empty entry.
  ASSERT_TRUE(walked.metas.count(deep_name)) << deep_name;
  EXPECT_EQ(walked.metas[deep_name].size, 4);

  // The metadata of the listing is what the file itself says.
  const std::optional<FileMeta> deep_meta = read_meta(deep / u8"tief.txt");
  ASSERT_TRUE(deep_meta);
  EXPECT_EQ(deep_meta->size, walked.metas[deep_name].size);
  EXPECT_EQ(deep_meta->mtime_ns, walked.metas[deep_name].mtime_ns);
  // The file itself tells which file it is, the listing does not.
  EXPECT_FALSE(walked.metas[deep_name].identified);
  // A bound on the unit and the epoch: a raw FILETIME of today is only about 1.3e17 and would fail
  // here.
  EXPECT_GT(deep_meta->mtime_ns, 1'600'000'000'000'000'000);
  EXPECT_FALSE(is_link_entry(deep / u8"tief.txt"));
  EXPECT_TRUE(is_link_entry(root / u8"gibt-es-nicht")) << "unexaminable counts as a link";

  FileReader reader(deep / u8"tief.txt", ec);
  ASSERT_FALSE(ec) << ec.message();
  char buffer[16] = {};
  EXPECT_EQ(reader.read(buffer, sizeof buffer, ec), 4u);
  EXPECT_EQ(reader.read(buffer, sizeof buffer, ec), 0u);
  EXPECT_FALSE(ec);

  // Identities tell folders apart and stay put.
  const Folder again = Folder::open(root, ec);
  // Two separate handles on one folder must agree, so identities can be compared across openings.
  EXPECT_EQ(top.identity(ec), again.identity(ec));
  const Folder japan = top.open_child(u8(u8"日本"), ec);
  EXPECT_NE(japan.identity(ec), top.identity(ec));

  // What the scanner tells apart.
  (void)top.open_child(u8(u8"ä.txt"), ec);
  // value() is compared with errno numbers directly, without the mapping of std::errc, so the
  // folder functions have to deliver errno values and not Windows codes.
  EXPECT_EQ(ec.value(), ENOTDIR) << ec.message();
  (void)top.open_child("fehlt", ec);
  EXPECT_EQ(ec.value(), ENOENT) << ec.message();
  (void)Folder::open(root / u8"fehlt", ec);
  EXPECT_EQ(ec.value(), ENOENT) << ec.message();
  FileReader missing(root / u8"fehlt", ec);
  EXPECT_EQ(ec.value(), ENOENT) << ec.message();
}

// A junction (mount point) at `link` to `target`, made as Windows makes one:
// an empty folder with a reparse point. False when the system refuses.
bool make_junction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(win::long_path(link).c_str(), nullptr)) {
    return false;
  }
  // Backup semantics are needed to open a folder at all, and the second flag addresses the
  // folder's own reparse data instead of following it.
  const win::OwnedHandle h(
      CreateFileW(win::long_path(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    return false;
  }
  const std::wstring substitute = L"\\??\\" + target.native();
  const std::wstring print = target.native();
  // 8 bytes of header, 8 for four 16-bit fields, then both names with a terminator each. For a
  // target of 10 characters that is 16 + (14 + 10 + 2) * 2 = 68. The vector starts zeroed, so the
  // terminators need no writing.
  std::vector<unsigned char> buffer(8 + 8 + (substitute.size() + print.size() + 2) * 2);
  // Low byte first, the order in which Windows reads these fields.
  auto put16 = [&](std::size_t at, std::size_t v) {
    buffer[at] = static_cast<unsigned char>(v & 0xFF);
    buffer[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // Counts only what follows the 8-byte header: 60 of the 68 bytes in the example.
  put16(4, buffer.size() - 8);  // ReparseDataLength
  put16(8, 0);                  // SubstituteNameOffset
  put16(10, substitute.size() * 2);
  // Offsets count in bytes from the start of the names at byte 16. In the example the second name
  // begins at (14 + 1) * 2 = 30; the lengths leave out the terminators.
  put16(12, (substitute.size() + 1) * 2);  // PrintNameOffset
  put16(14, print.size() * 2);
  std::memcpy(buffer.data() + 16, substitute.data(), substitute.size() * 2);
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * 2, print.data(), print.size() * 2);
  DWORD returned = 0;
  return DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                         static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
}

// Under Wine: the Unix name of a Windows path, or nothing.
std::optional<std::string> unix_path(const fs::path& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  // Real Windows lacks this export, so the pointer is null and the result empty. The cast by way
  // of void (*)() keeps the compiler from warning about unlike function types.
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* name = unix_name != nullptr ? unix_name(path.c_str()) : nullptr;
  if (name == nullptr) {
    return std::nullopt;
  }
  // Copied first, since the buffer comes from the process heap and is freed on the next line.
  std::string text = name;
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

// Under Wine: runs the Unix program `program` (in /bin) with `arguments`,
// which Wine starts when given by its path on drive Z:. The program may
// still be running when Wine reports its end.
bool run_unix(const std::wstring& program, const std::vector<std::string>& arguments) {
  std::wstring command = L"Z:\\bin\\" + program;
  for (const std::string& argument : arguments) {
    // Quoted but not escaped, so an argument must not contain a quotation mark. value() throws if
    // the text cannot be converted.
    command += L" \"" + win::wide_from_system(argument).value() + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &child)) {
    return false;
  }
  // The exit code is not read: true means only that the program was started. Callers therefore
  // wait for its effect with eventually().
  WaitForSingleObject(child.hProcess, 10'000);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  return true;
}

// Under Wine: a symbolic link made on the Unix side, which Wine shows as a
// reparse point (Wine 8 cannot make one from the Windows side); `target` is
// relative to the link's folder.
bool make_unix_symlink(const fs::path& link, const std::string& target) {
  const std::optional<std::string> folder = unix_path(link.parent_path());
  // Only the parent folder is translated, and the new link's name is added to it. Without a Unix
  // path, as on real Windows, nothing is run and the result is false.
  return folder && run_unix(L"ln", {"-s", target, *folder + "/" + utf8_from_path(link.filename())});
}

bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(win::long_path(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set and would pass the bit test, so it is excluded first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST(WindowsFolders, ReparsePointsAreLinksAndNeverEntered) {
  TempDir tmp;
  const fs::path root = tmp.path() / u8"site";
  const fs::path elsewhere = tmp.path() / u8"anderswo";
  make_dir(root);
  make_dir(elsewhere);
  // Lies outside the root and can be reached from it only by following a link.
  put_file(elsewhere / u8"geheim.txt", "x");
  put_file(root / u8"a.txt", "a");
  const bool junction = make_junction(root / u8"verbindung", elsewhere);
  const bool symlink =
      CreateSymbolicLinkW(win::long_path(root / u8"symlink").c_str(),
                          win::long_path(elsewhere).c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */) != 0;
  std::vector<std::string> links;
  for (const auto& [made, name] :
       {std::pair{junction, "verbindung"}, std::pair{symlink, "symlink"}}) {
    // Success of the call is not enough: the name is tested only if the system really shows a
    // reparse point there.
    if (made && is_reparse_point(root / path_from_utf8(name))) {
      links.emplace_back(name);
    }
  }
  // The Unix program may still be running when Wine says it has ended.
  if (links.empty() && running_under_wine() &&
      make_unix_symlink(root / u8"unix-link", "../anderswo") &&
      eventually([&] { return is_reparse_point(root / u8"unix-link"); }, 3s)) {
    links.emplace_back("unix-link");
  }
  // One kind of link is enough for the test; it is skipped only if none could be made.
  if (links.empty()) {
    GTEST_SKIP() << "needs real Windows: no junction or symbolic link could be made here";
  }
  std::error_code ec;
  const Folder top = Folder::open(root, ec);
  ASSERT_FALSE(ec);
  const std::vector<FolderEntry> entries = top.list(ec);
  ASSERT_FALSE(ec);
  for (const std::string& name : links) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const FolderEntry& e) { return e.name == name; });
    ASSERT_NE(it, entries.end()) << name;
    EXPECT_EQ(it->kind, EntryKind::link) << name;
    EXPECT_TRUE(is_link_entry(root / path_from_utf8(name))) << name;
    (void)top.open_child(name, ec);
    // ELOOP keeps a refused link apart from ENOENT and ENOTDIR, which the walk test expects for
    // absent names and for files.
    EXPECT_EQ(ec.value(), ELOOP) << name << ": " << ec.message();
    EXPECT_FALSE(top.file_meta(name)) << name;
  }
  if (std::find(links.begin(), links.end(), "unix-link") != links.end()) {
    // Wine can neither remove such a link nor list it once its target is
    // gone: away with it the Unix way.
    const fs::path link = root / u8"unix-link";
    // Has to happen inside the test, before TempDir's destructor clears the folder and with it the
    // target of the link.
    if (const std::optional<std::string> name = unix_path(link); name && run_unix(L"rm", {*name})) {
      (void)eventually([&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; },
                       3s);
    }
  }
  // Which links exist depends on the system and its rights, so the output records what this run
  // really covered.
  std::cout << "[          ] links tested:";
  for (const std::string& name : links) {
    std::cout << ' ' << name;
  }
  std::cout << '\n';
}

// --- tree watch ------------------------------------------------------------

bool changed_within(TreeWatch& watch, std::chrono::milliseconds limit) {
  // take_changes also clears the mark, so a true result has used up the change it reports.
  return eventually([&] { return watch.take_changes(); }, limit);
}

TEST(WindowsTreeWatch, HearsANewFileInANewSubfolder) {
  TempDir tmp;
  const fs::path root = tmp.path() / u8"site";
  make_dir(root);
  make_dir(root / u8"alt");
  auto watch = watch_tree(
      root, [](std::string_view name) { return name == "build" || name.ends_with("/build"); });
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->broken());
  EXPECT_TRUE(watch->take_changes()) << "nothing is known at first";
  EXPECT_FALSE(watch->take_changes());

  make_dir(root / u8"neu-ö");
  EXPECT_TRUE(changed_within(*watch, 5s)) << "a new folder";
  // One action can raise several events. The pause lets the late ones arrive and the next call
  // discards them, so the next true belongs to the next action.
  std::this_thread::sleep_for(200ms);
  (void)watch->take_changes();
  put_file(root / u8"neu-ö" / u8"seite.html", "x");
  EXPECT_TRUE(changed_within(*watch, 5s)) << "a new file in the new folder";
  std::this_thread::sleep_for(200ms);
  (void)watch->take_changes();
  EXPECT_FALSE(watch->take_changes()) << "quiet again";
  EXPECT_FALSE(watch->broken());

  // A skipped folder made after the watch began (Wine hears those): its
  // own entry counts, what happens inside it does not.
  make_dir(root / u8"neu-ö" / u8"build");
  EXPECT_TRUE(changed_within(*watch, 5s)) << "the skipped folder's own entry";
  std::this_thread::sleep_for(200ms);
  (void)watch->take_changes();
  put_file(root / u8"neu-ö" / u8"build" / u8"x.o", "skipped folders do not count");
  // That nothing is reported can only be shown by waiting, here well beyond the 200 ms granted to
  // late events.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(watch->take_changes()) << "inside a skipped folder";
  put_file(root / u8"neu-ö" / u8"build.html", "but a file of that name is no folder");
  EXPECT_TRUE(changed_within(*watch, 5s));

  put_file(root / u8"alt" / u8"seite.html", "in a folder that existed before the watch");
  // Placed last because the skip ends the test; by then the checks above have all run.
  if (!changed_within(*watch, 3s)) {
    if (running_under_wine()) {
      GTEST_SKIP() << "needs real Windows: Wine misses events in folders that existed before "
                      "the watch began";
    }
    FAIL() << "a new file in an old folder";
  }
}

TEST(WindowsTreeWatch, TheRootRemovedBreaksTheWatch) {
  TempDir tmp;
  const fs::path root = tmp.path() / u8"site";
  make_dir(root);
  put_file(root / u8"a.txt", "a");
  auto watch = watch_tree(root);
  ASSERT_TRUE(watch);
  (void)watch->take_changes();
  // The folder must be empty before RemoveDirectoryW takes it, so the file goes first.
  DeleteFileW(win::long_path(root / u8"a.txt").c_str());
  ASSERT_TRUE(RemoveDirectoryW(win::long_path(root).c_str()));
  // Both must hold in the same look: a change from the deleted file alone is not enough, as the
  // watch also has to know that it is broken.
  if (!eventually([&] { return watch->take_changes() && watch->broken(); }, 5s)) {
    if (running_under_wine()) {
      GTEST_SKIP() << "needs real Windows: Wine keeps a removed folder, unmarked, until its last "
                      "handle is closed";
    }
    FAIL() << "the root was removed";
  }
  EXPECT_TRUE(watch->take_changes()) << "stays so";
}

TEST(WindowsTreeWatch, AMissingRootGivesABrokenWatch) {
  TempDir tmp;
  auto watch = watch_tree(tmp.path() / u8"fehlt");
  // The caller gets a watch object even for a folder that does not exist, and learns of the
  // failure from broken(). Changes are still reported, so nobody takes silence for an unchanged
  // tree.
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->broken());
  EXPECT_TRUE(watch->take_changes());
}

// --- sockets ---------------------------------------------------------------

TEST(WindowsSockets, ConnectsToAListenerAndMovesData) {
  // Port 0 lets the system choose a free one, which local_address then reports, so parallel runs
  // do not collide.
  Socket listener = Socket::listen_on({false, "127.0.0.1", 0});
  const SocketAddress where = listener.local_address();
  EXPECT_EQ(where.ip, "127.0.0.1");
  ASSERT_GT(where.port, 0);
  CancelToken cancel;
  Socket client = Socket::connect("127.0.0.1", where.port, 5s, &cancel);
  ASSERT_TRUE(client.valid());
  Socket server = listener.accept(5s, &cancel);
  ASSERT_TRUE(server.valid());
  // Shows that the accepted socket is the other end of this very client.
  EXPECT_EQ(server.peer_address().port, client.local_address().port);
  client.acknowledge_at_once();

  EXPECT_EQ(client.send_some("hallo", 5), 5);
  // The sockets do not block, so arrival is waited for before reading.
  ASSERT_TRUE(server.wait(Socket::Direction::receive, 5s, &cancel));
  char buffer[16] = {};
  EXPECT_EQ(server.receive_some(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hallo");
  // No data yet is WOULD_BLOCK, while 0 below means that the peer has finished sending; a caller
  // must not confuse the two.
  EXPECT_EQ(server.receive_some(buffer, sizeof buffer), Socket::WOULD_BLOCK);
  client.shutdown_send();
  ASSERT_TRUE(server.wait(Socket::Direction::receive, 5s, &cancel));
  EXPECT_EQ(server.receive_some(buffer, sizeof buffer), 0) << "the end of the stream";

  // Handed over, as to libssh.
  const NativeSocket raw = client.release();
  EXPECT_FALSE(client.valid());
  EXPECT_NE(raw, INVALID_NATIVE_SOCKET);
  EXPECT_TRUE(wait_descriptor(raw, true, 1s, &cancel));
  // After release() the Socket no longer owns the handle, so it has to be closed by hand.
  close_descriptor(raw);

  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_FALSE(is_ip_literal("localhost"));
}

TEST(WindowsSockets, ConnectsByName) {
  Socket listener = Socket::listen_on({false, "127.0.0.1", 0});
  const int port = listener.local_address().port;
  // The listener has only an IPv4 address, while the name may also resolve to an IPv6 one; connect
  // has to reach the listener either way.
  Socket client = Socket::connect("localhost", port, 10s, nullptr);
  EXPECT_TRUE(client.valid());
}

TEST(WindowsSockets, ARefusedConnectionIsAnError) {
  int port = 0;
  {
    // The block frees the port again, which leaves a number that was valid a moment ago and has no
    // listener.
    Socket listener = Socket::listen_on({false, "127.0.0.1", 0});
    port = listener.local_address().port;
  }
  const auto start = Clock::now();
  try {
    (void)Socket::connect("127.0.0.1", port, 10s, nullptr);
    FAIL() << "connected to a closed port";
  } catch (const Error& e) {
    const std::string text = e.what();
    EXPECT_TRUE(
        text.starts_with("Verbindung zu 127.0.0.1:" + std::to_string(port) + " fehlgeschlagen: "))
        << text;
    std::cout << "[          ] " << text << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms\n";
  }
  // Half of the 10 s allowed to connect, so running into that limit cannot pass for a refusal.
  EXPECT_LT(Clock::now() - start, 5s) << "refused, not timed out";
}

TEST(WindowsSockets, CancelEndsAWaitWithinAFractionOfASecond) {
  Socket listener = Socket::listen_on({false, "127.0.0.1", 0});
  CancelToken cancel;
  Socket client = Socket::connect("127.0.0.1", listener.local_address().port, 5s, &cancel);
  Socket server = listener.accept(5s, &cancel);
  ASSERT_TRUE(server.valid());

  const auto start = Clock::now();
  // A limit that runs out returns false; only a cancel request throws.
  EXPECT_FALSE(server.wait(Socket::Direction::receive, 150ms, &cancel)) << "nothing came";
  const auto waited = Clock::now() - start;
  // 10 ms below the limit, as timers may fire slightly early.
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 1s);

  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request();
  });
  const auto asked = Clock::now();
  // The limit of 30 s is far beyond the 500 ms allowed below, so only the request can end the wait
  // in time.
  EXPECT_THROW((void)server.wait(Socket::Direction::receive, 30s, &cancel), Interrupted);
  const auto took = Clock::now() - asked;
  // Joined before anything can leave the test: destroying a thread that is still joinable would
  // end the program.
  stopper.join();
  EXPECT_LT(took, 200ms + 300ms) << "ended soon after the request";

  // The token stays set after its first use, so these calls start with a request already made and
  // must give up as well.
  EXPECT_THROW((void)listener.accept(30s, &cancel), Interrupted) << "accept too";
  EXPECT_THROW((void)Socket::connect("127.0.0.1", 1, 5s, &cancel), Interrupted)
      << "and a connection attempt";
}

TEST(WindowsSockets, AnUnknownHostIsNamed) {
  try {
    (void)Socket::connect(u8(u8"gibt-es-nicht-ä.invalid"), 21, 5s, nullptr);
    FAIL();
  } catch (const Error& e) {
    // Names under .invalid are reserved never to resolve. The message must repeat the host as it
    // was typed, with its "ä".
    EXPECT_TRUE(
        std::string(e.what()).starts_with(u8(u8"Server nicht gefunden: gibt-es-nicht-ä.invalid: ")))
        << e.what();
  }
}

}  // namespace
}  // namespace tavrin::platform

// Its own main, not gtest_main: the test of a lock held by another
// process starts this program again as that process. The arguments come
// from the wide command line, as the paths may hold any character.
int main(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // The exact count and the switch separate the child from a normal run, whose arguments go on to
  // gtest.
  if (wide != nullptr && count == 4 && std::wstring_view(wide[1]) == L"--hold-lock") {
    try {
      return tavrin::platform::hold_lock(std::filesystem::path(std::wstring(wide[2])),
                                         std::filesystem::path(std::wstring(wide[3])));
    } catch (const std::exception&) {
      // An exception must not leave main, so it becomes an exit code of its own.
      return 4;
    }
  }
  // Reached only in a normal run; in the child the system reclaims the memory when the process
  // ends.
  LocalFree(wide);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
