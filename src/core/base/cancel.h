#pragma once
// Cooperative cancellation. The command line's Ctrl+C handler requests it;
// long work (retry waits, socket waits, transfer loops) checks it and throws
// Interrupted, so that every scope unwinds: transports close, locks are
// released and no state is written.

#include <atomic>
#include <chrono>
#include <limits>

namespace tavrin {

class CancelToken {
 public:
  // Async-signal-safe: only an atomic store.
  void request() noexcept { flag_.store(true, std::memory_order_relaxed); }
  // Async-signal-safe as long as no deadline was set (the clock is not read).
  [[nodiscard]] bool requested() const noexcept {
    if (flag_.load(std::memory_order_relaxed)) {
      return true;
    }
    const auto deadline = deadline_.load(std::memory_order_relaxed);
    return deadline != NO_DEADLINE &&
           std::chrono::steady_clock::now().time_since_epoch().count() >= deadline;
  }
  void reset() noexcept { flag_.store(false, std::memory_order_relaxed); }

  // From `deadline` on the token counts as requested by itself: work that
  // must end soon whatever a server does (clean-up after the user's own
  // request) is bounded in all, not per wait.
  void expire_at(std::chrono::steady_clock::time_point deadline) noexcept {
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Throws Interrupted when cancellation was requested.
  void throw_if_requested() const;

  // Waits for `duration`, checking often enough that a request ends the wait
  // within a fraction of a second; throws Interrupted then.
  void sleep_for(std::chrono::milliseconds duration) const;

 private:
  using Ticks = std::chrono::steady_clock::rep;
  static constexpr Ticks NO_DEADLINE = std::numeric_limits<Ticks>::min();
  static_assert(std::atomic<bool>::is_always_lock_free);
  static_assert(std::atomic<Ticks>::is_always_lock_free);
  std::atomic<bool> flag_{false};
  std::atomic<Ticks> deadline_{NO_DEADLINE};
};

// CancelToken::throw_if_requested for work that may run without a token
// (`cancel` null): then it never throws.
void throw_if_cancelled(const CancelToken* cancel);

}  // namespace tavrin
