#pragma once
// A run's progress in one line of text, the same in the terminal and in the
// window: files, bytes and their share, the rate and the time left.

#include <chrono>
#include <string>

#include "core/transfer/progress_observer.h"

namespace tavrin {

class ProgressText {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Whether `progress` opens a phase other than the last one described.
  [[nodiscard]] bool new_phase(const Progress& progress) const {
    return !described_ || progress.phase != phase_;
  }

  // The line for `progress` as of `now`; the rate and the time left count
  // from the first report of its phase.
  [[nodiscard]] std::string describe(const Progress& progress, TimePoint now);

  // Of the last line described: its rate ("1.2 MiB/s") and time left
  // ("4 min 05 s"), each empty while there is none to tell.
  [[nodiscard]] const std::string& rate() const { return rate_; }
  [[nodiscard]] const std::string& time_remaining() const { return left_; }

 private:
  bool described_ = false;
  RunPhase phase_ = RunPhase::scanning;
  TimePoint started_;
  std::string rate_;
  std::string left_;
};

}  // namespace tavrin
