#pragma once
#include "core/base/internal_only.h"

// One batch of uploads or deletions as the runs send it: the worker pool
// with the transports' upload and deletion calls and their retry policy.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/transfer/worker_pool.h"
#include "core/transport/transport.h"

namespace tavrin {

class RunContext;
class TemporaryLedger;

// Appends each of the transports' notes unless `messages` has it already:
// one note per run whatever the number of batches and connections.
void add_notes(std::vector<std::string>& messages, const std::vector<std::string>& notes);

// The mode an upload of `local` carries for `profile` (UploadOptions::mode):
// the local file's permission bits, read as the attempt starts, with
// `permissions` "local"; none with "server", or where the system has no
// such bits. Throws OsError.
[[nodiscard]] std::optional<std::uint32_t> upload_mode(const Profile& profile,
                                                       const std::filesystem::path& local);

// The transfers of one batch over up to the profile's `parallel_connections`
// connections at once, handed out as they complete. With one connection the
// next transfer starts only when the caller asks for the next outcome, so
// each outcome can be recorded first. Up to three attempts per entry, 1 s
// and 2 s apart, a fresh connection after every failure; the credential is
// read once. Closes its connections when it ends, however it ends.
class TransferBatch {
 public:
  // `credential`, when given, outlives the batch and spares it a read of
  // the credential store.
  // `temporaries`, when given, names the uploads' temporary copies and
  // notes them down first; it outlives the batch.
  // Asked, just before a deletion goes out, whether the entry's file is
  // still gone locally; false withdraws the deletion.
  // `connections`, when given, are the run's, which the batch starts on
  // and gives back; they outlive the batch.
  using StillGone = std::function<bool(const TransferEntry& entry)>;

  TransferBatch(const RunContext& context, const Profile& profile,
                std::vector<TransferEntry> entries, bool deletion,
                const Credential* credential = nullptr, TemporaryLedger* temporaries = nullptr,
                StillGone still_gone = {}, ConnectionSet* connections = nullptr);

  // The outcome of the next entry to complete, or nothing when all are
  // done. Transfer failures come back as outcomes; only Interrupted and
  // errors the engine cannot recover from are thrown.
  [[nodiscard]] std::optional<TransferOutcome> next();

  // The transports' notes for the run's result, each text once.
  [[nodiscard]] std::vector<std::string> notes() const { return pool_.notes(); }

  // The one note on a server that could not be reached, once it could not.
  [[nodiscard]] std::optional<std::string> unreachable_note() const {
    return pool_.unreachable_note();
  }

  // Whether the deletion of the entry at `index` was withdrawn (its outcome
  // is a success without a deletion).
  [[nodiscard]] bool withdrawn(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    return withdrawn_.contains(index);
  }

  // Hears, from the workers' threads, how far each worker's current upload
  // has come.
  void follow_uploads(WorkerPool::WorkerProgress progress) {
    pool_.follow_uploads(std::move(progress));
  }
  // Hears, from the workers' threads, which entries a worker took in hand.
  void follow_starts(WorkerPool::WorkerStart starts) { pool_.follow_starts(std::move(starts)); }

 private:
  // One deletion attempt.
  std::string delete_entry(Transport& transport, const TransferEntry& entry);

  StillGone still_gone_;
  bool deletion_;
  mutable std::mutex mutex_;
  std::set<std::size_t> failed_deletions_;  // entries with a failed attempt
  std::set<std::size_t> withdrawn_;
  WorkerPool pool_;
};

}  // namespace tavrin
