// The Windows platform services against the real system: the Credential
// Manager, the registry's 32-bit view, the single-instance mutex between
// processes, the environment in UTF-8, the executable's place, the opener's
// Explorer start and console lines read from the standard input handle.
// The program also plays its own second process (see main) and, copied as
// explorer.exe, the Explorer the opener starts.

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/state/credentials.h"
#include "platform/console.h"
#include "platform/credential_backend.h"
#include "platform/credential_texts.h"
#include "platform/desktop_open.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "platform/wide_text.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using platform::path_from_utf8;
using platform::utf8_from_path;

// Wine's ntdll.dll exports wine_get_version and that of Windows does not, so the lookup of that
// one name tells the two apart. GetModuleHandleW finds a module already loaded and adds no
// reference, so there is nothing to free.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A file that can't be opened gives an empty string and no error. Binary mode keeps line ends as
// they are on disk.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary mode again, so that "\n" is not turned into "\r\n": the console test on a file and the
// records depend on exact bytes. The stream closes on return, which lets play_explorer rename the
// finished file straight afterwards.
void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// "key=value" lines as a map.
std::map<std::string, std::string> read_record(const fs::path& file) {
  // A missing file ends as an empty map, so a test asking for a key with at() fails by exception
  // instead of comparing against an invented value.
  std::map<std::string, std::string> record;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) {
    // The split is at the first '=', so a value may hold more of them: "path=C:\a=b" gives the key
    // "path" and the value "C:\a=b". A line without '=' is passed over, and a key seen twice keeps
    // its later value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      record[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return record;
}

