// Starting the window: the guard, the toolkit, the event loop, and an
// orderly end of whatever still works in the background.

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QTranslator>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/base/errors.h"
#include "core/state/storage.h"
#include "gui/entry.h"
#include "gui/main_window.h"
#include "gui/prompter.h"
#include "gui/session_probe.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace tavrin::gui {
namespace {

constexpr const char* kNoWindowHint = "Befehle ohne Fenster: tavrin --help";
constexpr const char* kQtTranslator = "tavrin-qtbase-de";

std::string env_text(const char* name) {
  return platform::get_env(name).value_or(std::string());
}

// The platforms Qt 6.4 tries, in its order: those QT_QPA_PLATFORM names,
// else the system's own. Qt moves on to the next when one fails and aborts
// after the last.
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
  return default_platforms();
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
  // Qt also looks beside the program, where a Windows installation keeps them.
  folders << QString::fromStdString(
                 platform::utf8_from_path(platform::executable_path().parent_path())) +
                 QStringLiteral("/platforms");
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

// The session first, then the plugin that would speak to it.
std::optional<std::string> platform_problem(const std::string& name) {
  if (auto problem = session_problem(name)) {
    return problem;
  }
  if (!has_platform_plugin(name)) {
    return "das Qt-Plattformmodul '" + name + "' fehlt" + plugin_package_hint(name);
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
      const std::string file = platform::utf8_from_path(paths.profiles_file());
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
  if (env_text("QT_QPA_PLATFORM").empty()) {
    if (auto none = no_session_found()) {
      return *none + " " + kNoWindowHint;
    }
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
            const std::optional<std::filesystem::path>& guard_file, bool start_monitor) {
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
    if (start_monitor) {
      window->start_with_monitor();
    } else {
      window->show();
    }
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

int run_gui(const AppPaths& paths, bool start_monitor) {
  QtPrompter prompter;
  return run_gui(paths, prompter, std::nullopt, start_monitor);
}

}  // namespace tavrin::gui

extern "C" int tavrin_gui_main(const tavrin::AppPaths* paths, const tavrin::gui::GuiStart* start) {
  return tavrin::gui::run_gui(*paths, start != nullptr && start->start_monitor);
}
