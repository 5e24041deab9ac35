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
#include "core/run/change_run.h"
#include "core/run/run_progress.h"
#include "core/state/locking.h"
#include "core/transfer/run_journal.h"
#include "core/transfer/transfer_batch.h"
#include "core/transfer/worker_pool.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

std::string state_key_of(const Profile& profile, const std::optional<std::string>& state_key) {
  return state_key && !state_key->empty() ? *state_key : profile.id;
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

fs::path UploadEngine::run_scope(const Profile& profile,
                                 const std::optional<fs::path>& scope_root) const {
  const fs::path profile_dir = profile.local_path();
  const fs::path scope = scope_root ? resolve_path(expand_user(scope_root->string())) : profile_dir;
  if (!inside(scope, profile_dir)) {
    throw ValueError("Bereich liegt außerhalb des Profils: " + platform::utf8_from_path(scope));
  }
  check_mappable(profile, scope);
  std::error_code ec;
  if (!fs::is_directory(scope, ec)) {
    throw NotFoundError("Lokaler Upload-Ordner ist nicht erreichbar: " +
                        platform::utf8_from_path(scope));
  }
  return scope;
}

void UploadEngine::check_mappable(const Profile& profile, const fs::path& local_path) const {
  // A backslash is an ordinary character in a local name here, but on the
  // server "a\\b" would be taken for "a/b", another file.
  const std::string rel =
      platform::generic_utf8_from_path(local_path.lexically_relative(profile.local_path()));
  if (rel.find('\\') != std::string::npos) {
    throw ValueError("Name enthält einen Backslash und kann nicht hochgeladen werden: " +
                     platform::utf8_from_path(local_path));
  }
}

std::string UploadEngine::relative_to_profile(const Profile& profile,
                                              const fs::path& local_path) const {
  const fs::path profile_dir = profile.local_path();
  if (!inside(local_path, profile_dir)) {
    throw ValueError("Datei liegt außerhalb des Profils: " + platform::utf8_from_path(local_path));
  }
  return platform::generic_utf8_from_path(resolve_path(local_path).lexically_relative(profile_dir));
}

void UploadEngine::remove_leftovers(const Profile& profile, TemporaryLedger& temporaries,
                                    const Credential* credential, bool just_failed) const {
  if (!just_failed) {
    // A publication run of the profile that did not finish may have left
    // copies of its own: every run of the profile clears them.
    PublicationCoordinator(*this).remove_leftovers(profile, credential);
  }
  remove_noted_temporaries(*this, profile, temporaries, credential, just_failed);
}

bool UploadEngine::log_upload(const Profile& profile, const TransferOutcome& outcome,
                              std::int64_t size, std::vector<std::string>& messages) const {
  if (outcome.ok()) {
    transfers_->write("upload", profile.id,
                      Json{{"local", platform::utf8_from_path(outcome.local)},
                           {"remote", *outcome.remote},
                           {"size", size},
                           {"status", "ok"}});
    return true;
  }
  const std::string local = platform::utf8_from_path(outcome.local);
  if (outcome.unreachable) {
    // The batch names all of these in one note; a line each would bury it.
    transfers_->write("upload", profile.id,
                      Json{{"local", local}, {"status", "error"}, {"error", outcome.error}});
    return false;
  }
  if (outcome.source_changed) {
    // Still being written: no fault of the server's nor of the file's, and
    // the next run takes it as it then stands.
    const std::string message = "Noch in Bearbeitung, folgt im nächsten Lauf: " + local;
    messages.push_back(message);
    logger_->warn("{}: {}", message, outcome.error);
    transfers_->write("upload", profile.id,
                      Json{{"local", local}, {"status", "unsettled"}, {"error", outcome.error}});
    return false;
  }
  const std::string message = "Upload fehlgeschlagen: " + local + ": " + outcome.error;
  messages.push_back(message);
  logger_->error("{}", message);
  transfers_->write("upload", profile.id,
                    Json{{"local", local}, {"status", "error"}, {"error", outcome.error}});
  return false;
}

Credential UploadEngine::credential(const Profile& profile) const {
  std::string store_error;
  auto credential = credentials_.for_login(profile, &store_error);
  if (!credential) {
    // The store's own failure is named too: it tells a keyring that does
    // not answer from one that has no entry.
    throw MissingCredentialError("Zugangsdaten fehlen für Profil " + profile.id +
                                 ": im Fenster mit „Zugangsdaten“ oder mit 'tavrin "
                                 "set-credentials --profile " +
                                 profile.id + "' speichern, oder " +
                                 credential_env_name(PASSWORD_ENV_PREFIX, profile.credential_id) +
                                 " setzen" + (store_error.empty() ? "" : " (" + store_error + ")"));
  }
  credential->prompt = login_prompt_;
  return std::move(*credential);
}

RunResult UploadEngine::baseline(const Profile& profile,
                                 const std::optional<std::string>& state_key,
                                 const std::optional<fs::path>& scope_root,
                                 ProgressObserver* observer, bool check_server) const {
  FinishGuard finish(observer);
  const std::string key = state_key_of(profile, state_key);
  const fs::path scope = run_scope(profile, scope_root);
  RunResult result;
  {
    ScopedLock lock(paths_.lock_dir, key);
    if (check_server) {
      result = ChangeRun(*this, profile, key, scope, false, false, observer).check_baseline();
    } else {
      report_progress(observer, Progress{RunPhase::scanning, 0, 0, 0, 0});
      ScanResult scanned = scan(walk_tree(scope, exclusions_for(profile, scope), cancel_), nullptr,
                                0.0, false, cancel_, scan_reporter(observer));
      states_.save(key, profile.id, scope,
                   FileRecords(scanned.records.begin(), scanned.records.end()));
      // The user says the server holds what the folder holds: nothing is
      // pending any more.
      RunJournal(paths_, key).set_pending({});
      result.profile_id = profile.id;
      result.scanned = result.baselined = static_cast<std::int64_t>(scanned.records.size());
      result.messages = std::move(scanned.notes);
      // Left unrecorded, so the next run takes them up again.
      result.messages.insert(result.messages.end(), scanned.unreadable.begin(),
                             scanned.unreadable.end());
      result.skipped_links = static_cast<std::int64_t>(scanned.links.size());
      result.messages.push_back(
          "Baseline ohne Serverprüfung gespeichert: " + std::to_string(result.baselined) +
          " Dateien; ob der Server übereinstimmt, zeigt 'tavrin verify'.");
    }
  }
  Json entry{
      {"state_key", key}, {"scope", platform::utf8_from_path(scope)}, {"files", result.baselined}};
  if (check_server) {
    entry["server_checked"] = true;
  }
  transfers_->write("baseline", profile.id, entry);
  logger_->info("Baseline {}: {} Dateien in {}", profile.id, result.baselined,
                platform::utf8_from_path(scope));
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
  fs::path scope = run_scope(profile, scope_root);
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
  // The ignore file holds for named files too (the patterns do not): what
  // it hides is private, however it is asked for, and so is the file itself.
  const IgnoreRules ignore = IgnoreRules::load(profile_dir);
  const Exclusions hidden({}, ignore, "");
  std::vector<std::string> walk_notes;
  for (const auto& given : paths) {
    const fs::path path = resolve_path(expand_user(platform::utf8_from_path(given)));
    if (!inside(path, profile_dir)) {
      throw ValueError("Pfad liegt außerhalb des Profils " + profile.id + ": " +
                       platform::utf8_from_path(path));
    }
    check_mappable(profile, path);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      for (const auto& [name, full] :
           iter_files(path, exclusions_for(profile, path, &ignore), &walk_notes, cancel_)) {
        take(resolve_path(full));
      }
    } else if (fs::is_regular_file(path, ec)) {
      if (hidden.excludes(relative_to_profile(profile, path), false)) {
        walk_notes.push_back("Von .tavrinignore ausgeschlossen, nicht hochgeladen: " +
                             platform::utf8_from_path(path));
      } else {
        take(path);
      }
    } else {
      throw NotFoundError("Upload-Pfad ist nicht erreichbar: " + platform::utf8_from_path(path));
    }
  }
  add_notes(result.messages, walk_notes);
  result.scanned = static_cast<std::int64_t>(files.size());

  if (dry_run) {
    result.uploaded = static_cast<std::int64_t>(files.size());
    // The plan names files only, not the notes before them.
    for (const auto& [key, file] : files) {
      result.would_upload.push_back(platform::utf8_from_path(file));
    }
    result.messages.insert(result.messages.end(), result.would_upload.begin(),
                           result.would_upload.end());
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
    entries.push_back(TransferEntry{file, relative_to_profile(profile, file), size});
    names.push_back(entries.back().name);
    progress.bytes_total += size;
  }
  // No state here, but temporary copies all the same: noted first, so that
  // a mirroring run spares them and a killed upload's are removed later.
  const RunJournal journal(paths_, lock_key);
  TemporaryLedger temporaries(journal, std::move(names));
  remove_leftovers(profile, temporaries);
  try {
    upload_explicit(profile, std::move(entries), progress, observer, temporaries, result);
  } catch (...) {
    temporaries.flush();
    throw;
  }
  remove_leftovers(profile, temporaries, nullptr, /*just_failed=*/true);
  return result;
}

void UploadEngine::upload_explicit(const Profile& profile, std::vector<TransferEntry> entries,
                                   const Progress& progress, ProgressObserver* observer,
                                   TemporaryLedger& temporaries, RunResult& result) const {
  BatchProgress batch_progress(observer, progress);
  batch_progress.plan(entries, /*deletion=*/false);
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
    batch_progress.done(size, *outcome);
  }
  add_notes(result.messages, batch.notes());
}

}  // namespace tavrin
