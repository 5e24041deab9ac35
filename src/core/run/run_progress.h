#pragma once
#include "core/base/internal_only.h"

// How the runs tell their observer of a scan and of a batch under way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/local/scanner.h"
#include "core/model/models.h"
#include "core/transfer/progress_observer.h"

namespace tavrin {

class TransferBatch;
struct TransferEntry;
struct TransferOutcome;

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

  // Names the batch's files to the observer as waiting, before the batch
  // takes the entries; no observer, no cost.
  void plan(const std::vector<TransferEntry>& entries, bool deletion);

  // Hands the workers' byte counts and the files they take to the
  // observer; no observer, no cost.
  void follow(TransferBatch& batch);

  // One entry is over; `bytes` are the bytes it counts for.
  void done(std::uint64_t bytes);
  // The same, and the observer hears how its file ended; `withdrawn`: a
  // deletion called off because the file is back.
  void done(std::uint64_t bytes, const TransferOutcome& outcome, bool withdrawn = false);

  void report();

 private:
  ProgressObserver* observer_;
  std::mutex mutex_;
  Progress progress_;
  std::uint64_t done_bytes_ = 0;
  std::array<std::uint64_t, MAX_PARALLEL_CONNECTIONS> in_flight_{};
  // The planned files by entry index, and the one each worker is on
  // (NONE between files and in a group, whose bytes are the group's).
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  struct Planned {
    std::string name;
    std::uint64_t size = 0;
  };
  std::vector<Planned> planned_;
  bool deletion_ = false;
  std::array<std::size_t, MAX_PARALLEL_CONNECTIONS> current_{};

  void note_sent(std::size_t worker, std::uint64_t sent);
  void note_started(std::size_t worker, std::size_t first, std::size_t count);

  void report_locked();
};

}  // namespace tavrin