// Polls because the opener gives the tests no handle on the process it starts. Existence is enough
// as a signal: play_explorer renames a complete file into place. The steady clock keeps the limit
// unaffected by changes of the system time.
bool wait_for_file(const fs::path& file, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // With the error_code overload a failed lookup counts as "not there yet" and the loop goes on,
    // where the other overload would throw.
    std::error_code ec;
    if (fs::exists(file, ec)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A folder of its own for a test, removed with the object. The "ü" and the wide conversion put a
// non-ASCII character into the paths the tests hand to the services. The process number separates
// concurrent runs, the counter separates folders within one run. Copying is off because two owners
// would remove the same folder.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            path_from_utf8("tavrin-dienste-ü-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Errors are swallowed since a destructor must not throw. Removal can fail here: Windows does
    // not delete the image of a running program, such as an explorer.exe copy that has not ended
    // yet.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets a variable (or, with nullopt, removes it) for the scope and puts
// back what was there, absence included.
class EnvScope {
 public:
  EnvScope(const char* name, const std::optional<std::string>& value)
      : name_(name), saved_(platform::get_env(name)) {
    // The old value is read in the initialiser list, so it is saved before this line overwrites
    // it. Scopes on the same name must end in reverse order of their start, as locals do, or an
    // older value comes back last.
    put(value);
  }
  ~EnvScope() { put(saved_); }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  void put(const std::optional<std::string>& value) const {
    // An empty string is a value and goes to set_env; absence alone takes the path below.
    // EnvironmentInUtf8 relies on this difference.
    if (value) {
      platform::set_env(name_.c_str(), *value);
      return;
    }
    const std::wstring wide = platform::wide_from_utf8(name_);
    // The C runtime keeps its own copy of the environment beside the process's block. "NAME="
    // removes the variable from the runtime's copy, and the call after it addresses the block
    // directly, so neither reader still sees it.
    _wputenv((wide + L"=").c_str());
    SetEnvironmentVariableW(wide.c_str(), nullptr);
  }

  std::string name_;
  std::optional<std::string> saved_;
};

// Without the quotes CommandLineToArgvW in the child would split a path at its spaces. An argument
// must not end in a backslash either, since that would escape the closing quote.
std::wstring quote(const std::wstring& argument) {
  return L"\"" + argument + L"\"";  // the tests' arguments hold no quotes
}

// Runs `exe` with `args` and returns its exit status.
DWORD run_process(const fs::path& exe, const std::vector<std::wstring>& args) {
  std::wstring command = quote(exe.native());
  for (const auto& arg : args) {
    command += L" " + quote(arg);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the modifiable buffer from data(). The
  // null environment hands down this process's own, including what an EnvScope has set at that
  // moment; the tests pass settings to the child this way.
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "process not started: " << GetLastError();
    // 255 lies outside the statuses that main's second-process modes return (0, 1, 2, 3 and 9), so
    // a failed start can't pass for one of their answers.
    return 255;
  }
  // The wait has to come before the exit code is fetched: for a process still running,
  // GetExitCodeProcess reports STILL_ACTIVE instead of a result.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 255;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

// ---------------------------------------------------------------- credentials

class Credentials : public ::testing::Test {
 protected:
  // The process number keeps simultaneous runs off each other's record. `target` is computed from
  // `id`, so the order of these two declarations matters.
  const std::string id = "profile-windows-test-" + std::to_string(GetCurrentProcessId());
  const std::string target = credential_target_name(id);
  CredentialStore store;

  // The tests of this fixture share one target name within a process, so a record left behind
  // would break the next test's check that none exists. The result is ignored because a test may
  // have left nothing to delete.
  void TearDown() override {
    CredDeleteW(platform::wide_from_utf8(target).c_str(), CRED_TYPE_GENERIC, 0);
  }

  // The record as the Credential Manager holds it.
  struct Raw {
    DWORD type = 0;
    DWORD persist = 0;
    DWORD flags = 0;
    std::wstring comment;
    std::wstring user;
    std::vector<BYTE> blob;
  };
  // Reads through the system's API and not through CredentialStore, so that an encoding mistake
  // made alike in writing and reading would still show. CredReadW allocates the record; everything
  // needed is copied into `r` before CredFree.
  [[nodiscard]] Raw raw() const {
    CREDENTIALW* record = nullptr;
    if (!CredReadW(platform::wide_from_utf8(target).c_str(), CRED_TYPE_GENERIC, 0, &record)) {
      ADD_FAILURE() << "no record: " << GetLastError();
      return {};
    }
    Raw r;
    r.type = record->Type;
    r.persist = record->Persist;
    r.flags = record->Flags;
    // Comment and user name may be null in a record, and a wstring must not be built from a null
    // pointer.
    r.comment = record->Comment != nullptr ? record->Comment : L"";
    r.user = record->UserName != nullptr ? record->UserName : L"";
    r.blob.assign(record->CredentialBlob, record->CredentialBlob + record->CredentialBlobSize);
    CredFree(record);
    return r;
  }
};

TEST_F(Credentials, RoundTripsByteForByteAndReplaces) {
  EXPECT_EQ(target, "Tavrin/FTP/" + id);
  EXPECT_FALSE(store.get(id).has_value());
  EXPECT_FALSE(store.has(id));

  struct Case {
    std::string username;
    std::string password;
  };
  const Case cases[] = {
      {"Jürgen Groß", "pässwörd €𝄞 \"'\\ ende"},
      {"web", ""},  // empty: a blob of size 0
      // 2560 bytes in UTF-16LE, the most the store takes, once with a
      // character beyond the Basic Multilingual Plane (a surrogate pair).
      {"wébmaster@例え.jp", std::string(1279, 'x') + "ü"},
      {"nächster", std::string(1278, 'a') + "😀"},
  };
  // The cases go to the same id one after another, so from the second on each also tests
  // replacing: the empty password of "web" must leave nothing of the longer one before it. The two
  // long passwords are 1279 + 1 and 1278 + 2 UTF-16 units, both 1280 units or 2560 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    store.set(id, c.username, c.password);
    const auto got = store.get(id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->username, c.username);
    EXPECT_EQ(got->password, c.password);
    EXPECT_TRUE(store.has(id));

    // The record itself: generic, kept on this computer, the password in
    // UTF-16LE without a terminator.
    const Raw r = raw();
    EXPECT_EQ(r.type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(r.persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.comment, L"Tavrin");
    EXPECT_EQ(r.user, platform::wide_from_utf8(c.username));
    const std::wstring wide = platform::wide_from_utf8(c.password);
    std::vector<BYTE> expected;
    // Low byte first: "ü" is the unit 0x00FC and gives FC 00, "€" is 0x20AC and gives AC 20. A
    // character beyond the basic plane is two units in the wide string and so gives four bytes.
    for (const wchar_t unit : wide) {
      expected.push_back(static_cast<BYTE>(unit & 0xFF));
      expected.push_back(static_cast<BYTE>(unit >> 8));
    }
    EXPECT_EQ(r.blob, expected);
  }
}

TEST_F(Credentials, LengthLimitOfTheStore) {
  // 1281 characters of the Basic Multilingual Plane: refused before writing,
  // with the store's own words. Outside it a character counts four bytes.
  for (const std::string& password : {std::string(1281, 'x'), std::string(1279, 'x') + "😀"}) {
    try {
      // Both passwords come to 2562 bytes, one UTF-16 unit over the limit: 1281 × 2, and 1279 × 2
      // + 4. The line after this call is reached only if nothing was thrown, and it reports
      // without ending the loop.
      store.set(id, "web", password);
      ADD_FAILURE() << "accepted " << password.size() << " bytes";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Kennwort ist für den Windows-Speicher zu lang");
    }
    EXPECT_FALSE(store.has(id));
  }
  EXPECT_STREQ(platform::CREDENTIAL_STORE_TEXTS.saved,
               "Zugangsdaten wurden sicher in Windows gespeichert.");
}

TEST_F(Credentials, TheSystemRefusesAnOversizedBlob) {
  if (under_wine()) {
    GTEST_SKIP() << "needs real Windows: Wine stores credential blobs beyond 2560 bytes";
  }
  // Past the store's check, straight to the backend: the system's refusal
  // comes back as an error and no record is left.
  const auto backend = platform::system_credential_backend();
  EXPECT_THROW(backend->write(target, "web", std::string(1281, 'x')), OsError);
  EXPECT_FALSE(backend->contains(target));
}

// ---------------------------------------------------------------- registry

class Registry : public ::testing::Test {
 protected:
  // The process number in the key name makes the tree this run's own, so TearDown can delete it
  // whole. `accounts` is built from `base` and must stay declared after it.
  const std::wstring base = L"Tavrin Test " + std::to_wstring(GetCurrentProcessId());
  const std::wstring accounts = L"SOFTWARE\\" + base + L"\\Accounts";

  void TearDown() override {
    HKEY software = nullptr;
    // The view flag has to match the one in seed: without it a 64-bit process would look in the
    // other view and leave the test keys behind. Where the rights are missing the open fails, and
    // seed could not have created anything either.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &software) == ERROR_SUCCESS) {
      RegDeleteTreeW(software, base.c_str());
      RegCloseKey(software);
    }
  }

  // Creates `accounts`\`name` in the 32-bit view; false when refused.
  bool seed(const std::wstring& name, HKEY* key) {
    // RegCreateKeyExW also creates the missing keys on the way, so the first call builds the whole
    // chain below SOFTWARE. On success the caller owns `*key` and has to close it.
    const LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, (accounts + L"\\" + name).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, key, nullptr);
    return status == ERROR_SUCCESS;
  }
};

// ASSERT_EQ needs a function returning void, and on failure it leaves just this helper: the test
// is marked as failed but runs on.
void set_value(HKEY key, const wchar_t* name, DWORD type, const void* data, std::size_t size) {
  ASSERT_EQ(
      RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
      ERROR_SUCCESS);
}

void set_text(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  // The size is in bytes and includes the terminator: "ab" is stored as 3 units, 6 bytes. The test
  // calls set_value directly where it wants a text stored in another shape.
  set_value(key, name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

TEST_F(Registry, ReadsSubkeysAndValuesOfThe32BitView) {
  const std::string path = platform::utf8_from_wide(accounts);
  EXPECT_TRUE(platform::read_machine_subkeys(path).empty());  // no key: nothing

  HKEY ten = nullptr;
  if (!seed(L"10", &ten)) {
    GTEST_SKIP() << "needs the right to write below HKEY_LOCAL_MACHINE";
  }
  set_text(ten, L"FtpServer", L"ftp.example.invalid:2121");
  set_text(ten, L"FtpDescription", L"Müllers Seite 例");
  set_text(ten, L"FtpDirectory", L"%TEMP%\\web", REG_EXPAND_SZ);  // not expanded
  // The highest DWORD shows whether the number is read as unsigned: "4294967295" is expected, not
  // "-1".
  const DWORD all_ones = 0xFFFFFFFF;
  set_value(ten, L"RemoteType", REG_DWORD, &all_ones, sizeof all_ones);
  // 2^40 does not fit in 32 bits, so a reader that cut the value to a DWORD would give 0 instead
  // of 1099511627776.
  const std::uint64_t big = 1ULL << 40;
  set_value(ten, L"Size", REG_QWORD, &big, sizeof big);
  const BYTE bytes[] = {1, 2, 3};
  set_value(ten, L"Blob", REG_BINARY, bytes, sizeof bytes);  // no text form: left out
  // Four bytes with no terminator: the reader has to go by the stored size, since nothing in the
  // data marks the end.
  const wchar_t unterminated[] = {L'a', L'b'};
  set_value(ten, L"Unterminated", REG_SZ, unterminated, sizeof unterminated);
  // The array is 9 units long: "vor", the inner NUL, "nach" and the closing NUL, and it is stored
  // entirely. The text expected back ends at the first NUL.
  const wchar_t inner_nul[] = L"vor\0nach";
  set_value(ten, L"InnerNul", REG_SZ, inner_nul, sizeof inner_nul);
  const std::wstring long_text(3000, L'ß');  // more than the first buffer
  set_text(ten, L"Long", long_text);
  RegCloseKey(ten);
  for (const wchar_t* name : {L"2", L"abc"}) {
    HKEY key = nullptr;
    ASSERT_TRUE(seed(name, &key));
    set_text(key, L"LocalFolder", std::wstring(L"C:\\Web\\") + name);
    RegCloseKey(key);
  }

  const auto keys = platform::read_machine_subkeys(path);
  // An assertion that ends the test, because the lines below index into the list. "10" comes
  // before "2" as text is compared character by character, not by number.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].name, "10");  // the system's order: by name
  EXPECT_EQ(keys[1].name, "2");
  EXPECT_EQ(keys[2].name, "abc");
  const std::map<std::string, std::string> expected = {
      {"FtpServer", "ftp.example.invalid:2121"},
      {"FtpDescription", "Müllers Seite 例"},
      {"FtpDirectory", "%TEMP%\\web"},
      {"RemoteType", "4294967295"},
      {"Size", "1099511627776"},
      {"Unterminated", "ab"},
      {"InnerNul", "vor"},
      {"Long", platform::utf8_from_wide(long_text)},
  };
  // The maps are compared as a whole, so a surplus entry fails as well; this is what checks that
  // "Blob" is left out.
  EXPECT_EQ(keys[0].values, expected);
  EXPECT_EQ(keys[1].values, (std::map<std::string, std::string>{{"LocalFolder", "C:\\Web\\2"}}));

  // The 64-bit view does not have it: the 32-bit one was read.
  HKEY other = nullptr;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, accounts.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &other),
      ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------- single instance

TEST(SingleInstance, OneHolderPerNameAcrossProcesses) {
  TempDir dir;
  const fs::path file = dir.path() / "g.lock";
  platform::SingleInstance a(file);
  platform::SingleInstance b(file);
  ASSERT_TRUE(a.acquire());
  EXPECT_TRUE(a.acquire());  // held already
  // This try comes from the thread that already holds the guard. Windows lets the owning thread of
  // a mutex wait on it again with success, so a refusal here can't rest on such a wait alone.
  EXPECT_FALSE(b.acquire());
  const fs::path self = platform::executable_path();
  // The child runs main's --guard mode, which answers 3 for a refused guard and 0 for one it got.
  EXPECT_EQ(run_process(self, {L"--guard", file.native()}), 3u);  // taken
  // Another file is another guard; the same one in other letters is not.
  EXPECT_EQ(run_process(self, {L"--guard", (dir.path() / "h.lock").native()}), 0u);
  platform::SingleInstance upper(dir.path() / L"G.LOCK");
  EXPECT_FALSE(upper.acquire());
  a.release();
  a.release();  // twice is harmless
  // `b` and `upper` still exist at this point, after their refused tries. The child can succeed
  // only if those tries left nothing held, in addition to `a` having let go.
  EXPECT_EQ(run_process(self, {L"--guard", file.native()}), 0u);
  // A holder that ends without giving it back frees it all the same.
  EXPECT_EQ(run_process(self, {L"--guard-abort", file.native()}), 9u);
  EXPECT_TRUE(b.acquire());
  EXPECT_EQ(b.lock_file(), file);
}

TEST(SingleInstance, TheUsersGuardIsTheSessionMutex) {
  platform::SingleInstance standard;
  // This is the real guard of the session, not one on a temporary file, so a process that holds it
  // while the tests run makes the test fail here.
  ASSERT_TRUE(standard.acquire());
  EXPECT_EQ(standard.lock_file(), platform::SingleInstance::default_lock_file());
  const HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Pellmoor.Tavrin");
  EXPECT_NE(seen, nullptr);
  // Needed for the check further down: a named mutex exists as long as some handle to it is open,
  // and this one would keep it alive after the release.
  CloseHandle(seen);
  platform::SingleInstance same(platform::SingleInstance::default_lock_file());
  EXPECT_FALSE(same.acquire());
  standard.release();
  // The name must be gone altogether. That takes more than giving up ownership: `standard` has to
  // close its handle, and `same` must not have kept one from its refused try.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Pellmoor.Tavrin"), nullptr);
  EXPECT_TRUE(same.acquire());
}

// ---------------------------------------------------------------- system

TEST(System, EnvironmentInUtf8) {
  const char* name = "TAVRIN_TEST_ÄÖ";
  const std::string value = "wert ü 😀 " + std::string(600, 'z');  // beyond the first buffer
  EXPECT_FALSE(platform::get_env(name).has_value());
  {
    EnvScope scope(name, value);
    EXPECT_EQ(platform::get_env(name), value);
    // The C runtime's copy (what getenv users read) holds the same.
    const wchar_t* runtime = _wgetenv(platform::wide_from_utf8(name).c_str());
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(platform::utf8_from_wide(runtime), value);
    platform::set_env(name, "");
    EXPECT_EQ(platform::get_env(name), std::string());  // empty, not gone
  }
  // The scope found no variable at its start, so it removes the name again, although the value was
  // changed to an empty one in between.
  EXPECT_FALSE(platform::get_env(name).has_value());
}

TEST(System, ExecutableAndFolders) {
  const fs::path exe = platform::executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(exe));
  // 32768 units hold the longest path Windows knows with its terminator, so the name can't be cut
  // short. equivalent compares the files themselves, which allows for different spellings of one
  // path.
  wchar_t module[32768];
  const DWORD got = GetModuleFileNameW(nullptr, module, 32768);
  EXPECT_TRUE(fs::equivalent(exe, fs::path(std::wstring(module, got))));
  EXPECT_EQ(exe.extension(), ".exe");

  const fs::path home = platform::user_home_dir();
  const fs::path data = platform::user_data_dir();
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_TRUE(data.is_absolute());
  {
    // Without the variables the shell's known folders give the same.
    EnvScope profile("USERPROFILE", std::nullopt);
    EnvScope local("LOCALAPPDATA", std::nullopt);
    EXPECT_TRUE(fs::equivalent(platform::user_home_dir(), home));
    EXPECT_TRUE(fs::equivalent(platform::user_data_dir(), data));
  }
  {
    EnvScope profile("USERPROFILE", "C:\\Benutzer\\Jürgen");
    // Here the variables are set and must win over the known folders. The paths are compared as
    // text, so these folders need not exist.
    EXPECT_EQ(platform::user_home_dir(), path_from_utf8("C:\\Benutzer\\Jürgen"));
    EnvScope local("LOCALAPPDATA", "C:\\Benutzer\\Jürgen\\AppData\\Local");
    EXPECT_EQ(platform::user_data_dir(), path_from_utf8("C:\\Benutzer\\Jürgen\\AppData\\Local"));
  }

  // This program runs inside the build tree it was built in.
  const platform::LaunchLocation where = platform::launch_location();
  EXPECT_TRUE(where.development);
  EXPECT_EQ(where.executable_dir, exe.parent_path());
  // The source folder is proved by a file known to lie in it, so the test has to run on a machine
  // where the source tree is still in place.
  EXPECT_TRUE(fs::is_regular_file(where.source_dir / "src" / "platform" / "system.h"))
      << utf8_from_path(where.source_dir);
}

TEST(System, LoadedLibraries) {
  const auto kernel = platform::LoadedLibrary::open("kernel32.dll");
  // The cast has to name the calling convention too: on 32-bit x86 WINAPI functions clean the
  // stack themselves, and a mismatch would corrupt it.
  const auto pid = reinterpret_cast<DWORD(WINAPI*)()>(kernel.symbol("GetCurrentProcessId"));
  EXPECT_EQ(pid(), GetCurrentProcessId());
  try {
    (void)kernel.symbol("KeineSolcheFunktion");
    ADD_FAILURE() << "no error for a missing symbol";
  } catch (const OsError& e) {
    // rfind with position 0 tests for a beginning: it returns 0 if the text starts with the prefix
    // and npos otherwise. What follows the parenthesis is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Programmteil unvollständig: kernel32.dll (", 0), 0u)
        << e.what();
  }
  TempDir dir;
  const fs::path missing = dir.path() / "fehlt-ü.dll";
  try {
    (void)platform::LoadedLibrary::open(missing);
    ADD_FAILURE() << "no error for a missing library";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Programmteil nicht ladbar: " + utf8_from_path(missing) + " (", 0),
              0u)
        << e.what();
  }
}

// ---------------------------------------------------------------- opener

TEST(Opener, EnvironmentWithoutTheSupportFolder) {
  // PATH below holds seven entries. Three go: the bin folder in capitals, the spelling with
  // slashes and a trailing one, and the folder itself at the end. Four stay: the empty entry,
  // "tavrin-other", which shares only a beginning, C:\Windows, and the one whose ".." leads out of
  // the folder. The empty entry is why the expected text starts with ";".
  const std::string support = "C:\\Programme\\Tävrin\\share\\tavrin";
  EnvScope path("PATH",
                "C:\\PROGRAMME\\TÄVRIN\\share\\tavrin\\bin;;c:/programme/tävrin/share/tavrin/;"
                "C:\\Programme\\Tävrin\\share\\tavrin-other;C:\\Windows;"
                "C:\\Programme\\Tävrin\\share\\tavrin\\..\\x;C:\\Programme\\Tävrin\\share\\tavrin");
  const auto env = platform::external_process_environment(path_from_utf8(support));
  std::string cleaned;
  int paths = 0;
  for (const auto& [name, value] : env) {
    EXPECT_FALSE(name.empty());  // the hidden "=C:" entries stay out
    // Windows ignores case in variable names, so the entry may come as "Path". Counting catches a
    // cleaned entry added beside the old one.
    if (_stricmp(name.c_str(), "PATH") == 0) {
      cleaned = value;
      ++paths;
    }
  }
  EXPECT_EQ(paths, 1);
  EXPECT_EQ(cleaned,
            ";C:\\Programme\\Tävrin\\share\\tavrin-other;C:\\Windows;"
            "C:\\Programme\\Tävrin\\share\\tavrin\\..\\x");
  // An empty support folder means there is nothing to take out. PATH still holds the value set
  // above, so its entries below `support` must now come through untouched.
  const auto unchanged = platform::external_process_environment(fs::path());
  for (const auto& [name, value] : unchanged) {
    if (_stricmp(name.c_str(), "PATH") == 0) {
      EXPECT_EQ(value, *platform::get_env("PATH"));
    }
  }
}

// A folder standing in for the system folder, with this program as its
// explorer.exe.
struct FakeSystemRoot {
  TempDir dir;
  // Only the name is fixed here; the file appears when the copied program has written its record.
  // `dir` is declared first because this path is made from it.
  fs::path record = dir.path() / "explorer-record.txt";
  // A copy is enough, since main looks at its own file name before anything else and then plays
  // Explorer.
  FakeSystemRoot() { fs::copy_file(platform::executable_path(), dir.path() / "explorer.exe"); }
};

TEST(Opener, StartsExplorerOnAFile) {
  FakeSystemRoot root;
  TempDir pages;
  const fs::path folder = pages.path() / "Hilfe mit Leerzeichen";
  fs::create_directories(folder);
  const fs::path page = folder / "index.html";
  write_text(page, "<html></html>");
  // The started program inherits the environment, and these variables steer it: SystemRoot leads
  // the opener to the copy, the record variable tells the copy where to write, and the marker
  // shows that other variables are handed on. They are declared after the folders and so are put
  // back before those are removed.
  EnvScope system_root("SystemRoot", utf8_from_path(root.dir.path()));
  EnvScope record("TAVRIN_TEST_RECORD", utf8_from_path(root.record));
  EnvScope marker("TAVRIN_TEST_MARKER", "mitgegeben ü");

  const auto started = std::chrono::steady_clock::now();
  platform::open_with_desktop(utf8_from_path(page));
  // The opener is expected back without a long wait. The record is waited for separately, since
  // the started program writes it in its own time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(wait_for_file(root.record));
  const auto seen = read_record(root.record);
  // One argument although the path contains spaces: the opener has to quote it.
  EXPECT_EQ(seen.at("args"), "1");
  EXPECT_EQ(seen.at("arg"), utf8_from_path(page));
  EXPECT_TRUE(fs::equivalent(path_from_utf8(seen.at("cwd")), folder));
  EXPECT_EQ(seen.at("marker"), "mitgegeben ü");
  EXPECT_EQ(seen.at("path"), platform::get_env("PATH").value_or(""));  // a development start
  // Standard input must not be a console, and standard output must be a character device, the type
  // Windows reports for consoles and for the NUL device.
  EXPECT_EQ(seen.at("stdin_console"), "0");
  EXPECT_EQ(seen.at("stdout_type"), std::to_string(FILE_TYPE_CHAR));
}

TEST(Opener, FindsTheSystemFolderOrSaysWhy) {
  TempDir empty;
  TempDir pages;
  const fs::path page = pages.path() / "index.html";
  write_text(page, "x");
  {
    EnvScope system_root("SystemRoot", "");
    EnvScope windir("WINDIR", "");
    try {
      platform::open_with_desktop(utf8_from_path(page));
      ADD_FAILURE() << "no error without a system folder";
    } catch (const OsError& e) {
      EXPECT_STREQ(e.what(), "Der Windows-Systemordner ist nicht bekannt.");
    }
  }
  {
    // WINDIR is left alone here, yet the message must name the folder from SystemRoot: a
    // SystemRoot that is set is used even when Explorer is missing there.
    EnvScope system_root("SystemRoot", utf8_from_path(empty.path()));
    try {
      platform::open_with_desktop(utf8_from_path(page));
      ADD_FAILURE() << "no error without Explorer";
    } catch (const NotFoundError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Windows Explorer fehlt: " + utf8_from_path(empty.path() / "explorer.exe"));
    }
  }
  // An empty SystemRoot gives way to WINDIR.
  FakeSystemRoot root;
  EnvScope system_root("SystemRoot", "");
  EnvScope windir("WINDIR", utf8_from_path(root.dir.path()));
  EnvScope record("TAVRIN_TEST_RECORD", utf8_from_path(root.record));
  platform::open_with_desktop(utf8_from_path(page));
  ASSERT_TRUE(wait_for_file(root.record));
  EXPECT_EQ(read_record(root.record).at("arg"), utf8_from_path(page));
}

TEST(Opener, AnInstalledCopyCleansPathAndKeepsItsDllDirectory) {
  // A copy outside the build tree counts as installed: bin\ with its
  // support files in share\tavrin beside it.
  TempDir install;
  const fs::path bin = install.path() / "bin";
  fs::create_directories(bin);
  // The name must not be explorer.exe, or main would record a start instead of going into its
  // --installed-open mode.
  const fs::path copy = bin / "tavrin-test.exe";
  fs::copy_file(platform::executable_path(), copy);
  FakeSystemRoot root;
  TempDir pages;
  const fs::path page = pages.path() / "index.html";
  write_text(page, "x");
  const fs::path result = install.path() / "result.txt";
  EnvScope system_root("SystemRoot", utf8_from_path(root.dir.path()));
  EnvScope record("TAVRIN_TEST_RECORD", utf8_from_path(root.record));
  const std::string support = utf8_from_path(install.path() / "share" / "tavrin");
  const std::string other = utf8_from_path(install.path() / "share" / "tavrin-other");
  // Traced through the cleaning: support\bin and support/ go, the empty entry and `other` stay,
  // which leaves ";" + other, the value checked at the end.
  EnvScope path("PATH", support + "\\bin;;" + support + "/;" + other);

  // A process of its own is needed because the kind of start depends on where the executable lies,
  // and this one lies in the build tree. On failure the message shows the result file, which then
  // holds the child's "error=" line.
  ASSERT_EQ(run_process(copy, {L"--installed-open", page.native(), result.native(),
                               root.dir.path().native()}),
            0u)
      << read_text(result);
  const auto reported = read_record(result);
  EXPECT_EQ(reported.at("development"), "0");
  EXPECT_EQ(reported.at("support"), support);
  EXPECT_EQ(reported.at("dll_directory"), "C:\\Tavrin-DLLs");  // put back
  ASSERT_TRUE(wait_for_file(root.record));
  EXPECT_EQ(read_record(root.record).at("path"), ";" + other);
}

// ---------------------------------------------------------------- console

// The process's standard input on another handle for the scope.
class StdinScope {
 public:
  // Changes the handle that GetStdHandle returns and leaves the C runtime's stdin as it was. Tests
  // passing std::cin get their lines from `input` because read_console_line goes to that handle.
  // The scope owns neither handle: the caller closes `input`, and only after the scope has ended
  // or the reading is over.
  explicit StdinScope(HANDLE input) : saved_(GetStdHandle(STD_INPUT_HANDLE)) {
    SetStdHandle(STD_INPUT_HANDLE, input);
  }
  ~StdinScope() { SetStdHandle(STD_INPUT_HANDLE, saved_); }
  StdinScope(const StdinScope&) = delete;
  StdinScope& operator=(const StdinScope&) = delete;

 private:
  HANDLE saved_;
};

TEST(Console, LinesFromAPipeWithoutReadingAhead) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  const std::string input = "erste\r\nzweite ü\n\nletzte";
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(write_end, input.data(), static_cast<DWORD>(input.size()), &written, nullptr));
  StdinScope scope(read_end);
  CancelToken cancel;
  std::ostringstream out;
  EXPECT_EQ(platform::read_console_line(std::cin, out, "Name: ", cancel), "erste");
  EXPECT_EQ(out.str(), "Name: ");
  DWORD left = 0;
  ASSERT_TRUE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &left, nullptr));
  // "erste\r\n" is 7 bytes. The whole input is 24, as "ü" takes two bytes in UTF-8, so 17 must
  // still be in the pipe. A buffering reader would have emptied it and lost the later answers.
  EXPECT_EQ(left, input.size() - 7);  // the next answer stays for the next prompt
  EXPECT_EQ(platform::read_console_line(std::cin, out, "", cancel, /*echo=*/false), "zweite ü");
  // An empty line is an answer and comes back as an empty string; nullopt is kept for the end of
  // the input.
  EXPECT_EQ(platform::read_console_line(std::cin, out, "", cancel), "");
  // The last line has no line end, so a reader would go on waiting for more while the write end is
  // open. Closing it first turns "letzte" into a finished line and the next read into the end.
  CloseHandle(write_end);
  EXPECT_EQ(platform::read_console_line(std::cin, out, "", cancel), "letzte");
  EXPECT_EQ(platform::read_console_line(std::cin, out, "", cancel), std::nullopt);
  CloseHandle(read_end);
}

