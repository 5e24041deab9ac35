/*
 * Runs keyring calls on one thread that works through a queue of jobs in posting order. ask() and
 * store() pack what a call needs into a closure, post_job() queues it, and the closure posts one
 * event carrying the answer or the caught exception. The thread shares only the locked `State`
 * with its worker object, and each job brings its own store and event queue, so the object can go
 * away while a job still runs.
 */
#include "gui/credential_worker.h"

#include "core/base/errors.h"
#include "core/transport/sftp/sftp_host_key.h"
#include "platform/system.h"

namespace tavrin::gui {

namespace {
constexpr const char* UNREACHABLE = "Schlüsselbund nicht erreichbar";
}  // namespace

bool key_file_has_passphrase(const Profile& profile) {
  return profile.logs_in_with_key() && !profile.ssh_key_file.empty() &&
         ssh_key_file_encrypted(profile.ssh_key_file);
}

std::string credential_failure_text(const std::exception_ptr& error) {
  // `error` must hold an exception: rethrowing a null pointer is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const OsError& e) {
    const std::string message = e.what();
    // Drops whatever follows the known opening. The comparison is byte for byte, so a store
    // message worded differently is passed on whole.
    if (message.starts_with(UNREACHABLE)) {
      return std::string(UNREACHABLE) +
             ". Läuft der Schlüsselbund-Dienst der Sitzung? Einzelheiten stehen im "
             "Anwendungsprotokoll.";
    }
    return message;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unbekannter Fehler";
  }
}

CredentialWorker::CredentialWorker(CredentialStore store, std::shared_ptr<EventQueue> events)
    : store_(std::move(store)), events_(std::move(events)) {
  // Captures the state and not `this`, since the detached thread may outlive the object.
  thread_ = std::thread([state = state_] {
    platform::name_current_thread("tavrin-keyring");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        if (state->stopping) {
          return;
        }
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      // Runs without the lock, so post_job() need not wait for a slow keyring. The jobs catch
      // store failures themselves; an exception leaving here would end the process.
      job();
    }
  });
}

CredentialWorker::~CredentialWorker() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->jobs.clear();  // wipes the passwords of stores not yet made
  }
  state_->changed.notify_all();
  // The jobs hold their own shares of the store and the queue, so a call
  // that never returns harms nothing when it is left behind.
  thread_.detach();
}

void CredentialWorker::post_job(std::function<void()> job) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.notify_all();
}

void CredentialWorker::ask(const Profile& profile) {
  post_job([store = store_, events = events_, profile] {
    Event event;
    event.kind = EventKind::credential_state;
    event.label = profile.credential_id;
    try {
      event.stored = store.has(profile.credential_id);
      // Read here, off the window's thread, like the store.
      if (key_file_has_passphrase(profile)) {
        event.passphrase_stored = store.has_passphrase(profile.credential_id);
      }
    } catch (...) {
      event.error = std::current_exception();
    }
    events->post(std::move(event));
  });
}

void CredentialWorker::store(const Profile& profile, const std::string& username,
                             std::string password, std::optional<std::string> passphrase) {
  // std::function needs a copyable closure, so the secret sits behind a shared pointer: copies of
  // the job share one password, which the job can wipe.
  auto secret = std::make_shared<Credential>(
      Credential{username, std::move(password), true, passphrase.value_or(std::string())});
  wipe(password);
  if (passphrase) {
    wipe(*passphrase);
  }
  const bool with_passphrase = passphrase.has_value();
  post_job([store = store_, events = events_, profile, secret, with_passphrase] {
    Event event;
    event.kind = EventKind::credentials_saved;
    event.profile = profile;
    event.label = secret->username;
    try {
      if (!profile.logs_in_with_key() || !secret->password.empty()) {
        store.set(profile.credential_id, secret->username, secret->password);
      }
      // Tells an absent passphrase from an empty one, which value_or() above made alike. If this
      // throws, a password written just before stays stored although the event reports an error.
      if (with_passphrase) {
        store.set_passphrase(profile.credential_id, secret->passphrase);
      }
    } catch (...) {
      event.error = std::current_exception();
    }
    wipe(secret->password);
    wipe(secret->passphrase);
    events->post(std::move(event));
  });
}

}  // namespace tavrin::gui
