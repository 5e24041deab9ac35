#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "core/base/errors.h"
#include "platform/console.h"

namespace tavrin::platform {
namespace {

// Switches the terminal's echo off for its lifetime, keeping the echo of the
// line end so the next output starts on a new line.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) {
      return;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // Discards what was typed before the prompt, as getpass does.
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) {
      tcsetattr(fd_, TCSADRAIN, &saved_);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// One line from the standard input descriptor, read a byte at a time so that
// nothing beyond the line is taken from the input (a script's next answer
// stays for the next prompt). Ctrl+C cannot get lost between a check of the
// request and a read that then blocks: the wait is cut into short polls,
// each followed by a check.
std::optional<std::string> read_stdin_line(const CancelToken& cancel) {
  constexpr int kPollMs = 100;
  std::string line;
  line.reserve(256);
  for (;;) {
    cancel.throw_if_requested();
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    const int polled = poll(&ready, 1, kPollMs);
    if (polled < 0 && errno != EINTR) {
      throw os_error(errno, "Eingabe kann nicht gelesen werden");
    }
    if (polled <= 0) {
      continue;
    }
    char c = 0;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      throw os_error(errno, "Eingabe kann nicht gelesen werden");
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
  return isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> read_console_line(std::istream& in, std::ostream& out,
                                             const std::string& prompt, const CancelToken& cancel,
                                             bool echo) {
  cancel.throw_if_requested();
  const bool from_stdin = &in == &std::cin;
  std::optional<EchoOff> quiet;
  if (!echo && from_stdin && isatty(STDIN_FILENO) == 1) {
    quiet.emplace(STDIN_FILENO);
  }
  out << prompt << std::flush;
  std::optional<std::string> line;
  if (from_stdin) {
    line = read_stdin_line(cancel);
  } else {
    line.emplace();
    if (!std::getline(in, *line)) {
      line.reset();
    }
    cancel.throw_if_requested();
  }
  // A line end written as "\r\n" (a script made on Windows) ends the line
  // like "\n"; a terminal turns Return into "\n" anyway.
  if (line && line->ends_with('\r')) {
    line->pop_back();
  }
  return line;
}

}  // namespace tavrin::platform
