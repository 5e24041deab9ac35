#pragma once
#include "core/base/internal_only.h"

// A change run of one profile, the engine's run_changed under the key's
// lock: its phases as members, its findings as the run's state. Only the
// engine starts one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/local/scanner.h"
#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/state/state_reader.h"
#include "core/transfer/connection_set.h"
#include "core/transfer/progress_observer.h"
#include "core/transfer/run_journal.h"
#include "core/transfer/worker_pool.h"
#include "core/transport/transport.h"

namespace tavrin {

class UploadEngine;

// One change run, phase by phase: scan the scope, compare it with the
// state, list the server (when the profile mirrors deletions), plan the
// state that stands if nothing reaches the server, transfer, delete, and
// record. Built under the lock of the run's key.
class ChangeRun {
 public:
  ChangeRun(const UploadEngine& engine, const Profile& profile, std::string key,
            std::filesystem::path scope, bool dry_run, bool full_hash, ProgressObserver* observer);

  RunResult run();

  // `baseline --check`: records the scope's files the server holds with
  // the same size and leaves the others unrecorded, for the next run to
  // upload; uploads nothing and deletes nothing.
  RunResult check_baseline();

 private:
  const UploadEngine& engine_;
  const Profile& profile_;
  const std::string key_;
  const std::filesystem::path scope_;
  const bool dry_run_;
  const bool hash_all_;
  ProgressObserver* observer_;
  RunResult result_;

  // What the run leaves out, read once: the walk and the deletions ask it.
  std::optional<Exclusions> exclusions_;
  std::optional<StoredState> stored_;
  const RecordTable* previous_ = nullptr;  // the records of stored_
  // The digests known from earlier runs, when the run compares by content.
  std::optional<StatCache> hashes_;
  ScanResult scanned_;
  // Views of the scan's names, which outlive every use here.
  std::unordered_map<std::string_view, const FileRecord*> current_by_name_;
  std::vector<std::string> changed_;
  // Places in the scan's records, which are 100,000 names on a large site.
  std::vector<std::size_t> unchanged_;
  // The scope's place below the profile folder: "" for the folder itself.
  std::string scope_prefix_;
  std::vector<std::string> removed_;  // profile-relative server names
  std::vector<std::string> listing_notes_;
  // The uploads found the server unreachable: the deletions wait for the
  // next run instead of meeting the same dead server.
  bool server_unreachable_ = false;
  std::vector<std::string> listing_doubts_;
  // Profile-relative names of scanned files the server listed under
  // exactly that name.
  std::set<std::string> listed_current_;
  // What the listing found below the remote root, profile-relative.
  std::set<std::string> remote_files_;
  std::set<std::string> listed_folders_;
  // The last listing showed no dot name at all in a form that may hide
  // them: a dot name it lacks is neither gone nor extra.
  bool listing_may_hide_dots_ = false;
  void note_hidden_dot_files();
  // Server folders that local files replace: a file standing there locally
  // does not keep them.
  std::set<std::string> clearing_;
  std::vector<std::string> uploaded_remote_;  // profile-relative, this run
  // Read by the listing; the batches after it use it too.
  std::optional<Credential> credential_;
  // The run's connections, opened by its first phase on the server and
  // handed on to the next; made on first use.
  std::optional<ConnectionSet> connections_;
  ConnectionSet& connections();
  FileRecords state_after_;
  // Nothing changed, held back or removed: the state after the run is the
  // scan's records as they stand, compared with the stored ones instead of
  // being copied first.
  bool idle_ = false;
  RunJournal journal_;
  // Names an earlier run may have replaced on the server without recording
  // it; previous_ points at trusted_, the stored records without them.
  std::set<std::string> pending_;
  RecordTable trusted_;

  void stop_if_cancelled() const;

  // A run that ends early (stopped, timed out, failed) records what reached
  // the server whole before it did, uploads whose outcome came back and
  // deletions done, so the next run sends only the rest; what was under way
  // stays pending.
  void record_arrived() noexcept;

  // A run that ended without recording (interrupted, killed) may have put
  // new versions of these files online while the state still names the
  // old ones: their server copy is unknown, so they count as new.
  void forget_pending();

  // No state yet: lists the server, uploads what it lacks or holds with
  // another size and records what is online; deletes nothing.
  RunResult first_run(WalkedTree walked);

  // Sorts the scanned files, by the server's listing, into those it holds
  // with the same size (unchanged_) and the others (changed_); returns how
  // many server files the scope has there.
  // The login for this run; a missing one carries the result a script
  // should see, with `would_upload` files counted as failed.
  void read_credential(std::size_t would_upload);
  std::int64_t match_server();

