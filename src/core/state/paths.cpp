/*
 * Decides which folder holds the program's data and derives the fixed subfolders from it. The
 * two-argument discover takes the home from the environment value, else from the marker file or
 * the per-user data folder, else from the source folder of a development start. It hands the
 * result to from_root, which only joins paths. Folders are made by ensure alone.
 */
#include "core/state/paths.h"

#include <system_error>

#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

std::string strip_blanks(std::string text) {
  const char* blanks = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) {
    return {};
  }
  const auto end = text.find_last_not_of(blanks);
  // Blanks inside the text stay: " a b\n" has begin 1 and end 3, so three characters, "a b",
  // remain.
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
  // Joining with an absolute target discards exe_dir, so the marker may hold either a relative or
  // an absolute path.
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
    // An error while looking counts as no marker and leads to the per-user folder.
    if (fs::exists(marker, ec)) {
      home = home_from_marker(exe_dir, marker);
    } else {
      // An installed executable's folder is not writable on Linux.
      home = resolve_path(platform::user_data_dir() / "tavrin");
    }
  } else {
    home = resolve_path(launch.source_dir);
  }
  // In a development start the assets follow the home, so an environment value moves them as well.
  const fs::path support = launch.development ? home : launch.support_dir;
  return from_root(home, support);
}

AppPaths AppPaths::discover() {
  return discover(platform::get_env(HOME_ENV), platform::launch_location());
}

void AppPaths::ensure() const {
  for (const fs::path& dir : {config_dir, state_dir, logs_dir, lock_dir}) {
    std::error_code ec;
    // Existing folders are no error; the first failure throws and leaves the folders made before
    // it.
    fs::create_directories(dir, ec);
    if (ec) {
      throw OsError("Ordner kann nicht angelegt werden: " + platform::utf8_from_path(dir) + ": " +
                        ec.message(),
                    ec);
    }
  }
}

}  // namespace tavrin
