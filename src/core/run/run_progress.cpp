#include "core/run/run_progress.h"

#include <algorithm>

#include "core/transfer/transfer_batch.h"

namespace tavrin {

ScanProgressFn scan_reporter(ProgressObserver* observer) {
  if (observer == nullptr) {
    return {};
  }
  return [observer](const ScanProgress& scanned) {
    observer->on_progress(
        Progress{RunPhase::scanning, static_cast<std::int64_t>(scanned.files_done),
                 static_cast<std::int64_t>(scanned.files_total), scanned.bytes_read, 0});
  };
}

BatchProgress::BatchProgress(ProgressObserver* observer, Progress start)
    : observer_(observer), progress_(start) {}

void BatchProgress::follow(TransferBatch& batch) {
  if (observer_ != nullptr) {
    batch.follow_uploads(
        [this](std::size_t worker, std::uint64_t sent) { note_sent(worker, sent); });
  }
}

void BatchProgress::done(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  ++progress_.files_done;
  done_bytes_ += bytes;
  report_locked();
}

void BatchProgress::report() {
  const std::lock_guard lock(mutex_);
  report_locked();
}

void BatchProgress::note_sent(std::size_t worker, std::uint64_t sent) {
  const std::lock_guard lock(mutex_);
  in_flight_.at(worker) = sent;
  if (sent != 0) {
    report_locked();
  }
}

void BatchProgress::report_locked() {
  if (observer_ == nullptr) {
    return;
  }
  std::uint64_t moving = done_bytes_;
  for (const std::uint64_t sent : in_flight_) {
    moving += sent;
  }
  // A worker may start its next file before the caller has counted the
  // last one; the display holds its figure meanwhile.
  const std::uint64_t limit = std::max(progress_.bytes_total, done_bytes_);
  progress_.bytes_done = std::max(progress_.bytes_done, std::min(moving, limit));
  observer_->on_progress(progress_);
}

}  // namespace tavrin
