#pragma once
// The one object through which both faces of Tavrin move files: baselines,
// change runs and explicit uploads, with the retry policy for single
// transfers. One engine may serve several threads at once; runs on the same
// key exclude each other through lock files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/state/logging_utils.h"
#include "core/state/paths.h"
#include "core/state/storage.h"
#include "core/transfer/progress_observer.h"
#include "core/transfer/run_context.h"
#include "core/transport/transport.h"
#include "core/transport/transport_factory.h"

namespace tavrin {

class CancelToken;
class TemporaryLedger;
struct TransferEntry;
struct TransferOutcome;

// A run that needs a credential and finds none, neither in the store nor in
// the environment. `result` is what the run had found before it stopped
// (set by runs that count files first), so a face can show it as a failed
// run; nothing of the run's state was written.
class MissingCredentialError : public Error {
 public:
  using Error::Error;
  [[nodiscard]] bool permanent() const noexcept override { return true; }
  RunResult result;
};

class UploadEngine : public RunContext {
 public:
  using RetryWait = std::function<void(std::chrono::seconds)>;

  UploadEngine(AppPaths paths, CredentialStore credentials, Logger logger,
               TransportFactory transport_factory = default_transport_factory,
               const CancelToken* cancel = nullptr);

  // Records the scope's current files as the state of the key (the profile's
  // id unless `state_key` is given) without contacting any server. With
  // `check_server` the server is listed first and only the files it holds
  // with the same size are recorded; nothing is uploaded either way.
  RunResult baseline(const Profile& profile, const std::optional<std::string>& state_key = {},
                     const std::optional<std::filesystem::path>& scope_root = {},
                     ProgressObserver* observer = nullptr, bool check_server = false) const;

  // Uploads what changed since the state of the key, optionally mirrors
  // deletions, and advances the state only by what reached the server. A
  // key without a state lists the server first and uploads what it lacks
  // or holds with another size, deleting nothing.
  RunResult run_changed(const Profile& profile, const std::optional<std::string>& state_key = {},
                        const std::optional<std::filesystem::path>& scope_root = {},
                        bool dry_run = false, bool full_hash = false,
                        ProgressObserver* observer = nullptr) const;

  // Uploads the named files and the files of the named folders, without
  // reading or writing any state.
  RunResult upload_paths(const Profile& profile, const std::vector<std::filesystem::path>& paths,
                         bool dry_run = false, ProgressObserver* observer = nullptr) const;

  [[nodiscard]] std::filesystem::path run_scope(
      const Profile& profile, const std::optional<std::filesystem::path>& scope_root) const;
  // The profile's login (CredentialStore::for_login) with this engine's
  // login prompt; throws MissingCredentialError naming both ways to give
  // one when there is none.
  [[nodiscard]] Credential credential(const Profile& profile) const override;
  // Who answers a server's keyboard-interactive questions beyond the
  // password (one-time codes); none by default, and such a question then
  // fails the login with a German message.
  void set_login_prompt(LoginPrompt prompt) { login_prompt_ = std::move(prompt); }
  // remove_noted_temporaries (transfer/run_journal) over this engine; before
  // a batch (not `just_failed`) also what publication runs of the profile
  // left behind.
  void remove_leftovers(const Profile& profile, TemporaryLedger& temporaries,
                        const Credential* credential = nullptr, bool just_failed = false) const;

  // Writes the transfer-log entry of an upload's outcome (`size`: what it
  // sent); a failure also goes into `messages` and the application log as
  // "Upload fehlgeschlagen: {local}: {error}", a file that changed while it
  // was read on every attempt as "Noch in Bearbeitung, folgt im nächsten
  // Lauf: {local}". Returns whether it succeeded.
  bool log_upload(const Profile& profile, const TransferOutcome& outcome, std::int64_t size,
                  std::vector<std::string>& messages) const;

  // Replaces the wait between attempts (tests avoid real sleeps with it).
  // With several connections it is called from several threads at once.
  void set_retry_wait(RetryWait wait) { retry_wait_ = std::move(wait); }

  void wait_before_retry(std::chrono::seconds wait) const override { retry_wait_(wait); }

  void set_worker_scope(WorkerScopeFactory scope) { worker_scope_ = std::move(scope); }
  [[nodiscard]] const WorkerScopeFactory& worker_scope() const override { return worker_scope_; }

  [[nodiscard]] const AppPaths& paths() const override { return paths_; }
  [[nodiscard]] const Logger& logger() const override { return logger_; }
  [[nodiscard]] const StateStore& states() const { return states_; }
  [[nodiscard]] TransferLogger& transfers() const override { return *transfers_; }
  [[nodiscard]] const TransportFactory& transport_factory() const override {
    return transport_factory_;
  }
  [[nodiscard]] const CancelToken* cancel() const override { return cancel_; }

 private:
  [[nodiscard]] std::string relative_to_profile(const Profile& profile,
                                                const std::filesystem::path& local_path) const;
  // Throws ValueError when the path's name relative to the profile folder
  // holds a backslash, which no server path can carry as it stands.
  void check_mappable(const Profile& profile, const std::filesystem::path& local_path) const;

  // The transfers of upload_paths, under its lock.
  void upload_explicit(const Profile& profile, std::vector<TransferEntry> entries,
                       const Progress& progress, ProgressObserver* observer,
                       TemporaryLedger& temporaries, RunResult& result) const;

  AppPaths paths_;
  CredentialStore credentials_;
  Logger logger_;
  StateStore states_;
  std::unique_ptr<TransferLogger> transfers_;
  TransportFactory transport_factory_;
  const CancelToken* cancel_;
  RetryWait retry_wait_;
  WorkerScopeFactory worker_scope_;
  LoginPrompt login_prompt_;
};

}  // namespace tavrin
