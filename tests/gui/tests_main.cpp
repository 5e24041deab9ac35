// Runs the window's test classes; one class per run when its name is given
// first, so CTest can list them apart.

#include <QApplication>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "core/state/paths.h"
#include "gui/main_window.h"
#include "gui/scripted_prompter.h"
#include "platform/single_instance.h"

QObject* make_window_test();
QObject* make_dialog_test();
QObject* make_windows_test();
QObject* make_platform_test();
QObject* make_startup_test();
QObject* make_transfers_test();

namespace {

// Modes in which the platform tests run this program as a second process.
int helper(const std::string& mode) {
  if (mode == "guard-second") {
    // The real start of the window, with the box answered and printed.
    tavrin::test::ScriptedPrompter prompter;
    const int status = tavrin::gui::run_gui(tavrin::AppPaths::discover(), prompter, std::nullopt);
    for (const QString& line : prompter.shown) {
      std::printf("%s\n", line.toUtf8().constData());
    }
    return status;
  }
  if (mode == "guard-acquire") {
    tavrin::platform::SingleInstance guard;
    std::printf("%s\n", guard.acquire() ? "acquired" : "taken");
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc > 1 && std::strncmp(argv[1], "guard-", 6) == 0) {
    return helper(argv[1]);
  }
  const std::map<std::string, QObject* (*)()> classes = {
      {"window", make_window_test},   {"dialog", make_dialog_test},
      {"windows", make_windows_test}, {"platform", make_platform_test},
      {"startup", make_startup_test}, {"transfers", make_transfers_test},
  };
  if (argc > 1 && classes.contains(argv[1])) {
    std::unique_ptr<QObject> test(classes.at(argv[1])());
    // The class name is not an option of Qt Test.
    argv[1] = argv[0];
    return QTest::qExec(test.get(), argc - 1, argv + 1);
  }
  int status = 0;
  for (const auto& [name, make] : classes) {
    std::unique_ptr<QObject> test(make());
    status |= QTest::qExec(test.get(), argc, argv);
  }
  return status;
}
