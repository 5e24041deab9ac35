/*
 * Carries out the window's long work away from the window's thread: actions, plans, server checks,
 * host-key probes and the repeating monitor. Results, progress and questions come back as events
 * in one queue, which the receiver empties in one go. Actions and the monitor have an engine and a
 * cancel token each, so cancelling one leaves the other running. Both engines get wrapped
 * connections, so that a refused host key or certificate met inside a batch is stored, through a
 * thread-local pointer, in the frame that started it. That frame sets the pointer before calling
 * the engine and looks at the stored failure afterwards.
 */
#include "gui/background.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <set>
#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/run/watch_gate.h"
#include "platform/system.h"

namespace tavrin::gui {

void EventQueue::post(Event event) {
  const std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<Event> EventQueue::take_all() {
  const std::lock_guard lock(mutex_);
  std::vector<Event> all(std::make_move_iterator(events_.begin()),
                         std::make_move_iterator(events_.end()));
  // Moving out leaves hollow events behind in the container; without this the next call would hand
  // them out again.
  events_.clear();
  return all;
}

void StopFlag::set() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, so that a waiter which has just found the flag down cannot miss the
    // notification before it falls asleep.
    set_ = true;
  }
  // Notified once the lock is released, so that a woken waiter does not run straight into it.
  changed_.notify_all();
}

void StopFlag::clear() {
  const std::lock_guard lock(mutex_);
  set_ = false;
}

bool StopFlag::is_set() const {
  const std::lock_guard lock(mutex_);
  return set_;
}

bool StopFlag::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // True as soon as the flag is up, at once if it was up before the call; false when the timeout
  // passes first. The predicate also covers wake-ups without a cause.
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

namespace {

// Where the transports of the current worker thread report a changed host
// key. The engine counts a failed connection as a failed transfer and goes
// on; the window still wants to warn about this one cause.
thread_local std::exception_ptr* t_host_key_sink = nullptr;
// The workers of one batch share their starter's sink.
std::mutex g_host_key_sink_mutex;

// Makes `sink` the current thread's place for a refused server. The destructor sets null rather
// than the former sink, so scopes must not be nested on one thread, and the exception_ptr must
// outlive the scope.
class HostKeySinkScope {
 public:
  explicit HostKeySinkScope(std::exception_ptr& sink) { t_host_key_sink = &sink; }
  ~HostKeySinkScope() { t_host_key_sink = nullptr; }
  HostKeySinkScope(const HostKeySinkScope&) = delete;
  HostKeySinkScope& operator=(const HostKeySinkScope&) = delete;
};

// Keeps the failure being handled for the window, the first one only.
void note_refused_server() {
  const std::lock_guard lock(g_host_key_sink_mutex);
  // Has to run inside a catch block, since std::current_exception() gives null elsewhere. A thread
  // without a sink notes nothing.
  if (t_host_key_sink != nullptr && !*t_host_key_sink) {
    *t_host_key_sink = std::current_exception();
  }
}

// Passes everything to the real transport and notes a host-key mismatch or
// a refused TLS certificate.
class WatchingTransport final : public Transport {
 public:
  explicit WatchingTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}

