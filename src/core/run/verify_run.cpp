#include "core/run/verify_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/publication/publication.h"
#include "core/run/engine.h"
#include "core/state/locking.h"
#include "core/transfer/progress_observer.h"
#include "core/transfer/transfer_batch.h"
#include "core/transfer/worker_pool.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Whether the last component of a server name is one of our temporary
// copies (with or without its leading dot).
bool is_temporary(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return !token_of_temporary(slash == std::string::npos ? name : name.substr(slash + 1)).empty();
}

bool excluded(const std::string& name, const Exclusions& exclusions) {
  try {
    return exclusions.excludes(name, false);
  } catch (const ValueError&) {
    return false;  // a name no pattern can be meant for
  }
}

// Whether a file is read even when its size and time match its record: as
// a change run reads it with full hashing, which a mirroring profile always
// asks for.
bool reads_every_file(const VerifyOptions& options, const Profile& profile) {
  return options.content || profile.delete_remote;
}

}  // namespace

VerifyRun::VerifyRun(const UploadEngine& engine, const Profile& profile,
                     const VerifyOptions& options, ProgressObserver* observer)
    : engine_(engine),
      profile_(profile),
      options_(options),
      key_(options.state_key.empty() ? profile.id : options.state_key),
      observer_(observer),
      journal_(engine.paths(), key_) {
  result_.profile_id = profile.id;
  result_.content = options.content;
}

VerifyResult VerifyRun::run() {
  if (options_.repair && PublicationCoordinator(engine_).managed(profile_)) {
    throw Error(MANAGED_EXPLICIT_UPLOAD_MESSAGE);
  }
  ScopedLock lock(engine_.paths().lock_dir, key_);
  stored_ = engine_.states().load_stored(key_);
  if (!stored_) {
    throw NotFoundError("Noch keine Baseline für " + key_ +
                        ": bitte zuerst 'baseline' oder einen Änderungslauf ausführen.");
  }
  // The folder the state was taken of, as long as it is still part of
  // the profile (a profile whose folder moved is checked as change runs
  // see it: from its folder).
  std::optional<fs::path> stored_scope;
  if (stored_->scope_root &&
      inside(platform::path_from_utf8(*stored_->scope_root), profile_.local_path())) {
    stored_scope = platform::path_from_utf8(*stored_->scope_root);
  }
  scope_ = engine_.run_scope(profile_, stored_scope);
  const std::string rel =
      platform::generic_utf8_from_path(scope_.lexically_relative(profile_.local_path()));
  prefix_ = rel == "." || rel.empty() ? std::string() : rel + "/";
  pending_ = journal_.pending();
  exclusions_.emplace(exclusions_for(profile_, scope_));

  report_progress(observer_, Progress{RunPhase::listing, 0, 0, 0, 0});
  // The folder is walked while the server is listed: neither needs the
  // other, and each is a good part of a check by sizes.
  auto walked = std::async(std::launch::async, [this] { return scan_folder(); });
  try {
    credential_ = engine_.credential(profile_);
    list();
  } catch (...) {
    walked.wait();
    throw;
  }
  walk(walked.get());
  // Copies a publication run of the profile could not remove go now: the
  // check would count them, and nothing else may come by to remove them.
  PublicationCoordinator(engine_).remove_leftovers(profile_, &*credential_);
  compare();
  if (result_.content) {
    read_back();
  }
  for (auto* names : {&result_.missing, &result_.different, &result_.extra, &result_.unrecorded,
                      &result_.gone_locally, &result_.changed_locally}) {
    std::sort(names->begin(), names->end());
  }
  if (options_.repair) {
    repair();
  }
  log_outcome();
  return std::move(result_);
}

bool VerifyRun::trusted(const std::string& state_name) const {
  return !pending_.contains(state_name);
}

ScanResult VerifyRun::scan_folder() const {
  // A file is read only where a change run would read it. No settle time:
  // a file being written is not in step either.
  return scan(walk_tree(scope_, *exclusions_, engine_.cancel(), stored_->files.size()),
              &stored_->files, 0.0, reads_every_file(options_, profile_), engine_.cancel());
}

