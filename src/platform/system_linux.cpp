#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "platform/system.h"

#ifndef TAVRIN_SOURCE_DIR
#error "TAVRIN_SOURCE_DIR must name the source tree"
#endif
#ifndef TAVRIN_BUILD_DIR
#error "TAVRIN_BUILD_DIR must name the build tree"
#endif

namespace tavrin::platform {

namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    throw OsError("Programmdatei nicht auffindbar: " + ec.message(), ec);
  }
  return path;
}

fs::path user_home_dir() {
  if (auto home = get_env("HOME"); home && !home->empty()) {
    return *home;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  throw Error("Benutzerordner nicht auffindbar: HOME ist nicht gesetzt");
}

fs::path user_data_dir() {
  if (auto data = get_env("XDG_DATA_HOME");
      data && !data->empty() && fs::path(*data).is_absolute()) {
    return *data;
  }
  return user_home_dir() / ".local" / "share";
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw os_error(errno, std::string("Umgebungsvariable ") + name);
  }
}

LaunchLocation launch_location() {
  LaunchLocation where;
  const fs::path exe = executable_path();
  where.executable_dir = exe.parent_path();
  std::error_code ec;
  const fs::path build = fs::weakly_canonical(TAVRIN_BUILD_DIR, ec);
  const auto rel = exe.lexically_relative(build);
  where.development = !ec && !rel.empty() && *rel.begin() != "..";
  if (where.development) {
    where.source_dir = TAVRIN_SOURCE_DIR;
  } else {
    where.support_dir = where.executable_dir.parent_path() / "share" / "tavrin";
  }
  return where;
}

}  // namespace tavrin::platform
