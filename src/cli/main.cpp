// The executable `tavrin`: process set-up and the hand-over to the command line.

#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "core/base/cancel.h"
#include "gui/entry.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

#ifndef TAVRIN_MODULE_DIR
#error "TAVRIN_MODULE_DIR must name the window module's folder below the installation prefix"
#endif

namespace {

tavrin::CancelToken g_cancel;  // requested on Ctrl+C, read by long work

// Loads the window's module on the first window start of this process.
int launch_gui(const tavrin::AppPaths& paths, bool start_monitor) {
  namespace platform = tavrin::platform;
  const platform::LaunchLocation where = platform::launch_location();
  const auto module =
      where.development ? where.executable_dir / platform::path_from_utf8(tavrin::gui::MODULE_FILE)
                        : where.executable_dir.parent_path() / TAVRIN_MODULE_DIR /
                              platform::path_from_utf8(tavrin::gui::MODULE_FILE);
  static const platform::LoadedLibrary library = platform::LoadedLibrary::open(module);
  platform::leave_own_console();
  const auto entry =
      reinterpret_cast<tavrin::gui::Entry>(library.symbol(tavrin::gui::ENTRY_SYMBOL));
  const tavrin::gui::GuiStart start{.start_monitor = start_monitor};
  return entry(&paths, &start);
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::platform::prefer_large_pages();
  tavrin::platform::prepare_process(g_cancel);
  const std::vector<std::string> args = tavrin::platform::command_line_arguments(argc, argv);
  const int status = tavrin::cli::run(args, g_cancel, std::cin, std::cout, std::cerr, launch_gui);
  std::cout.flush();
  return status;
}
