// The desktop opener on Windows. Folders and web addresses go to the
// shell's default action (Explorer for a folder, the default browser for a
// link); a file, such as the local guide, goes to a process of Explorer of
// its own, which opens it with the program registered for it and is the one
// way to hand over a cleaned environment.

#include "platform/desktop_open.h"

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/base/errors.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "platform/wide_text.h"
#include "platform/win_util.h"

namespace fs = std::filesystem;

namespace tavrin::platform {
namespace {

constexpr DWORD kDllDirectoryLimit = 32768;

bool is_name(std::string_view name, std::string_view wanted) {
  return std::equal(name.begin(), name.end(), wanted.begin(), wanted.end(), [](char a, char b) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    return upper(a) == upper(b);
  });
}

// Absolute against the current folder, "." and ".." taken away by name
// (links stay), in lower case with backslashes and no separator at the end.
std::wstring normalised(const std::string& text) {
  std::error_code ec;
  fs::path path = fs::absolute(path_from_utf8(text), ec);
  if (ec) {
    path = path_from_utf8(text);
  }
  std::wstring out = win::lower_case(path.lexically_normal().native());
  std::replace(out.begin(), out.end(), L'/', L'\\');
  while (!out.empty() && out.back() == L'\\') {
    out.pop_back();
  }
  return out;
}

// An address with a scheme ("https:", "mailto:"); a drive letter is none.
bool is_link(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos || colon < 2) {
    return false;
  }
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(target[0])) {
    return false;
  }
  return std::all_of(
      target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon), [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      });
}

