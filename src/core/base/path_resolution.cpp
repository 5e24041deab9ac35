#include "core/base/path_resolution.h"

#include <iterator>
#include <system_error>

#include "core/base/errors.h"
#include "platform/system.h"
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

}  // namespace tavrin
