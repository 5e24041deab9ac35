#pragma once
#include "core/base/internal_only.h"

// The low-speed limit of file transfers and listings: fewer than
// LOW_SPEED_BYTES moved within a whole time-out counts as a time-out.
// Bounding each wait for the next byte is not enough, because a server that
// trickles a byte now and then restarts that wait every time and so holds
// the run, and with it the profile's lock, for as long as it likes.

#include <chrono>
#include <cstdint>

namespace tavrin {

class LowSpeedLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t LOW_SPEED_BYTES = 1024;

  // The window starts now; `total` is the running count of bytes so far.
  explicit LowSpeedLimit(Clock::duration window, std::uint64_t total = 0)
      : window_(window), start_(Clock::now()), counted_(total) {}

  // Takes note of `total`, the running count of bytes moved so far: every
  // further LOW_SPEED_BYTES open a new window.
  void observe(std::uint64_t total) noexcept {
    if (total - counted_ >= LOW_SPEED_BYTES) {
      counted_ = total;
      start_ = Clock::now();
    }
    trickled_ = total != counted_;
  }

  // When the transfer counts as timed out unless observe() opens a new
  // window. Only bytes that trickle set it: while nothing at all moved in
  // the window, the wait's own time-out is the one that speaks.
  [[nodiscard]] Clock::time_point deadline() const noexcept {
    return trickled_ ? start_ + window_ : Clock::time_point::max();
  }

 private:
  Clock::duration window_;
  Clock::time_point start_;
  std::uint64_t counted_;
  bool trickled_ = false;
};

}  // namespace tavrin
