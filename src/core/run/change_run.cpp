#include "core/run/change_run.h"

#include <algorithm>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <system_error>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/run/engine.h"
#include "core/run/permission_note.h"
#include "core/run/run_progress.h"
#include "core/state/locking.h"
#include "core/transfer/transfer_batch.h"
#include "core/transport/transport.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// True when the scan's records, taken as a state, are `stored`.
// Whether a profile-relative name, or a folder on its way, begins with a dot.
bool dot_name(const std::string& name) {
  return name.starts_with('.') || name.find("/.") != std::string::npos;
}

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

// Names that one system may spell differently from another: blanks at
// the ends of a component trimmed, composed (NFC). Text that is not UTF-8
// stays as it is.
std::string loose_name(const std::string& name) {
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

std::string folded_name(const std::string& loose) {
  try {
    return fold_case(loose);
  } catch (const std::exception&) {
    return loose;
  }
}

std::string joined(const std::vector<std::string>& names) {
  return name_list(names, 10);
}

// Calls `visit` with each folder on the way to `name`, outermost first:
// "a" and "a/b" for "a/b/c".
template <typename Visit>
void for_each_folder_of(std::string_view name, const Visit& visit) {
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    visit(name.substr(0, slash));
  }
}

// "3 Serverdateien", or "3 Serverdateien und 2 Ordner" when folders go too.
std::string deletion_count_text(std::size_t files, std::size_t folders) {
  std::string text = std::to_string(files) + " Serverdateien";
  if (folders > 0) {
    text += " und " + std::to_string(folders) + " Ordner";
  }
  return text;
}

}  // namespace

ChangeRun::ChangeRun(const UploadEngine& engine, const Profile& profile, std::string key,
                     fs::path scope, bool dry_run, bool full_hash, ProgressObserver* observer)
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

RunResult ChangeRun::run() {
  report_progress(observer_, Progress{RunPhase::scanning, 0, 0, 0, 0});
  // The baseline is read while the tree is walked: neither needs the other,
  // and on a large site each takes a good part of an idle run.
  auto stored =
      std::async(std::launch::async, [this] { return engine_.states().load_stored(key_); });
  // So are the digests of earlier runs, which take about as long.
  std::future<void> hashes;
  if (hash_all_) {
    hashes = std::async(std::launch::async, [this] {
      hashes_ = StatCache::load(stat_cache_path(engine_.paths(), key_));
    });
  }
  std::optional<WalkedTree> walked;
  std::exception_ptr walk_error;
  try {
    // Room for the whole list at once: a list that grows as it goes
    // touches every page of memory twice.
    exclusions_.emplace(exclusions_for(profile_, scope_));
    walked.emplace(
        walk_tree(scope_, *exclusions_, engine_.cancel(), engine_.states().most_records(key_)));
  } catch (...) {
    walk_error = std::current_exception();
  }
  // A baseline that cannot be read is named first, as when it was read first.
  stored_ = stored.get();
  if (hashes.valid()) {
    hashes.get();  // load never throws
  }
  if (walk_error) {
    std::rethrow_exception(walk_error);
  }
  previous_ = stored_ ? &stored_->files : nullptr;
  if (!previous_) {
    return first_run(std::move(*walked));
  }
  forget_pending();
  scan_scope(std::move(*walked));
  compare();
  if (profile_.delete_remote) {
    report_progress(observer_, Progress{RunPhase::listing, 0, 0, 0, 0});
    list();
  }
  plan_state();
  result_.messages = std::move(scanned_.notes);
  result_.messages.insert(result_.messages.end(), listing_notes_.begin(), listing_notes_.end());
  if (dry_run_) {
    result_.uploaded = static_cast<std::int64_t>(changed_.size());
    result_.messages.insert(result_.messages.end(), changed_.begin(), changed_.end());
    result_.would_upload = changed_;
    if (profile_.delete_remote && !removed_.empty()) {
      DeletionPlan plan = plan_deletions(false);
      for (const auto& name : plan.deletions) {
        result_.would_delete.push_back(name.substr(scope_prefix_.size()));
      }
      // Folders with their "/", so that they read as folders in the plan.
      for (const auto& name : plan.folders) {
        result_.would_delete.push_back(name.substr(scope_prefix_.size()) + "/");
      }
      std::sort(result_.would_delete.begin(), result_.would_delete.end());
      result_.deleted = static_cast<std::int64_t>(result_.would_delete.size());
      result_.withheld_deletions = plan.withheld_count();
      result_.deletion_notes = std::move(plan.notes);
    }
    return std::move(result_);
  }
  try {
    settle_kind_changes();
    transfer();
    stop_if_cancelled();
    delete_removed();
    stop_if_cancelled();
  } catch (...) {
    record_arrived();
    throw;
  }
  record_state();
  return std::move(result_);
}