  void open() override {
    // The setters of Transport are not virtual, so the sink given to this wrapper stays in the
    // wrapper until it is copied over. This comes before opening, so that notes made while
    // connecting are heard too.
    inner_->set_note_sink(note_sink());
    try {
      inner_->open();
    } catch (const HostKeyMismatchError&) {
      note_refused_server();
      // Rethrown, so the engine still sees the connection fail; the sink merely keeps a second
      // reference to the cause.
      throw;
    } catch (const CertificateRejectedError&) {
      note_refused_server();
      throw;
    }
  }
  void close() noexcept override { inner_->close(); }
  using Transport::upload;
  std::string upload(const std::filesystem::path& local_file, std::string_view name,
                     const UploadOptions& options) override {
    // Copied again before every transfer, since the caller may have set another listener since the
    // last one.
    inner_->set_upload_progress(upload_progress());
    return inner_->upload(local_file, name, options);
  }
  [[nodiscard]] std::size_t upload_group_limit() const override {
    return inner_->upload_group_limit();
  }
  std::vector<UploadItemResult> upload_group(const std::vector<UploadItem>& items) override {
    inner_->set_upload_progress(upload_progress());
    return inner_->upload_group(items);
  }
  std::string upload_verified(const std::filesystem::path& local_file, std::string_view name,
                              std::string_view expected_sha256,
                              std::string_view temporary_token = {}) override {
    inner_->set_upload_progress(upload_progress());
    return inner_->upload_verified(local_file, name, expected_sha256, temporary_token);
  }
  std::optional<std::string> remote_sha256(std::string_view name) override {
    return inner_->remote_sha256(name);
  }
  std::vector<RemoteDigest> remote_sha256_many(const std::vector<std::string>& names,
                                               bool server_digests) override {
    return inner_->remote_sha256_many(names, server_digests);
  }
  std::string delete_file(std::string_view name) override { return inner_->delete_file(name); }
  std::string remove_folder(std::string_view name) override { return inner_->remove_folder(name); }
  std::vector<std::string> remove_leftovers(const std::vector<std::string>& names) override {
    return inner_->remove_leftovers(names);
  }
  RemoteFiles list_file_sizes() override {
    // The flag sits in the wrapper's base, so the inner transport has to be told before it lists,
    // or it would close the extra connections that take_spare is to hand out.
    inner_->keep_spares(keeps_spares());
    return inner_->list_file_sizes();
  }
  [[nodiscard]] std::vector<std::string> listing_doubts() const override {
    return inner_->listing_doubts();
  }
  [[nodiscard]] std::set<std::string> listed_folders() const override {
    return inner_->listed_folders();
  }
  [[nodiscard]] bool listing_may_hide_dot_files() const override {
    return inner_->listing_may_hide_dot_files();
  }
  [[nodiscard]] std::unique_ptr<Transport> take_spare() override {
    auto spare = inner_->take_spare();
    // No spare has to stay null: a wrapper around nothing would look like one more connection to
    // whoever takes spares until none is left.
    return spare ? std::make_unique<WatchingTransport>(std::move(spare)) : nullptr;
  }

 private:
  std::unique_ptr<Transport> inner_;
};

// Wraps what `factory` builds, so that the engine calls open() on the wrapper, which is where
// refusals are noted.
TransportFactory watching(TransportFactory factory) {
  return [factory = std::move(factory)](const Profile& profile, const Credential& credential,
                                        const CancelToken* cancel) -> std::unique_ptr<Transport> {
    return std::make_unique<WatchingTransport>(factory(profile, credential, cancel));
  };
}

}  // namespace

// The first engine copies the arguments and the second one moves them away. Members are
// initialised in the order the class declares them, not in the order written here, so `logger` and
// `engine` must stay declared before `monitor_engine`; otherwise they would be built from emptied
// arguments.
Shared::Shared(AppPaths paths, CredentialStore credentials, Logger logger_,
               TransportFactory factory)
    : logger(logger_),
      engine(paths, credentials, logger_, watching(factory), &action_cancel),
      monitor_engine(std::move(paths), std::move(credentials), std::move(logger_),
                     watching(std::move(factory)), &monitor_cancel) {
  // A batch's worker threads report a changed host key where the thread
  // that started the batch listens.
  for (UploadEngine* each : {&engine, &monitor_engine}) {
    // Two steps on two threads: the outer function has to run on the thread that starts the batch,
    // because it reads that thread's own pointer; the function it returns runs on a worker and
    // puts the pointer into the worker's thread-local. The pointer leads to a local variable of
    // the starter, so the workers must be done before that frame ends.
    each->set_worker_scope([]() -> UploadEngine::WorkerScope {
      std::exception_ptr* sink = t_host_key_sink;
      return [sink](const std::function<void()>& body) {
        t_host_key_sink = sink;
        body();
        t_host_key_sink = nullptr;
      };
    });
  }
}

Worker::~Worker() {
  join_or_detach();
}

