#include "core/engine.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/cancel.h"
#include "core/errors.h"
#include "core/ftp_transport.h"
#include "core/locking.h"
#include "core/publication.h"
#include "core/scanner.h"
#include "core/sftp_transport.h"
#include "core/text.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 3;

void report(ProgressObserver* observer, const Progress& progress) {
  if (observer != nullptr) {
    observer->on_progress(progress);
  }
}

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

// Lets the observer see the bytes of the file being uploaded as they go, on
// top of the files done (never beyond the planned total: a file may have
// grown since it was measured). `progress` is read at each call.
void follow_bytes(TransferBatch& batch, ProgressObserver* observer, const Progress& progress) {
  if (observer == nullptr) {
    return;
  }
  batch.follow_uploads([observer, &progress](std::uint64_t sent) {
    Progress now = progress;
    now.bytes_done =
        std::min(progress.bytes_done + sent, std::max(progress.bytes_total, progress.bytes_done));
    observer->on_progress(now);
  });
}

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

std::string state_key_of(const Profile& profile, const std::optional<std::string>& state_key) {
  return state_key && !state_key->empty() ? *state_key : profile.id;
}

// True when the scan's records, taken as a state, are `stored`.
bool same_records(const FileRecords& stored, const ScanRecords& scanned) {
  if (stored.size() != scanned.size()) {
    return false;  // scanned names are unique, so equal sizes and hits mean equal
  }
  return std::all_of(scanned.begin(), scanned.end(), [&](const auto& entry) {
    const auto it = stored.find(entry.first);
    return it != stored.end() && it->second == entry.second;
  });
}

std::uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

}  // namespace

