#pragma once
// The credential store asked on a thread of its own: a keyring that hangs
// (its process stopped, a D-Bus call waiting for its time-out) must never
// freeze the window. Answers come back through the window's event queue.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/state/credentials.h"
#include "gui/background.h"

namespace tavrin::gui {

// "Schlüsselbund nicht erreichbar" for a failure of the store itself, with
// the system's own (often English) detail left for the application log;
// any other failure's message as it stands.
[[nodiscard]] std::string credential_failure_text(const std::exception_ptr& error);

class CredentialWorker {
 public:
  // Posts to `events`, which the worker holds a share of.
  CredentialWorker(CredentialStore store, std::shared_ptr<EventQueue> events);
  // A call still waiting on the store is left to finish alone.
  ~CredentialWorker();
  CredentialWorker(const CredentialWorker&) = delete;
  CredentialWorker& operator=(const CredentialWorker&) = delete;

  // Whether a credential is stored: posts credential_state with `label` the
  // id and `stored` set, or `error` when the store failed.
  void ask(const std::string& credential_id);
  // Stores it: posts credentials_saved with `profile`, and `error` when it
  // failed. The password is wiped once written.
  void store(const Profile& profile, const std::string& username, std::string password);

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
