#pragma once
// Cooperative cancellation. The command line's Ctrl+C handler requests it;
// long work (retry waits, socket waits, transfer loops) checks it and throws
// Interrupted, so that every scope unwinds: transports close, locks are
// released and no state is written.

#include <atomic>
#include <chrono>

namespace tavrin {

class CancelToken {
 public:
  // Async-signal-safe: only an atomic store.
  void request() noexcept { flag_.store(true, std::memory_order_relaxed); }
  [[nodiscard]] bool requested() const noexcept { return flag_.load(std::memory_order_relaxed); }
  void reset() noexcept { flag_.store(false, std::memory_order_relaxed); }

  // Throws Interrupted when cancellation was requested.
  void throw_if_requested() const;

  // Waits for `duration`, checking often enough that a request ends the wait
  // within a fraction of a second; throws Interrupted then.
  void sleep_for(std::chrono::milliseconds duration) const;

 private:
  static_assert(std::atomic<bool>::is_always_lock_free);
  std::atomic<bool> flag_{false};
};

}  // namespace tavrin