TEST(Console, CancelEndsTheWaitSoon) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  StdinScope scope(read_end);
  CancelToken cancel;
  std::ostringstream out;
  // Nothing is written to the pipe and its write end stays open, so the cancel request is the one
  // thing that can end the read. It comes from a second thread because this one is blocked.
  std::thread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.request();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)platform::read_console_line(std::cin, out, "Kennwort: ", cancel, false),
               Interrupted);
  // The request comes after about 200 ms, which leaves some 700 ms for the reader to notice it.
  // The check must not leave the test: returning before join would destroy a running std::thread,
  // which ends the program.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  requester.join();
  CloseHandle(write_end);
  CloseHandle(read_end);
}

TEST(Console, LinesFromAFileAndFromOtherStreams) {
  TempDir dir;
  const fs::path file = dir.path() / "antworten.txt";
  write_text(file, "a\r\nb");
  const HANDLE handle =
      CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  CancelToken cancel;
  std::ostringstream out;
  {
    StdinScope scope(handle);
    EXPECT_EQ(platform::read_console_line(std::cin, out, "", cancel), "a");
    EXPECT_EQ(platform::read_console_line(std::cin, out, "", cancel), "b");
    EXPECT_EQ(platform::read_console_line(std::cin, out, "", cancel), std::nullopt);
  }
  CloseHandle(handle);
  // A stream other than std::cin is read itself, whatever the standard input is. The same rules
  // are expected of it: "\r" is dropped and a last line without an end still counts.
  std::istringstream in("x\r\ny");
  EXPECT_EQ(platform::read_console_line(in, out, "", cancel), "x");
  EXPECT_EQ(platform::read_console_line(in, out, "", cancel), "y");
  EXPECT_EQ(platform::read_console_line(in, out, "", cancel), std::nullopt);
}

