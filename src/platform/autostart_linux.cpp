// The XDG autostart entry: a desktop file the session reads at login.

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/base/errors.h"
#include "platform/autostart.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

fs::path entry_file(const std::string& name) {
  const auto config = get_env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME does not count; desktops fall back as here.
  const fs::path base = config && !config->empty() && config->front() == '/'
                            ? path_from_utf8(*config)
                            : user_home_dir() / ".config";
  return base / "autostart" / path_from_utf8(name + ".desktop");
}

// One argument of an Exec line: quoted where desktop entries need it
// (blanks and the characters their launchers treat specially), "%" doubled
// since it starts a field code.
std::string exec_argument(const std::string& argument) {
  bool quote = argument.empty();
  std::string inner;
  for (const char c : argument) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        inner += '\\';
        quote = true;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\'':
      case '>':
      case '<':
      case '~':
      case '|':
      case '&':
      case ';':
      case '*':
      case '?':
      case '#':
      case '(':
      case ')':
        quote = true;
        break;
      default:
        break;
    }
    inner += c;
    if (c == '%') {
      inner += '%';
    }
  }
  return quote ? '"' + inner + '"' : inner;
}

}  // namespace

bool autostart_enabled(const std::string& name) {
  std::error_code ec;
  return fs::is_regular_file(entry_file(name), ec);
}

void set_autostart(const std::string& name, const std::vector<std::string>& command) {
  const fs::path file = entry_file(name);
  std::error_code ec;
  if (command.empty()) {
    fs::remove(file, ec);
    if (ec) {
      throw OsError("Autostart-Eintrag kann nicht entfernt werden: " + utf8_from_path(file), ec);
    }
    return;
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    throw OsError(
        "Autostart-Ordner kann nicht angelegt werden: " + utf8_from_path(file.parent_path()), ec);
  }
  std::string exec;
  for (const std::string& argument : command) {
    exec += (exec.empty() ? "" : " ") + exec_argument(argument);
  }
  // Written beside its place and renamed: a session that reads it at that
  // moment sees the old entry or the new one, never half of one.
  const fs::path part = fs::path(file).concat(".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tavrin\n"
           "Comment=Tavrin mit Hintergrundmonitor\n"
           "Exec="
        << exec
        << "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
    out.close();
    if (!out) {
      fs::remove(part, ec);
      throw OsError("Autostart-Eintrag kann nicht geschrieben werden: " + utf8_from_path(file),
                    std::make_error_code(std::errc::io_error));
    }
  }
  fs::rename(part, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw OsError("Autostart-Eintrag kann nicht geschrieben werden: " + utf8_from_path(file), ec);
  }
}

}  // namespace tavrin::platform
