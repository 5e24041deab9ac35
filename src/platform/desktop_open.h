#pragma once
// Hands a file, folder or web address to the desktop's opener (xdg-open on
// Linux, which picks the user's browser or file manager), without waiting.

#include <filesystem>
#include <map>
#include <string>

namespace tavrin::platform {

// The environment the opener gets: this process's environment with every
// PATH entry removed that names `support_dir` or a folder below it (an
// installed program's own support files must not leak into other
// programs). Other variables and empty entries stay as they are. An empty
// `support_dir` leaves PATH unchanged.
[[nodiscard]] std::map<std::string, std::string> external_process_environment(
    const std::filesystem::path& support_dir);

// Starts the opener on `target` in a process of its own, with standard
// streams on /dev/null and the cleaned environment, and returns at once.
// Throws NotFoundError when no opener is installed, OsError when it cannot
// be started.
void open_with_desktop(const std::string& target);

}  // namespace tavrin::platform
