#include "core/run/engine.h"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/local/scanner.h"
#include "core/publication/publication.h"
#include "core/state/locking.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Scan progress in the observer's terms; no observer, no reporting.
ScanProgressFn scan_reporter(ProgressObserver* observer) {
  if (observer == nullptr) {
    return {};
  }
  return [observer](const ScanProgress& scanned) {
    observer->on_progress(
        Progress{RunPhase::scanning, static_cast<std::int64_t>(scanned.files_done),
                 static_cast<std::int64_t>(scanned.files_total), scanned.bytes_read, 0});
  };
}

// What a batch has moved, for the observer: the files and bytes done plus
// the bytes each worker has sent of the file it is on (never beyond the
// planned total: a file may have grown since it was measured). Workers and
// the caller report through it, so the observer hears one thread at a time,
// and the bytes it sees never go back.
class BatchProgress {
 public:
  BatchProgress(ProgressObserver* observer, Progress start)
      : observer_(observer), progress_(start) {}

  // Hands the workers' byte counts to the observer; no observer, no cost.
  void follow(TransferBatch& batch) {
    if (observer_ != nullptr) {
      batch.follow_uploads([this](std::size_t worker, std::uint64_t sent) { _sent(worker, sent); });
    }
  }

  // One entry is over; `bytes` are the bytes it counts for.
  void done(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    ++progress_.files_done;
    done_bytes_ += bytes;
    _report_locked();
  }

  void report() {
    const std::lock_guard lock(mutex_);
    _report_locked();
  }

 private:
  ProgressObserver* observer_;
  std::mutex mutex_;
  Progress progress_;
  std::uint64_t done_bytes_ = 0;
  std::array<std::uint64_t, MAX_PARALLEL_CONNECTIONS> in_flight_{};

  void _sent(std::size_t worker, std::uint64_t sent) {
    const std::lock_guard lock(mutex_);
    in_flight_.at(worker) = sent;
    if (sent != 0) {
      _report_locked();
    }
  }

  void _report_locked() {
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
    progress_.bytes_done = std::max(progress_.bytes_done, std::min(moving, limit));
    observer_->on_progress(progress_);
  }
};

std::string state_key_of(const Profile& profile, const std::optional<std::string>& state_key) {
  return state_key && !state_key->empty() ? *state_key : profile.id;
}

// True when the scan's records, taken as a state, are `stored`.
bool same_records(const RecordTable& stored, const ScanRecords& scanned) {
  if (stored.size() != scanned.size()) {
    return false;  // scanned names are unique, so equal sizes and hits mean equal
  }
  RecordFinder finder(stored);
  return std::all_of(scanned.begin(), scanned.end(), [&](const auto& entry) {
    const FileRecord* record = finder.find(entry.first);
    return record != nullptr && *record == entry.second;
  });
}

std::uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

}  // namespace