ConnectionSet& ChangeRun::connections() {
  if (!connections_) {
    connections_.emplace(engine_, profile_);
  }
  return *connections_;
}

void ChangeRun::stop_if_cancelled() const {
  throw_if_cancelled(engine_.cancel());
}

void ChangeRun::record_arrived() noexcept {
  if (idle_ || dry_run_) {
    return;  // nothing went out
  }
  try {
    // Server files not deleted yet are still there, and so are their records.
    const std::set<std::string> deleted(result_.deleted_names.begin(), result_.deleted_names.end());
    for (const auto& name : removed_) {
      if (!deleted.contains(name)) {
        keep_record(name);
      }
    }
    std::set<std::string> pending = pending_;
    pending.insert(changed_.begin(), changed_.end());
    for (const auto& remote : uploaded_remote_) {
      pending.erase(remote.substr(scope_prefix_.size()));
    }
    // The records first: a name still pending after them only costs an
    // upload more, a record without its pending mark would vouch for a
    // copy nobody confirmed.
    engine_.states().save_if_changed(key_, profile_.id, scope_, state_after_,
                                     stored_ ? &*stored_ : nullptr);
    journal_.set_pending(pending);
  } catch (const std::exception& e) {
    // The run's own error is the one to report; the journal still names
    // everything this run sent, so the next run sends it again.
    engine_.logger()->warn("{}: Zwischenstand nicht gespeichert: {}", profile_.id, e.what());
  }
}

