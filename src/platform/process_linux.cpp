#include "platform/process.h"

#include <unistd.h>

#include <csignal>

namespace tavrin::platform {
namespace {

CancelToken* g_cancel = nullptr;  // set before the handler is installed

extern "C" void on_interrupt(int /*signal*/) {
  if (g_cancel->requested()) {
    _exit(130);
  }
  g_cancel->request();
}

}  // namespace

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return {argv + 1, argv + argc};
}

void prepare_process(CancelToken& cancel) {
  g_cancel = &cancel;
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call returns EINTR so its caller sees the request.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  // Output is UTF-8 already: the program writes UTF-8 bytes as they are.
}

bool stderr_is_terminal() noexcept {
  return ::isatty(STDERR_FILENO) == 1;
}

bool stdin_is_terminal() noexcept {
  return ::isatty(STDIN_FILENO) == 1;
}

void leave_own_console() noexcept {}

}  // namespace tavrin::platform
