#include "core/run/watch_gate.h"

#include <memory>

#include "core/base/errors.h"
#include "core/local/scanner.h"
#include "core/publication/publication.h"
#include "core/run/engine.h"
#include "core/state/locking.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Folders and not their content: the folder's own time changes with every
// entry made or removed in it.
WatchGate::Stamp stamp_of(const fs::path& path) {
  try {
    const platform::FileIdentity id = platform::file_identity(path);
    return WatchGate::Stamp{id.device,      id.inode,      static_cast<std::int64_t>(id.size),
                            id.modified_ns, id.changed_ns, true};
  } catch (const OsError&) {
    return {};
  }
}

fs::path ignore_file_of(const fs::path& root) {
  return root / platform::path_from_utf8(std::string(IGNORE_FILE_NAME));
}

// The folders a watch may pass over: those the run's walk leaves out. When
// they cannot be told (a pattern or the ignore file unusable: the run fails
// with the reason), none.
platform::SkipFolder skipped_folders(const Profile& profile, const fs::path& root) {
  std::shared_ptr<const Exclusions> exclusions;
  try {
    exclusions = std::make_shared<const Exclusions>(exclusions_for(profile, root));
  } catch (const std::exception&) {
    return {};
  }
  return [exclusions](std::string_view relative) {
    try {
      return exclusions->excludes(relative, true);
    } catch (const std::exception&) {
      return false;
    }
  };
}

// A run that found the state in step with the tree: the next one over the
// same quiet tree finds the same.
bool quiet(const RunResult& result) {
  return result.ok() && result.uploaded == 0 && result.deleted == 0 && result.baselined == 0 &&
         result.skipped_unsettled == 0 && !result.dry_run;
}

}  // namespace

WatchGate::WatchGate(const UploadEngine& engine, int full_pass_every, WatchFactory watch_factory)
    : engine_(engine),
      full_pass_every_(full_pass_every),
      watch_factory_(std::move(watch_factory)) {}

WatchGate::~WatchGate() = default;

WatchGate::Entry& WatchGate::entry_for(const Profile& profile) {
  for (const auto& entry : entries_) {
    if (entry->profile == profile) {
      return *entry;
    }
  }
  auto entry = std::make_unique<Entry>();
  entry->profile = profile;
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

bool WatchGate::can_skip(Entry& entry, const Profile& profile) const {
  if (!entry.quiet_result || !entry.watch || entry.passes_since_full + 1 >= full_pass_every_ ||
      profile.delete_remote) {
    return false;
  }
  // Always asked, so events of a pass that runs in full anyway are drained.
  if (entry.watch->take_changes()) {
    return false;
  }
  // A folder moved away and another (or the same) put in its place; a
  // baseline or run from elsewhere.
  if (profile.local_path() != entry.root || stamp_of(entry.root) != entry.root_stamp ||
      stamp_of(engine_.states().path_for(profile.id)) != entry.state_stamp ||
      stamp_of(ignore_file_of(entry.root)) != entry.ignore_stamp) {
    return false;
  }
  // The run compares with the server on every pass for such a profile.
  return !PublicationCoordinator(engine_).managed(profile);
}

RunResult WatchGate::run_full(Entry& entry, const Profile& profile, ProgressObserver* observer) {
  entry.quiet_result.reset();
  entry.passes_since_full = 0;
  ++full_runs_;
  // Watch before the scan, so whatever changes while it runs is heard.
  const Stamp ignore_stamp = stamp_of(ignore_file_of(profile.local_path()));
  if (!entry.watch || entry.watch->broken() || entry.root != profile.local_path() ||
      ignore_stamp != entry.ignore_stamp) {
    entry.watch.reset();
    entry.root = profile.local_path();
    if (entry.passes_without_watch > 0) {
      --entry.passes_without_watch;
    } else {
      entry.watch = watch_factory_(entry.root, skipped_folders(profile, entry.root));
      if (!entry.watch || entry.watch->broken()) {
        entry.watch.reset();
        entry.passes_without_watch = full_pass_every_;
      }
    }
  }
  if (entry.watch) {
    (void)entry.watch->take_changes();
  }
  entry.ignore_stamp = ignore_stamp;
  entry.root_stamp = stamp_of(entry.root);
  RunResult result =
      engine_.run_changed(profile, std::nullopt, std::nullopt, false, false, observer);
  entry.state_stamp = stamp_of(engine_.states().path_for(profile.id));
  if (quiet(result)) {
    entry.quiet_result = result;
  }
  return result;
}

RunResult WatchGate::run_changed(const Profile& profile, ProgressObserver* observer) {
  Entry& entry = entry_for(profile);
  if (!can_skip(entry, profile)) {
    return run_full(entry, profile, observer);
  }
  // A run would refuse a key another run holds; so does its stand-in.
  { ScopedLock lock(engine_.paths().lock_dir, profile.id); }
  ++entry.passes_since_full;
  if (observer != nullptr) {
    observer->on_finished();
  }
  return *entry.quiet_result;
}

}  // namespace tavrin