void ChangeRun::forget_pending() {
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

RunResult ChangeRun::first_run(WalkedTree walked) {
  // Without a state nothing says what the server holds, so the server is
  // asked: a first run that only took the folder as its baseline would
  // report success while the site lacks every file.
  previous_ = &trusted_;  // empty: every file is new
  scan_scope(std::move(walked));
  const std::int64_t online = match_server();
  plan_state();
  result_.messages = std::move(scanned_.notes);
  result_.messages.insert(result_.messages.end(), listing_notes_.begin(), listing_notes_.end());
  result_.baselined = static_cast<std::int64_t>(unchanged_.size());
  if (dry_run_) {
    result_.uploaded = static_cast<std::int64_t>(changed_.size());
    result_.messages.insert(result_.messages.end(), changed_.begin(), changed_.end());
    result_.would_upload = changed_;
    add_first_run_summary(online);
    return std::move(result_);
  }
  // Mirroring or not, a first run deletes nothing: what the server holds
  // beyond the folder was never known to be ours.
  try {
    transfer();
    stop_if_cancelled();
  } catch (...) {
    record_arrived();
    throw;
  }
  engine_.states().save(
      key_, profile_.id, scope_,
      idle_ ? FileRecords(scanned_.records.begin(), scanned_.records.end()) : state_after_);
  journal_.set_pending({});
  engine_.transfers().write("first-run", profile_.id,
                            Json{{"state_key", key_},
                                 {"scope", platform::utf8_from_path(scope_)},
                                 {"online", online},
                                 {"uploaded", result_.uploaded},
                                 {"baselined", result_.baselined}});
  add_first_run_summary(online);
  return std::move(result_);
}

void ChangeRun::add_first_run_summary(std::int64_t online) {
  std::string line = dry_run_ ? "Erster Lauf (Probelauf): " : "Erster Lauf: ";
  line += std::to_string(online) + " Dateien auf dem Server gefunden, " +
          std::to_string(result_.uploaded) +
          (dry_run_ ? " würden hochgeladen, " : " hochgeladen, ") +
          std::to_string(result_.baselined) + " unverändert übernommen";
  if (result_.failed > 0) {
    line += ", " + std::to_string(result_.failed) + " fehlgeschlagen";
  }
  result_.summary = line + ".";
  result_.messages.push_back(result_.summary);
}

RunResult ChangeRun::check_baseline() {
  report_progress(observer_, Progress{RunPhase::scanning, 0, 0, 0, 0});
  previous_ = &trusted_;
  exclusions_.emplace(exclusions_for(profile_, scope_));
  scan_scope(walk_tree(scope_, *exclusions_, engine_.cancel()));
  (void)match_server();
  FileRecords recorded;
  for (const std::size_t i : unchanged_) {
    recorded.insert(scanned_.records[i]);
  }
  engine_.states().save(key_, profile_.id, scope_, recorded);
  // What the server lacks is unrecorded, which the next run uploads anyway.
  journal_.set_pending({});
  result_.baselined = static_cast<std::int64_t>(recorded.size());
  result_.messages = std::move(scanned_.notes);
  result_.messages.insert(result_.messages.end(), listing_notes_.begin(), listing_notes_.end());
  result_.messages.push_back("Baseline nach Serverprüfung gespeichert: " +
                             std::to_string(result_.baselined) + " Dateien.");
  if (!changed_.empty()) {
    result_.messages.push_back(std::to_string(changed_.size()) +
                               " Dateien fehlen auf dem Server oder haben dort eine andere "
                               "Größe; der nächste Lauf lädt sie hoch.");
  }
  return std::move(result_);
}

void ChangeRun::read_credential(std::size_t would_upload) {
  try {
    credential_ = engine_.credential(profile_);
  } catch (MissingCredentialError& e) {
    // Every file the run meant to upload fails; nothing was written yet.
    e.result = result_;
    e.result.failed = static_cast<std::int64_t>(would_upload);
    e.result.messages = {e.what()};
    throw;
  }
}

std::int64_t ChangeRun::match_server() {
  report_progress(observer_, Progress{RunPhase::listing, 0, 0, 0, 0});
  // Before the listing nothing is known to be online: every file would go.
  read_credential(scanned_.records.size());
  std::vector<std::string> doubts;
  const RemoteFiles listed = list_server_sizes(doubts);
  // A doubt is an entry that could not be read, so no file counts as
  // present through it: at worst a file goes up once more.
  listing_notes_.insert(listing_notes_.end(), doubts.begin(), doubts.end());
  std::int64_t online = 0;
  for (const auto& [remote, size] : listed) {
    const std::size_t slash = remote.rfind('/');
    if (remote.starts_with(scope_prefix_) &&
        token_of_temporary(slash == std::string::npos ? remote : remote.substr(slash + 1))
            .empty()) {
      ++online;
    }
  }
  for (std::size_t i = 0; i < scanned_.records.size(); ++i) {
    const auto& [name, record] = scanned_.records[i];
    const auto found = listed.find(scope_prefix_ + name);
    if (found == listed.end()) {
      changed_.push_back(name);
      continue;
    }
    listed_current_.insert(found->first);
    // A size the listing did not tell proves nothing.
    if (found->second && *found->second == static_cast<std::uint64_t>(record.size)) {
      unchanged_.push_back(i);
    } else {
      changed_.push_back(name);
    }
  }
  return online;
}

void ChangeRun::scan_scope(WalkedTree walked) {
  if (hash_all_ && !hashes_) {
    hashes_ = StatCache::load(stat_cache_path(engine_.paths(), key_));
  }
  scanned_ = scan(std::move(walked), previous_, profile_.settle_seconds, hash_all_,
                  engine_.cancel(), scan_reporter(observer_), hashes_ ? &*hashes_ : nullptr);
  if (scanned_.hashes_changed) {
    try {
      hashes_->save(stat_cache_path(engine_.paths(), key_));
    } catch (const std::exception& e) {
      // Only the next run's reading depends on it.
      engine_.logger()->warn("{}: Prüfsummen-Zwischenspeicher nicht gespeichert: {}", profile_.id,
                             e.what());
    }
  }
  result_.scanned =
      static_cast<std::int64_t>(scanned_.records.size() + scanned_.skipped_unsettled.size());
  // A file that cannot be read fails alone, held back with its old record.
  const auto unreadable = static_cast<std::int64_t>(scanned_.unreadable.size());
  result_.failed += unreadable;
  result_.skipped_unsettled =
      static_cast<std::int64_t>(scanned_.skipped_unsettled.size()) - unreadable;
  scanned_.notes.insert(scanned_.notes.end(), scanned_.unreadable.begin(),
                        scanned_.unreadable.end());
  result_.skipped_links = static_cast<std::int64_t>(scanned_.links.size());
  const std::string rel =
      platform::generic_utf8_from_path(scope_.lexically_relative(profile_.local_path()));
  scope_prefix_ = rel == "." || rel.empty() ? std::string() : rel + "/";
}

void ChangeRun::compare() {
  RecordFinder previous_records(*previous_);
  for (std::size_t i = 0; i < scanned_.records.size(); ++i) {
    const auto& [name, record] = scanned_.records[i];
    const FileRecord* old_record = previous_records.find(name);
    if (counts_unchanged(old_record, record, hash_all_)) {
      unchanged_.push_back(i);
    } else {
      changed_.push_back(name);
    }
  }
}

void ChangeRun::list() {
  // Read once for the whole run: the batches after the listing log in
  // with it too.
  read_credential(changed_.size());
  std::set<std::string> remote_files = list_server(listing_doubts_, &listed_folders_);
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
  const std::set<std::string> spared = spared_temporaries();
  std::set<std::string> changed_set(changed_.begin(), changed_.end());
  std::set<std::string> requeued;
  for (const auto& [remote_name, name] : current_by_remote) {
    if (!remote_files.contains(remote_name) && !changed_set.contains(name)) {
      // Uploaded before and unchanged: where the listing hides dot files,
      // its absence there says nothing, and uploading it again would
      // repeat on every run.
      if (listing_may_hide_dots_ && dot_name(remote_name) && previous_->find(name) != nullptr) {
        note_hidden_dot_files();
        continue;
      }
      requeued.insert(name);
    }
  }
  if (listing_may_hide_dots_) {
    // A dot file gone locally that the listing does not show may still be
    // on the server: it stays there, and the run says why.
    for (const auto& [name, record] : *previous_) {
      const std::string remote = scope_prefix_ + name;
      if (dot_name(remote) && !current_by_remote.contains(remote) &&
          !remote_files.contains(remote)) {
        note_hidden_dot_files();
        break;
      }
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
  remote_files_ = std::move(remote_files);
  // std::set iterates in byte order, which is plain code-point order.
}

std::set<std::string> ChangeRun::spared_temporaries() const {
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

void ChangeRun::plan_state() {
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

void ChangeRun::transfer() {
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
    entries.back().may_replace =
        previous_->find(name) != nullptr || listed_current_.contains(scope_prefix_ + name);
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
  engine_.remove_leftovers(profile_, temporaries, credential);
  if (changed_.empty()) {
    return;
  }
  try {
    upload(std::move(entries), name_of_local, start, temporaries);
  } catch (...) {
    temporaries.flush();
    throw;
  }
  engine_.remove_leftovers(profile_, temporaries, credential, /*just_failed=*/true);
}

void ChangeRun::upload(std::vector<TransferEntry> entries,
                       const std::map<fs::path, std::string>& name_of_local, const Progress& start,
                       TemporaryLedger& temporaries) {
  BatchProgress progress(observer_, start);
  progress.plan(entries, /*deletion=*/false);
  progress.report();
  TransferBatch batch(engine_, profile_, std::move(entries), /*deletion=*/false,
                      credential_ ? &*credential_ : nullptr, &temporaries, {}, &connections());
  progress.follow(batch);
  PrivateFileNote private_files(profile_);
  while (auto outcome = batch.next()) {
    const std::string& name = name_of_local.at(outcome->local);
    const FileRecord& record = *current_by_name_.at(name);
    if (engine_.log_upload(profile_, *outcome, record.size, result_.messages)) {
      if (previous_->find(name) == nullptr) {
        private_files.uploaded_new(outcome->local, scope_prefix_ + name);
      }
      state_after_.insert_or_assign(name, record);
      uploaded_remote_.push_back(scope_prefix_ + name);
      result_.uploaded_names.push_back(scope_prefix_ + name);
      ++result_.uploaded;
    } else if (outcome->source_changed) {
      // Written to on every attempt: held back like a file the scan found
      // unsettled, with its old record (or none) for the next run.
      ++result_.skipped_unsettled;
    } else {
      ++result_.failed;
    }
    progress.done(static_cast<std::uint64_t>(record.size), *outcome);
  }
  if (const auto note = batch.unreachable_note()) {
    server_unreachable_ = true;
    report_notice(observer_, *note);
  }
  add_notes(result_.messages, batch.notes());
  private_files.add_to(result_.messages);
}

std::set<std::string> ChangeRun::list_server(std::vector<std::string>& doubts,
                                             std::set<std::string>* folders) {
  std::set<std::string> names;
  for (auto& [name, size] : list_server_sizes(doubts, folders)) {
    names.insert(names.end(), name);
  }
  return names;
}

RemoteFiles ChangeRun::list_server_sizes(std::vector<std::string>& doubts,
                                         std::set<std::string>* folders) {
  std::mutex notes_mutex;
  std::vector<std::string> notes;
  RemoteFiles files;
  {
    ConnectionSet& set = connections();
    // With files to upload, every connection they use logs in now, beside
    // the listing's, and lists too where the listing spreads out.
    set.reserve(changed_.empty() ? 1
                                 : static_cast<std::size_t>(std::clamp<std::int64_t>(
                                       profile_.parallel_connections, 1, MAX_PARALLEL_CONNECTIONS)),
                *credential_);
    ConnectionSet::Lease transport(set, set.take_or_open(*credential_));
    transport->keep_spares(true);
    transport->set_connection_source(set.source());
    transport->set_note_sink([&](const std::string& note) {
      const std::lock_guard lock(notes_mutex);
      notes.push_back(note);
    });
    files = transport->list_file_sizes();
    doubts = transport->listing_doubts();
    listing_may_hide_dots_ = transport->listing_may_hide_dot_files();
    if (folders != nullptr) {
      *folders = transport->listed_folders();
    }
    transport.give_back();
  }
  for (auto& note : notes) {
    if (std::find(listing_notes_.begin(), listing_notes_.end(), note) == listing_notes_.end()) {
      listing_notes_.push_back(std::move(note));
    }
  }
  return files;
}

void ChangeRun::note_hidden_dot_files() {
  const std::string text =
      "Die Serverauflistung zeigt keine Dateien, deren Name mit einem Punkt beginnt; solche "
      "Dateien werden in diesem Lauf weder gelöscht noch erneut hochgeladen.";
  if (std::find(listing_notes_.begin(), listing_notes_.end(), text) == listing_notes_.end()) {
    listing_notes_.push_back(text);
  }
}

ChangeRun::DeletionPlan ChangeRun::plan_deletions(bool after_uploads) {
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
      const std::set<std::string> now = list_server(doubts);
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
        } else if (listing_may_hide_dots_ && dot_name(name)) {
          note_hidden_dot_files();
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
  plan.folders = emptied_folders(plan.deletions);
  // A folder the run removes counts like a file: a renamed folder is as
  // much of the site as the files it held.
  const auto count = static_cast<std::int64_t>(plan.deletions.size() + plan.folders.size());
  if (count > profile_.max_delete) {
    using Answer = ProgressObserver::DeletionAnswer;
    Answer answer = Answer::unasked;
    if (after_uploads && observer_ != nullptr) {
      std::vector<std::string> names = plan.deletions;
      for (const auto& folder : plan.folders) {
        names.push_back(folder + "/");
      }
      std::sort(names.begin(), names.end());
      answer = observer_->approve_deletions(names, profile_.max_delete);
    }
    if (answer == Answer::approved) {
      return plan;
    }
    const std::string what = deletion_count_text(plan.deletions.size(), plan.folders.size());
    if (answer == Answer::declined) {
      // The user's choice, not a fault: one line says what stays.
      plan.notes.push_back("Löschen abgelehnt: " + what + " wurden nicht gelöscht.");
    } else {
      plan.notes.push_back("Löschschutz: " + what + " wären zu löschen, erlaubt sind höchstens " +
                           std::to_string(profile_.max_delete) +
                           " (max_delete); es wurde nichts gelöscht.");
      plan.refused = count;
    }
    plan.withheld.insert(plan.withheld.end(), plan.deletions.begin(), plan.deletions.end());
    plan.withheld_folders = plan.folders.size();
    plan.deletions.clear();
    plan.folders.clear();
  }
  return plan;
}

std::vector<std::string> ChangeRun::emptied_folders(const std::vector<std::string>& gone) const {
  // Only folders below the scope that held a file gone now: the remote
  // root and the scope's own folder stay, and so do folders that were
  // empty before, which may be there for the site's sake (a cache folder
  // it writes into).
  std::set<std::string, std::less<>> candidates;
  for (const auto& name : gone) {
    for_each_folder_of(name, [&](std::string_view folder) {
      if (folder.size() >= scope_prefix_.size()) {
        candidates.emplace(folder);
      }
    });
  }
  if (candidates.empty()) {
    return {};
  }
  // Candidates that keep something: looked up by view, since a large site
  // has many files and few such folders.
  std::set<std::string, std::less<>> occupied;
  const auto occupy_above = [&](std::string_view name) {
    for_each_folder_of(name, [&](std::string_view folder) {
      if (const auto it = candidates.find(folder); it != candidates.end()) {
        occupied.insert(*it);
      }
    });
  };
  const std::set<std::string> gone_set(gone.begin(), gone.end());
  for (const auto& name : remote_files_) {
    if (!gone_set.contains(name)) {
      occupy_above(name);
    }
  }
  for (const auto& name : uploaded_remote_) {
    occupy_above(name);
  }
  for (const auto& folder : listed_folders_) {
    if (!candidates.contains(folder)) {
      occupy_above(folder + "/");
    }
  }
  // Local folders under every spelling a server may fold them to.
  std::set<std::string, std::less<>> local_folders;
  for (const auto& [name, record] : scanned_.records) {
    for_each_folder_of(scope_prefix_ + name,
                       [&](std::string_view folder) { local_folders.emplace(folder); });
  }
  std::set<std::string> local_folded;
  for (const auto& folder : local_folders) {
    local_folded.insert(folded_name(loose_name(folder)));
  }
  std::vector<std::string> deepest_first(candidates.begin(), candidates.end());
  std::stable_sort(
      deepest_first.begin(), deepest_first.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
      });
  std::vector<std::string> out;
  for (const auto& folder : deepest_first) {
    if (occupied.contains(folder) || !listed_folders_.contains(folder) ||
        local_folded.contains(folded_name(loose_name(folder))) ||
        (local_folder_there(folder) && !clearing_.contains(folder))) {
      occupy_above(folder);  // the folders above hold this one
      continue;
    }
    out.push_back(folder);
  }
  return out;
}

bool ChangeRun::local_folder_there(const std::string& remote_folder) const {
  try {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(
        scope_ / platform::path_from_utf8(remote_folder.substr(scope_prefix_.size())), ec);
    // Whatever stands there, a link or a file too, or cannot be looked at,
    // keeps the server's folder.
    return status.type() != fs::file_type::not_found;
  } catch (const std::exception&) {
    return true;
  }
}

void ChangeRun::remove_folders(const std::vector<std::string>& folders) {
  if (folders.empty()) {
    return;
  }
  std::optional<ConnectionSet::Lease> transport;
  std::vector<std::string> kept;  // their parents stay too
  for (const auto& folder : folders) {
    stop_if_cancelled();
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const std::string& k) { return k.starts_with(folder + "/"); })) {
      continue;
    }
    try {
      if (!transport) {
        transport.emplace(connections(), connections().take_or_open(*credential_));
      }
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      note_folder_left("Leere Ordner auf dem Server nicht entfernt: " + std::string(e.what()));
      return;
    }
    try {
      const std::string remote = (*transport)->remove_folder(folder);
      ++result_.deleted;
      result_.deleted_names.push_back(folder + "/");
      engine_.transfers().write("delete", profile_.id,
                                Json{{"remote", remote}, {"folder", true}, {"status", "ok"}});
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      // The uploads and deletions stand; a folder left over is only untidy.
      transport.reset();
      kept.push_back(folder);
      note_folder_left("Leerer Ordner auf dem Server nicht entfernt: " + folder + "/: " + e.what());
    }
  }
}

void ChangeRun::note_folder_left(const std::string& note) {
  result_.messages.push_back(note);
  engine_.logger()->warn("{}: {}", profile_.id, note);
}

void ChangeRun::keep_record(const std::string& remote_name) {
  const std::string state_name = remote_name.substr(scope_prefix_.size());
  if (const FileRecord* old = previous_->find(state_name)) {
    state_after_.insert_or_assign(state_name, *old);
  }
}

bool ChangeRun::still_gone(const TransferEntry& entry) const {
  const std::string name = entry.name.substr(scope_prefix_.size());
  try {
    fs::path path = scope_;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = name.find('/', start);
      path /= platform::path_from_utf8(
          name.substr(start, slash == std::string::npos ? slash : slash - start));
      const std::string part = name.substr(0, slash);
      if (exclusions_->excludes_entry(part, fold_case(part), slash != std::string::npos)) {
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

void ChangeRun::delete_removed() {
  if (!profile_.delete_remote || removed_.empty()) {
    return;
  }
  if (server_unreachable_) {
    for (const auto& name : removed_) {
      keep_record(name);
    }
    return;
  }
  DeletionPlan plan = plan_deletions(true);
  add_notes(result_.messages, listing_notes_);
  for (const auto& name : plan.withheld) {
    keep_record(name);
  }
  result_.withheld_deletions = plan.withheld_count();
  result_.deletions_refused = plan.refused > 0;
  result_.messages.insert(result_.messages.end(), plan.notes.begin(), plan.notes.end());
  result_.deletion_notes = plan.notes;
  for (const auto& note : plan.notes) {
    engine_.logger()->warn("{}: {}", profile_.id, note);
  }
  if (plan.deletions.empty()) {
    return;
  }
  // What the deletions really emptied, which a failed one may keep.
  remove_folders(emptied_folders(delete_files(plan.deletions)));
}

std::vector<std::string> ChangeRun::delete_files(const std::vector<std::string>& names) {
  std::vector<TransferEntry> entries;
  entries.reserve(names.size());
  for (const auto& remote_name : names) {
    entries.push_back(
        TransferEntry{profile_.local_path() / platform::path_from_utf8(remote_name), remote_name});
  }
  BatchProgress progress(
      observer_, Progress{RunPhase::deleting, 0, static_cast<std::int64_t>(entries.size()), 0, 0});
  progress.plan(entries, /*deletion=*/true);
  progress.report();
  TransferBatch batch(
      engine_, profile_, std::move(entries), /*deletion=*/true,
      credential_ ? &*credential_ : nullptr, nullptr,
      [this](const TransferEntry& entry) { return still_gone(entry); }, &connections());
  progress.follow(batch);
  std::vector<std::string> gone;
  while (auto outcome = batch.next()) {
    if (outcome->ok() && batch.withdrawn(outcome->index)) {
      result_.messages.push_back("Nicht gelöscht, die Datei ist lokal wieder vorhanden: " +
                                 outcome->name);
    } else if (outcome->ok()) {
      ++result_.deleted;
      result_.deleted_names.push_back(outcome->name);
      gone.push_back(outcome->name);
      engine_.transfers().write("delete", profile_.id,
                                Json{{"remote", *outcome->remote}, {"status", "ok"}});
    } else {
      ++result_.failed;
      // The server still has the file.
      keep_record(outcome->name);
      if (!outcome->unreachable) {  // those the batch's one note names
        result_.messages.push_back("Entfernen fehlgeschlagen: " + outcome->name + ": " +
                                   outcome->error);
      }
    }
    progress.done(0, *outcome, outcome->ok() && batch.withdrawn(outcome->index));
  }
  if (const auto note = batch.unreachable_note()) {
    report_notice(observer_, *note);
  }
  add_notes(result_.messages, batch.notes());
  return gone;
}

void ChangeRun::settle_kind_changes() {
  if (changed_.empty()) {
    return;
  }
  std::set<std::string, std::less<>> changed_remote;
  std::set<std::string, std::less<>> needed_folders;
  for (const auto& name : changed_) {
    changed_remote.insert(scope_prefix_ + name);
    for_each_folder_of(scope_prefix_ + name, [&](std::string_view folder) {
      if (folder.size() >= scope_prefix_.size()) {
        needed_folders.emplace(folder);
      }
    });
  }
  // What the server holds: the listing of a mirroring run, else the
  // baseline, which knows what the runs put there.
  const bool listed = profile_.delete_remote;
  // A server file where a changed file needs its folder: the local file
  // became a folder.
  std::vector<std::string> files_in_way;
  for (const auto& folder : needed_folders) {
    if (listed ? remote_files_.contains(folder)
               : previous_->find(folder.substr(scope_prefix_.size())) != nullptr) {
      files_in_way.push_back(folder);
    }
  }
  // A server folder where a changed file goes: the local folder became a file.
  std::set<std::string> folders_in_way;
  if (listed) {
    for (const auto& folder : listed_folders_) {
      if (changed_remote.contains(folder)) {
        folders_in_way.insert(folder);
      }
    }
  } else {
    for (const auto& [name, record] : *previous_) {
      for_each_folder_of(scope_prefix_ + name, [&](std::string_view folder) {
        if (const auto it = changed_remote.find(folder); it != changed_remote.end()) {
          folders_in_way.insert(*it);
        }
      });
    }
  }
  if (files_in_way.empty() && folders_in_way.empty()) {
    return;
  }
  std::set<std::string> cleared;
  if (listed) {
    // The deletions go first this time, under their usual rules: the
    // server's old kind has to go before the new one can be made.
    clearing_ = folders_in_way;
    delete_removed();
    removed_.clear();
    for (const auto& name : result_.deleted_names) {
      cleared.insert(name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
    }
  } else if (static_cast<std::int64_t>(files_in_way.size()) <= profile_.max_delete) {
    // The local side replaced these files by folders; the server's file
    // goes, mirroring or not, or the folder could never be made.
    for (auto& name : delete_files(files_in_way)) {
      cleared.insert(std::move(name));
    }
  }
  // Why each server object that stays blocks the uploads below or at it.
  std::map<std::string, std::string, std::less<>> blocked;
  for (const auto& folder : files_in_way) {
    if (!cleared.contains(folder)) {
      blocked.emplace(folder, "auf dem Server steht die Datei " + folder +
                                  ", wo ein Ordner hin soll; sie wurde nicht entfernt");
    }
  }
  for (const auto& folder : folders_in_way) {
    if (!cleared.contains(folder)) {
      blocked.emplace(folder,
                      "auf dem Server steht ein Ordner dieses Namens; er wird nur entfernt, wenn "
                      "das Profil Löschungen spiegelt und sein Inhalt lokal ganz fehlt");
    }
  }
  if (blocked.empty()) {
    return;
  }
  // What cannot go up fails now, keeping its old record (or none).
  std::erase_if(changed_, [&](const std::string& name) {
    const std::string remote = scope_prefix_ + name;
    auto reason = blocked.find(remote);
    for_each_folder_of(remote, [&](std::string_view folder) {
      if (reason == blocked.end()) {
        reason = blocked.find(folder);
      }
    });
    if (reason == blocked.end()) {
      return false;
    }
    ++result_.failed;
    result_.messages.push_back("Upload fehlgeschlagen: " + remote + ": " + reason->second);
    return true;
  });
}

void ChangeRun::record_state() {
  if (!idle_) {
    engine_.states().save_if_changed(key_, profile_.id, scope_, state_after_, &*stored_);
  } else if (!stored_->same_members(profile_.id, platform::utf8_from_path(fs::absolute(scope_))) ||
             !same_records(*previous_, scanned_.records)) {
    engine_.states().save(key_, profile_.id, scope_,
                          FileRecords(scanned_.records.begin(), scanned_.records.end()));
  }
  // The state now says what is online, as far as anybody knows.
  if (!pending_.empty() || !changed_.empty()) {
    journal_.set_pending({});
  }
}

}  // namespace tavrin
