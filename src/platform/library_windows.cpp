#include <windows.h>

#include <system_error>

#include "core/base/errors.h"
#include "platform/library.h"
#include "platform/utf8_path.h"
#include "platform/win_util.h"

namespace tavrin::platform {

LoadedLibrary LoadedLibrary::open(const std::filesystem::path& file) {
  // A module given by its full path finds the libraries it needs in its own
  // folder first (the toolkit's lie beside the window's module), not only
  // beside the executable. No error box of the system: the caller reports.
  const std::filesystem::path native = std::filesystem::path(file).make_preferred();
  const DWORD flags = native.is_absolute() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
  DWORD previous_mode = 0;
  const bool quiet =
      SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode) != 0;
  HMODULE handle = LoadLibraryExW(native.c_str(), nullptr, flags);
  const DWORD error = GetLastError();
  if (quiet) {
    SetThreadErrorMode(previous_mode, nullptr);
  }
  if (handle == nullptr) {
    throw OsError(
        "Programmteil nicht ladbar: " + utf8_from_path(file) + " (" + win::error_text(error) + ")",
        win::windows_code(error));
  }
  return LoadedLibrary(handle, file);
}

void* LoadedLibrary::symbol(const char* name) const {
  const FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) {
    const DWORD error = GetLastError();
    throw OsError("Programmteil unvollständig: " + utf8_from_path(file_) + " (" + name + ": " +
                      win::error_text(error) + ")",
                  win::windows_code(error));
  }
  return reinterpret_cast<void*>(address);
}

}  // namespace tavrin::platform
