#pragma once
// One updating line on standard error while a long run works, when standard
// error is a terminal; nothing at all otherwise, so scripts and the JSON on
// standard output stay clean.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>

#include "core/run/engine.h"
#include "core/run/progress_text.h"

namespace tavrin::cli {

// Safe to call from several threads at once.
class TerminalProgress final : public ProgressObserver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Shows progress on `err` only when `enabled` (standard error is a
  // terminal). `clock` stands in for the steady clock in tests.
  TerminalProgress(std::ostream& err, bool enabled, Clock clock = {});

  void on_progress(const Progress& progress) override;
  void on_finished() override;

  // True when the process's standard error is a terminal.
  [[nodiscard]] static bool stderr_is_terminal();

 private:
  std::ostream& err_;
  bool enabled_;
  Clock clock_;
  std::mutex mutex_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
  ProgressText text_;
};

}  // namespace tavrin::cli
