#include "gui/credential_worker.h"

#include "core/base/errors.h"
#include "platform/system.h"

namespace tavrin::gui {

namespace {
constexpr const char* UNREACHABLE = "Schlüsselbund nicht erreichbar";
}  // namespace

std::string credential_failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OsError& e) {
    const std::string message = e.what();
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

void CredentialWorker::ask(const std::string& credential_id) {
  post_job([store = store_, events = events_, credential_id] {
    Event event;
    event.kind = EventKind::credential_state;
    event.label = credential_id;
    try {
      event.stored = store.has(credential_id);
    } catch (...) {
      event.error = std::current_exception();
    }
    events->post(std::move(event));
  });
}

void CredentialWorker::store(const Profile& profile, const std::string& username,
                             std::string password) {
  auto secret = std::make_shared<Credential>(Credential{username, std::move(password)});
  wipe(password);
  post_job([store = store_, events = events_, profile, secret] {
    Event event;
    event.kind = EventKind::credentials_saved;
    event.profile = profile;
    event.label = secret->username;
    try {
      store.set(profile.credential_id, secret->username, secret->password);
    } catch (...) {
      event.error = std::current_exception();
    }
    wipe(secret->password);
    events->post(std::move(event));
  });
}

}  // namespace tavrin::gui
