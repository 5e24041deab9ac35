#include "core/base/cancel.h"

#include <algorithm>
#include <thread>

#include "core/base/errors.h"

namespace tavrin {

void throw_if_cancelled(const CancelToken* cancel) {
  if (cancel != nullptr) {
    cancel->throw_if_requested();
  }
}

void CancelToken::throw_if_requested() const {
  if (requested()) {
    throw Interrupted();
  }
}

void CancelToken::sleep_for(std::chrono::milliseconds duration) const {
  using namespace std::chrono;
  constexpr milliseconds slice(50);
  // A wait longer than the clock can count (an absurd interval) waits for
  // ever, until cancelled, instead of overflowing into the past.
  const auto start = steady_clock::now();
  const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - start);
  const auto deadline = duration >= room ? steady_clock::time_point::max() : start + duration;
  for (;;) {
    throw_if_requested();
    const auto now = steady_clock::now();
    if (now >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::min<steady_clock::duration>(slice, deadline - now));
  }
}

}  // namespace tavrin
