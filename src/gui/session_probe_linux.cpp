// The graphical session on Linux: an X server or a Wayland compositor,
// each reached the way Qt's plugin would reach it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>

#include "gui/session_probe.h"
#include "platform/library.h"
#include "platform/system.h"

namespace tavrin::gui {
namespace {

std::string env_text(const char* name) {
  return platform::get_env(name).value_or(std::string());
}

// Loaded rather than linked: libxcb comes with Qt's X11 plugin, which loads
// it anyway, and a system without it simply has no X11 to offer.
struct Xcb {
  decltype(&xcb_connect) connect;
  decltype(&xcb_connection_has_error) has_error;
  decltype(&xcb_disconnect) disconnect;
};

std::optional<Xcb> load_xcb() {
  try {
    const auto library = platform::LoadedLibrary::open("libxcb.so.1");
    return Xcb{reinterpret_cast<decltype(&xcb_connect)>(library.symbol("xcb_connect")),
               reinterpret_cast<decltype(&xcb_connection_has_error)>(
                   library.symbol("xcb_connection_has_error")),
               reinterpret_cast<decltype(&xcb_disconnect)>(library.symbol("xcb_disconnect"))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The same connection Qt's X11 plugin would open, opened and closed again.
std::optional<std::string> x11_problem() {
  const std::string display = env_text("DISPLAY");
  if (display.empty()) {
    return "DISPLAY nicht gesetzt";
  }
  const std::string label = "DISPLAY=" + display;
  static const std::optional<Xcb> xcb = load_xcb();
  if (!xcb) {
    return label + ": die Bibliothek libxcb fehlt";
  }
  int screen = 0;
  xcb_connection_t* connection = xcb->connect(display.c_str(), &screen);
  const int error = xcb->has_error(connection);
  xcb->disconnect(connection);
  switch (error) {
    case 0:
      return std::nullopt;
    case XCB_CONN_CLOSED_PARSE_ERR:
      return label + ": keine gültige Anzeige";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return label + ": diesen Bildschirm hat der X-Server nicht";
    default:
      return label + ": keine Verbindung zum X-Server";
  }
}

// A socket file whose compositor has gone refuses the connection.
bool accepts_connections(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// Where libwayland would connect: WAYLAND_DISPLAY (default "wayland-0"),
// absolute or below XDG_RUNTIME_DIR.
std::optional<std::string> wayland_problem() {
  if (!env_text("WAYLAND_SOCKET").empty()) {
    return std::nullopt;  // a connection the compositor handed over itself
  }
  const auto named = platform::get_env("WAYLAND_DISPLAY");
  const std::string name = named.value_or("wayland-0");
  if (name.empty()) {
    return "WAYLAND_DISPLAY ist leer";
  }
  const std::string label = named ? "WAYLAND_DISPLAY=" + name : "Wayland (" + name + ")";
  std::string path = name;
  if (name.front() != '/') {
    const std::string runtime = env_text("XDG_RUNTIME_DIR");
    if (runtime.empty()) {
      return label + ": XDG_RUNTIME_DIR nicht gesetzt";
    }
    path = runtime + "/" + name;
  }
  if (!accepts_connections(path)) {
    return label + ": kein Wayland-Compositor unter " + path;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> default_platforms() {
  // Wayland first when the session looks like one, then X11, Qt's default.
  std::vector<std::string> order;
  if (platform::get_env("WAYLAND_DISPLAY") || env_text("XDG_SESSION_TYPE") == "wayland") {
    order.emplace_back("wayland");
  }
  order.emplace_back("xcb");
  return order;
}

std::optional<std::string> session_problem(const std::string& platform) {
  if (platform.starts_with("wayland")) {
    return wayland_problem();
  }
  if (platform == "xcb") {
    return x11_problem();
  }
  return std::nullopt;
}

std::string plugin_package_hint(const std::string& platform) {
  return platform.starts_with("wayland") ? " (Paket qt6-wayland)" : "";
}

std::optional<std::string> no_session_found() {
  if (env_text("DISPLAY").empty() && env_text("WAYLAND_DISPLAY").empty()) {
    return "Keine grafische Sitzung gefunden (weder DISPLAY noch WAYLAND_DISPLAY gesetzt).";
  }
  return std::nullopt;
}

}  // namespace tavrin::gui
