#include "core/state/paths.h"

#include <system_error>

#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

fs::path expand_user(const std::string& path) {
  if (path == "~") {
    return platform::user_home_dir();
  }
  if (path.starts_with("~/")) {
    return platform::user_home_dir() / platform::path_from_utf8(path.substr(2));
  }
  return platform::path_from_utf8(path);
}

fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    throw OsError(
        "Pfad kann nicht aufgelöst werden: " + platform::utf8_from_path(path) + ": " + ec.message(),
        ec);
  }
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) {
    // A folder on the way that cannot be read still yields a usable path.
    return absolute.lexically_normal();
  }
  return resolved;
}

bool inside(const fs::path& child, const fs::path& parent) {
  try {
    const fs::path c = resolve_path(child);
    const fs::path p = resolve_path(parent);
    auto ci = c.begin();
    for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
      if (pi->empty() && std::next(pi) == p.end()) {
        break;  // a trailing separator adds nothing
      }
      if (ci == c.end() || *ci != *pi) {
        return false;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

std::string strip_blanks(std::string text) {
  const char* blanks = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) {
    return {};
  }
  const auto end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

fs::path home_from_marker(const fs::path& exe_dir, const fs::path& marker) {
  std::string content = platform::read_file(marker);
  if (content.starts_with("\xEF\xBB\xBF")) {
    content.erase(0, 3);
  }
  if (!is_valid_utf8(content)) {
    throw ValueError("Markierungsdatei ist kein gültiges UTF-8: " +
                     platform::utf8_from_path(marker));
  }
  const std::string target = strip_blanks(std::move(content));
  if (target.empty()) {
    return exe_dir;
  }
  return resolve_path(exe_dir / expand_user(target));
}

}  // namespace

AppPaths AppPaths::from_root(const fs::path& root, const fs::path& support_dir) {
  AppPaths p;
  p.root = root;
  p.config_dir = root / "config";
  p.state_dir = root / "state";
  p.logs_dir = root / "logs";
  p.assets_dir = support_dir / "assets";
  p.lock_dir = p.state_dir / "locks";
  return p;
}

AppPaths AppPaths::discover(const std::optional<std::string>& home_env,
                            const platform::LaunchLocation& launch) {
  fs::path home;
  if (home_env && !home_env->empty()) {
    home = resolve_path(expand_user(*home_env));
  } else if (!launch.development) {
    const fs::path exe_dir = resolve_path(launch.executable_dir);
    const fs::path marker = exe_dir / platform::path_from_utf8(HOME_MARKER);
    std::error_code ec;
    if (fs::exists(marker, ec)) {
      home = home_from_marker(exe_dir, marker);
    } else {
      // An installed executable's folder is not writable on Linux.
      home = resolve_path(platform::user_data_dir() / "tavrin");
    }
  } else {
    home = resolve_path(launch.source_dir);
  }
  const fs::path support = launch.development ? home : launch.support_dir;
  return from_root(home, support);
}

AppPaths AppPaths::discover() {
  return discover(platform::get_env(HOME_ENV), platform::launch_location());
}

void AppPaths::ensure() const {
  for (const fs::path& dir : {config_dir, state_dir, logs_dir, lock_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      throw OsError("Ordner kann nicht angelegt werden: " + platform::utf8_from_path(dir) + ": " +
                        ec.message(),
                    ec);
    }
  }
}

}  // namespace tavrin
