#pragma once
#include "core/base/internal_only.h"

// What the runs of a key have under way on the server, written down before
// it happens, so that a run that ends without recording its outcome (Ctrl+C,
// a kill, a power cut) leaves the next run of the key enough to set things
// right:
// - pending names: files whose new version may have reached the server
//   while the state still holds the old record; until the state is saved
//   again, their server copy counts as unknown and is uploaded again;
// - temporary copies: every temporary name is noted before the copy can
//   exist, and struck once it is known to be gone, so whatever a run leaves
//   in the web root the next run removes, whatever the profile's settings.
// Both live beside the state files, one small file each per key (a
// profile's publication runs have a key of their own for their copies);
// the state file itself keeps its form.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/state/paths.h"

namespace tavrin {

class RunContext;
struct Credential;
struct Profile;
struct TransferEntry;

class RunJournal {
 public:
  RunJournal(const AppPaths& paths, const std::string& key);

  // Names (scope-relative, as the state has them) whose server copy is
  // unknown; empty when nothing is pending.
  [[nodiscard]] std::set<std::string> pending() const;
  // Replaces the pending names, synced before it returns; an empty set
  // removes the file.
  void set_pending(const std::set<std::string>& names) const;

  // Profile-relative names of temporary copies that may be on the server.
  [[nodiscard]] std::set<std::string> temporaries() const;
  void set_temporaries(const std::set<std::string>& names) const;

 private:
  std::filesystem::path pending_file_;
  std::filesystem::path temporaries_file_;
};

// Names the temporary copies of one upload batch and notes each in the
// journal before a transport may create it: tokens are handed out a window
// ahead of the workers, one journal write per window, so that a killed
// run leaves a short list behind however long its batch. Thread-safe.
class TemporaryLedger {
 public:
  // `names[i]` is the profile-relative name of the batch's entry i. Takes
  // over the temporaries the journal holds already: earlier runs' copies,
  // not yet removed.
  TemporaryLedger(const RunJournal& journal, std::vector<std::string> names);

  // The temporary token for attempt `attempt` (1, 2, ...) at `entry`,
  // noted in the journal before it is returned. Throws when the journal
  // cannot be written.
  std::string token(const TransferEntry& entry, int attempt);

  // The entry is over; on success its last copy took the final name.
  void completed(const TransferEntry& entry, bool ok);

  // Temporary copies that may still be on the server, profile-relative.
  [[nodiscard]] std::vector<std::string> leftovers() const;

  // The batch is over and `names` are gone from the server: strikes them,
  // and the names no attempt used, and writes the journal.
  void removed(const std::vector<std::string>& names);

  // The batch ended early (an interruption): writes what the next run has
  // to remove.
  void flush();

  // Entries whose first tokens one journal write notes in advance.
  static constexpr std::size_t WINDOW = 64;

 private:
  const RunJournal& journal_;
  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  std::set<std::string> noted_;   // what the journal holds, or will at the next write
  std::set<std::string> handed_;  // names an attempt was given
  // Per entry: the temporary names drawn for it so far, oldest first.
  std::vector<std::vector<std::string>> drawn_;
  std::size_t assigned_ = 0;  // entries [0, assigned_) have their first name

  [[nodiscard]] std::string name_of(std::size_t entry, const std::string& token) const;
  // The batch is over: names no attempt was given were never created.
  void drop_unused_locked();
  void write_locked();
};

// Removes the temporary copies `temporaries` says may be on the server,
// over a connection of its own, and strikes them from the journal; those it
// cannot remove now (the server is unreachable, say) stay noted for the
// next run, with a warning in the log. `just_failed` (right after a batch):
// copies not found stay noted too. Opens nothing when there are none.
// `credential` spares a read of the credential store.
void remove_noted_temporaries(const RunContext& context, const Profile& profile,
                              TemporaryLedger& temporaries, const Credential* credential = nullptr,
                              bool just_failed = false);

}  // namespace tavrin