UploadEngine::UploadEngine(AppPaths paths, CredentialStore credentials, Logger logger,
                           TransportFactory transport_factory, const CancelToken* cancel)
    : paths_(std::move(paths)),
      credentials_(std::move(credentials)),
      logger_(std::move(logger)),
      states_(paths_),
      transfers_(std::make_unique<TransferLogger>(paths_.transfer_log())),
      transport_factory_(std::move(transport_factory)),
      cancel_(cancel) {
  if (!logger_) {
    throw Error("Kein Anwendungsprotokoll für die Upload-Engine");
  }
  retry_wait_ = [cancel](std::chrono::seconds wait) {
    if (cancel != nullptr) {
      cancel->sleep_for(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  };
}

fs::path UploadEngine::_scope(const Profile& profile,
                              const std::optional<fs::path>& scope_root) const {
  const fs::path profile_dir = profile.local_path();
  const fs::path scope = scope_root ? resolve_path(expand_user(scope_root->string())) : profile_dir;
  if (!inside(scope, profile_dir)) {
    throw ValueError("Bereich liegt außerhalb des Profils: " + platform::utf8_from_path(scope));
  }
  _check_mappable(profile, scope);
  std::error_code ec;
  if (!fs::is_directory(scope, ec)) {
    throw NotFoundError("Lokaler Upload-Ordner ist nicht erreichbar: " +
                        platform::utf8_from_path(scope));
  }
  return scope;
}

void UploadEngine::_check_mappable(const Profile& profile, const fs::path& local_path) const {
  // A backslash is an ordinary character in a local name here, but on the
  // server "a\\b" would be taken for "a/b", another file.
  const std::string rel =
      platform::generic_utf8_from_path(local_path.lexically_relative(profile.local_path()));
  if (rel.find('\\') != std::string::npos) {
    throw ValueError("Name enthält einen Backslash und kann nicht hochgeladen werden: " +
                     platform::utf8_from_path(local_path));
  }
}

std::string UploadEngine::_relative_to_profile(const Profile& profile,
                                               const fs::path& local_path) const {
  const fs::path profile_dir = profile.local_path();
  if (!inside(local_path, profile_dir)) {
    throw ValueError("Datei liegt außerhalb des Profils: " + platform::utf8_from_path(local_path));
  }
  return platform::generic_utf8_from_path(resolve_path(local_path).lexically_relative(profile_dir));
}

void UploadEngine::_remove_leftovers(const Profile& profile, TemporaryLedger& temporaries,
                                     const Credential* credential, bool just_failed) const {
  const std::vector<std::string> names = temporaries.leftovers();
  if (names.empty()) {
    temporaries.removed({});
    return;
  }
  std::vector<std::string> removed;
  try {
    std::optional<Credential> read;
    if (credential == nullptr) {
      read = this->credential(profile);
      credential = &*read;
    }
    TransportScope transport(transport_factory_(profile, *credential, cancel_));
    removed = transport->remove_leftovers(names);
  } catch (const Interrupted&) {
    temporaries.flush();
    throw;
  } catch (const std::exception& e) {
    temporaries.flush();
    logger_->warn(
        "Temporäre Dateien auf dem Server nicht entfernt ({}), der nächste Lauf versucht es "
        "erneut: {}",
        names.size(), e.what());
    return;
  }
  // A copy not found right after its attempt failed may still be on its
  // way (a server finishing a write that timed out on our side): only the
  // next run, when that is long over, may strike it unseen.
  temporaries.removed(just_failed ? removed : names);
}

bool UploadEngine::_log_upload(const Profile& profile, const TransferOutcome& outcome,
                               std::int64_t size, std::vector<std::string>& messages) const {
  if (outcome.ok()) {
    transfers_->write("upload", profile.id,
                      Json{{"local", platform::utf8_from_path(outcome.local)},
                           {"remote", *outcome.remote},
                           {"size", size},
                           {"status", "ok"}});
    return true;
  }
  const std::string message =
      "Upload fehlgeschlagen: " + platform::utf8_from_path(outcome.local) + ": " + outcome.error;
  messages.push_back(message);
  logger_->error("{}", message);
  transfers_->write("upload", profile.id,
                    Json{{"local", platform::utf8_from_path(outcome.local)},
                         {"status", "error"},
                         {"error", outcome.error}});
  return false;
}

Credential UploadEngine::credential(const Profile& profile) const {
  auto credential = credentials_.get(profile.credential_id);
  if (!credential) {
    throw Error("Zugangsdaten fehlen für Profil " + profile.id +
                ". Bitte einmal in der GUI oder mit 'set-credentials' speichern.");
  }
  return std::move(*credential);
}

RunResult UploadEngine::baseline(const Profile& profile,
                                 const std::optional<std::string>& state_key,
                                 const std::optional<fs::path>& scope_root,
                                 ProgressObserver* observer) const {
  FinishGuard finish(observer);
  const std::string key = state_key_of(profile, state_key);
  const fs::path scope = _scope(profile, scope_root);
  RunResult result;
  result.profile_id = profile.id;
  std::size_t count = 0;
  {
    ScopedLock lock(paths_.lock_dir, key);
    report_progress(observer, Progress{RunPhase::scanning, 0, 0, 0, 0});
    ScanResult scanned = scan(scope, nullptr, profile.exclude_patterns, 0.0, false, cancel_,
                              scan_reporter(observer));
    count = scanned.records.size();
    states_.save(key, profile.id, scope,
                 FileRecords(scanned.records.begin(), scanned.records.end()));
    // The user says the server holds what the folder holds: nothing is
    // pending any more.
    RunJournal(paths_, key).set_pending({});
    result.messages = std::move(scanned.notes);
  }
  result.scanned = result.baselined = static_cast<std::int64_t>(count);
  transfers_->write(
      "baseline", profile.id,
      Json{{"state_key", key}, {"scope", platform::utf8_from_path(scope)}, {"files", count}});
  logger_->info("Baseline {}: {} Dateien in {}", profile.id, count,
                platform::utf8_from_path(scope));
  return result;
}

namespace {

// One change run, phase by phase: scan the scope, compare it with the
// state, list the server (when the profile mirrors deletions), plan the
// state that stands if nothing reaches the server, transfer, delete, and
// record. Built under the lock of the run's key.
class ChangeRun {
 public:
  ChangeRun(const UploadEngine& engine, const Profile& profile, std::string key, fs::path scope,
            bool dry_run, bool full_hash, ProgressObserver* observer)
      : engine_(engine),
        profile_(profile),
        key_(std::move(key)),
        scope_(std::move(scope)),
        dry_run_(dry_run),
        hash_all_(full_hash || profile.delete_remote),
        observer_(observer),
        journal_(engine.paths(), key_) {
    result_.profile_id = profile.id;
    result_.dry_run = dry_run;
  }

  RunResult run() {
    report_progress(observer_, Progress{RunPhase::scanning, 0, 0, 0, 0});
    // The baseline is read while the tree is walked: neither needs the other,
    // and on a large site each takes a good part of an idle run.
    auto stored =
        std::async(std::launch::async, [this] { return engine_.states().load_stored(key_); });
    std::optional<WalkedTree> walked;
    std::exception_ptr walk_error;
    try {
      // Room for the whole list at once: a list that grows as it goes
      // touches every page of memory twice.
      walked.emplace(walk_tree(scope_, profile_.exclude_patterns, engine_.cancel(),
                               engine_.states().most_records(key_)));
    } catch (...) {
      walk_error = std::current_exception();
    }
    // A baseline that cannot be read is named first, as when it was read first.
    stored_ = stored.get();
    if (walk_error) {
      std::rethrow_exception(walk_error);
    }
    previous_ = stored_ ? &stored_->files : nullptr;
    if (!previous_) {
      return _first_run(std::move(*walked));
    }
    _forget_pending();
    _scan(std::move(*walked));
    _compare();
    if (profile_.delete_remote) {
      report_progress(observer_, Progress{RunPhase::listing, 0, 0, 0, 0});
      _list();
    }
    _plan();
    result_.messages = std::move(scanned_.notes);
    result_.messages.insert(result_.messages.end(), listing_notes_.begin(), listing_notes_.end());
    if (dry_run_) {
      result_.uploaded = static_cast<std::int64_t>(changed_.size());
      result_.messages.insert(result_.messages.end(), changed_.begin(), changed_.end());
      result_.would_upload = changed_;
      if (profile_.delete_remote && !removed_.empty()) {
        DeletionPlan plan = _plan_deletions(false);
        for (const auto& name : plan.deletions) {
          result_.would_delete.push_back(name.substr(scope_prefix_.size()));
        }
        std::sort(result_.would_delete.begin(), result_.would_delete.end());
        result_.deleted = static_cast<std::int64_t>(result_.would_delete.size());
        result_.deletion_notes = std::move(plan.notes);
      }
      return std::move(result_);
    }
    _transfer();
    _stop_if_cancelled();
    _delete();
    _stop_if_cancelled();
    _record();
    return std::move(result_);
  }

 private:
  const UploadEngine& engine_;
  const Profile& profile_;
  const std::string key_;
  const fs::path scope_;
  const bool dry_run_;
  const bool hash_all_;
  ProgressObserver* observer_;
  RunResult result_;

  std::optional<StoredState> stored_;
  const RecordTable* previous_ = nullptr;  // the records of stored_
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
  std::vector<std::string> listing_doubts_;
  // Profile-relative names of scanned files the server listed under
  // exactly that name.
  std::set<std::string> listed_current_;
  std::vector<std::string> uploaded_remote_;  // profile-relative, this run
  // Read by the listing; the batches after it use it too.
  std::optional<Credential> credential_;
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

  // A run the user stopped records nothing, however far its transfers got:
  // what it sent stays pending for the next run.
  void _stop_if_cancelled() const {
    if (engine_.cancel() != nullptr) {
      engine_.cancel()->throw_if_requested();
    }
  }

  // A run that ended without recording (interrupted, killed) may have put
  // new versions of these files online while the state still names the
  // old ones: their server copy is unknown, so they count as new.
  void _forget_pending() {
    pending_ = journal_.pending();
    if (pending_.empty()) {
      return;
    }
    trusted_.reserve(previous_->size());
    for (const auto& [name, record] : *previous_) {
      if (!pending_.contains(name)) {
        trusted_.add(name, record);
      }
    }
    trusted_.sorted();
    previous_ = &trusted_;
  }

  // No state yet: record one and upload nothing.
  RunResult _first_run(WalkedTree walked) {
    ScanResult scanned =
        scan(std::move(walked), nullptr, 0.0, false, engine_.cancel(), scan_reporter(observer_));
    const auto count = static_cast<std::int64_t>(scanned.records.size());
    result_.scanned = result_.baselined = count;
    if (!dry_run_) {
      engine_.states().save(key_, profile_.id, scope_,
                            FileRecords(scanned.records.begin(), scanned.records.end()));
      journal_.set_pending({});
      engine_.transfers().write(
          "baseline", profile_.id,
          Json{{"state_key", key_}, {"scope", platform::utf8_from_path(scope_)}, {"files", count}});
    }
    result_.messages = std::move(scanned.notes);
    result_.messages.emplace_back("Erster Lauf: Baseline erstellt, noch nichts hochgeladen.");
    return std::move(result_);
  }

  void _scan(WalkedTree walked) {
    scanned_ = scan(std::move(walked), previous_, profile_.settle_seconds, hash_all_,
                    engine_.cancel(), scan_reporter(observer_));
    result_.scanned =
        static_cast<std::int64_t>(scanned_.records.size() + scanned_.skipped_unsettled.size());
    result_.skipped_unsettled = static_cast<std::int64_t>(scanned_.skipped_unsettled.size());
    const std::string rel =
        platform::generic_utf8_from_path(scope_.lexically_relative(profile_.local_path()));
    scope_prefix_ = rel == "." || rel.empty() ? std::string() : rel + "/";
  }

  void _compare() {
    RecordFinder previous_records(*previous_);
    for (std::size_t i = 0; i < scanned_.records.size(); ++i) {
      const auto& [name, record] = scanned_.records[i];
      const FileRecord* old_record = previous_records.find(name);
      bool same = false;
      if (hash_all_) {
        same = old_record != nullptr && !old_record->sha256.empty() && !record.sha256.empty() &&
               old_record->sha256 == record.sha256;
      } else {
        same = records_equal(old_record, record);
      }
      if (same) {
        unchanged_.push_back(i);
      } else {
        changed_.push_back(name);
      }
    }
  }

  // Re-queues unchanged files the server lacks and finds the server files
  // the scope no longer has.
  void _list() {
    // Read once for the whole run: the batches after the listing log in
    // with it too.
    credential_ = engine_.credential(profile_);
    std::set<std::string> remote_files = _list_server(listing_doubts_);
    // Links are neither listed nor entered, so joining names onto the
    // scope's relative form gives the same names as resolving each file.
    std::map<std::string, std::string> current_by_remote;
    for (const auto& [name, record] : scanned_.records) {
      current_by_remote.emplace(scope_prefix_ + name, name);
    }
    for (const auto& [remote_name, name] : current_by_remote) {
      if (remote_files.contains(remote_name)) {
        listed_current_.insert(remote_name);
      }
    }
    std::set<std::string> held_back_remote;
    for (const auto& name : scanned_.skipped_unsettled) {
      held_back_remote.insert(scope_prefix_ + name);
    }
    const std::set<std::string> spared = _spared_temporaries();
    std::set<std::string> changed_set(changed_.begin(), changed_.end());
    std::set<std::string> requeued;
    for (const auto& [remote_name, name] : current_by_remote) {
      if (!remote_files.contains(remote_name) && !changed_set.contains(name)) {
        requeued.insert(name);
      }
    }
    if (!requeued.empty()) {
      // Keep the walk order among the re-queued names too.
      for (const auto& [name, record] : scanned_.records) {
        if (requeued.contains(name)) {
          changed_.push_back(name);
        }
      }
      std::erase_if(unchanged_,
                    [&](std::size_t i) { return requeued.contains(scanned_.records[i].first); });
    }
    for (const auto& remote_name : remote_files) {
      // Server names compare exactly: 'sub/' keeps 'sub/a' and drops 'subway/a' and 'Sub/a'.
      if (!scope_prefix_.empty() && !remote_name.starts_with(scope_prefix_)) {
        continue;
      }
      // No local name holds a backslash, so such a server file is no copy of
      // a local one; and deleting it by name would reach another file, as
      // the transports read a backslash as a separator.
      if (remote_name.find('\\') != std::string::npos) {
        listing_notes_.push_back(
            "Serverdatei mit Backslash im Namen übergangen (entspricht keiner lokalen Datei): " +
            remote_name);
        continue;
      }
      if (!current_by_remote.contains(remote_name) && !held_back_remote.contains(remote_name) &&
          !spared.contains(remote_name)) {
        removed_.push_back(remote_name);
      }
    }
    // std::set iterates in byte order, which is plain code-point order.
  }

  // Temporary copies the listing may show that are no strays: those of an
  // explicit upload of the profile still running (their rename is yet to
  // come), and this key's own leftovers, which the upload phase removes
  // anyway. Each also in the form without leading dots that some FTP
  // servers make us use.
  [[nodiscard]] std::set<std::string> _spared_temporaries() const {
    std::set<std::string> spared = journal_.temporaries();
    const std::string explicit_key = "explicit-" + profile_.id;
    try {
      // Held only for this instant: a free lock means no such upload runs.
      ScopedLock probe(engine_.paths().lock_dir, explicit_key);
    } catch (const LockBusyError&) {
      spared.merge(RunJournal(engine_.paths(), explicit_key).temporaries());
    }
    std::set<std::string> dotless;
    for (const auto& name : spared) {
      const std::size_t slash = name.rfind('/');
      const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
      const std::size_t first = name.find_first_not_of('.', start);
      if (first != std::string::npos && first != start) {
        dotless.insert(name.substr(0, start) + name.substr(first));
      }
    }
    spared.merge(dotless);
    return spared;
  }

  // Changed files keep their old record until their upload succeeds; new
  // files have none, so a failure leaves them pending for the next run.
  void _plan() {
    // Pending names must leave the stored state even when they are gone
    // locally, or a file put back later would match its stale record.
    idle_ = changed_.empty() && scanned_.skipped_unsettled.empty() && removed_.empty() &&
            pending_.empty();
    if (idle_) {
      return;
    }
    current_by_name_.reserve(scanned_.records.size());
    for (const auto& [name, record] : scanned_.records) {
      current_by_name_.emplace(name, &record);
    }
    for (const std::size_t i : unchanged_) {
      state_after_.emplace(scanned_.records[i]);
    }
    const auto keep_previous = [this](const std::string& name) {
      if (const FileRecord* old = previous_->find(name)) {
        state_after_.emplace(name, *old);
      }
    };
    for (const auto& name : scanned_.skipped_unsettled) {
      keep_previous(name);
    }
    for (const auto& name : changed_) {
      keep_previous(name);
    }
  }

  void _transfer() {
    std::vector<TransferEntry> entries;
    entries.reserve(changed_.size());
    std::vector<std::string> remote_names;
    remote_names.reserve(changed_.size());
    std::map<fs::path, std::string> name_of_local;
    Progress start{RunPhase::uploading, 0, static_cast<std::int64_t>(changed_.size()), 0, 0};
    for (const auto& name : changed_) {
      const fs::path local = scope_ / platform::path_from_utf8(name);
      const FileRecord& record = *current_by_name_.at(name);
      const auto size = static_cast<std::uint64_t>(record.size);
      entries.emplace_back(local, scope_prefix_ + name, size);
      // What goes out must be what was examined, or it is not recorded.
      entries.back().sha256 = record.sha256.text();
      entries.back().may_replace = previous_->find(name) != nullptr;
      remote_names.push_back(scope_prefix_ + name);
      name_of_local.emplace(local, name);
      start.bytes_total += size;
    }
    if (!changed_.empty()) {
      // Before anything goes out, the state stops vouching for the old
      // versions: whatever ends this run, their server copy is unknown
      // until the state is saved.
      std::set<std::string> pending = pending_;
      pending.insert(changed_.begin(), changed_.end());
      journal_.set_pending(pending);
    }
    const Credential* credential = credential_ ? &*credential_ : nullptr;
    TemporaryLedger temporaries(journal_, std::move(remote_names));
    // Copies an earlier run left behind go first, mirroring or not.
    engine_._remove_leftovers(profile_, temporaries, credential);
    if (changed_.empty()) {
      return;
    }
    try {
      _upload(std::move(entries), name_of_local, start, temporaries);
    } catch (...) {
      temporaries.flush();
      throw;
    }
    engine_._remove_leftovers(profile_, temporaries, credential, /*just_failed=*/true);
  }

  void _upload(std::vector<TransferEntry> entries,
               const std::map<fs::path, std::string>& name_of_local, const Progress& start,
               TemporaryLedger& temporaries) {
    BatchProgress progress(observer_, start);
    progress.report();
    TransferBatch batch(engine_, profile_, std::move(entries), /*deletion=*/false,
                        credential_ ? &*credential_ : nullptr, &temporaries);
    progress.follow(batch);
    while (auto outcome = batch.next()) {
      const std::string& name = name_of_local.at(outcome->local);
      const FileRecord& record = *current_by_name_.at(name);
      if (engine_._log_upload(profile_, *outcome, record.size, result_.messages)) {
        state_after_.insert_or_assign(name, record);
        uploaded_remote_.push_back(scope_prefix_ + name);
        result_.uploaded_names.push_back(scope_prefix_ + name);
        ++result_.uploaded;
      } else {
        ++result_.failed;
      }
      progress.done(static_cast<std::uint64_t>(record.size));
    }
    add_notes(result_.messages, batch.notes());
  }

  // What the deletion step may do with the server files the scope lacks.
  struct DeletionPlan {
    std::vector<std::string> deletions;  // profile-relative, in order
    // Not deleted in this run although gone locally: their records stay,
    // so that a folder that comes back (a share mounted again) matches.
    std::vector<std::string> withheld;
    std::vector<std::string> notes;
    // Deletions the guard refused, which count as failures of the run.
    std::int64_t refused = 0;
  };

  // Profile-relative names of the files below the remote root, over a
  // connection of its own; what the listing could not read goes to
  // `doubts`, its notes into the result.
  std::set<std::string> _list_server(std::vector<std::string>& doubts) {
    std::mutex notes_mutex;
    std::vector<std::string> notes;
    std::set<std::string> files;
    {
      TransportScope transport(
          engine_.transport_factory()(profile_, *credential_, engine_.cancel()));
      transport->set_note_sink([&](const std::string& note) {
        const std::lock_guard lock(notes_mutex);
        notes.push_back(note);
      });
      files = transport->list_files();
      doubts = transport->listing_doubts();
    }
    for (auto& note : notes) {
      if (std::find(listing_notes_.begin(), listing_notes_.end(), note) == listing_notes_.end()) {
        listing_notes_.push_back(std::move(note));
      }
    }
    return files;
  }

  // Names that one system may spell differently from another: blanks at
  // the ends of a component trimmed, composed (NFC). Text that is not UTF-8
  // stays as it is.
  static std::string loose_name(const std::string& name) {
    std::string out;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = name.find('/', start);
      std::string_view part = std::string_view(name).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      const std::size_t first = part.find_first_not_of(" \t");
      part = first == std::string_view::npos
                 ? std::string_view()
                 : part.substr(first, part.find_last_not_of(" \t") - first + 1);
      out.append(part);
      if (slash == std::string::npos) {
        break;
      }
      out.push_back('/');
      start = slash + 1;
    }
    try {
      return to_nfc(out);
    } catch (const std::exception&) {
      return out;
    }
  }

  static std::string folded_name(const std::string& loose) {
    try {
      return fold_case(loose);
    } catch (const std::exception&) {
      return loose;
    }
  }

  static std::string joined(const std::vector<std::string>& names) { return name_list(names, 10); }

  // Which of removed_ may go. A mirroring run deletes only what it is sure
  // is gone: after a listing it could read whole, from a folder that still
  // holds files, nothing that is the server's spelling of a local name, and
  // no more than the profile allows. After the uploads (not in a dry run)
  // names uploaded this run that the first listing lacked must show up
  // under their own names, or the server changes names and nothing goes.
  DeletionPlan _plan_deletions(bool after_uploads) {
    DeletionPlan plan;
    std::vector<std::string> candidates = removed_;
    const auto withhold_all = [&](std::string why, const std::vector<std::string>& details = {}) {
      plan.withheld = candidates;
      plan.notes.push_back(std::move(why));
      plan.notes.insert(plan.notes.end(), details.begin(), details.end());
    };
    if (!listing_doubts_.empty()) {
      withhold_all(
          "Die Serverauflistung enthielt Einträge, die sich nicht sicher lesen ließen; in "
          "diesem Lauf wird nichts gelöscht.",
          listing_doubts_);
      return plan;
    }
    if (scanned_.records.empty() && scanned_.skipped_unsettled.empty()) {
      withhold_all("Der lokale Ordner enthält keine Dateien: " + platform::utf8_from_path(scope_) +
                   " - zum Schutz der Website wird nichts gelöscht (" +
                   std::to_string(candidates.size()) + " Serverdateien fehlen lokal).");
      plan.refused = static_cast<std::int64_t>(candidates.size());
      return plan;
    }
    std::map<std::string, std::string> current_by_loose;
    std::map<std::string, std::string> current_by_folded;
    for (const auto& [name, record] : scanned_.records) {
      const std::string remote = scope_prefix_ + name;
      const std::string loose = loose_name(remote);
      current_by_loose.emplace(loose, remote);
      current_by_folded.emplace(folded_name(loose), remote);
    }
    // A server file spelled like a local one: the same file on a server
    // that folds case (or composes or trims names), or a stray beside it
    // on one that does not. Only both listed under their own names tell.
    const auto spelling_of_local = [&](const std::string& name) {
      const std::string loose = loose_name(name);
      if (current_by_loose.contains(loose)) {
        return true;
      }
      const auto folded = current_by_folded.find(folded_name(loose));
      return folded != current_by_folded.end() && !listed_current_.contains(folded->second);
    };
    if (after_uploads) {
      std::vector<std::string> unlisted;
      for (const auto& name : uploaded_remote_) {
        if (!listed_current_.contains(name)) {
          unlisted.push_back(name);
        }
      }
      if (!unlisted.empty()) {
        std::vector<std::string> doubts;
        const std::set<std::string> now = _list_server(doubts);
        if (!doubts.empty()) {
          withhold_all(
              "Die Serverauflistung enthielt Einträge, die sich nicht sicher lesen ließen; in "
              "diesem Lauf wird nichts gelöscht.",
              doubts);
          return plan;
        }
        std::map<std::string, std::string> listed_by_folded;
        for (const auto& name : now) {
          listed_by_folded.emplace(folded_name(loose_name(name)), name);
        }
        std::vector<std::string> renamed;
        for (const auto& name : unlisted) {
          if (now.contains(name)) {
            listed_current_.insert(name);
          } else if (!listed_by_folded.contains(folded_name(loose_name(name)))) {
            renamed.push_back(name);
          }
        }
        if (!renamed.empty()) {
          withhold_all(
              "Hochgeladene Dateien erscheinen in der Serverauflistung nicht unter ihrem Namen (" +
              joined(renamed) +
              "); der Server verändert offenbar Dateinamen, daher wird in diesem Lauf nichts "
              "gelöscht.");
          return plan;
        }
        // Gone meanwhile: nothing left to delete.
        std::erase_if(candidates, [&](const std::string& name) { return !now.contains(name); });
      }
    }
    std::vector<std::string> spared;
    for (const auto& name : candidates) {
      if (spelling_of_local(name)) {
        spared.push_back(name);
        plan.withheld.push_back(name);
      } else {
        plan.deletions.push_back(name);
      }
    }
    if (!spared.empty()) {
      plan.notes.push_back(
          "Nicht gelöscht, da sich diese Serverdateien von einer lokalen Datei nur in Groß-/"
          "Kleinschreibung, Unicode-Normalisierung oder Leerzeichen am Namensrand "
          "unterscheiden: " +
          joined(spared));
    }
    const auto count = static_cast<std::int64_t>(plan.deletions.size());
    if (count > profile_.max_delete) {
      if (after_uploads && observer_ != nullptr &&
          observer_->approve_deletions(plan.deletions, profile_.max_delete)) {
        return plan;
      }
      plan.notes.push_back("Löschschutz: " + std::to_string(count) +
                           " Serverdateien wären zu löschen, erlaubt sind höchstens " +
                           std::to_string(profile_.max_delete) +
                           " (max_delete); es wurde nichts gelöscht.");
      plan.refused = count;
      plan.withheld.insert(plan.withheld.end(), plan.deletions.begin(), plan.deletions.end());
      plan.deletions.clear();
    }
    return plan;
  }

  // Keeps what the state knew of a server file that stays, under the name
  // the state uses (relative to the scope).
  void _keep_record(const std::string& remote_name) {
    const std::string state_name = remote_name.substr(scope_prefix_.size());
    if (const FileRecord* old = previous_->find(state_name)) {
      state_after_.insert_or_assign(state_name, *old);
    }
  }

  // Whether a file the run is about to delete on the server is still
  // absent locally in the sense of the scan: a plain file that appeared
  // meanwhile (put there and uploaded by hand, say) is not deleted; one
  // below a link or excluded by a pattern was never the scan's to keep.
  [[nodiscard]] bool _still_gone(const TransferEntry& entry) const {
    const std::string name = entry.name.substr(scope_prefix_.size());
    try {
      fs::path path = scope_;
      std::size_t start = 0;
      while (true) {
        const std::size_t slash = name.find('/', start);
        path /= platform::path_from_utf8(
            name.substr(start, slash == std::string::npos ? slash : slash - start));
        if (matches(name.substr(0, slash), profile_.exclude_patterns)) {
          return true;
        }
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (slash == std::string::npos) {
          return ec || !fs::is_regular_file(status);
        }
        if (ec || !fs::is_directory(status)) {
          return true;
        }
        start = slash + 1;
      }
    } catch (const std::exception&) {
      return true;  // a name the scan could not have taken either
    }
  }

  void _delete() {
    if (!profile_.delete_remote || removed_.empty()) {
      return;
    }
    DeletionPlan plan = _plan_deletions(true);
    add_notes(result_.messages, listing_notes_);
    for (const auto& name : plan.withheld) {
      _keep_record(name);
    }
    result_.failed += plan.refused;
    result_.messages.insert(result_.messages.end(), plan.notes.begin(), plan.notes.end());
    result_.deletion_notes = plan.notes;
    for (const auto& note : plan.notes) {
      engine_.logger()->warn("{}: {}", profile_.id, note);
    }
    if (plan.deletions.empty()) {
      return;
    }
    std::vector<TransferEntry> entries;
    entries.reserve(plan.deletions.size());
    for (const auto& remote_name : plan.deletions) {
      entries.push_back(TransferEntry{profile_.local_path() / platform::path_from_utf8(remote_name),
                                      remote_name});
    }
    BatchProgress progress(observer_, Progress{RunPhase::deleting, 0,
                                               static_cast<std::int64_t>(entries.size()), 0, 0});
    progress.report();
    TransferBatch batch(engine_, profile_, std::move(entries), /*deletion=*/true,
                        credential_ ? &*credential_ : nullptr, nullptr,
                        [this](const TransferEntry& entry) { return _still_gone(entry); });
    while (auto outcome = batch.next()) {
      if (outcome->ok() && batch.withdrawn(outcome->index)) {
        result_.messages.push_back("Nicht gelöscht, die Datei ist lokal wieder vorhanden: " +
                                   outcome->name);
      } else if (outcome->ok()) {
        ++result_.deleted;
        result_.deleted_names.push_back(outcome->name);
        engine_.transfers().write("delete", profile_.id,
                                  Json{{"remote", *outcome->remote}, {"status", "ok"}});
      } else {
        ++result_.failed;
        // The server still has the file.
        _keep_record(outcome->name);
        result_.messages.push_back("Entfernen fehlgeschlagen: " + outcome->name + ": " +
                                   outcome->error);
      }
      progress.done(0);
    }
    add_notes(result_.messages, batch.notes());
  }

  // Written only when the state moved: an idle run leaves the file and its
  // time alone.
  void _record() {
    if (!idle_) {
      engine_.states().save_if_changed(key_, profile_.id, scope_, state_after_, &*stored_);
    } else if (!stored_->same_members(profile_.id,
                                      platform::utf8_from_path(fs::absolute(scope_))) ||
               !same_records(*previous_, scanned_.records)) {
      engine_.states().save(key_, profile_.id, scope_,
                            FileRecords(scanned_.records.begin(), scanned_.records.end()));
    }
    // The state now says what is online, as far as anybody knows.
    if (!pending_.empty() || !changed_.empty()) {
      journal_.set_pending({});
    }
  }
};

}  // namespace

RunResult UploadEngine::run_changed(const Profile& profile,
                                    const std::optional<std::string>& state_key,
                                    const std::optional<fs::path>& scope_root, bool dry_run,
                                    bool full_hash, ProgressObserver* observer) const {
  FinishGuard finish(observer);
  // Managed server folders take only approved releases: such a profile's
  // change run is its publication run, and no baseline is touched.
  if (const PublicationCoordinator publication(*this); publication.managed(profile)) {
    return publication.run(profile, dry_run, false, scope_root);
  }
  const std::string key = state_key_of(profile, state_key);
  fs::path scope = _scope(profile, scope_root);
  ScopedLock lock(paths_.lock_dir, key);
  return ChangeRun(*this, profile, key, std::move(scope), dry_run, full_hash, observer).run();
}

RunResult UploadEngine::upload_paths(const Profile& profile, const std::vector<fs::path>& paths,
                                     bool dry_run, ProgressObserver* observer) const {
  FinishGuard finish(observer);
  if (PublicationCoordinator(*this).managed(profile)) {
    throw Error(MANAGED_EXPLICIT_UPLOAD_MESSAGE);
  }
  RunResult result;
  result.profile_id = profile.id;
  result.dry_run = dry_run;

  const fs::path profile_dir = profile.local_path();
  // Keyed by the exact absolute path, so a file reached twice is taken once
  // while two names that differ only in letter case stay two files; the
  // folded text in front orders the upload.
  std::map<std::pair<std::string, std::string>, fs::path> files;
  const auto take = [&](const fs::path& file) {
    std::string exact = platform::utf8_from_path(file);
    files.emplace(std::pair(fold_case(exact), std::move(exact)), file);
  };
  for (const auto& given : paths) {
    const fs::path path = resolve_path(expand_user(platform::utf8_from_path(given)));
    if (!inside(path, profile_dir)) {
      throw ValueError("Pfad liegt außerhalb des Profils " + profile.id + ": " +
                       platform::utf8_from_path(path));
    }
    _check_mappable(profile, path);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      for (const auto& [name, full] :
           iter_files(path, profile.exclude_patterns, &result.messages, cancel_)) {
        take(resolve_path(full));
      }
    } else if (fs::is_regular_file(path, ec)) {
      take(path);
    } else {
      throw NotFoundError("Upload-Pfad ist nicht erreichbar: " + platform::utf8_from_path(path));
    }
  }
  result.scanned = static_cast<std::int64_t>(files.size());

  if (dry_run) {
    result.uploaded = static_cast<std::int64_t>(files.size());
    for (const auto& [key, file] : files) {
      result.messages.push_back(platform::utf8_from_path(file));
    }
    result.would_upload = result.messages;
    return result;
  }

  const std::string lock_key = "explicit-" + profile.id;
  ScopedLock lock(paths_.lock_dir, lock_key);
  std::vector<TransferEntry> entries;
  entries.reserve(files.size());
  std::vector<std::string> names;
  names.reserve(files.size());
  Progress progress{RunPhase::uploading, static_cast<std::int64_t>(0),
                    static_cast<std::int64_t>(files.size()), 0, 0};
  for (const auto& [key, file] : files) {
    const std::uint64_t size = size_or_zero(file);
    entries.push_back(TransferEntry{file, _relative_to_profile(profile, file), size});
    names.push_back(entries.back().name);
    progress.bytes_total += size;
  }
  // No state here, but temporary copies all the same: noted first, so that
  // a mirroring run spares them and a killed upload's are removed later.
  const RunJournal journal(paths_, lock_key);
  TemporaryLedger temporaries(journal, std::move(names));
  _remove_leftovers(profile, temporaries);
  try {
    _upload_explicit(profile, std::move(entries), progress, observer, temporaries, result);
  } catch (...) {
    temporaries.flush();
    throw;
  }
  _remove_leftovers(profile, temporaries, nullptr, /*just_failed=*/true);
  return result;
}