// Typing at the console itself: the console's own input handle in place of
// the standard input, keys put into its buffer as if typed.
class ConsoleInput : public ::testing::Test {
 protected:
  HANDLE console = INVALID_HANDLE_VALUE;
  CancelToken cancel;
  std::ostringstream out;

  void SetUp() override {
    // CONIN$ opens the console's input buffer even when the standard input is redirected. Write
    // access is needed as well, for putting key events into it.
    console = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
      GTEST_SKIP() << "needs a console: run the program in a terminal (under Wine: in a pty, "
                      "as with script -c)";
    }
    // Reached only with a working console, as GTEST_SKIP returns from SetUp. TearDown runs in both
    // cases, so it copes with an empty scope and an invalid handle.
    scope_.emplace(console);
  }
  void TearDown() override {
    // The standard input is put back before the handle is closed, so that it doesn't point to a
    // closed handle in between.
    scope_.reset();
    if (console != INVALID_HANDLE_VALUE) {
      CloseHandle(console);
    }
  }

  // Key presses and releases for `text`, "\r" as the Return key, with the
  // first after `delay` from a thread of their own (a read without echo
  // first discards what was typed ahead of its prompt).
  std::thread type_later(std::wstring text, std::chrono::milliseconds delay) {
    // The thread uses the fixture's `console`, so the caller has to join it before the test ends.
    // The text is moved in, because the parameter is gone by the time the delay has passed.
    return std::thread([this, text = std::move(text), delay] {
      std::this_thread::sleep_for(delay);
      std::vector<INPUT_RECORD> keys;
      for (const wchar_t c : text) {
        // Two events for each UTF-16 unit: "sichtbar\r" has 9 units and gives 18 records. An emoji
        // is a surrogate pair and so arrives as two key presses, which the reader has to join
        // again.
        for (const BOOL down : {TRUE, FALSE}) {
          INPUT_RECORD key{};
          key.EventType = KEY_EVENT;
          key.Event.KeyEvent.bKeyDown = down;
          key.Event.KeyEvent.wRepeatCount = 1;
          key.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
          key.Event.KeyEvent.uChar.UnicodeChar = c;
          keys.push_back(key);
        }
      }
      DWORD written = 0;
      WriteConsoleInputW(console, keys.data(), static_cast<DWORD>(keys.size()), &written);
    });
  }

 private:
  std::optional<StdinScope> scope_;
};

