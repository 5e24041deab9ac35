// The single-instance guard on Windows: a named mutex in the namespace of
// the log-on session, so each logged-on user has a guard of their own. It is
// never waited on or owned; its existence is the signal, and it vanishes
// with the last handle, so a crashed window never blocks the next start.

#include "platform/single_instance.h"

#include <windows.h>

#include <cstdint>
#include <system_error>

#include "core/base/errors.h"
#include "platform/wide_text.h"
#include "platform/win_util.h"

namespace fs = std::filesystem;

namespace tavrin::platform {
namespace {

constexpr wchar_t kMutexName[] = L"Local\\Pellmoor.Tavrin";
constexpr wchar_t kLockName[] = L"tavrin-gui.lock";

// The mutex that stands for `file`: the program's own name for the user's
// guard file, else one derived from the file's path. Paths differing only in
// letter case or separators name the same file, and so the same mutex.
std::wstring mutex_name(const fs::path& file) {
  std::error_code ec;
  fs::path full = fs::absolute(file, ec);
  if (ec) {
    full = file;
  }
  std::wstring key = win::lower_case(full.lexically_normal().make_preferred().native());
  const std::wstring standard = win::lower_case(
      SingleInstance::default_lock_file().lexically_normal().make_preferred().native());
  if (key == standard) {
    return kMutexName;
  }
  // FNV-1a: a short, stable name; mutex names cannot hold backslashes.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const wchar_t c : key) {
    hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001b3ULL;
  }
  wchar_t digits[17];
  for (int i = 15; i >= 0; --i) {
    digits[i] = L"0123456789abcdef"[hash & 0xF];
    hash >>= 4;
  }
  digits[16] = L'\0';
  return std::wstring(kMutexName) + L"." + digits;
}

}  // namespace

fs::path SingleInstance::default_lock_file() {
  // The temporary folder Windows gives each user (below the profile).
  std::wstring temp(MAX_PATH + 1, L'\0');
  const DWORD got = GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  if (got == 0 || got >= temp.size()) {
    throw win::windows_error(got == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW,
                             "Temporärer Ordner für die Einzelinstanz-Sperre ist nicht bekannt");
  }
  temp.resize(got);
  return fs::path(temp) / kLockName;
}

SingleInstance::SingleInstance() = default;

SingleInstance::SingleInstance(fs::path lock_file) : lock_file_(std::move(lock_file)) {}

SingleInstance::~SingleInstance() {
  release();
}

bool SingleInstance::acquire() {
  if (mutex_ != nullptr) {
    return true;
  }
  if (lock_file_.empty()) {
    lock_file_ = default_lock_file();
  }
  const std::wstring name = mutex_name(lock_file_);
  SetLastError(0);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD error = GetLastError();
  if (mutex == nullptr) {
    // A mutex made by an elevated window refuses the handle to this one:
    // it exists all the same, so the guard is taken.
    if (error == ERROR_ACCESS_DENIED) {
      return false;
    }
    throw win::windows_error(error, "Einzelinstanz-Sperre kann nicht angelegt werden");
  }
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  mutex_ = mutex;
  return true;
}

void SingleInstance::release() noexcept {
  if (mutex_ != nullptr) {
    CloseHandle(static_cast<HANDLE>(mutex_));
    mutex_ = nullptr;
  }
}

}  // namespace tavrin::platform