void VerifyRun::walk(const ScanResult& scanned) {
  // The folder's notes first, as they come before the server's.
  result_.messages.insert(result_.messages.begin(), scanned.notes.begin(), scanned.notes.end());
  const bool full_hash = reads_every_file(options_, profile_);
  for (const auto& [name, record] : scanned.records) {
    local_.insert(name);
    const FileRecord* old = stored_->files.find(name);
    if (old != nullptr && trusted(name) && !counts_unchanged(old, record, full_hash)) {
      result_.changed_locally.push_back(prefix_ + name);
    }
  }
  for (const auto& name : scanned.skipped_unsettled) {
    local_.insert(name);
    // Changed while it was read, or its metadata unreadable: nothing
    // vouches that the server has it.
    if (stored_->files.find(name) != nullptr && trusted(name)) {
      result_.changed_locally.push_back(prefix_ + name);
    }
  }
  for (const auto& name : local_) {
    if (!trusted(name)) {
      pending_here_.push_back(name);  // compared with the local file instead
    } else if (stored_->files.find(name) == nullptr) {
      result_.unrecorded.push_back(prefix_ + name);
    }
  }
  for (const auto& [name, record] : stored_->files) {
    if (!local_.contains(name)) {
      result_.gone_locally.push_back(prefix_ + name);
    }
  }
}

void VerifyRun::list() {
  std::vector<std::string> notes;
  {
    auto transport = std::make_unique<TransportScope>(
        engine_.transport_factory()(profile_, *credential_, engine_.cancel()));
    // The FTP listing tells from the caller's thread, after its
    // connections are done.
    (*transport)->set_note_sink([&](const std::string& note) {
      if (std::find(notes.begin(), notes.end(), note) == notes.end()) {
        notes.push_back(note);
      }
    });
    (*transport)->keep_spares(result_.content);
    listed_ = (*transport)->list_file_sizes();
    const std::vector<std::string> doubts = (*transport)->listing_doubts();
    result_.messages.insert(result_.messages.end(), doubts.begin(), doubts.end());
    (*transport)->set_note_sink({});
    if (result_.content) {
      // Reading back starts on this connection and those the listing
      // opened besides: logging in anew costs round trips, and some
      // servers pause new logins after sessions.
      listing_ = std::move(transport);
    }
  }
  result_.messages.insert(result_.messages.end(), notes.begin(), notes.end());
}

void VerifyRun::compare() {
  for (const auto& [name, record] : stored_->files) {
    if (!trusted(name)) {
      continue;  // its server copy is unknown: the next run uploads it again
    }
    compare_listed(name, record);
  }
  compare_pending();
  std::vector<std::string> temporaries;
  for (const auto& [remote, size] : listed_) {
    // Server names compare exactly: 'sub/' keeps 'sub/a' and drops 'Sub/a'.
    if (!remote.starts_with(prefix_)) {
      continue;
    }
    if (remote.find('\\') != std::string::npos) {
      result_.messages.push_back(
          "Serverdatei mit Backslash im Namen übergangen (entspricht keiner lokalen Datei): " +
          printable(remote));
      continue;
    }
    const std::string name = remote.substr(prefix_.size());
    if (stored_->files.find(name) != nullptr || local_records_.contains(name)) {
      continue;
    }
    if (is_temporary(remote)) {
      temporaries.push_back(remote);
    } else if (!excluded(name, *exclusions_)) {
      result_.extra.push_back(remote);
    }
  }
  if (!temporaries.empty()) {
    result_.messages.push_back("Temporäre Upload-Dateien auf dem Server (" +
                               std::to_string(temporaries.size()) +
                               "), nicht als überzählig gezählt: " + name_list(temporaries, 10));
  }
}

void VerifyRun::compare_pending() {
  for (const auto& name : pending_here_) {
    const std::string remote = prefix_ + name;
    const fs::path local = scope_ / platform::path_from_utf8(name);
    std::optional<FileRecord> record;
    try {
      if (result_.content) {
        record = examine(local);
      } else {
        const platform::FileIdentity now = platform::file_identity(local);
        record = FileRecord{static_cast<std::int64_t>(now.size), now.modified_ns, {}};
      }
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      ++result_.failed;
      result_.messages.push_back("Prüfung fehlgeschlagen: " + remote + ": " + e.what());
      continue;
    }
    if (!record) {
      ++result_.failed;
      result_.messages.push_back("Prüfung fehlgeschlagen: " + remote +
                                 ": Die Datei änderte sich beim Lesen.");
      continue;
    }
    compare_listed(name, local_records_.insert_or_assign(name, *record).first->second);
  }
}

void VerifyRun::compare_listed(const std::string& name, const FileRecord& record) {
  ++result_.checked;
  const std::string remote = prefix_ + name;
  const auto found = listed_.find(remote);
  if (found == listed_.end()) {
    result_.missing.push_back(remote);
  } else if (found->second && *found->second != static_cast<std::uint64_t>(record.size)) {
    result_.different.push_back(remote);
  } else {
    present_.emplace_back(name, &record);
  }
}

