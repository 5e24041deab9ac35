#pragma once
// Background work of the window and its one way back: worker threads never
// touch a widget; they post events that the window's thread drains every
// 150 ms. Everything a worker uses lives in `Shared`, which the worker holds
// a share of, so nothing it touches can be destroyed under it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/cancel.h"
#include "core/model/models.h"
#include "core/run/engine.h"
#include "core/run/verify.h"
#include "core/transport/sftp/sftp_host_key.h"

namespace tavrin::gui {

enum class EventKind {
  result,               // an action's RunResult
  error,                // an action's failure
  error_only,           // an action's failure to report without ending it (changed host key)
  monitor,              // one finished activity-log line of the monitor
  progress,             // how far an action has come
  monitor_progress,     // how far the monitor's pass has come; `finished` at its end
  monitor_host_key,     // the monitor met a changed SFTP host key and leaves the profile alone
  monitor_certificate,  // the same for a refused FTPS certificate
  probe_result,         // the host key a probe read
  probe_error,          // a probe's failure
  notice,               // an action's notice (`text`) to show at once
  deletion_question,    // an action asks whether it may delete more than allowed
  verify_result,        // a check of the server ended; `verify` holds its outcome
  credential_state,     // whether a credential (id in `label`) is stored, or `error`
  credentials_saved,    // credentials of `profile` (user name in `label`) stored, or `error`
  files,                // how files of a batch stand (`files`); `monitor_pass` for the monitor's
  plan,                 // a dry run's plan (`result`) for the preview, under `label`
};

// An action's run would delete more server files than its profile allows
// and waits for the window's answer.
struct DeletionQuestion {
  std::vector<std::string> names;  // profile-relative, sorted
  std::int64_t limit = 0;
  std::promise<bool> answer;
};

struct Event {
  EventKind kind = EventKind::monitor;
  std::string label;  // the action's label, or the monitor's line
  std::string text;   // a notice's sentence
  RunResult result;
  std::exception_ptr error;
  Progress progress;
  Profile profile;  // probe: the profile it was made for
  HostKeyInfo key;
  std::shared_ptr<DeletionQuestion> question;
  std::shared_ptr<VerifyResult> verify;
  bool finished = false;
  bool stored = false;
  // files: the latest of each file since the last such event, oldest first.
  std::shared_ptr<std::vector<FileEvent>> files;
  bool monitor_pass = false;
  std::uint64_t run = 0;  // files: the run's own serial, one per action or monitor pass
  // A monitor line that tells of trouble: a pass failed, or held back
  // deletions; the tray tells the desktop.
  bool trouble = false;
  // credential_state of a profile whose key file is encrypted: whether its
  // passphrase is stored; absent when the login needs none.
  std::optional<bool> passphrase_stored;
};

// Unbounded, thread-safe, first in first out.
class EventQueue {
 public:
  void post(Event event);
  // Everything waiting, oldest first, without blocking.
  [[nodiscard]] std::vector<Event> take_all();

 private:
  std::mutex mutex_;
  std::deque<Event> events_;
};

// A flag threads can wait on with a time limit; setting it ends every wait
// at once.
class StopFlag {
 public:
  void set();
  void clear();
  [[nodiscard]] bool is_set() const;
  // True when the flag is set, by the time `timeout` passed at the latest.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// What the window shares with its workers.
struct Shared {
  Shared(AppPaths paths, CredentialStore credentials, Logger logger, TransportFactory factory);

  EventQueue events;
  StopFlag monitor_stop;
  // The action and the monitor's pass are stopped each on its own, so each
  // has its engine over its own token; their runs still exclude each other
  // through the lock files, as those of two processes do.
  CancelToken action_cancel;
  CancelToken monitor_cancel;
  Logger logger;
  UploadEngine engine;          // the actions'
  UploadEngine monitor_engine;  // the monitor's
  std::chrono::milliseconds monitor_pause{5000};

  // The profiles as the window last loaded them, for the monitor: a
  // profile it left alone for a changed host key comes back once the
  // user confirmed another key.
  void publish_profiles(const std::vector<Profile>& profiles) {
    const std::lock_guard lock(published_mutex);
    published = profiles;
  }
  [[nodiscard]] std::optional<Profile> published_profile(const std::string& id) const {
    const std::lock_guard lock(published_mutex);
    for (const Profile& p : published) {
      if (p.id == id) {
        return p;
      }
    }
    return std::nullopt;
  }
  mutable std::mutex published_mutex;
  std::vector<Profile> published;

  // The window closes: every worker ends as soon as it can.
  void cancel_all() noexcept {
    monitor_stop.set();
    action_cancel.request();
    monitor_cancel.request();
  }
};

// One background thread at a time, with a bounded wait for its end.
class Worker {
 public:
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `body` on a new thread named `name`. A previous thread must have
  // ended (running() false). `body` must not throw.
  void start(const char* name, std::function<void()> body);
  [[nodiscard]] bool running() const;
  // Waits until the thread ended or `until` passed; true when it ended.
  bool wait_until(std::chrono::steady_clock::time_point until);
  // Joins an ended thread; leaves a running one to finish alone (it holds
  // its own share of whatever it uses).
  void join_or_detach();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// The monitor's loop: change runs over `profiles` until a stop is asked,
// with `monitor_pause` between passes. Reports only through events.
void monitor_loop(Shared& shared, const std::vector<Profile>& profiles);

// An action's body: runs `work` and posts its result or error under `label`.
void run_action(Shared& shared, const std::string& label,
                const std::function<RunResult(ProgressObserver*)>& work);

// A dry run of `profile`'s change run as an action: posts its plan (plan)
// or its failure (error) under `label`.
void run_plan(Shared& shared, const std::string& label, const Profile& profile);

// A check of the server as an action: posts its outcome (verify_result)
// or its failure (error) under `label`.
void run_verify(Shared& shared, const std::string& label, const Profile& profile,
                const VerifyOptions& options);

// Reads a server's host key for `profile` and posts it, or the failure.
void run_probe(Shared& shared, const Profile& profile);

}  // namespace tavrin::gui
