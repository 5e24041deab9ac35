// The executable `tavrin`: process set-up and the hand-over to the command line.

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "core/cancel.h"
#include "gui/entry.h"
#include "platform/library.h"
#include "platform/system.h"

#ifndef TAVRIN_INSTALL_LIBDIR
#error "TAVRIN_INSTALL_LIBDIR must name the library folder below the installation prefix"
#endif

namespace {

tavrin::CancelToken g_cancel;  // set from the signal handler, read by long work

extern "C" void on_interrupt(int /*signal*/) {
  // A second Ctrl+C ends the process even where nothing checks the request.
  if (g_cancel.requested()) {
    _exit(130);
  }
  g_cancel.request();
}

void install_signal_handlers() {
  // A peer that closes a socket must surface as an error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call returns EINTR so its caller sees the request.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
}

// Loads the window's module on the first window start of this process.
int launch_gui(const tavrin::AppPaths& paths) {
  namespace platform = tavrin::platform;
  const platform::LaunchLocation where = platform::launch_location();
  const auto module = where.development
                          ? where.executable_dir / tavrin::gui::MODULE_FILE
                          : where.executable_dir.parent_path() / TAVRIN_INSTALL_LIBDIR / "tavrin" /
                                tavrin::gui::MODULE_FILE;
  static const platform::LoadedLibrary library = platform::LoadedLibrary::open(module);
  const auto entry =
      reinterpret_cast<tavrin::gui::Entry>(library.symbol(tavrin::gui::ENTRY_SYMBOL));
  return entry(&paths);
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::platform::prefer_large_pages();
  // Output is UTF-8 already on Linux: the program writes UTF-8 bytes as they are.
  install_signal_handlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = tavrin::cli::run(args, g_cancel, std::cin, std::cout, std::cerr, launch_gui);
  std::cout.flush();
  return status;
}