TEST_F(ConsoleInput, TypedLinesWithAndWithoutEcho) {
  DWORD before = 0;
  ASSERT_TRUE(GetConsoleMode(console, &before));
  struct Case {
    std::wstring typed;
    bool echo;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {L"geheim ü 😀\r", false, "geheim ü 😀"},
      {std::wstring(1300, L'k') + L"\r", false, std::string(1300, 'k')},  // beyond one read
      {L"sichtbar\r", true, "sichtbar"},
      {L"\x1a\r", true, std::nullopt},  // Ctrl+Z: the end of the input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.size());
    std::thread typist = type_later(c.typed, std::chrono::milliseconds(300));
    EXPECT_EQ(platform::read_console_line(std::cin, out, "Eingabe: ", cancel, c.echo), c.line);
    // Joined before the next case starts, so that late keys of one case can't land in the next
    // one's line.
    typist.join();
    DWORD after = 0;
    ASSERT_TRUE(GetConsoleMode(console, &after));
    // The whole mode is compared and not just the echo flag, so other settings changed for the
    // read have to be restored too.
    EXPECT_EQ(after, before);  // echo back on
  }
}

TEST_F(ConsoleInput, CancelEndsTheWaitDespiteOtherEvents) {
  // A focus change sets the input signalled without a key to read.
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  focus.Event.FocusEvent.bSetFocus = TRUE;
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(console, &focus, 1, &written));
  std::thread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.request();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)platform::read_console_line(std::cin, out, "Kennwort: ", cancel, true),
               Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  requester.join();
}

