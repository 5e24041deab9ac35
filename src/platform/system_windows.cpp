#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/base/errors.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "platform/wide_text.h"
#include "platform/win_util.h"

#ifndef TAVRIN_SOURCE_DIR
#error "TAVRIN_SOURCE_DIR must name the source tree"
#endif
#ifndef TAVRIN_BUILD_DIR
#error "TAVRIN_BUILD_DIR must name the build tree"
#endif

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

// A path as the system gives it with the "\\?\" form taken off where the
// ordinary form reaches it (below MAX_PATH characters).
std::wstring without_long_prefix(std::wstring text) {
  if (text.starts_with(kLongUncPrefix)) {
    std::wstring plain = L"\\\\" + text.substr(kLongUncPrefix.size());
    return plain.size() < MAX_PATH ? plain : text;
  }
  if (text.starts_with(kLongPrefix) && text.size() - kLongPrefix.size() < MAX_PATH) {
    return text.substr(kLongPrefix.size());
  }
  return text;
}

// `path` with every link and junction on the way resolved; `path` itself when
// that fails (nothing there, or a file system that cannot tell).
fs::path final_path(const fs::path& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return path;
  }
  std::wstring text(MAX_PATH, L'\0');
  DWORD got = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    got = GetFinalPathNameByHandleW(file, text.data(), static_cast<DWORD>(text.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got < text.size()) {
      break;
    }
    text.resize(got);  // the size needed, terminator included
  }
  CloseHandle(file);
  if (got == 0 || got >= text.size()) {
    return path;
  }
  text.resize(got);
  return fs::path(without_long_prefix(std::move(text)));
}

// A folder the shell knows; empty when it has none for this user.
fs::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* text = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &text);
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(text, &CoTaskMemFree);
  if (FAILED(result) || text == nullptr) {
    return {};
  }
  return fs::path(std::wstring(text));
}

// A tree named at build time. A cross-build names it as a POSIX path
// ("/home/me/tavrin/build"), which under Wine lies on the drive of the
// executable (Z: maps the root of the host).
fs::path build_time_path(const char* text, const fs::path& exe) {
  fs::path path = path_from_utf8(text).make_preferred();
  if (!path.has_root_name() && path.has_root_directory()) {
    path = exe.root_name() / path;
  }
  return path;
}

}  // namespace

fs::path executable_path() {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = GetModuleFileNameW(nullptr, text.data(), static_cast<DWORD>(text.size()));
    if (got == 0) {
      throw win::windows_error(GetLastError(), "Programmdatei nicht auffindbar");
    }
    if (got < text.size()) {
      text.resize(got);
      break;
    }
    // Cut short: a path beyond MAX_PATH, up to the system's 32767.
    if (text.size() >= 32768) {
      throw win::windows_error(ERROR_INSUFFICIENT_BUFFER, "Programmdatei nicht auffindbar");
    }
    text.resize(text.size() * 2);
  }
  return final_path(fs::path(without_long_prefix(std::move(text))));
}

fs::path user_home_dir() {
  if (auto home = get_env("USERPROFILE"); home && !home->empty()) {
    return path_from_utf8(*home);
  }
  fs::path profile = known_folder(FOLDERID_Profile);
  if (!profile.empty()) {
    return profile;
  }
  throw Error("Benutzerordner nicht auffindbar: USERPROFILE ist nicht gesetzt");
}

fs::path user_data_dir() {
  // The local, not the roaming, application data: the credentials stay on
  // this computer too, and the logs only ever grow.
  if (auto data = get_env("LOCALAPPDATA"); data && !data->empty()) {
    const fs::path path = path_from_utf8(*data);
    if (path.is_absolute()) {
      return path;
    }
  }
  fs::path local = known_folder(FOLDERID_LocalAppData);
  if (!local.empty()) {
    return local;
  }
  return user_home_dir() / "AppData" / "Local";
}

// Read from the process's environment block, the one child processes
// inherit; set_env writes through the C runtime, which keeps its own copy
// (read by getenv in libraries) and that block the same.
std::optional<std::string> get_env(const char* name) {
  const std::wstring wide_name = wide_from_utf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD got =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();
    }
    if (got < value.size()) {
      value.resize(got);
      return utf8_from_wide(value);
    }
    value.resize(got);  // the size needed, terminator included
  }
}

void set_env(const char* name, const std::string& value) {
  const std::wstring wide_name = wide_from_utf8(name);
  const std::wstring wide_value = wide_from_utf8(value);
  const std::wstring entry = wide_name + L"=" + wide_value;
  if (_wputenv(entry.c_str()) != 0) {
    throw OsError(std::string("Umgebungsvariable ") + name + " kann nicht gesetzt werden",
                  std::make_error_code(std::errc::invalid_argument));
  }
  // The runtime takes "NAME=" as removal; an empty value set on purpose
  // stays visible, as it does elsewhere, in the block child processes get.
  if (wide_value.empty() && !SetEnvironmentVariableW(wide_name.c_str(), L"")) {
    throw win::windows_error(
        GetLastError(), std::string("Umgebungsvariable ") + name + " kann nicht gesetzt werden");
  }
}

void name_current_thread(const char* name) noexcept {
  // Windows 10 1607 and later; looked up because older systems lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) {
    return;
  }
  try {
    set_description(GetCurrentThread(), wide_from_utf8(name).c_str());
  } catch (...) {
  }
}

void prefer_large_pages() noexcept {
  // Large pages on Windows need the "Lock pages in memory" privilege, which
  // ordinary accounts do not have; the heap is left as it is.
}

LaunchLocation launch_location() {
  LaunchLocation where;
  const fs::path exe = executable_path();
  where.executable_dir = exe.parent_path();
  const fs::path build = final_path(build_time_path(TAVRIN_BUILD_DIR, exe));
  // Windows names files without regard to letter case.
  const fs::path rel = fs::path(win::lower_case(exe.native()))
                           .lexically_relative(fs::path(win::lower_case(build.native())));
  where.development = !rel.empty() && *rel.begin() != "..";
  if (where.development) {
    where.source_dir = build_time_path(TAVRIN_SOURCE_DIR, exe);
  } else {
    where.support_dir = where.executable_dir.parent_path() / "share" / "tavrin";
  }
  return where;
}

}  // namespace tavrin::platform
