#include "platform/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>

#include "platform/wide_text.h"

namespace tavrin::platform {
namespace {

CancelToken* g_cancel = nullptr;  // set before the handler is installed

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    return FALSE;  // closing the console or logging off ends the process
  }
  if (g_cancel->requested()) {
    ExitProcess(130);
  }
  g_cancel->request();
  return TRUE;
}

void enable_control_sequences(DWORD handle_id) {
  HANDLE handle = GetStdHandle(handle_id);
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

}  // namespace

std::vector<std::string> command_line_arguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return {};
  }
  std::vector<std::string> args;
  try {
    for (int i = 1; i < count; ++i) {
      args.push_back(utf8_from_wide(wide[i]));
    }
  } catch (...) {
    LocalFree(wide);
    throw;
  }
  LocalFree(wide);
  return args;
}

void prepare_process(CancelToken& cancel) {
  g_cancel = &cancel;
  SetConsoleCtrlHandler(on_console_event, TRUE);
  SetConsoleOutputCP(CP_UTF8);
  enable_control_sequences(STD_OUTPUT_HANDLE);
  enable_control_sequences(STD_ERROR_HANDLE);
}

void leave_own_console() noexcept {
  DWORD processes[2] = {};
  if (GetConsoleProcessList(processes, 2) == 1) {
    FreeConsole();
  }
}

bool stderr_is_terminal() noexcept {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool stdin_is_terminal() noexcept {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace tavrin::platform
