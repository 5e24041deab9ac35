#include "core/setup/local_help.h"

#include <system_error>

#include "core/base/errors.h"
#include "platform/desktop_open.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace tavrin {

fs::path local_help_path(const AppPaths& paths) {
  const fs::path home_page = resolve_path(paths.local_website());
  // An installed Linux program keeps its guide with the other support files
  // (share/tavrin/website), since the per-user home folder is made empty.
  const fs::path installed =
      resolve_path(paths.assets_dir.parent_path() / "website" / "index.html");
  for (const fs::path& page : {home_page, installed}) {
    std::error_code ec;
    if (fs::is_regular_file(page, ec)) {
      return page;
    }
  }
  throw NotFoundError("Lokale Anleitung fehlt: " + platform::utf8_from_path(home_page));
}

fs::path open_local_help(const AppPaths& paths) {
  const fs::path page = local_help_path(paths);
  platform::open_with_desktop(platform::utf8_from_path(page));
  return page;
}

}  // namespace tavrin
