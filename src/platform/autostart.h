#pragma once
// Starting a program when the user logs in: on Linux an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), on Windows a value
// under the user's HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run.
// Only the user's own session is touched; nothing needs administrator rights.

#include <string>
#include <vector>

namespace tavrin::platform {

// Whether the session starts `name`'s entry at login.
[[nodiscard]] bool autostart_enabled(const std::string& name);

// Makes the session start `command` (the program and its arguments, UTF-8,
// each passed as one argument) at login under `name`, or removes the entry
// (`command` empty). Removing an entry that is not there is no fault.
// Throws OsError when the entry cannot be written or removed.
void set_autostart(const std::string& name, const std::vector<std::string>& command);

}  // namespace tavrin::platform