bool _inside(const fs::path& child, const fs::path& parent) {
  try {
    const fs::path c = resolve_path(child);
    const fs::path p = resolve_path(parent);
    auto ci = c.begin();
    for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
      if (pi->empty() && std::next(pi) == p.end()) {
        break;  // a trailing separator adds nothing
      }
      if (ci == c.end() || *ci != *pi) {
        return false;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::unique_ptr<Transport> default_transport_factory(const Profile& profile,
                                                     const Credential& credential,
                                                     const CancelToken* cancel) {
  if (profile.security == "sftp") {
    return std::make_unique<SFTPTransport>(profile, credential, cancel);
  }
  return std::make_unique<FTPTransport>(profile, credential, cancel);
}

// --- Transfer batch ----------------------------------------------------------

TransferBatch::TransferBatch(const UploadEngine& engine, const Profile& profile,
                             std::vector<TransferEntry> entries, bool deletion)
    : engine_(engine), profile_(profile), entries_(std::move(entries)), deletion_(deletion) {}

TransferBatch::~TransferBatch() {
  _drop_transport();
}

void TransferBatch::_drop_transport() noexcept {
  if (transport_) {
    transport_->close();
    transport_.reset();
  }
}

std::optional<TransferOutcome> TransferBatch::next() {
  if (position_ >= entries_.size()) {
    _drop_transport();
    return std::nullopt;
  }
  const TransferEntry& entry = entries_[position_++];
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    try {
      if (engine_.cancel_ != nullptr) {
        engine_.cancel_->throw_if_requested();
      }
      if (!transport_) {
        if (!credential_) {
          credential_ = engine_._credential(profile_);
        }
        transport_ = engine_.transport_factory_(profile_, *credential_, engine_.cancel_);
        transport_->set_upload_progress(upload_progress_);
        transport_->open();
      }
      std::string remote = deletion_ ? transport_->delete_file(entry.name)
                                     : transport_->upload(entry.local, entry.name);
      return TransferOutcome{entry.local, entry.name, std::move(remote), {}};
    } catch (const Interrupted&) {
      _drop_transport();
      throw;
    } catch (const std::exception& e) {
      // Every failure costs the connection: the next attempt starts afresh.
      _drop_transport();
      last_error = e.what();
      engine_.logger_->warn("{}versuch {}/{} fehlgeschlagen für {}: {}",
                            deletion_ ? "Lösch" : "Upload", attempt, kAttempts, entry.name,
                            last_error);
      if (attempt < kAttempts) {
        engine_.retry_wait_(std::chrono::seconds(attempt));
      }
    }
  }
  return TransferOutcome{entry.local, entry.name, std::nullopt, last_error};
}

// --- Engine ------------------------------------------------------------------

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
  if (!_inside(scope, profile_dir)) {
    throw ValueError("Bereich liegt außerhalb des Profils: " + scope.string());
  }
  _check_mappable(profile, scope);
  std::error_code ec;
  if (!fs::is_directory(scope, ec)) {
    throw NotFoundError("Lokaler Upload-Ordner ist nicht erreichbar: " + scope.string());
  }
  return scope;
}

void UploadEngine::_check_mappable(const Profile& profile, const fs::path& local_path) const {
  // A backslash is an ordinary character in a local name here, but on the
  // server "a\\b" would be taken for "a/b", another file.
  const std::string rel = local_path.lexically_relative(profile.local_path()).generic_string();
  if (rel.find('\\') != std::string::npos) {
    throw ValueError("Name enthält einen Backslash und kann nicht hochgeladen werden: " +
                     local_path.string());
  }
}

std::string UploadEngine::_relative_to_profile(const Profile& profile,
                                               const fs::path& local_path) const {
  const fs::path profile_dir = profile.local_path();
  if (!_inside(local_path, profile_dir)) {
    throw ValueError("Datei liegt außerhalb des Profils: " + local_path.string());
  }
  return resolve_path(local_path).lexically_relative(profile_dir).generic_string();
}

Credential UploadEngine::_credential(const Profile& profile) const {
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
    report(observer, Progress{RunPhase::scanning, 0, 0, 0, 0});
    ScanResult scanned = scan(scope, nullptr, profile.exclude_patterns, 0.0, false, cancel_,
                              scan_reporter(observer));
    count = scanned.records.size();
    states_.save(key, profile.id, scope,
                 FileRecords(scanned.records.begin(), scanned.records.end()));
    result.messages = std::move(scanned.notes);
  }
  result.scanned = result.baselined = static_cast<std::int64_t>(count);
  transfers_->write("baseline", profile.id,
                    Json{{"state_key", key}, {"scope", scope.string()}, {"files", count}});
  logger_->info("Baseline {}: {} Dateien in {}", profile.id, count, scope.string());
  return result;
}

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
  const fs::path scope = _scope(profile, scope_root);
  RunResult result;
  result.profile_id = profile.id;
  result.dry_run = dry_run;

  ScopedLock lock(paths_.lock_dir, key);
  const std::optional<StoredState> stored = states_.load_stored(key);
  const FileRecords* previous = stored ? &stored->files : nullptr;

  report(observer, Progress{RunPhase::scanning, 0, 0, 0, 0});
  if (!previous) {
    ScanResult scanned = scan(scope, nullptr, profile.exclude_patterns, 0.0, false, cancel_,
                              scan_reporter(observer));
    const auto count = static_cast<std::int64_t>(scanned.records.size());
    result.scanned = result.baselined = count;
    if (!dry_run) {
      states_.save(key, profile.id, scope,
                   FileRecords(scanned.records.begin(), scanned.records.end()));
      transfers_->write("baseline", profile.id,
                        Json{{"state_key", key}, {"scope", scope.string()}, {"files", count}});
    }
    result.messages = std::move(scanned.notes);
    result.messages.emplace_back("Erster Lauf: Baseline erstellt, noch nichts hochgeladen.");
    return result;
  }

  const bool hash_all = full_hash || profile.delete_remote;
  ScanResult scanned = scan(scope, previous, profile.exclude_patterns, profile.settle_seconds,
                            hash_all, cancel_, scan_reporter(observer));
  const ScanRecords& current = scanned.records;
  const std::set<std::string>& held_back = scanned.skipped_unsettled;
  result.scanned = static_cast<std::int64_t>(current.size() + held_back.size());
  result.skipped_unsettled = static_cast<std::int64_t>(held_back.size());

  // Views of the scan's names, which outlive every use here.
  std::unordered_map<std::string_view, const FileRecord*> current_by_name;
  current_by_name.reserve(current.size());
  for (const auto& [name, record] : current) {
    current_by_name.emplace(name, &record);
  }

  std::vector<std::string> changed;
  std::vector<std::string> unchanged;
  for (const auto& [name, record] : current) {
    const auto old = previous->find(name);
    const FileRecord* old_record = old == previous->end() ? nullptr : &old->second;
    bool same = false;
    if (hash_all) {
      same = old_record != nullptr && !old_record->sha256.empty() && !record.sha256.empty() &&
             old_record->sha256 == record.sha256;
    } else {
      same = records_equal(old_record, record);
    }
    (same ? unchanged : changed).push_back(name);
  }

  // The scope's place below the profile folder: "" for the folder itself.
  const std::string scope_prefix = [&] {
    const std::string rel = scope.lexically_relative(profile.local_path()).generic_string();
    return rel == "." || rel.empty() ? std::string() : rel + "/";
  }();

  std::vector<std::string> removed;
  std::vector<std::string> listing_notes;
  if (profile.delete_remote) {
    report(observer, Progress{RunPhase::listing, 0, 0, 0, 0});
    const Credential credential = _credential(profile);
    std::set<std::string> remote_files;
    {
      TransportScope transport(transport_factory_(profile, credential, cancel_));
      remote_files = transport->list_files();
    }
    // Links are neither listed nor entered, so joining names onto the
    // scope's relative form gives the same names as resolving each file.
    std::map<std::string, std::string> current_by_remote;
    for (const auto& [name, record] : current) {
      current_by_remote.emplace(scope_prefix + name, name);
    }
    std::set<std::string> held_back_remote;
    for (const auto& name : held_back) {
      held_back_remote.insert(scope_prefix + name);
    }
    std::set<std::string> changed_set(changed.begin(), changed.end());
    std::set<std::string> requeued;
    for (const auto& [remote_name, name] : current_by_remote) {
      if (!remote_files.contains(remote_name) && !changed_set.contains(name)) {
        requeued.insert(name);
      }
    }
    if (!requeued.empty()) {
      // Keep the walk order among the re-queued names too.
      for (const auto& [name, record] : current) {
        if (requeued.contains(name)) {
          changed.push_back(name);
        }
      }
      std::erase_if(unchanged, [&](const std::string& n) { return requeued.contains(n); });
    }
    for (const auto& remote_name : remote_files) {
      // Server names compare exactly: 'sub/' keeps 'sub/a' and drops 'subway/a' and 'Sub/a'.
      if (!scope_prefix.empty() && !remote_name.starts_with(scope_prefix)) {
        continue;
      }
      // No local name holds a backslash, so such a server file is no copy of
      // a local one; and deleting it by name would reach another file, as
      // the transports read a backslash as a separator.
      if (remote_name.find('\\') != std::string::npos) {
        listing_notes.push_back(
            "Serverdatei mit Backslash im Namen übergangen (entspricht keiner lokalen Datei): " +
            remote_name);
        continue;
      }
      if (!current_by_remote.contains(remote_name) && !held_back_remote.contains(remote_name)) {
        removed.push_back(remote_name);
      }
    }
    // std::set iterates in byte order, which is plain code-point order.
  }

  // Changed files keep their old record until their upload succeeds; new
  // files have none, so a failure leaves them pending for the next run.
  // An idle run keeps exactly this scan's records: they are compared with
  // the stored ones as they stand, instead of being copied first.
  const bool idle = changed.empty() && held_back.empty() && removed.empty();
  FileRecords state_after;
  if (!idle) {
    for (const auto& name : unchanged) {
      state_after.emplace(name, *current_by_name.at(name));
    }
  }
  for (const auto& name : held_back) {
    if (const auto old = previous->find(name); old != previous->end()) {
      state_after.emplace(name, old->second);
    }
  }
  for (const auto& name : changed) {
    if (const auto old = previous->find(name); old != previous->end()) {
      state_after.emplace(name, old->second);
    }
  }

  if (dry_run) {
    result.uploaded = static_cast<std::int64_t>(changed.size());
    result.deleted = profile.delete_remote ? static_cast<std::int64_t>(removed.size()) : 0;
    result.messages = std::move(scanned.notes);
    result.messages.insert(result.messages.end(), listing_notes.begin(), listing_notes.end());
    result.messages.insert(result.messages.end(), changed.begin(), changed.end());
    return result;
  }
  result.messages = std::move(scanned.notes);
  result.messages.insert(result.messages.end(), listing_notes.begin(), listing_notes.end());

  if (!changed.empty()) {
    std::vector<TransferEntry> entries;
    entries.reserve(changed.size());
    std::map<fs::path, std::string> name_of_local;
    Progress progress{RunPhase::uploading, 0, static_cast<std::int64_t>(changed.size()), 0, 0};
    for (const auto& name : changed) {
      const fs::path local = scope / fs::path(name);
      entries.push_back(TransferEntry{local, scope_prefix + name});
      name_of_local.emplace(local, name);
      progress.bytes_total += static_cast<std::uint64_t>(current_by_name.at(name)->size);
    }
    report(observer, progress);
    TransferBatch batch(*this, profile, std::move(entries), /*deletion=*/false);
    follow_bytes(batch, observer, progress);
    while (auto outcome = batch.next()) {
      const std::string& name = name_of_local.at(outcome->local);
      const FileRecord& record = *current_by_name.at(name);
      if (outcome->ok()) {
        state_after.insert_or_assign(name, record);
        ++result.uploaded;
        transfers_->write("upload", profile.id,
                          Json{{"local", outcome->local.string()},
                               {"remote", *outcome->remote},
                               {"size", record.size},
                               {"status", "ok"}});
      } else {
        ++result.failed;
        const std::string message =
            "Upload fehlgeschlagen: " + outcome->local.string() + ": " + outcome->error;
        result.messages.push_back(message);
        logger_->error("{}", message);
        transfers_->write("upload", profile.id,
                          Json{{"local", outcome->local.string()},
                               {"status", "error"},
                               {"error", outcome->error}});
      }
      ++progress.files_done;
      progress.bytes_done += static_cast<std::uint64_t>(record.size);
      report(observer, progress);
    }
  }

  if (profile.delete_remote && !removed.empty()) {
    std::vector<TransferEntry> entries;
    entries.reserve(removed.size());
    for (const auto& remote_name : removed) {
      entries.push_back(TransferEntry{scope / fs::path(remote_name), remote_name});
    }
    Progress progress{RunPhase::deleting, 0, static_cast<std::int64_t>(removed.size()), 0, 0};
    report(observer, progress);
    TransferBatch batch(*this, profile, std::move(entries), /*deletion=*/true);
    while (auto outcome = batch.next()) {
      if (outcome->ok()) {
        ++result.deleted;
        transfers_->write("delete", profile.id,
                          Json{{"remote", *outcome->remote}, {"status", "ok"}});
      } else {
        ++result.failed;
        // The server still has the file: keep what the state knew of it,
        // under the name the state uses (relative to the scope).
        const std::string state_name = outcome->name.substr(scope_prefix.size());
        if (const auto old = previous->find(state_name); old != previous->end()) {
          state_after.insert_or_assign(state_name, old->second);
        }
        result.messages.push_back("Entfernen fehlgeschlagen: " + outcome->name + ": " +
                                  outcome->error);
      }
      ++progress.files_done;
      report(observer, progress);
    }
  }

  // Written only when the state moved: an idle run leaves the file and its
  // time alone.
  if (!idle) {
    states_.save_if_changed(key, profile.id, scope, state_after, &*stored);
  } else if (!stored->same_members(profile.id, fs::absolute(scope).string()) ||
             !same_records(*previous, current)) {
    states_.save(key, profile.id, scope, FileRecords(current.begin(), current.end()));
  }
  return result;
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
    std::string exact = file.string();
    files.emplace(std::pair(fold_case(exact), std::move(exact)), file);
  };
  for (const auto& given : paths) {
    const fs::path path = resolve_path(expand_user(given.string()));
    if (!_inside(path, profile_dir)) {
      throw ValueError("Pfad liegt außerhalb des Profils " + profile.id + ": " + path.string());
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
      throw NotFoundError("Upload-Pfad ist nicht erreichbar: " + path.string());
    }
  }
  result.scanned = static_cast<std::int64_t>(files.size());

  if (dry_run) {
    result.uploaded = static_cast<std::int64_t>(files.size());
    for (const auto& [key, file] : files) {
      result.messages.push_back(file.string());
    }
    return result;
  }

  ScopedLock lock(paths_.lock_dir, "explicit-" + profile.id);
  std::vector<TransferEntry> entries;
  entries.reserve(files.size());
  Progress progress{RunPhase::uploading, static_cast<std::int64_t>(0),
                    static_cast<std::int64_t>(files.size()), 0, 0};
  for (const auto& [key, file] : files) {
    entries.push_back(TransferEntry{file, _relative_to_profile(profile, file)});
    progress.bytes_total += size_or_zero(file);
  }
  report(observer, progress);
  TransferBatch batch(*this, profile, std::move(entries), /*deletion=*/false);
  follow_bytes(batch, observer, progress);
  while (auto outcome = batch.next()) {
    if (outcome->ok()) {
      ++result.uploaded;
      // The size as it is now; a file removed meanwhile ends the call.
      const auto size = local_file_size(outcome->local);
      transfers_->write("upload-explicit", profile.id,
                        Json{{"local", outcome->local.string()},
                             {"remote", *outcome->remote},
                             {"size", size},
                             {"status", "ok"}});
      progress.bytes_done += size;
    } else {
      ++result.failed;
      result.messages.push_back("Upload fehlgeschlagen: " + outcome->local.string() + ": " +
                                outcome->error);
      progress.bytes_done += size_or_zero(outcome->local);
    }
    ++progress.files_done;
    report(observer, progress);
  }
  return result;
}

}  // namespace tavrin
