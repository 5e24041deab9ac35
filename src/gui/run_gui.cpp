// Starting the window: the guard, the toolkit, the event loop, and an
// orderly end of whatever still works in the background.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QTranslator>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/errors.h"
#include "core/storage.h"
#include "gui/entry.h"
#include "gui/main_window.h"
#include "gui/prompter.h"
#include "platform/library.h"
#include "platform/single_instance.h"
#include "platform/system.h"

namespace tavrin::gui {
namespace {

constexpr const char* kNoWindowHint = "Befehle ohne Fenster: tavrin --help";
constexpr const char* kQtTranslator = "tavrin-qtbase-de";

std::string env_text(const char* name) {
  return platform::get_env(name).value_or(std::string());
}

// The platforms Qt 6.4 tries, in its order: those QT_QPA_PLATFORM names;
// else Wayland first when the session looks like one, then X11, its default.
// Qt moves on to the next when one fails and aborts after the last.
std::vector<std::string> platform_order() {
  std::vector<std::string> order;
  const std::string forced = env_text("QT_QPA_PLATFORM");
  if (!forced.empty()) {
    for (const QString& entry : QString::fromStdString(forced).split(u';', Qt::SkipEmptyParts)) {
      const QString name = entry.section(u':', 0, 0).toLower();
      if (!name.isEmpty()) {
        order.push_back(name.toStdString());
      }
    }
    if (order.empty()) {
      order.push_back(forced);
    }
    return order;
  }
  if (platform::get_env("WAYLAND_DISPLAY") || env_text("XDG_SESSION_TYPE") == "wayland") {
    order.emplace_back("wayland");
  }
  order.emplace_back("xcb");
  return order;
}

QStringList platform_plugin_folders() {
  QStringList folders;
  if (const std::string own = env_text("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.empty()) {
    folders << QString::fromStdString(own);
  }
  for (const QString& path :
       QString::fromStdString(env_text("QT_PLUGIN_PATH")).split(u':', Qt::SkipEmptyParts)) {
    folders << path + QStringLiteral("/platforms");
  }
  folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
  return folders;
}

// Reads the plugins' metadata only; nothing is loaded.
bool has_platform_plugin(const std::string& name) {
  const QString wanted = QString::fromStdString(name);
  for (const QString& folder : platform_plugin_folders()) {
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) {
      if (!QLibrary::isLibrary(file.fileName())) {
        continue;
      }
      const QJsonObject meta = QPluginLoader(file.absoluteFilePath()).metaData();
      if (!meta.value(QStringLiteral("IID"))
               .toString()
               .startsWith(QStringLiteral("org.qt-project.Qt.QPA.QPlatformIntegrationFactory"))) {
        continue;
      }
      const QJsonArray keys =
          meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
      for (const auto key : keys) {
        if (key.toString().compare(wanted, Qt::CaseInsensitive) == 0) {
          return true;
        }
      }
    }
  }
  return false;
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

// The session first, then the plugin that would speak to it.
std::optional<std::string> platform_problem(const std::string& name) {
  const bool wayland = name.starts_with("wayland");
  if (wayland) {
    if (auto problem = wayland_problem()) {
      return problem;
    }
  } else if (name == "xcb") {
    if (auto problem = x11_problem()) {
      return problem;
    }
  }
  if (!has_platform_plugin(name)) {
    return "das Qt-Plattformmodul '" + name + "' fehlt" +
           (wayland ? std::string(" (Paket qt6-wayland)") : std::string());
  }
  return std::nullopt;
}

// A toolkit that reaches no display ends the process on its own terms;
// saying why first is kinder.
void require_display() {
  if (auto problem = unreachable_session()) {
    throw OsError(*problem, std::make_error_code(std::errc::no_such_device));
  }
}

// The application object of this process; made once.
QApplication& application() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    return *existing;
  }
  static int argc = 1;
  static char name[] = "tavrin";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    prepare_application(*a);
    return a;
  }();
  return *app;
}