void VerifyRun::read_back() {
  std::vector<TransferEntry> entries;
  entries.reserve(present_.size());
  Progress progress{RunPhase::checking, 0, static_cast<std::int64_t>(present_.size()), 0, 0};
  for (const auto& [name, record] : present_) {
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(record->size, 0));
    entries.emplace_back(scope_ / platform::path_from_utf8(name), prefix_ + name, size);
    progress.bytes_total += size;
  }
  report_progress(observer_, progress);
  if (entries.empty()) {
    return;
  }
  // One slot per entry, each written only by the worker that read it;
  // the pool hands the outcome over under its lock afterwards.
  std::vector<std::optional<std::string>> digests(entries.size());
  std::map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    index_of.emplace(entries[i].name, i);
  }
  // Small files go in runs, which mostly share a folder and which the
  // transport reads with several files in flight: a connection then
  // changes folders once per run and waits for no file alone.
  const auto read_run = [&digests, &index_of](Transport& transport,
                                              const std::vector<UploadItem>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items) {
      names.push_back(item.name);
    }
    std::vector<RemoteDigest> read = transport.remote_sha256_many(names, /*server_digests=*/true);
    std::vector<UploadItemResult> results(items.size());
    for (std::size_t i = 0; i < items.size() && i < read.size(); ++i) {
      if (read[i].done) {
        digests[index_of.at(items[i].name)] = std::move(read[i].sha256);
        results[i].remote = items[i].name;
      } else {
        results[i].error = read[i].error;  // none: untried, goes again alone
      }
    }
    return results;
  };
  WorkerPool pool(
      engine_, profile_, std::move(entries),
      [&digests](Transport& transport, const TransferEntry& entry) {
        // As a run of one: a server's own digest serves large files too.
        RemoteDigest read =
            std::move(transport.remote_sha256_many({entry.name}, /*server_digests=*/true).at(0));
        if (!read.done) {
          std::rethrow_exception(
              read.error ? read.error : std::make_exception_ptr(Error("Prüfsumme nicht gelesen")));
        }
        digests[entry.index] = std::move(read.sha256);
        return entry.name;
      },
      WorkerPool::Labels{"Prüf", "Prüfen"}, profile_.parallel_connections, read_run,
      TransferPolicy{.credential = &*credential_, .take_open = [this] {
                       const std::lock_guard lock(listing_mutex_);
                       if (!listing_) {
                         return std::unique_ptr<Transport>();
                       }
                       if (auto spare = (*listing_)->take_spare()) {
                         return spare;
                       }
                       auto open = listing_->release();
                       listing_.reset();
                       return open;
                     }});
  while (auto outcome = pool.next()) {
    const auto& [name, record] = present_[outcome->index];
    ++progress.files_done;
    progress.bytes_done += static_cast<std::uint64_t>(std::max<std::int64_t>(record->size, 0));
    report_progress(observer_, progress);
    if (!outcome->ok()) {
      ++result_.failed;
      result_.messages.push_back("Prüfung fehlgeschlagen: " + outcome->name + ": " +
                                 outcome->error);
      engine_.logger()->error("Prüfung fehlgeschlagen: {}: {}", outcome->name, outcome->error);
    } else if (!digests[outcome->index]) {
      result_.missing.push_back(outcome->name);  // gone since the listing
    } else if (record->sha256.empty()) {
      result_.messages.push_back("Keine Prüfsumme in der Baseline, Inhalt nicht verglichen: " +
                                 outcome->name);
    } else if (*digests[outcome->index] != record->sha256.text()) {
      result_.different.push_back(outcome->name);
    } else if (!trusted(name)) {
      confirmed_.insert(name);  // the server holds the local file byte for byte
    }
  }
}

