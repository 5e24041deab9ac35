// Registry reads on Windows, always in the 32-bit view: the programs whose
// accounts are imported are 32-bit and keep them below WOW6432Node on a
// 64-bit system, which this 64-bit program would otherwise not see.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/base/errors.h"
#include "platform/registry.h"
#include "platform/wide_text.h"
#include "platform/win_util.h"

namespace tavrin::platform {
namespace {

constexpr REGSAM kAccess = KEY_READ | KEY_WOW64_32KEY;
// The registry's limits, in characters without the terminator.
constexpr DWORD kMaxKeyName = 255;
constexpr DWORD kMaxValueName = 16383;

struct KeyClose {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyClose>;

// The key, or null when it does not exist. Registry functions return their
// error instead of setting the last error.
KeyPtr open_key(HKEY parent, const std::wstring& name, const std::string& shown) {
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(parent, name.c_str(), 0, kAccess, &key);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    return nullptr;
  }
  if (status != ERROR_SUCCESS) {
    throw win::windows_error(static_cast<unsigned long>(status),
                             "Registrierungsschlüssel kann nicht geöffnet werden: " + shown);
  }
  return KeyPtr(key);
}

std::uint64_t little_endian(const std::vector<BYTE>& data, std::size_t bytes) {
  std::uint64_t value = 0;
  // Shorter data than the type's width counts as zero-filled.
  for (std::size_t i = 0; i < bytes && i < data.size(); ++i) {
    value |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  }
  return value;
}

// A value's data as text: strings as stored (up to the first NUL, an
// expandable one not expanded), numbers as decimal digits. Absent for the
// kinds without a text form.
std::optional<std::string> value_text(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::wstring text(data.size() / sizeof(wchar_t), L'\0');
      std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
      text.resize(std::wcslen(text.c_str()));
      return utf8_from_wide(text);
    }
    case REG_DWORD:
      return std::to_string(little_endian(data, 4));
    case REG_DWORD_BIG_ENDIAN: {
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | (i < data.size() ? data[i] : 0);
      }
      return std::to_string(value);
    }
    case REG_QWORD:
      return std::to_string(little_endian(data, 8));
    default:
      return std::nullopt;
  }
}

std::map<std::string, std::string> read_values(HKEY key, const std::string& shown) {
  std::map<std::string, std::string> values;
  std::vector<wchar_t> name(kMaxValueName + 1);
  std::vector<BYTE> data(1024);
  for (DWORD index = 0;; ++index) {
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD data_size = static_cast<DWORD>(data.size());
    const LSTATUS status =
        RegEnumValueW(key, index, name.data(), &name_size, nullptr, &type, data.data(), &data_size);
    if (status == ERROR_NO_MORE_ITEMS) {
      return values;
    }
    if (status == ERROR_MORE_DATA) {
      // data_size now holds what the value needs; the same index again.
      data.resize(std::max<std::size_t>(data_size, data.size() * 2));
      --index;
      continue;
    }
    if (status != ERROR_SUCCESS) {
      throw win::windows_error(static_cast<unsigned long>(status),
                               "Registrierungswerte können nicht gelesen werden: " + shown);
    }
    const std::vector<BYTE> content(data.begin(), data.begin() + data_size);
    if (auto text = value_text(type, content)) {
      values.emplace(utf8_from_wide(std::wstring_view(name.data(), name_size)), std::move(*text));
    }
  }
}

}  // namespace

std::vector<RegistryKey> read_machine_subkeys(const std::string& path) {
  const std::string shown = "HKEY_LOCAL_MACHINE\\" + path;
  const KeyPtr base = open_key(HKEY_LOCAL_MACHINE, wide_from_utf8(path), shown);
  std::vector<RegistryKey> keys;
  if (!base) {
    return keys;
  }
  std::vector<wchar_t> name(kMaxKeyName + 1);
  for (DWORD index = 0;; ++index) {
    DWORD name_size = static_cast<DWORD>(name.size());
    const LSTATUS status = RegEnumKeyExW(base.get(), index, name.data(), &name_size, nullptr,
                                         nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) {
      return keys;
    }
    if (status != ERROR_SUCCESS) {
      throw win::windows_error(static_cast<unsigned long>(status),
                               "Registrierungsschlüssel kann nicht gelesen werden: " + shown);
    }
    const std::wstring sub_name(name.data(), name_size);
    RegistryKey entry;
    entry.name = utf8_from_wide(sub_name);
    const std::string sub_shown = shown + "\\" + entry.name;
    const KeyPtr sub = open_key(base.get(), sub_name, sub_shown);
    if (!sub) {
      continue;  // removed since it was listed
    }
    entry.values = read_values(sub.get(), sub_shown);
    keys.push_back(std::move(entry));
  }
}

}  // namespace tavrin::platform