// The environment block CreateProcessW takes: sorted by name without regard
// to letter case, each "name=value" ended by a zero, one more at the end.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) {
    entries.emplace_back(wide_from_utf8(name), wide_from_utf8(value));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (block.empty()) {
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Runs `start` with the process's DLL directory cleared, so that the
// started program searches for its libraries as it would anywhere else;
// puts the directory back afterwards, whatever `start` did. The directory
// belongs to the whole process: it is away only for the moment of a start.
template <class Start>
void with_standard_dll_search(bool installed, Start&& start) {
  if (!installed) {
    start();
    return;
  }
  std::wstring saved(kDllDirectoryLimit, L'\0');
  const DWORD length = GetDllDirectoryW(kDllDirectoryLimit, saved.data());
  if (length >= kDllDirectoryLimit) {
    throw OsError("Der aktuelle Windows-DLL-Suchpfad ist unerwartet lang.",
                  std::make_error_code(std::errc::value_too_large));
  }
  std::optional<std::wstring> remembered;
  if (length > 0) {
    saved.resize(length);
    remembered = std::move(saved);
  }
  if (!SetDllDirectoryW(nullptr)) {
    throw OsError("Der Windows-DLL-Suchpfad konnte nicht bereinigt werden.",
                  win::windows_code(GetLastError()));
  }
  std::exception_ptr failure;
  try {
    start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!SetDllDirectoryW(remembered ? remembered->c_str() : nullptr)) {
    throw OsError("Der Windows-DLL-Suchpfad konnte nicht wiederhergestellt werden.",
                  win::windows_code(GetLastError()));
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void open_with_shell(const std::string& target, const std::wstring& wide_target) {
  // Shell extensions that take part may need COM on this thread; a thread
  // that has it already (the window's) keeps it as it is.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The launch is handed over before this returns, so a process that ends
  // right after does not cut it off; the program started is not waited for.
  // Failures come back here instead of in a box of the shell.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = nullptr;  // the default action, as a double click
  info.lpFile = wide_target.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL done = ShellExecuteExW(&info);
  const DWORD error = GetLastError();
  if (SUCCEEDED(com)) {
    CoUninitialize();
  }
  if (done) {
    return;
  }
  if (error == ERROR_NO_ASSOCIATION) {
    throw NotFoundError(
        "Kein Programm zum Öffnen gefunden: Windows kennt keines dafür. Bitte öffnen Sie von "
        "Hand: " +
        target);
  }
  throw win::windows_error(error, "Öffnen nicht möglich: " + target);
}

fs::path windows_explorer() {
  std::optional<std::string> root = get_env("SystemRoot");
  if (!root || root->empty()) {
    root = get_env("WINDIR");
  }
  if (!root || root->empty()) {
    throw OsError("Der Windows-Systemordner ist nicht bekannt.",
                  std::make_error_code(std::errc::no_such_file_or_directory));
  }
  const fs::path explorer = path_from_utf8(*root) / "explorer.exe";
  std::error_code ec;
  if (!fs::is_regular_file(explorer, ec)) {
    throw NotFoundError("Windows Explorer fehlt: " + utf8_from_path(explorer));
  }
  return explorer;
}

struct HandleClose {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using HandlePtr = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;

// Explorer on `page`, in the page's folder, with `env`, the standard
// handles on the null device and nothing else inherited, without a console
// window. Neither waited for nor kept.
void start_explorer(const fs::path& explorer, const fs::path& page,
                    const std::map<std::string, std::string>& env) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  const HandlePtr null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                          OPEN_EXISTING, 0, nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE) {
    throw win::windows_error(GetLastError(), "Das Null-Gerät kann nicht geöffnet werden");
  }
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    throw win::windows_error(GetLastError(), "Öffnen nicht möglich");
  }
  const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)>
      list_guard(list, &DeleteProcThreadAttributeList);
  HANDLE inherited = null_device.get();
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    throw win::windows_error(GetLastError(), "Öffnen nicht möglich");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited;
  startup.StartupInfo.hStdOutput = inherited;
  startup.StartupInfo.hStdError = inherited;
  startup.lpAttributeList = list;

  const std::wstring application = explorer.native();
  std::wstring command_line =
      win::quoted_argument(application) + L" " + win::quoted_argument(page.native());
  std::wstring block = environment_block(env);
  const std::wstring folder = page.parent_path().native();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      block.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                      &process)) {
    throw win::windows_error(GetLastError(), "Öffnen nicht möglich: " + utf8_from_path(explorer));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace

std::map<std::string, std::string> external_process_environment(const fs::path& support_dir) {
  std::map<std::string, std::string> env;
  wchar_t* const block = GetEnvironmentStringsW();
  if (block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names start after the first character: the hidden "=C:" entries of
      // the current folder per drive have no name of their own and stay out.
      const auto eq = text.find(L'=', 1);
      if (text.front() == L'=' || eq == std::wstring_view::npos) {
        continue;
      }
      try {
        env.emplace(utf8_from_wide(text.substr(0, eq)), utf8_from_wide(text.substr(eq + 1)));
      } catch (const OsError&) {
        // Not valid UTF-16: no text of ours can carry it on.
      }
    }
    FreeEnvironmentStringsW(block);
  }
  // Windows does not tell "Path" from "PATH".
  const auto path = std::find_if(env.begin(), env.end(),
                                 [](const auto& entry) { return is_name(entry.first, "PATH"); });
  if (support_dir.empty() || path == env.end() || path->second.empty()) {
    return env;
  }
  const std::wstring root = normalised(utf8_from_path(support_dir));
  const std::wstring prefix = root + L"\\";
  std::string kept;
  bool first = true;
  std::string_view rest = path->second;
  while (true) {
    const auto semicolon = rest.find(';');
    const std::string entry(rest.substr(0, semicolon));
    bool keep = true;
    if (!entry.empty()) {
      const std::wstring norm = normalised(entry);
      keep = norm != root && !norm.starts_with(prefix);
    }
    if (keep) {
      kept += first ? "" : ";";
      kept += entry;
      first = false;
    }
    if (semicolon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(semicolon + 1);
  }
  path->second = kept;
  return env;
}

void open_with_desktop(const std::string& target) {
  const LaunchLocation launch = launch_location();
  if (is_link(target)) {
    const std::wstring wide = wide_from_utf8(target);
    with_standard_dll_search(!launch.development, [&] { open_with_shell(target, wide); });
    return;
  }
  const fs::path path = path_from_utf8(target).make_preferred();
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    with_standard_dll_search(!launch.development, [&] { open_with_shell(target, path.native()); });
    return;
  }
  const fs::path explorer = windows_explorer();
  const fs::path page = fs::absolute(path, ec);
  const auto env =
      external_process_environment(launch.development ? fs::path() : launch.support_dir);
  with_standard_dll_search(!launch.development,
                           [&] { start_explorer(explorer, ec ? path : page, env); });
}

}  // namespace tavrin::platform