void Worker::start(const char* name, std::function<void()> body) {
  // Assigning to a std::thread that is still joinable ends the program, so the former thread is
  // let go first. If its body is still busy it runs on beside the new one.
  join_or_detach();
  // A fresh state for every start: a detached older body that ends later marks its own state as
  // ended, not the new run's.
  state_ = std::make_shared<State>();
  // Raised before the thread exists, so running() is already true when start returns.
  state_->running = true;
  // Holds the state by shared_ptr and leaves `this` out, so a detached thread may finish after the
  // Worker is gone. `name` is kept as a bare pointer and must stay valid until the thread has read
  // it, as a string literal does.
  thread_ = std::thread([state = state_, name, body = std::move(body)] {
    platform::name_current_thread(name);
    // An exception leaving a std::thread's function ends the program, so `body` has to deal with
    // its own.
    body();
    {
      const std::lock_guard lock(state->mutex);
      state->running = false;
    }
    state->ended.notify_all();
  });
}

bool Worker::running() const {
  const std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool Worker::wait_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(state_->mutex);
  // True when the body has ended by `until`, false when it is still running then; the thread
  // itself is left to be joined later.
  return state_->ended.wait_until(lock, until, [this] { return !state_->running; });
}

void Worker::join_or_detach() {
  if (!thread_.joinable()) {
    return;
  }
  // Joining is done only after the body has ended, so it waits for no more than the thread's last
  // steps. A busy body is detached, which keeps start and the destructor from hanging on it. A
  // body that ends between the check and the detach does no harm.
  if (running()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

namespace {

// Numbers the posters from 1 up; atomic, because an action and the monitor may create theirs at
// the same time.
std::atomic<std::uint64_t> g_run_serial{0};

// Passes an action's progress on, at most every 100 ms and always the last
// of each phase, so the queue never floods.
class ProgressPoster final : public ProgressObserver {
 public:
  ProgressPoster(EventQueue& events, std::string label, const CancelToken* cancel,
                 EventKind kind = EventKind::progress)
      : events_(events), label_(std::move(label)), cancel_(cancel), kind_(kind) {}

  // Named in the file events, for a retry from the transfer list.
  void set_profile_id(std::string id) { profile_id_ = std::move(id); }

  // The window asks the user on its own thread; closing it means no.
  DeletionAnswer approve_deletions(const std::vector<std::string>& names,
                                   std::int64_t limit) override {
    if (kind_ == EventKind::monitor_progress) {
      return DeletionAnswer::unasked;  // the monitor asks nobody
    }
    auto question = std::make_shared<DeletionQuestion>();
    question->names = names;
    question->limit = limit;
    // Taken now, because `question` is moved into the event below and is null afterwards.
    std::future<bool> answer = question->answer.get_future();
    Event event;
    event.kind = EventKind::deletion_question;
    event.label = label_;
    // Moved rather than copied: a reference kept here would hold the promise alive after the
    // window dropped the question, and the wait below would then end only on cancellation.
    event.question = std::move(question);
    events_.post(std::move(event));
    // Waits in slices of 100 ms, because a requested cancellation does not wake the future. After
    // an early return the event still owns the question, so a late answer finds a live promise and
    // is simply not read.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (cancel_ != nullptr && cancel_->requested()) {
        return DeletionAnswer::declined;
      }
    }
    try {
      return answer.get() ? DeletionAnswer::approved : DeletionAnswer::declined;
    } catch (const std::future_error&) {
      return DeletionAnswer::declined;  // the question went away unanswered
    }
  }

  void on_progress(const Progress& progress) override {
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const bool phase_changed = progress.phase != last_phase_;
    // 0 of 0 files does not count as done, or a phase without a total would get round the limit
    // with every report.
    const bool done = progress.files_total > 0 && progress.files_done == progress.files_total;
    // Measured from the last report posted, not the last one received: within a phase, reports at
    // 0, 60 and 110 ms after a post give one post, at 110. A report of 10 of 10 files at 120 ms
    // goes out regardless.
    if (!phase_changed && !done && now - last_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_ = now;
    last_phase_ = progress.phase;
    // The kept file events go into the queue ahead of the progress event, so the receiver has the
    // file states before the count that includes them.
    flush_files();
    Event event;
    event.kind = kind_;
    event.label = label_;
    event.progress = progress;
    events_.post(std::move(event));
  }

  // The monitor's notices go in its activity log like its other lines.
  void on_notice(const std::string& text) override {
    Event event;
    if (kind_ == EventKind::monitor_progress) {
      event.kind = EventKind::monitor;
      event.label = label_ + ": " + text;
    } else {
      event.kind = EventKind::notice;
      event.label = label_;
      event.text = text;
    }
    events_.post(std::move(event));
  }

  // Kept here and posted with the next progress: a batch of thousands of
  // files, each reporting every chunk it sends, must not flood the queue.
  void on_file(const FileEvent& file) override {
    const std::lock_guard lock(mutex_);
    // The sign keeps an upload and a deletion of the same name apart: "+a.txt" and "-a.txt" are
    // two entries.
    std::string key = (file.deletion ? "-" : "+") + file.name;
    // The index stored is the place a new entry is about to take. A known file is overwritten
    // where it stands, so 50 reports on one file leave one entry, holding the last report at the
    // position of the first.
    const auto [it, added] = pending_index_.try_emplace(std::move(key), pending_->size());
    if (added) {
      pending_->push_back(file);
    } else {
      (*pending_)[it->second] = file;
    }
  }

  void on_finished() override {
    {
      // Files reported since the last progress event would otherwise stay behind unposted. The
      // monitor then gets a closing event of its own; an action is closed by the event that
      // run_reporting posts.
      const std::lock_guard lock(mutex_);
      flush_files();
    }
    if (kind_ == EventKind::monitor_progress) {
      Event event;
      event.kind = kind_;
      event.label = label_;
      event.finished = true;
      events_.post(std::move(event));
    }
  }

 private:
  EventQueue& events_;
  std::string label_;
  const CancelToken* cancel_;
  EventKind kind_;
  std::uint64_t run_ = ++g_run_serial;
  std::string profile_id_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  RunPhase last_phase_ = RunPhase::deleting;
  std::shared_ptr<std::vector<FileEvent>> pending_ = std::make_shared<std::vector<FileEvent>>();
  std::unordered_map<std::string, std::size_t> pending_index_;

  // Under mutex_.
  void flush_files() {
    if (pending_->empty()) {
      return;
    }
    Event event;
    event.kind = EventKind::files;
    event.label = label_;
    event.monitor_pass = kind_ == EventKind::monitor_progress;
    event.run = run_;
    event.profile.id = profile_id_;
    // Hands the whole list over without copying and puts an empty one in its place, so `pending_`
    // is not null for the next on_file. The index must be cleared along with it, since its
    // positions refer to the list given away.
    event.files = std::exchange(pending_, std::make_shared<std::vector<FileEvent>>());
    pending_index_.clear();
    events_.post(std::move(event));
  }
};

void post_line(Shared& shared, std::string line, bool trouble = false) {
  Event event;
  event.kind = EventKind::monitor;
  // The text of a monitor line travels in `label`, as it does for the monitor's notices, not in
  // `text`.
  event.label = std::move(line);
  event.trouble = trouble;
  shared.events.post(std::move(event));
}

}  // namespace

namespace {

// An action's frame: `body` puts its outcome into the event; a failure
// (Interrupted included: the window is closing and shows nothing more, but
// whatever still drains the queue learns how the action ended) is posted
// as an error instead.
void run_reporting(Shared& shared, const std::string& label,
                   const std::function<void(Event&, ProgressObserver*)>& body) {
  Event event;
  event.label = label;
  std::exception_ptr mismatch;
  try {
    // `mismatch` is declared outside the try block, so it outlives this scope and can still be
    // read after the outcome is posted.
    const HostKeySinkScope sink(mismatch);
    ProgressPoster progress(shared.events, label, &shared.action_cancel);
    body(event, &progress);
  } catch (...) {
    event.kind = EventKind::error;
    event.error = std::current_exception();
  }
  // Read before the event is moved into the queue. If the body threw, the error event already
  // carries a cause and no warning follows.
  const bool counted = event.kind != EventKind::error;
  shared.events.post(std::move(event));
  // Example: five uploads fail because the host key changed. The work returns normally with five
  // failures, the outcome is posted first, and the refusal follows as an event of its own.
  if (counted && mismatch) {
    // Counted as failed transfers; the warning still has to be seen.
    Event warning;
    warning.kind = EventKind::error_only;
    warning.label = label;
    warning.error = mismatch;
    shared.events.post(std::move(warning));
  }
}

}  // namespace

void run_action(Shared& shared, const std::string& label,
                const std::function<RunResult(ProgressObserver*)>& work) {
  run_reporting(shared, label, [&](Event& event, ProgressObserver* observer) {
    event.result = work(observer);
    event.kind = EventKind::result;
  });
}

void run_plan(Shared& shared, const std::string& label, const Profile& profile) {
  run_reporting(shared, label, [&](Event& event, ProgressObserver* observer) {
    event.result =
        shared.engine.run_changed(profile, std::nullopt, std::nullopt, true, false, observer);
    event.kind = EventKind::plan;
    // The plan carries its profile, so the receiver need not work out from the label which one it
    // belongs to.
    event.profile = profile;
  });
}

void run_verify(Shared& shared, const std::string& label, const Profile& profile,
                const VerifyOptions& options) {
  run_reporting(shared, label, [&](Event& event, ProgressObserver* observer) {
    event.verify =
        std::make_shared<VerifyResult>(verify_server(shared.engine, profile, options, observer));
    event.kind = EventKind::verify_result;
  });
}

void monitor_loop(Shared& shared, const std::vector<Profile>& profiles) {
  post_line(shared,
            "Hintergrundmonitor gestartet (" + std::to_string(profiles.size()) + " Profile).");
  // The loop's own copy, because an entry is replaced when its profile comes back with newly
  // confirmed trust.
  std::vector<Profile> watched = profiles;
  // Profiles whose server showed another host key than the pinned one, or a
  // certificate not to be trusted (by id, with what the profile trusted
  // then): asking again every pass would only knock on a server that may be
  // an impostor.
  struct Held {
    std::string trust;
    bool certificate = false;
  };
  const auto trust_of = [](const Profile& p) {
    // The line break keeps the two values apart: without it "ab" with "c" and "a" with "bc" would
    // compare equal.
    return p.host_key_fingerprint + '\n' + p.tls_certificate_fingerprint;
  };
  std::map<std::string, Held> held;
  WatchGate gate(shared.monitor_engine);
  // The stop flag is looked at between profiles and ends the pause early; the cancel token is also
  // handed to the engine and so reaches into a running pass.
  while (!shared.monitor_stop.is_set() && !shared.monitor_cancel.requested()) {
    for (Profile& profile : watched) {
      if (shared.monitor_stop.is_set() || shared.monitor_cancel.requested()) {
        break;
      }
      if (const auto it = held.find(profile.id); it != held.end()) {
        const auto now = shared.published_profile(profile.id);
        // Stays held while the published profile trusts the same as at the refusal, or when none
        // is published. Held with fingerprint A and still showing A, it is skipped without
        // connecting; showing B, it is checked again in this very pass.
        if (!now || trust_of(*now) == it->second.trust) {
          continue;
        }
        // Writes through the reference into `watched`, so later passes use the confirmed values as
        // well.
        profile = *now;
        post_line(shared, "Monitor " + profile.name +
                              (it->second.certificate ? ": TLS-Zertifikat bestätigt"
                                                      : ": neuer Host-Key bestätigt") +
                              ", das Profil wird wieder geprüft.");
        // Erased last, since the line just posted still reads the entry.
        held.erase(it);
      }
      // Filled in two ways: by the sink, when the engine counted the refused connection as failed
      // transfers and returned normally, or by the handlers below, when the refusal came out as an
      // exception.
      std::exception_ptr mismatch;
      try {
        const HostKeySinkScope sink(mismatch);
        ProgressPoster progress(shared.events, "Monitor " + profile.name, &shared.monitor_cancel,
                                EventKind::monitor_progress);
        progress.set_profile_id(profile.id);
        const RunResult r = gate.run_changed(profile, &progress);
        // A pass with nothing uploaded, failed or baselined leaves no summary in the log. After a
        // refusal the counts are left out too, because the line with the cause follows.
        if (!mismatch && (r.uploaded != 0 || r.failed != 0 || r.baselined != 0)) {
          post_line(shared,
                    "Monitor " + profile.name + ": Upload=" + std::to_string(r.uploaded) +
                        ", Fehler=" + std::to_string(r.failed) +
                        ", Baseline=" + std::to_string(r.baselined) +
                        (r.withheld_deletions != 0
                             ? ", Löschungen zurückgehalten=" + std::to_string(r.withheld_deletions)
                             : std::string()),
                    r.failed != 0);
          if (!r.summary.empty()) {
            post_line(shared, "Monitor " + profile.name + ": " + r.summary);
          }
          if (!r.uploaded_names.empty()) {
            post_line(shared, "Monitor " + profile.name +
                                  ": Hochgeladen: " + name_list(r.uploaded_names, 5));
          }
          if (!r.deleted_names.empty()) {
            post_line(shared,
                      "Monitor " + profile.name + ": Gelöscht: " + name_list(r.deleted_names, 5));
          }
          // Failures name their files, as do folders left on the server;
          // the messages say why.
          for (const auto& message : r.messages) {
            // The choice hangs on how the engine's messages begin, so rewording them where they
            // are made also changes what the monitor's log shows.
            if (message.starts_with("Upload fehlgeschlagen") ||
                message.starts_with("Entfernen fehlgeschlagen") || message.starts_with("Leere")) {
              post_line(shared, "Monitor " + profile.name + ": " + message);
            }
          }
        }
        // Nobody is asked here: withheld deletions only show in the log.
        for (const auto& note : r.deletion_notes) {
          post_line(shared, "Monitor " + profile.name + ": " + note, true);
        }
      } catch (const Interrupted&) {
        // Leaves the loop over the profiles only; the pause and the outer condition then decide
        // whether another pass follows.
        break;
      } catch (const HostKeyMismatchError&) {
        // Both refusals must be caught ahead of std::exception, whose handler just reports the
        // failure and lets the profile be tried again in the next pass.
        mismatch = std::current_exception();
      } catch (const CertificateRejectedError&) {
        mismatch = std::current_exception();
      } catch (const std::exception& e) {
        log_error(shared.logger, "Monitorfehler für " + profile.id, std::current_exception());
        shared.logger->flush();
        post_line(shared, "Monitor " + profile.name + ": Fehler: " + e.what(), true);
      }
      if (mismatch) {
        log_error(shared.logger, "Monitorfehler für " + profile.id, mismatch);
        shared.logger->flush();
        std::string cause;
        bool certificate = false;
        try {
          // An exception_ptr shows neither type nor text, so it is thrown once more to read the
          // message and tell a certificate from a host key.
          std::rethrow_exception(mismatch);
        } catch (const std::exception& e) {
          cause = e.what();
          certificate = dynamic_cast<const CertificateRejectedError*>(&e) != nullptr;
        }
        // No box: nobody may be at the screen, and the cause stands here.
        post_line(shared,
                  "Monitor " + profile.name + ": Fehler: " + cause +
                      (certificate ? " Der Monitor lässt dieses Profil aus, bis das "
                                     "TLS-Zertifikat bestätigt ist (\"Änderungen hochladen\" "
                                     "zeigt es zum Bestätigen)."
                                   : ". Der Monitor lässt dieses Profil aus, bis ein Host-Key "
                                     "bestätigt ist (SFTP-Host-Key)."),
                  true);
        // Records the trust this pass worked with, not what is published now: if the user
        // confirmed a new key meanwhile, the two already differ and the next pass takes the
        // profile up again.
        held.emplace(profile.id, Held{trust_of(profile), certificate});
        Event event;
        event.kind = certificate ? EventKind::monitor_certificate : EventKind::monitor_host_key;
        event.label = "Monitor " + profile.name;
        event.profile = profile;
        event.error = mismatch;
        shared.events.post(std::move(event));
      }
    }
    // Sleeps between passes on the stop flag rather than the clock alone, so setting it ends a
    // long pause at once.
    if (shared.monitor_stop.wait_for(shared.monitor_pause)) {
      break;
    }
  }
  post_line(shared, "Hintergrundmonitor beendet.");
}

void run_probe(Shared& shared, const Profile& profile) {
  Event event;
  // Set before the probe, so success and failure both name the profile they belong to. One event
  // is posted either way, and the key found is only reported, not stored here.
  event.profile = profile;
  try {
    event.key =
        probe_host_key(profile.host, profile.port, profile.timeout_seconds, &shared.action_cancel);
    event.kind = EventKind::probe_result;
  } catch (...) {
    event.kind = EventKind::probe_error;
    event.error = std::current_exception();
  }
  shared.events.post(std::move(event));
}

}  // namespace tavrin::gui
