#pragma once
// What the program's entry needs from the system before the command line
// runs: its arguments as UTF-8, console output in UTF-8, and Ctrl+C as a
// cancellation request.

#include <string>
#include <vector>

#include "core/base/cancel.h"

namespace tavrin::platform {

// The arguments after the program's name, in UTF-8. Linux passes them as
// they are; Windows would give main() the ANSI code page, so they come from
// the wide command line there.
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);

// Ctrl+C requests `cancel`, which must outlive the process's work; a second
// Ctrl+C ends the process with status 130 even where nothing checks the
// request. A peer that closes a socket surfaces as an error, never as a
// signal that ends the process. The console shows UTF-8 and the progress
// line's control sequences.
void prepare_process(CancelToken& cancel);

// Whether standard error is a terminal (a console on Windows), where the
// progress line may redraw itself.
[[nodiscard]] bool stderr_is_terminal() noexcept;

// Whether standard input is a terminal (a console on Windows), where a
// person can answer a question.
[[nodiscard]] bool stdin_is_terminal() noexcept;

// For a window start: a program started from the Windows desktop (Start
// menu, Explorer) gets a console window of its own, which would stand empty
// beside the window until the end; it is closed. A console the program was
// started from, shared with its shell, stays. Nothing to do on Linux.
void leave_own_console() noexcept;

}  // namespace tavrin::platform
