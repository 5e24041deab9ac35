#pragma once
// Lets a monitor leave a quiet profile alone. A change run over a tree where
// nothing happened since the previous run, which itself left nothing to do,
// would only read every file's metadata and the whole state again to find
// the same; the system's change events tell that without reading anything.
// The gate answers with a full change run whenever it cannot be sure: at
// the first pass, when the events cannot be trusted (lost, no watch to be
// had, the folder moved, the ignore file changed), after a run that failed, uploaded, deleted, took
// a baseline or held files back, when the state file was changed by anybody else, for profiles that
// compare with the server on every run, and once in a while regardless. The answer of a skipped
// pass is the previous run's result, which is what the run would have given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/model/models.h"
#include "platform/tree_watch.h"

namespace tavrin {

class ProgressObserver;
class UploadEngine;

class WatchGate {
 public:
  using WatchFactory = std::function<std::unique_ptr<platform::TreeWatch>(
      const std::filesystem::path& root, platform::SkipFolder skip)>;

  // A full run at least every `full_pass_every` passes of a profile.
  static constexpr int FULL_PASS_EVERY = 60;

  explicit WatchGate(const UploadEngine& engine, int full_pass_every = FULL_PASS_EVERY,
                     WatchFactory watch_factory = platform::watch_tree);
  ~WatchGate();
  WatchGate(const WatchGate&) = delete;
  WatchGate& operator=(const WatchGate&) = delete;

  // What `run_changed` of the engine gives for the profile with its
  // defaults, errors included; the run itself only when something may have
  // changed.
  RunResult run_changed(const Profile& profile, ProgressObserver* observer = nullptr);

  // How many passes ran in full so far (for tests and measurements).
  [[nodiscard]] std::int64_t full_runs() const { return full_runs_; }

  // Identity of a file or folder: where it is, and when and how big it was
  // last written. Equal identities mean the file was not replaced or written.
  struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool exists = false;
    bool operator==(const Stamp&) const = default;
  };

 private:
  struct Entry {
    Profile profile;
    std::unique_ptr<platform::TreeWatch> watch;
    std::optional<RunResult> quiet_result;  // the last run, when it left nothing to do
    std::filesystem::path root;
    Stamp root_stamp;
    Stamp state_stamp;
    // The ignore file the watch's skipped folders were taken from: another
    // one may bring folders back that the watch does not hear.
    Stamp ignore_stamp;
    int passes_since_full = 0;
    // Full passes to make before asking for a watch again, after the system
    // refused one (watch limit reached): walking a tree that large to set
    // up a watch that cannot hold would cost every pass more than before.
    int passes_without_watch = 0;
  };

  Entry& entry_for(const Profile& profile);
  [[nodiscard]] bool can_skip(Entry& entry, const Profile& profile) const;
  RunResult run_full(Entry& entry, const Profile& profile, ProgressObserver* observer);

  const UploadEngine& engine_;
  int full_pass_every_;
  WatchFactory watch_factory_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::int64_t full_runs_ = 0;
};

}  // namespace tavrin
