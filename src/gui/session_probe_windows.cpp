// The graphical session on Windows: every interactive session has a
// desktop, which Qt's "windows" plugin reaches without further ado.

#include "gui/session_probe.h"

namespace tavrin::gui {

std::vector<std::string> default_platforms() {
  return {"windows"};
}

std::optional<std::string> session_problem(const std::string&) {
  return std::nullopt;
}

std::string plugin_package_hint(const std::string&) {
  return {};
}

std::optional<std::string> no_session_found() {
  return std::nullopt;
}

}  // namespace tavrin::gui