void VerifyRun::repair() {
  std::set<std::string> wrong(result_.missing.begin(), result_.missing.end());
  wrong.insert(result_.different.begin(), result_.different.end());
  if (wrong.empty() && confirmed_.empty()) {
    return;
  }
  std::vector<TransferEntry> entries;
  std::vector<std::string> remote_names;
  std::map<std::string, FileRecord> sent_records;  // by remote name
  std::set<std::string> state_names;
  Progress progress{RunPhase::uploading, 0, 0, 0, 0};
  for (const auto& remote : wrong) {
    const std::string name = remote.substr(prefix_.size());
    if (!local_.contains(name)) {
      result_.messages.push_back("Nicht wiederhergestellt, die Datei fehlt lokal: " + remote);
      continue;
    }
    const fs::path local = scope_ / platform::path_from_utf8(name);
    std::optional<FileRecord> record;
    try {
      record = examine(local);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      ++result_.failed;
      result_.messages.push_back("Upload fehlgeschlagen: " + platform::utf8_from_path(local) +
                                 ": " + e.what());
      continue;
    }
    if (!record) {
      result_.messages.push_back("Nicht wiederhergestellt, die Datei änderte sich beim Lesen: " +
                                 platform::utf8_from_path(local));
      continue;
    }
    const auto size = static_cast<std::uint64_t>(record->size);
    entries.emplace_back(local, remote, size);
    entries.back().sha256 = record->sha256.text();
    entries.back().may_replace =
        std::find(result_.missing.begin(), result_.missing.end(), remote) == result_.missing.end();
    remote_names.push_back(remote);
    sent_records.emplace(remote, *record);
    state_names.insert(name);
    progress.bytes_total += size;
  }
  // Pending names whose server copy read back as the local file are
  // settled with the local file's record: the server holds what it says.
  FileRecords after(stored_->files.begin(), stored_->files.end());
  std::set<std::string> still_pending = pending_;
  for (const auto& name : confirmed_) {
    after.insert_or_assign(name, local_records_.at(name));
    still_pending.erase(name);
  }
  if (entries.empty()) {
    if (!confirmed_.empty()) {
      engine_.states().save(key_, profile_.id, scope_, after);
      journal_.set_pending(still_pending);
    }
    return;
  }
  progress.files_total = static_cast<std::int64_t>(entries.size());
  report_progress(observer_, progress);
  // From here until the state is saved, the server copies of these files
  // are unknown.
  std::set<std::string> pending = pending_;
  pending.insert(state_names.begin(), state_names.end());
  journal_.set_pending(pending);
  still_pending.insert(state_names.begin(), state_names.end());
  TemporaryLedger temporaries(journal_, std::move(remote_names));
  engine_.remove_leftovers(profile_, temporaries, &*credential_);
  try {
    TransferBatch batch(engine_, profile_, std::move(entries), /*deletion=*/false, &*credential_,
                        &temporaries);
    while (auto outcome = batch.next()) {
      const FileRecord& record = sent_records.at(outcome->name);
      const std::string name = outcome->name.substr(prefix_.size());
      if (engine_.log_upload(profile_, *outcome, record.size, result_.messages)) {
        after.insert_or_assign(name, record);
        still_pending.erase(name);
        result_.repaired.push_back(outcome->name);
      } else {
        ++result_.failed;
      }
      ++progress.files_done;
      progress.bytes_done += static_cast<std::uint64_t>(record.size);
      report_progress(observer_, progress);
    }
    add_notes(result_.messages, batch.notes());
    engine_.remove_leftovers(profile_, temporaries, &*credential_, /*just_failed=*/true);
    throw_if_cancelled(engine_.cancel());
  } catch (...) {
    temporaries.flush();
    // A stopped repair keeps what arrived, as a stopped change run does;
    // what was under way stays pending.
    try {
      engine_.states().save(key_, profile_.id, scope_, after);
      journal_.set_pending(still_pending);
    } catch (const std::exception& e) {
      engine_.logger()->warn("{}: Zwischenstand nicht gespeichert: {}", profile_.id, e.what());
    }
    throw;
  }
  std::sort(result_.repaired.begin(), result_.repaired.end());
  engine_.states().save(key_, profile_.id, scope_, after);
  journal_.set_pending(still_pending);
}

void VerifyRun::log_outcome() const {
  const std::string line = fmt::format(
      "Serverprüfung {}: {} Dateien geprüft, fehlend {}, abweichend {}, nur auf dem Server {}, "
      "lokal neu {}, lokal geändert {}, erneut hochgeladen {}, Fehler {}",
      profile_.id, result_.checked, result_.missing.size(), result_.different.size(),
      result_.extra.size(), result_.unrecorded.size(), result_.changed_locally.size(),
      result_.repaired.size(), result_.failed);
  if (result_.in_step()) {
    engine_.logger()->info("{}", line);
  } else {
    engine_.logger()->warn("{}", line);
  }
}

std::optional<FileRecord> VerifyRun::examine(const fs::path& local) const {
  const platform::FileIdentity before = platform::file_identity(local);
  std::string digest = sha256_file(local, engine_.cancel());
  const platform::FileIdentity after = platform::file_identity(local);
  if (before != after) {
    return std::nullopt;
  }
  return FileRecord{static_cast<std::int64_t>(after.size), after.modified_ns,
                    RecordDigest(std::move(digest))};
}

}  // namespace tavrin
