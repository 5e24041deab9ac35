#pragma once
// How far a run has come, told to whoever shows it: the phases of a run,
// the counts of one moment, and the observer that hears them.

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

// What a run is doing, for progress displays.
// `checking`: server files read back for their digests.
enum class RunPhase { scanning, listing, uploading, deleting, checking };

struct Progress {
  RunPhase phase = RunPhase::scanning;
  std::int64_t files_done = 0;
  std::int64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// Where one file of a batch stands, for a display that lists them.
enum class FileState { waiting, running, done, failed, skipped };

struct FileEvent {
  std::string name;  // profile-relative
  FileState state = FileState::waiting;
  bool deletion = false;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;  // as planned; 0 for deletions
  // Why it failed or was passed over: the German message of its last attempt.
  std::string reason;
};

// Receives progress from the thread that runs the operation. Implementations
// must be quick and must not call back into the engine.
class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  virtual void on_progress(const Progress& progress) = 0;
  // A mirroring run would delete more server files than the profile allows
  // (`limit`): `approved` lets it go ahead, `declined` is a person's no, and
  // `unasked` leaves it to the guard, which refuses. Asked on the run's
  // thread with the profile-relative names, sorted; nobody is asked by
  // default.
  enum class DeletionAnswer { unasked, approved, declined };
  virtual DeletionAnswer approve_deletions(const std::vector<std::string>& names,
                                           std::int64_t limit) {
    (void)names;
    (void)limit;
    return DeletionAnswer::unasked;
  }
  // Something the user should see at once, before the run's result: a
  // finished German sentence, say that the server cannot be reached.
  virtual void on_notice(const std::string& text) { (void)text; }
  // A file of a batch is planned, has begun, moved on or ended; called on
  // the run's thread and on the workers', one at a time. Each batch first
  // names all its files as waiting.
  virtual void on_file(const FileEvent& event) { (void)event; }
  // The operation is over (successfully or not); a display may clear itself.
  virtual void on_finished() {}
};

// Tells `observer`, when there is one, how far the operation has come.
void report_progress(ProgressObserver* observer, const Progress& progress);

// Passes `text` to `observer`'s on_notice, when there is one.
void report_notice(ProgressObserver* observer, const std::string& text);

// Tells the observer the operation is over on every way out.
class FinishGuard {
 public:
  explicit FinishGuard(ProgressObserver* observer) : observer_(observer) {}
  ~FinishGuard() {
    if (observer_ != nullptr) {
      observer_->on_finished();
    }
  }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  ProgressObserver* observer_;
};

}  // namespace tavrin
