// Starting the window: the guard, the toolkit, the event loop, and an
// orderly end of whatever still works in the background.

#include <QApplication>
#include <QStyleFactory>
#include <cstdlib>
#include <memory>

#include "core/errors.h"
#include "gui/entry.h"
#include "gui/main_window.h"
#include "gui/prompter.h"
#include "platform/single_instance.h"
#include "platform/system.h"

namespace tavrin::gui {
namespace {

// A toolkit without a display ends the process on its own terms; saying
// why first is kinder.
void require_display() {
  const auto set = [](const char* name) {
    const auto value = platform::get_env(name);
    return value && !value->empty();
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
    throw OsError(
        "Keine grafische Sitzung gefunden (weder DISPLAY noch WAYLAND_DISPLAY gesetzt). "
        "Befehle ohne Fenster: Tavrin --help",
        std::make_error_code(std::errc::no_such_device));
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
    QApplication::setApplicationName(QStringLiteral("Tavrin"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tavrin"));
    QApplication::setDesktopFileName(QStringLiteral("tavrin"));
    return a;
  }();
  return *app;
}

// How long closing waits for background work before the process ends
// without it; an abandoned run has written no state.
constexpr std::chrono::milliseconds kCloseWait{2000};

}  // namespace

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
    auto window = std::make_unique<TavrinApp>(paths, prompter);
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
