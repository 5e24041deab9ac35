// The user's Run key: each value is a command line the shell starts at login.

#include <windows.h>

#include <string>

#include "core/base/errors.h"
#include "platform/autostart.h"
#include "platform/wide_text.h"
#include "platform/win_util.h"

namespace tavrin::platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

bool autostart_enabled(const std::string& name) {
  return RegGetValueW(HKEY_CURRENT_USER, kRunKey, wide_from_utf8(name).c_str(), RRF_RT_REG_SZ,
                      nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void set_autostart(const std::string& name, const std::vector<std::string>& command) {
  const std::wstring value_name = wide_from_utf8(name);
  if (command.empty()) {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, value_name.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND &&
        status != ERROR_PATH_NOT_FOUND) {
      throw win::windows_error(static_cast<unsigned long>(status),
                               "Autostart-Eintrag kann nicht entfernt werden: " + name);
    }
    return;
  }
  std::wstring line;
  for (const std::string& argument : command) {
    line += (line.empty() ? L"" : L" ") + win::quoted_argument(wide_from_utf8(argument));
  }
  const auto bytes = static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t));
  const LSTATUS status =
      RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, value_name.c_str(), REG_SZ, line.c_str(), bytes);
  if (status != ERROR_SUCCESS) {
    throw win::windows_error(static_cast<unsigned long>(status),
                             "Autostart-Eintrag kann nicht geschrieben werden: " + name);
  }
}

}  // namespace tavrin::platform