  // The first run's one line: found online, uploaded, taken over.
  void add_first_run_summary(std::int64_t online);

  void scan_scope(WalkedTree walked);

  void compare();

  // Re-queues unchanged files the server lacks and finds the server files
  // the scope no longer has.
  void list();

  // Temporary copies the listing may show that are no strays: those of an
  // explicit upload of the profile still running (their rename is yet to
  // come), and this key's own leftovers, which the upload phase removes
  // anyway. Each also in the form without leading dots that some FTP
  // servers make us use.
  [[nodiscard]] std::set<std::string> spared_temporaries() const;

  // Changed files keep their old record until their upload succeeds; new
  // files have none, so a failure leaves them pending for the next run.
  void plan_state();

  void transfer();

  void upload(std::vector<TransferEntry> entries,
              const std::map<std::filesystem::path, std::string>& name_of_local,
              const Progress& start, TemporaryLedger& temporaries);

  // What the deletion step may do with the server files the scope lacks.
  struct DeletionPlan {
    std::vector<std::string> deletions;  // profile-relative, in order
    // Not deleted in this run although gone locally: their records stay,
    // so that a folder that comes back (a share mounted again) matches.
    std::vector<std::string> withheld;
    std::vector<std::string> notes;
    // Server folders the deletions leave empty, to go after them, deepest
    // first; and how many the guard or the user kept.
    std::vector<std::string> folders;
    std::size_t withheld_folders = 0;
    // Deletions the guard refused (not the user): the run reports a
    // refusal, which fails the command.
    std::int64_t refused = 0;

    [[nodiscard]] std::int64_t withheld_count() const {
      return static_cast<std::int64_t>(withheld.size() + withheld_folders);
    }
  };

  // Profile-relative names of the files below the remote root, over the
  // run's connections; what the listing could not read goes to
  // `doubts`, its notes into the result, and the folders it went through
  // to `folders` when given.
  std::set<std::string> list_server(std::vector<std::string>& doubts,
                                    std::set<std::string>* folders = nullptr);
  // The same with the sizes the listing told.
  RemoteFiles list_server_sizes(std::vector<std::string>& doubts,
                                std::set<std::string>* folders = nullptr);

  // Which of removed_ may go. A mirroring run deletes only what it is sure
  // is gone: after a listing it could read whole, from a folder that still
  // holds files, nothing that is the server's spelling of a local name, and
  // no more than the profile allows. After the uploads (not in a dry run)
  // names uploaded this run that the first listing lacked must show up
  // under their own names, or the server changes names and nothing goes.
  DeletionPlan plan_deletions(bool after_uploads);

  // The server folders below the scope that are left with nothing once the
  // files `gone` are: each held one of them, the listing showed it, and no
  // local folder stands under its name (in any spelling a server may fold
  // it to). Deepest first.
  [[nodiscard]] std::vector<std::string> emptied_folders(
      const std::vector<std::string>& gone) const;
  // Whether anything stands locally where the server folder `remote_folder`
  // would be.
  [[nodiscard]] bool local_folder_there(const std::string& remote_folder) const;
  // Removes the folders in order over one connection; what fails is a note,
  // and keeps the folders above it.
  void remove_folders(const std::vector<std::string>& folders);
  void note_folder_left(const std::string& note);
  // Deletes the server files `names` (profile-relative) in one batch and
  // returns those that went.
  std::vector<std::string> delete_files(const std::vector<std::string>& names);
  // A local file that became a folder, or a folder that became a file:
  // before the uploads, the server's object of the other kind goes, the
  // file always (mirroring or not), the folder only in a mirroring run
  // whose deletions take all it holds. Uploads it still blocks fail.
  void settle_kind_changes();

  // Keeps what the state knew of a server file that stays, under the name
  // the state uses (relative to the scope).
  void keep_record(const std::string& remote_name);

  // Whether a file the run is about to delete on the server is still
  // absent locally in the sense of the scan: a plain file that appeared
  // meanwhile (put there and uploaded by hand, say) is not deleted; one
  // below a link, excluded by a pattern or hidden by the ignore file was
  // never the scan's to keep.
  [[nodiscard]] bool still_gone(const TransferEntry& entry) const;

  void delete_removed();

  // Written only when the state moved: an idle run leaves the file and its
  // time alone.
  void record_state();
};

}  // namespace tavrin
