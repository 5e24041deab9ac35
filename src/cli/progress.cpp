#include "cli/progress.h"

#include <ostream>
#include <string>

#include "platform/process.h"

namespace tavrin::cli {

TerminalProgress::TerminalProgress(std::ostream& err, bool enabled, Clock clock)
    : err_(err),
      enabled_(enabled),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool TerminalProgress::stderr_is_terminal() {
  return platform::stderr_is_terminal();
}

void TerminalProgress::on_progress(const Progress& progress) {
  if (!enabled_) {
    return;
  }
  const std::lock_guard lock(mutex_);
  const auto now = clock_();
  const bool new_phase = text_.new_phase(progress);
  // About ten updates a second are enough for the eye; the first and last
  // of a phase always show.
  const bool last = progress.files_total > 0 && progress.files_done == progress.files_total;
  if (shown_ && !new_phase && !last && now - last_ < std::chrono::milliseconds(100)) {
    return;
  }
  last_ = now;
  const std::string line = text_.describe(progress, now);
  err_ << "\r\x1b[2K" << line << std::flush;
  shown_ = true;
}

void TerminalProgress::on_finished() {
  const std::lock_guard lock(mutex_);
  if (enabled_ && shown_) {
    err_ << "\r\x1b[2K" << std::flush;
    shown_ = false;
  }
}

}  // namespace tavrin::cli
