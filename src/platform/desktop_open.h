#pragma once
// Hands a file, folder or web address to the desktop's opener, without
// waiting: xdg-open on Linux, which picks the user's browser or file
// manager; on Windows the shell's default action for a folder or a link,
// and for a file (the local guide) Explorer started on it.

#include <filesystem>
#include <map>
#include <string>

namespace tavrin::platform {

// The environment the opener gets: this process's environment with every
// PATH entry removed that names `support_dir` or a folder below it (an
// installed program's own support files must not leak into other
// programs). Other variables and empty entries stay as they are. An empty
// `support_dir` leaves PATH unchanged. On Windows entries are split at ";"
// and compared without regard to letter case or the kind of slash, the
// variable is found whatever the case of its name, and the hidden "=C:"
// entries are left out.
[[nodiscard]] std::map<std::string, std::string> external_process_environment(
    const std::filesystem::path& support_dir);

// Starts the opener on `target` in a process of its own, with standard
// streams on /dev/null and the cleaned environment, and returns at once.
// Throws NotFoundError when no opener is installed, OsError when it cannot
// be started. On Windows an installed program starts it with the process's
// DLL directory cleared for the moment; only Explorer, started for a file,
// can be given the cleaned environment (the shell starts what it starts
// for folders and links with this process's own).
void open_with_desktop(const std::string& target);

}  // namespace tavrin::platform
