#pragma once
// The credential store asked on a thread of its own: a keyring that hangs
// (its process stopped, a D-Bus call waiting for its time-out) must never
// freeze the window. Answers come back through the window's event queue.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/state/credentials.h"
#include "gui/background.h"

namespace tavrin::gui {

// "Schlüsselbund nicht erreichbar" for a failure of the store itself, with
// the system's own (often English) detail left for the application log;
// any other failure's message as it stands.
[[nodiscard]] std::string credential_failure_text(const std::exception_ptr& error);

// Whether `profile` logs in with a key file protected by a passphrase (read
// from the file: call it off the window's thread where it may be slow).
[[nodiscard]] bool key_file_has_passphrase(const Profile& profile);

class CredentialWorker {
 public:
  // Posts to `events`, which the worker holds a share of.
  CredentialWorker(CredentialStore store, std::shared_ptr<EventQueue> events);
  // A call still waiting on the store is left to finish alone.
  ~CredentialWorker();
  CredentialWorker(const CredentialWorker&) = delete;
  CredentialWorker& operator=(const CredentialWorker&) = delete;

  // Whether the profile's credential is stored: posts credential_state with
  // `label` the credential id and `stored` set (and passphrase_stored when
  // its key file is encrypted), or `error` when the store failed.
  void ask(const Profile& profile);
  // Stores it: posts credentials_saved with `profile`, and `error` when it
  // failed. A key profile's empty password stores no password entry, as
  // set-credentials does; a passphrase goes into its own entry. Both are
  // wiped once written.
  void store(const Profile& profile, const std::string& username, std::string password,
             std::optional<std::string> passphrase = std::nullopt);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };
  void post_job(std::function<void()> job);

  CredentialStore store_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace tavrin::gui
