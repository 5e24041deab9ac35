/*
 * Sets up a worker pool for one batch, either uploads or deletions, and adjusts what comes out of
 * it. The pool calls back into the batch from its workers for each attempt, while the caller draws
 * outcomes through next. Deletions keep two sets of entry indexes under a mutex, one to recognise
 * a retry whose file is already gone, the other to mark withdrawn entries.
 */
#include "core/transfer/transfer_batch.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/files.h"

namespace tavrin {

// Runs inside the attempt, so an error here is a failed attempt like any other; in a group it
// fails the first attempt of every file in it.
std::optional<std::uint32_t> upload_mode(const Profile& profile,
                                         const std::filesystem::path& local) {
  if (profile.permissions != "local") {
    return std::nullopt;
  }
  return platform::permission_bits(local);
}

void add_notes(std::vector<std::string>& messages, const std::vector<std::string>& notes) {
  for (const auto& note : notes) {
    if (std::find(messages.begin(), messages.end(), note) == messages.end()) {
      messages.push_back(note);
    }
  }
}

// The work captures this, so pool_ is declared last: it is destroyed first and joins its workers
// while the sets and the mutex still exist. Deletions get an empty group work, which makes the
// pool take them one at a time.
TransferBatch::TransferBatch(const RunContext& context, const Profile& profile,
                             std::vector<TransferEntry> entries, bool deletion,
                             const Credential* credential, TemporaryLedger* temporaries,
                             StillGone still_gone, ConnectionSet* connections)
    : still_gone_(std::move(still_gone)),
      deletion_(deletion),
      pool_(
          context, profile, std::move(entries),
          [this, deletion, profile](Transport& transport, const TransferEntry& entry) {
            return deletion ? delete_entry(transport, entry)
                            : transport.upload(entry.local, entry.name,
                                               UploadOptions{entry.sha256, entry.temporary_token,
                                                             entry.may_replace,
                                                             upload_mode(profile, entry.local)});
          },
          deletion ? WorkerPool::Labels{"Lösch", "Löschen"}
                   : WorkerPool::Labels{"Upload", "Upload"},
          profile.parallel_connections,
          deletion
              ? WorkerPool::GroupWork()
              : [profile](Transport& transport, const std::vector<UploadItem>& items) {
                  // The pool builds its items without a mode and passes them as const, hence the
                  // copy.
                  std::vector<UploadItem> with_modes = items;
                  for (auto& item : with_modes) {
                    item.options.mode = upload_mode(profile, item.local);
                  }
                  return transport.upload_group(with_modes);
                },
          TransferPolicy{
              .credential = credential, .temporaries = temporaries, .connections = connections}) {}

// A file that changed while it was read keeps its own message, as the name was not the cause.
std::optional<TransferOutcome> TransferBatch::next() {
  std::optional<TransferOutcome> outcome = pool_.next();
  if (outcome && !outcome->ok() && !outcome->source_changed && !deletion_) {
    // A server's own words for an over-long name mislead (SFTP servers
    // answer "Bad message"); such a name can never go up there.
    if (auto too_long = name_too_long(outcome->name)) {
      outcome->error = std::move(*too_long);
    }
  }
  return outcome;
}

// Called once per attempt, so still_gone_ is asked again before a retry. The mutex is held for the
// sets only, not during the server call.
std::string TransferBatch::delete_entry(Transport& transport, const TransferEntry& entry) {
  if (still_gone_ && !still_gone_(entry)) {
    const std::lock_guard lock(mutex_);
    withdrawn_.insert(entry.index);
    return std::string();
  }
  try {
    return transport.delete_file(entry.name);
  } catch (const RemoteFileMissing& e) {
    // An earlier attempt may have removed the file and lost only the
    // server's answer: then the deletion is done.
    const std::lock_guard lock(mutex_);
    // If attempt 1 lost its answer and attempt 2 finds no file, the entry succeeds. A file missing
    // at the first attempt is rethrown and not recorded, so it stays a failure.
    if (failed_deletions_.contains(entry.index)) {
      return e.remote_path();
    }
    throw;
  } catch (const std::exception&) {
    const std::lock_guard lock(mutex_);
    failed_deletions_.insert(entry.index);
    throw;
  }
}

}  // namespace tavrin
