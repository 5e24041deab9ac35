#pragma once
// Process and user facts the core needs from the operating system.

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::platform {

// The running executable, with links resolved (on Windows also junctions;
// a path beyond 260 characters keeps its "\\?\" form).
[[nodiscard]] std::filesystem::path executable_path();

// The user's home folder ($HOME, else the password database; on Windows
// %USERPROFILE%, else the shell's profile folder).
[[nodiscard]] std::filesystem::path user_home_dir();

// The per-user data folder: $XDG_DATA_HOME, else ~/.local/share; on
// Windows %LOCALAPPDATA%, else the shell's local application-data folder.
[[nodiscard]] std::filesystem::path user_data_dir();

// The value of an environment variable; absent when it is not set. Names
// and values are UTF-8 on every system; on Windows both the C runtime's
// copy and the block child processes inherit change (an empty value
// reaches getenv() as unset there), and names are compared without regard
// to letter case.
[[nodiscard]] std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::string& value);

// Lets large working lists live on large memory pages where the system
// grants them on request. Taking memory page by page costs a big idle run
// more processor time than anything it does with the memory; called once,
// first thing in the process. Harmless where the system has no such pages.
void prefer_large_pages() noexcept;

// Names the calling thread for debuggers and process lists (Linux keeps
// the first 15 bytes). Where the system cannot, the thread stays unnamed.
void name_current_thread(const char* name) noexcept;

// Where this executable was started from. A binary inside the build tree it
// was built in is a development start: its home and support files are the
// source tree. Any other place is an installation, whose support files lie in
// share/tavrin beside its bin folder. On Windows paths compare without
// regard to letter case, and a build tree named as a POSIX path (a
// cross-build run under Wine) lies on the executable's drive.
struct LaunchLocation {
  bool development = false;
  std::filesystem::path executable_dir;
  std::filesystem::path source_dir;   // development start only
  std::filesystem::path support_dir;  // installed only
};
[[nodiscard]] LaunchLocation launch_location();

}  // namespace tavrin::platform