// ---------------------------------------------------------------- second processes

// As explorer.exe: records what it was started with.
int play_explorer() {
  const auto record = platform::get_env("TAVRIN_TEST_RECORD");
  // Without a place to write, the program ends with 2 and leaves no file; a test waiting for the
  // record then runs into its time limit.
  if (!record) {
    return 2;
  }
  int count = 0;
  // Taken from the wide command line because main's argv is in the ANSI code page, which may be
  // unable to hold the path. `count` includes the program's name, hence the - 1 below.
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string text = "args=" + std::to_string(count - 1) + "\n";
  if (count > 1) {
    text += "arg=" + platform::utf8_from_wide(args[1]) + "\n";
  }
  LocalFree(args);
  text += "cwd=" + utf8_from_path(fs::current_path()) + "\n";
  text += "path=" + platform::get_env("PATH").value_or("") + "\n";
  text += "marker=" + platform::get_env("TAVRIN_TEST_MARKER").value_or("") + "\n";
  // GetConsoleMode succeeds only for a console handle, which makes its result the test for one;
  // the mode itself is not used.
  DWORD mode = 0;
  text += std::string("stdin_console=") +
          (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) ? "1" : "0") + "\n";
  text += "stdout_type=" + std::to_string(GetFileType(GetStdHandle(STD_OUTPUT_HANDLE))) + "\n";
  const fs::path file = path_from_utf8(*record);
  // Written under another name in the same folder and then renamed, so the record appears
  // complete. Written in place, wait_for_file could see it half filled.
  const fs::path part = fs::path(file).concat(".part");
  write_text(part, text);
  fs::rename(part, file);
  return 0;
}

