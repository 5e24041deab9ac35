#pragma once
// Reading answers from the console: a line prompt and a password prompt
// without echo.

#include <iosfwd>
#include <optional>
#include <string>

#include "core/base/cancel.h"

namespace tavrin::platform {

// Prints `prompt` on `out` and reads one line from `in`, without its line
// end ("\n" or "\r\n"); absent at the end of the input.
//
// When `echo` is false, `in` is the process's standard input and that is a
// terminal (a console on Windows), the typed characters are not shown (the
// line end is). Echo goes
// off before the prompt appears, so nothing typed after the prompt is shown
// or lost, and comes back on every path. Input that is not a terminal is
// read the same way, one line per answer, so scripts can pipe them.
//
// Ctrl+C interrupts the wait: the signal handler (the console's control
// handler on Windows) requests `cancel`, and this throws Interrupted within
// a fraction of a second. At a Windows console Ctrl+Z at the start of a line
// is the end of the input. The process's standard
// input is read at the descriptor, a byte at a time and never ahead, so every
// console answer must be read through here.
[[nodiscard]] std::optional<std::string> read_console_line(std::istream& in, std::ostream& out,
                                                           const std::string& prompt,
                                                           const CancelToken& cancel,
                                                           bool echo = true);

// True when the process's standard input is a terminal (a console on
// Windows), that is, a person types the answers; false for a pipe, a file
// or no input at all.
[[nodiscard]] bool stdin_is_terminal() noexcept;

}  // namespace tavrin::platform
