#pragma once
// The detailed local guide, an HTML page opened in the user's browser.

#include <filesystem>

#include "core/state/paths.h"

namespace tavrin {

// The guide: "website/index.html" in the home folder when it is there, else
// the guide installed with the program's support files. Absolute, links
// resolved. Throws NotFoundError "Lokale Anleitung fehlt: {path}" naming the
// home folder's page when neither exists.
[[nodiscard]] std::filesystem::path local_help_path(const AppPaths& paths);

// Opens the guide through the desktop's opener without waiting and returns
// its path. Throws NotFoundError or OsError with a German message.
std::filesystem::path open_local_help(const AppPaths& paths);

}  // namespace tavrin