// As an installed copy: opens `page` with a DLL directory set and reports.
// The system folder comes as an argument: Wine gives every new process its
// own SystemRoot.
int installed_open(const fs::path& page, const fs::path& result, const fs::path& system_root) {
  // Lines gathered before an exception are kept and written together with the error, so the parent
  // can tell how far the run came.
  std::string text;
  int status = 0;
  try {
    platform::set_env("SystemRoot", utf8_from_path(system_root));
    const auto where = platform::launch_location();
    text += std::string("development=") + (where.development ? "1" : "0") + "\n";
    text += "support=" + utf8_from_path(where.support_dir) + "\n";
    // Set before the opener runs and read back after it: the opener may change the DLL directory
    // for the start, but the caller's value must be in force again when it returns.
    SetDllDirectoryW(L"C:\\Tavrin-DLLs");
    platform::open_with_desktop(utf8_from_path(page));
    wchar_t directory[MAX_PATH] = {};
    GetDllDirectoryW(MAX_PATH, directory);
    text += "dll_directory=" + platform::utf8_from_wide(directory) + "\n";
  } catch (const std::exception& e) {
    text += std::string("error=") + e.what() + "\n";
    status = 1;
  }
  write_text(result, text);
  return status;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  const fs::path self = platform::executable_path();
  // Must come before the arguments are looked at and before GoogleTest: the copy is started with a
  // page's path, and without this branch it would run the whole test suite in place of Explorer.
  if (_wcsicmp(self.filename().c_str(), L"explorer.exe") == 0) {
    return play_explorer();
  }
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  // The strings are copied because LocalFree releases the array and the texts together.
  const std::vector<std::wstring> wide(args, args + count);
  LocalFree(args);
  // The modes are recognised by the exact number of arguments as well, so GoogleTest's own options
  // fall through to the test run below.
  if (count == 3 && wide[1] == L"--guard") {
    platform::SingleInstance guard{fs::path(wide[2])};
    // The status is settled before `guard` is destroyed, so 0 means that the guard was held at
    // least for a moment.
    return guard.acquire() ? 0 : 3;
  }
  if (count == 3 && wide[1] == L"--guard-abort") {
    platform::SingleInstance guard{fs::path(wide[2])};
    if (!guard.acquire()) {
      return 3;
    }
    // TerminateProcess ends the process without running destructors, so the release is left to the
    // system. The 9 is how the parent knows that the guard had been taken first.
    TerminateProcess(GetCurrentProcess(), 9);
  }
  if (count == 5 && wide[1] == L"--installed-open") {
    return installed_open(fs::path(wide[2]), fs::path(wide[3]), fs::path(wide[4]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
