/*
 * Translates what a scan, a batch and its workers report into calls on the observer. For a batch,
 * the entries are planned first and the callbacks hooked up next; workers then update their own
 * slots while the caller settles finished entries. Both sides share one mutex and hold it while
 * calling the observer, so an observer must not call back into the same BatchProgress.
 */
#include "core/run/run_progress.h"

#include <algorithm>

#include "core/transfer/transfer_batch.h"
#include "core/transfer/worker_pool.h"

namespace tavrin {

ScanProgressFn scan_reporter(ProgressObserver* observer) {
  if (observer == nullptr) {
    return {};
  }
  // The function keeps the bare pointer, so the observer must outlive the scan.
  return [observer](const ScanProgress& scanned) {
    observer->on_progress(
        Progress{RunPhase::scanning, static_cast<std::int64_t>(scanned.files_done),
                 static_cast<std::int64_t>(scanned.files_total), scanned.bytes_read, 0});
  };
}

BatchProgress::BatchProgress(ProgressObserver* observer, Progress start)
    : observer_(observer), progress_(start) {
  // The slots start as 0, which is a valid entry index; without this, bytes sent before a worker's
  // first start would be credited to the first file.
  current_.fill(NONE);
}

void BatchProgress::plan(const std::vector<TransferEntry>& entries, bool deletion) {
  if (observer_ == nullptr) {
    return;
  }
  const std::lock_guard lock(mutex_);
  deletion_ = deletion;
  planned_.reserve(entries.size());
  FileEvent event;
  event.deletion = deletion;
  for (const TransferEntry& entry : entries) {
    // Kept in entry order, because outcomes and workers later refer to files by index. An unknown
    // size counts as 0.
    planned_.push_back(Planned{entry.name, deletion ? 0 : entry.size.value_or(0)});
    event.name = entry.name;
    event.bytes_total = planned_.back().size;
    observer_->on_file(event);
  }
}

void BatchProgress::follow(TransferBatch& batch) {
  if (observer_ != nullptr) {
    // The callbacks capture `this`, so this object must stay alive and in place while they can
    // run.
    batch.follow_uploads(
        [this](std::size_t worker, std::uint64_t sent) { note_sent(worker, sent); });
    batch.follow_starts([this](std::size_t worker, std::size_t first, std::size_t count) {
      note_started(worker, first, count);
    });
  }
}

void BatchProgress::note_started(std::size_t worker, std::size_t first, std::size_t count) {
  const std::lock_guard lock(mutex_);
  // A group of 3 from index 4 announces entries 4, 5 and 6 as running but stores NONE, which fails
  // the range check in note_sent, so no single file is given the group's bytes.
  current_.at(worker) = count == 1 ? first : NONE;
  FileEvent event;
  event.state = FileState::running;
  event.deletion = deletion_;
  for (std::size_t i = first; i < first + count && i < planned_.size(); ++i) {
    event.name = planned_[i].name;
    event.bytes_total = planned_[i].size;
    observer_->on_file(event);
  }
}

void BatchProgress::done(std::uint64_t bytes, const TransferOutcome& outcome, bool withdrawn) {
  if (observer_ != nullptr) {
    // Confined to this block: done(bytes) below locks the same mutex, which is not recursive.
    const std::lock_guard lock(mutex_);
    FileEvent event;
    event.name = outcome.name;
    event.deletion = deletion_;
    if (outcome.index < planned_.size()) {
      event.bytes_total = planned_[outcome.index].size;
    }
    if (withdrawn) {
      event.state = FileState::skipped;
      event.reason = "Die Datei ist lokal wieder vorhanden; sie wurde nicht gelöscht.";
    } else if (outcome.ok()) {
      event.state = FileState::done;
      event.bytes_done = event.bytes_total;
    } else {
      event.state = outcome.source_changed ? FileState::skipped : FileState::failed;
      event.reason = outcome.error;
    }
    observer_->on_file(event);
  }
  done(bytes);
}

void BatchProgress::done(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  // Counts failed and skipped entries too, so the file count still reaches the total.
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
  // Replaces the worker's last figure, since `sent` is a running count and not an increment.
  in_flight_.at(worker) = sent;
  if (sent == 0) {
    return;  // between files, or a fresh attempt; the next start says which
  }
  if (const std::size_t entry = current_.at(worker); entry < planned_.size()) {
    FileEvent event;
    event.name = planned_[entry].name;
    event.state = FileState::running;
    event.bytes_total = planned_[entry].size;
    event.bytes_done = std::min(sent, event.bytes_total);
    observer_->on_file(event);
  }
  report_locked();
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
  // With 100 bytes planned, 60 done and a worker at 50 of a grown file, 110 is cut to 100. If that
  // worker starts over, the sum falls to 60 but the display stays at 100. Finished bytes beyond
  // the plan raise the limit.
  progress_.bytes_done = std::max(progress_.bytes_done, std::min(moving, limit));
  observer_->on_progress(progress_);
}

}  // namespace tavrin
