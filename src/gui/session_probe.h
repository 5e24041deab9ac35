#pragma once
// What the window start asks of the system's graphical session before Qt
// is started: Qt ends the process when no platform plugin reaches a display,
// so the reason is found first and told in German.

#include <optional>
#include <string>
#include <vector>

namespace tavrin::gui {

// The platform plugins Qt 6.4 tries on this system when QT_QPA_PLATFORM
// names none, in its order.
[[nodiscard]] std::vector<std::string> default_platforms();

// Why the session the named platform plugin would speak to cannot be
// reached, or nothing when it can (or the plugin needs none).
[[nodiscard]] std::optional<std::string> session_problem(const std::string& platform);

// Said after "the plugin is missing": where it comes from, with a leading
// space, or empty.
[[nodiscard]] std::string plugin_package_hint(const std::string& platform);

// The sentence for a system with no graphical session configured at all,
// or nothing where there always is one.
[[nodiscard]] std::optional<std::string> no_session_found();

}  // namespace tavrin::gui
