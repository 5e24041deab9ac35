// The executable `tavrin`: process set-up and the hand-over to the command line.

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "core/cancel.h"
#include "gui/main_window.h"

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

}  // namespace

int main(int argc, char** argv) {
  // Output is UTF-8 already on Linux: the program writes UTF-8 bytes as they are.
  install_signal_handlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status =
      tavrin::cli::run(args, g_cancel, std::cin, std::cout, std::cerr,
                       [](const tavrin::AppPaths& paths) { return tavrin::gui::run_gui(paths); });
  std::cout.flush();
  return status;
}
