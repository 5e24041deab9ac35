#pragma once
#include "core/base/internal_only.h"

// How the runs tell their observer of a scan and of a batch under way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/local/scanner.h"
#include "core/model/models.h"
#include "core/transfer/progress_observer.h"

namespace tavrin {

class TransferBatch;

// Scan progress in the observer's terms; no observer, no reporting.
ScanProgressFn scan_reporter(ProgressObserver* observer);

// What a batch has moved, for the observer: the files and bytes done plus
// the bytes each worker has sent of the file it is on (never beyond the
// planned total: a file may have grown since it was measured). Workers and
// the caller report through it, so the observer hears one thread at a time,
// and the bytes it sees never go back.
class BatchProgress {
 public:
  BatchProgress(ProgressObserver* observer, Progress start);

  // Hands the workers' byte counts to the observer; no observer, no cost.
  void follow(TransferBatch& batch);

  // One entry is over; `bytes` are the bytes it counts for.
  void done(std::uint64_t bytes);

  void report();

 private:
  ProgressObserver* observer_;
  std::mutex mutex_;
  Progress progress_;
  std::uint64_t done_bytes_ = 0;
  std::array<std::uint64_t, MAX_PARALLEL_CONNECTIONS> in_flight_{};

  void note_sent(std::size_t worker, std::uint64_t sent);

  void report_locked();
};

}  // namespace tavrin
