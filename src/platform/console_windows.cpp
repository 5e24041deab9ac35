#include <windows.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "core/base/errors.h"
#include "platform/console.h"
#include "platform/wide_text.h"
#include "platform/win_util.h"

namespace tavrin::platform {
namespace {

constexpr DWORD kWaitMs = 100;
// A console read cut short by Ctrl+C returns before the console's handler
// thread has requested the cancellation; this long it may take.
constexpr auto kHandlerGrace = std::chrono::milliseconds(500);
constexpr wchar_t kEndOfInput = L'\x1a';  // Ctrl+Z, the console's end of input

[[noreturn]] void fail_reading(DWORD error) {
  throw win::windows_error(error, "Eingabe kann nicht gelesen werden");
}

// Switches the console's echo off for its lifetime. Typing ahead of the
// prompt is discarded, as with the terminal on other systems.
class EchoOff {
 public:
  explicit EchoOff(HANDLE console) : console_(console) {
    if (!GetConsoleMode(console_, &saved_)) {
      return;
    }
    FlushConsoleInputBuffer(console_);
    active_ = SetConsoleMode(console_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  }
  ~EchoOff() {
    if (active_) {
      SetConsoleMode(console_, saved_);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Without echo the line end is not shown either; the next output starts
  // on a line of its own all the same.
  void end_line() const {
    if (!active_) {
      return;
    }
    const HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
      CloseHandle(out);
    }
  }

 private:
  HANDLE console_;
  DWORD saved_ = 0;
  bool active_ = false;
};

// Waits until Ctrl+C's handler has had its time; throws Interrupted when it
// requested the cancellation meanwhile.
void await_handler(const CancelToken& cancel) {
  const auto until = std::chrono::steady_clock::now() + kHandlerGrace;
  while (std::chrono::steady_clock::now() < until) {
    cancel.throw_if_requested();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel.throw_if_requested();
}

// Whether a key press waits at the console. Other events (key releases,
// the mouse, focus, a resized window) mean nothing to a line read and would
// keep the input signalled while the read then waits for a line: they go.
bool key_waiting(HANDLE console) {
  for (;;) {
    INPUT_RECORD record{};
    DWORD count = 0;
    if (!PeekConsoleInputW(console, &record, 1, &count)) {
      return true;  // the read reports what is wrong
    }
    if (count == 0) {
      return false;
    }
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
      return true;
    }
    if (!ReadConsoleInputW(console, &record, 1, &count)) {
      return true;
    }
  }
}

// One line typed at the console. The console edits the line itself and
// hands it over whole, so nothing of a later line is taken; until the first
// key the wait is cut into short ones, each followed by a check; once a key
// is pressed, the read waits for the line, and Ctrl+C ends it at once.
std::optional<std::string> read_console(HANDLE console, const CancelToken& cancel) {
  std::wstring line;
  wchar_t buffer[512];
  for (;;) {
    cancel.throw_if_requested();
    // The rest of a line longer than the buffer waits inside the console,
    // not among its input events: it is read without waiting.
    if (line.empty()) {
      const DWORD waited = WaitForSingleObject(console, kWaitMs);
      if (waited == WAIT_TIMEOUT) {
        continue;
      }
      if (waited == WAIT_FAILED) {
        fail_reading(GetLastError());
      }
      if (!key_waiting(console)) {
        continue;
      }
    }
    DWORD got = 0;
    SetLastError(ERROR_SUCCESS);
    const BOOL read =
        ReadConsoleW(console, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr);
    const DWORD error = GetLastError();
    // Ctrl+C or Ctrl+Break cuts the read short, as a success without
    // characters or as a failure, depending on the Windows version; the
    // line typed so far is gone.
    if (error == ERROR_OPERATION_ABORTED && (!read || got == 0)) {
      await_handler(cancel);
      line.clear();
      continue;
    }
    if (!read) {
      fail_reading(error);
    }
    if (got == 0) {
      break;
    }
    line.append(buffer, got);
    if (line.front() == kEndOfInput) {
      return std::nullopt;
    }
    if (line.back() == L'\n') {
      line.pop_back();
      return utf8_from_wide(line);
    }
  }
  if (line.empty()) {
    return std::nullopt;
  }
  return utf8_from_wide(line);
}

// Whether a byte can be read from `input` without waiting; false after
// kWaitMs when none came. Only pipes can be asked; anything else (a file, the
// null device) answers a read at once.
bool await_byte(HANDLE input, bool pipe) {
  if (!pipe) {
    return true;
  }
  DWORD available = 0;
  if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
    return true;  // the read reports the end or the error
  }
  if (available > 0) {
    return true;
  }
  // The wait is cut into short ones so that new bytes are taken soon.
  for (DWORD slept = 0; slept < kWaitMs; slept += 10) {
    Sleep(10);
    if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
      return true;
    }
  }
  return false;
}

// One line from the standard input handle, a byte at a time so that nothing
// beyond the line is taken from the input (a script's next answer stays for
// the next prompt).
std::optional<std::string> read_handle(HANDLE input, const CancelToken& cancel) {
  const bool pipe = GetFileType(input) == FILE_TYPE_PIPE;
  std::string line;
  line.reserve(256);
  for (;;) {
    cancel.throw_if_requested();
    if (!await_byte(input, pipe)) {
      continue;
    }
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(input, &c, 1, &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) {
        fail_reading(error);
      }
      got = 0;  // the writing end closed: the end of the input
    }
    if (got == 0) {
      // The end of the input; a last line without line end still counts.
      if (line.empty()) {
        return std::nullopt;
      }
      return line;
    }
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
}

}  // namespace

bool stdin_is_terminal() noexcept {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) != 0;
}

std::optional<std::string> read_console_line(std::istream& in, std::ostream& out,
                                             const std::string& prompt, const CancelToken& cancel,
                                             bool echo) {
  cancel.throw_if_requested();
  const bool from_stdin = &in == &std::cin;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = from_stdin && input != nullptr && input != INVALID_HANDLE_VALUE &&
                       GetConsoleMode(input, &mode);
  std::optional<EchoOff> quiet;
  if (!echo && console) {
    quiet.emplace(input);
  }
  out << prompt << std::flush;
  std::optional<std::string> line;
  if (console) {
    line = read_console(input, cancel);
    if (line && quiet) {
      quiet->end_line();
    }
  } else if (from_stdin) {
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
      return std::nullopt;  // a program started without standard input
    }
    line = read_handle(input, cancel);
  } else {
    line.emplace();
    if (!std::getline(in, *line)) {
      line.reset();
    }
    cancel.throw_if_requested();
  }
  // A line end written as "\r\n" ends the line like "\n"; the console gives
  // its lines that way.
  if (line && line->ends_with('\r')) {
    line->pop_back();
  }
  return line;
}

}  // namespace tavrin::platform