// Started from a menu, nobody reads standard error: the reason a start
// failed goes into a box as well. A box that fails must not hide it.
void report_failed_start(const AppPaths& paths, Prompter& prompter, const std::exception& error) {
  try {
    // The window reads the profile file first; reading it again tells a
    // broken file from every other reason.
    std::optional<std::string> broken;
    try {
      (void)ProfileStore(paths).load();
    } catch (const std::exception& e) {
      broken = e.what();
    }
    if (broken) {
      // The store's messages mostly name the file already; once is enough.
      const std::string file = paths.profiles_file().string();
      const QString headline = broken->find(file) == std::string::npos
                                   ? QStringLiteral("Die Profildatei %1 ist fehlerhaft:")
                                         .arg(QString::fromStdString(file))
                                   : QStringLiteral("Die Profildatei ist fehlerhaft:");
      prompter.message(nullptr, MessageKind::error, QStringLiteral("Profildatei fehlerhaft"),
                       headline + QStringLiteral("\n\n%1\n\nBitte korrigieren Sie die Datei und "
                                                 "starten Sie Tavrin dann erneut. Tavrin hat sie "
                                                 "nicht verändert.")
                                      .arg(QString::fromUtf8(broken->c_str())));
    } else {
      prompter.message(nullptr, MessageKind::error, QStringLiteral("Tavrin konnte nicht starten"),
                       QString::fromUtf8(error.what()));
    }
  } catch (...) {
  }
}

// How long closing waits for background work before the process ends
// without it; an abandoned run has written no state.
constexpr std::chrono::milliseconds kCloseWait{2000};

}  // namespace

std::optional<std::string> unreachable_session() {
  std::vector<std::string> problems;
  for (const std::string& name : platform_order()) {
    auto problem = platform_problem(name);
    if (!problem) {
      return std::nullopt;
    }
    problems.push_back(*problem);
  }
  if (env_text("DISPLAY").empty() && env_text("WAYLAND_DISPLAY").empty() &&
      env_text("QT_QPA_PLATFORM").empty()) {
    return std::string(
               "Keine grafische Sitzung gefunden (weder DISPLAY noch WAYLAND_DISPLAY gesetzt). ") +
           kNoWindowHint;
  }
  std::string joined;
  for (const std::string& problem : problems) {
    joined += (joined.empty() ? "" : "; ") + problem;
  }
  return "Die grafische Sitzung ist nicht erreichbar (" + joined + "). " + kNoWindowHint;
}

void prepare_application(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("Tavrin"));
  QApplication::setDesktopFileName(QStringLiteral("tavrin"));
  if (app.findChild<QTranslator*>(QString::fromLatin1(kQtTranslator), Qt::FindDirectChildrenOnly) !=
      nullptr) {
    return;
  }
  // Without the file (Debian: qt6-translations-l10n) Qt's own texts stay
  // English; the prompts set the texts users meet most themselves.
  auto translator = std::make_unique<QTranslator>();
  if (translator->load(QStringLiteral("qtbase_de"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    translator->setObjectName(QString::fromLatin1(kQtTranslator));
    translator->setParent(&app);
    QCoreApplication::installTranslator(translator.release());
  }
}

int run_gui(const AppPaths& paths, Prompter& prompter,
            const std::optional<std::filesystem::path>& guard_file) {
  require_display();
  std::optional<platform::SingleInstance> guard;
  if (guard_file) {
    guard.emplace(*guard_file);
  } else {
    guard.emplace();
  }
  if (!guard->acquire()) {
    application();
    prompter.message(nullptr, MessageKind::information, QStringLiteral("Tavrin"),
                     QStringLiteral("Tavrin läuft bereits."));
    return 0;
  }
  QApplication& app = application();
  bool finished = true;
  {
    std::unique_ptr<TavrinApp> window;
    try {
      window = std::make_unique<TavrinApp>(paths, prompter);
    } catch (const std::exception& e) {
      guard->release();
      report_failed_start(paths, prompter, e);
      throw;
    }
    window->show();
    app.exec();
    finished = window->shutdown(kCloseWait);
    window.reset();
  }
  guard->release();
  if (!finished) {
    // A worker still runs (a server that does not answer). It holds its own
    // share of what it uses, but the process's static objects would go away
    // under it; end here, with the logs already flushed.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

int run_gui(const AppPaths& paths) {
  QtPrompter prompter;
  return run_gui(paths, prompter, std::nullopt);
}

}  // namespace tavrin::gui

extern "C" int tavrin_gui_main(const tavrin::AppPaths* paths) {
  return tavrin::gui::run_gui(*paths);
}