void UploadEngine::_upload_explicit(const Profile& profile, std::vector<TransferEntry> entries,
                                    const Progress& progress, ProgressObserver* observer,
                                    TemporaryLedger& temporaries, RunResult& result) const {
  BatchProgress batch_progress(observer, progress);
  batch_progress.report();
  TransferBatch batch(*this, profile, std::move(entries), /*deletion=*/false, nullptr,
                      &temporaries);
  batch_progress.follow(batch);
  while (auto outcome = batch.next()) {
    std::uint64_t size = 0;
    if (outcome->ok()) {
      ++result.uploaded;
      result.uploaded_names.push_back(outcome->name);
      // The size as it is now; a file removed meanwhile ends the call.
      size = local_file_size(outcome->local);
      transfers_->write("upload-explicit", profile.id,
                        Json{{"local", platform::utf8_from_path(outcome->local)},
                             {"remote", *outcome->remote},
                             {"size", size},
                             {"status", "ok"}});
    } else {
      ++result.failed;
      result.messages.push_back("Upload fehlgeschlagen: " +
                                platform::utf8_from_path(outcome->local) + ": " + outcome->error);
      size = size_or_zero(outcome->local);
    }
    batch_progress.done(size);
  }
  add_notes(result.messages, batch.notes());
}

}  // namespace tavrin
