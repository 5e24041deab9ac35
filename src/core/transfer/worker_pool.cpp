#include "core/transfer/worker_pool.h"

#include <algorithm>
#include <system_error>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/local/source_file.h"
#include "core/transfer/run_context.h"
#include "core/transfer/run_journal.h"

namespace tavrin {

namespace {

// What a failed upload of a group tells: its message, and whether the
// file changed while it was read.
struct Failure {
  std::string message;
  bool source_changed = false;
  bool permanent = false;
};

Failure failure_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SourceChangedError& e) {
    return {e.what(), true};
  } catch (const std::exception& e) {
    return {e.what(), false, permanent_failure(e)};
  } catch (...) {
    return {"Unbekannter Fehler"};
  }
}

}  // namespace

WorkerPool::WorkerPool(const RunContext& context, const Profile& profile,
                       std::vector<TransferEntry> entries, Work work, Labels labels,
                       std::int64_t connections, GroupWork group_work, TransferPolicy policy)
    : context_(context),
      profile_(profile),
      entries_(std::move(entries)),
      work_(std::move(work)),
      group_work_(std::move(group_work)),
      labels_(std::move(labels)),
      policy_(policy),
      asked_(static_cast<std::size_t>(
          std::clamp<std::int64_t>(connections, 1, MAX_PARALLEL_CONNECTIONS))),
      wanted_(std::max<std::size_t>(1, std::min(asked_, entries_.size()))) {
  policy_.attempts = std::max(policy_.attempts, 1);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].index = i;
  }
}

WorkerPool::~WorkerPool() {
  stop_and_join();
  if (inline_worker_.transport) {
    inline_worker_.transport->close();
  }
}

std::vector<std::string> WorkerPool::notes() const {
  std::vector<std::string> notes;
  {
    const std::lock_guard lock(mutex_);
    notes = notes_;
    if (!written_in_place_.empty()) {
      notes.push_back(in_place_note(rename_refusal_, written_in_place_.size()));
    }
  }
  if (auto note = unreachable_note()) {
    notes.push_back(std::move(*note));
  }
  return notes;
}

std::optional<std::string> WorkerPool::unreachable_note() const {
  const std::lock_guard lock(mutex_);
  if (unreachable_.empty()) {
    return std::nullopt;
  }
  return "Server nicht erreichbar (" + unreachable_ + "); " + std::to_string(unreached_) +
         " Dateien nicht übertragen, sie folgen im nächsten Lauf.";
}

std::string WorkerPool::unreachable_cause() const {
  const std::lock_guard lock(mutex_);
  return unreachable_;
}

bool WorkerPool::judge_unreachable(int connect_failures, std::size_t opens_before,
                                   const std::string& cause) {
  // The entry's last attempts all found no server, the retry waits between
  // them, and no
  // other worker got through meanwhile: the server is gone, and every
  // further file would only repeat the same wait.
  if (connect_failures < 2) {
    return false;
  }
  {
    const std::lock_guard lock(mutex_);
    if (opens_ != opens_before) {
      return false;
    }
    if (!unreachable_.empty()) {
      return true;
    }
    unreachable_ = cause;
  }
  context_.logger()->error(
      "Server nicht erreichbar, die übrigen Dateien bleiben für den nächsten "
      "Lauf: {}",
      cause);
  return true;
}

std::size_t WorkerPool::connections_used() const {
  const std::lock_guard lock(mutex_);
  return connected_;
}

const Credential& WorkerPool::credential() {
  if (policy_.credential != nullptr) {
    return *policy_.credential;
  }
  // One read of the credential store per batch, whatever the number of
  // workers and attempts; a missing credential fails every attempt alike.
  std::call_once(credential_once_, [this] {
    try {
      credential_ = context_.credential(profile_);
    } catch (const std::exception& e) {
      credential_error_ = e.what();
    }
  });
  if (!credential_) {
    throw PermanentError(credential_error_);
  }
  return *credential_;
}

ConnectionSet& WorkerPool::connections() {
  if (policy_.connections != nullptr) {
    return *policy_.connections;
  }
  // Made on the first thread that asks, so that no worker waits for it.
  const std::lock_guard lock(mutex_);
  if (!own_connections_) {
    own_connections_.emplace(context_, profile_);
  }
  return *own_connections_;
}

void WorkerPool::close_own_connections() noexcept {
  // Nothing after the batch would use them: they close when it ends, not
  // only when it goes.
  const std::lock_guard lock(mutex_);
  own_connections_.reset();
}

void WorkerPool::give_back(Worker& worker) noexcept {
  if (worker.transport) {
    connections().give_back(std::move(worker.transport));
  }
}

void WorkerPool::connect(Worker& worker) {
  std::unique_ptr<Transport> open = policy_.take_open ? policy_.take_open() : nullptr;
  if (!open) {
    open = connections().take();
  }
  worker.transport = open ? std::move(open) : connections().open(credential());
  if (progress_) {
    worker.transport->set_upload_progress(
        [this, index = worker.index](std::uint64_t sent) { progress_(index, sent); });
  }
  worker.transport->set_note_sink([this](const std::string& note) {
    const std::lock_guard lock(mutex_);
    if (std::find(notes_.begin(), notes_.end(), note) == notes_.end()) {
      notes_.push_back(note);
    }
  });
  // Counted by name: a retried file is one file.
  worker.transport->set_in_place_sink(
      [this](const std::string& remote, const std::string& refusal) {
        const std::lock_guard lock(mutex_);
        if (written_in_place_.empty()) {
          rename_refusal_ = refusal;
        }
        written_in_place_.insert(remote);
      });
  {
    const std::lock_guard lock(mutex_);
    ++opens_;
  }
  if (!worker.connected_once) {
    worker.connected_once = true;
    const std::lock_guard lock(mutex_);
    ++connected_;
    changed_.notify_all();
  }
}

void WorkerPool::connect_or_end(Worker& worker) {
  throw_if_cancelled(context_.cancel());
  try {
    if (worker.failed_first) {
      std::rethrow_exception(std::exchange(worker.failed_first, nullptr));
    }
    connect(worker);
  } catch (...) {
    drop(worker);
    throw;
  }
}

void WorkerPool::drop(Worker& worker) noexcept {
  if (worker.transport) {
    worker.transport->close();
    worker.transport.reset();
  }
}

void WorkerPool::warn_attempt(int attempt, const std::string& name,
                              const std::string& error) const {
  if (policy_.attempts == 1) {
    return;  // no retry to announce; the caller reports the failure
  }
  context_.logger()->warn("{}versuch {}/{} fehlgeschlagen für {}: {}", labels_.attempt, attempt,
                          policy_.attempts, name, error);
}

TransferOutcome WorkerPool::transfer(Worker& worker, const TransferEntry& entry, int first_attempt,
                                     bool changed_before) {
  std::string last_error;
  bool changed = changed_before;
  bool unreachable = false;
  int connect_failures = 0;  // this entry's attempts in a row that found no server
  std::size_t opens_before = 0;
  TransferEntry attempt_entry = entry;
  for (int attempt = first_attempt; attempt <= policy_.attempts; ++attempt) {
    if (std::string cause = unreachable_cause(); !cause.empty()) {
      // Another attempt would wait for the same dead server.
      return TransferOutcome{entry.local,         entry.name,  std::nullopt,
                             std::move(cause),    entry.index, /*source_changed=*/false,
                             /*unreachable=*/true};
    }
    if (policy_.open_failure_ends_batch && !worker.transport) {
      connect_or_end(worker);  // outside the entry's try: the error ends the batch
    }
    bool connecting = false;
    try {
      throw_if_cancelled(context_.cancel());
      if (!worker.transport) {
        connecting = true;
        if (worker.failed_first) {
          std::rethrow_exception(std::exchange(worker.failed_first, nullptr));
        }
        connect(worker);
        connecting = false;
      }
      if (policy_.temporaries != nullptr) {
        // Every attempt writes a copy of its own: one that failed may still
        // be written to by a connection the server has not yet dropped.
        attempt_entry.temporary_token = policy_.temporaries->token(entry, attempt);
      }
      std::string remote = work_(*worker.transport, attempt_entry);
      return TransferOutcome{entry.local, entry.name, std::move(remote), {}, entry.index};
    } catch (const Interrupted&) {
      drop(worker);
      throw;
    } catch (const std::exception& e) {
      // Every failure costs the connection: the next attempt starts afresh.
      drop(worker);
      last_error = e.what();
      changed = changed && dynamic_cast<const SourceChangedError*>(&e) != nullptr;
      if (connecting && dynamic_cast<const UnreachableError*>(&e) != nullptr) {
        if (connect_failures++ == 0) {
          const std::lock_guard lock(mutex_);
          opens_before = opens_;
        }
      } else {
        connect_failures = 0;
      }
      if (permanent_failure(e)) {
        // Refused for good: the same request would only be refused again;
        // the caller reports the failure.
        break;
      }
      warn_attempt(attempt, entry.name, last_error);
      if (attempt == policy_.attempts &&
          judge_unreachable(connect_failures, opens_before, last_error)) {
        unreachable = true;
        break;
      }
      if (attempt < policy_.attempts) {
        context_.wait_before_retry(std::chrono::seconds(attempt));
      }
    }
  }
  return TransferOutcome{entry.local, entry.name, std::nullopt, last_error,
                         entry.index, changed,    unreachable};
}

void WorkerPool::transfer_group(Worker& worker, std::size_t first, std::size_t count) {
  std::vector<UploadItem> items;
  items.reserve(count);
  std::vector<UploadItemResult> results;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const TransferEntry& entry = entries_[first + i];
      items.push_back(UploadItem{
          entry.local, entry.name,
          UploadOptions{
              entry.sha256,
              policy_.temporaries != nullptr ? policy_.temporaries->token(entry, 1) : std::string(),
              entry.may_replace}});
    }
    throw_if_cancelled(context_.cancel());
    results = group_work_(*worker.transport, items);
  } catch (const Interrupted&) {
    drop(worker);
    throw;
  } catch (const std::exception&) {
    results.assign(count, UploadItemResult{std::nullopt, std::current_exception()});
  }
  results.resize(count);
  if (progress_) {
    progress_(worker.index, 0);
  }
  std::vector<std::size_t> failed;          // to go on by the retry policy
  std::vector<bool> changed(count, false);  // failed as the file changed while read
  std::vector<std::size_t> untried;
  bool any_failed = false;
  for (std::size_t i = 0; i < count; ++i) {
    const TransferEntry& entry = entries_[first + i];
    if (results[i].remote) {
      complete(
          TransferOutcome{entry.local, entry.name, std::move(results[i].remote), {}, entry.index});
    } else if (results[i].error) {
      any_failed = true;
      const Failure failure = failure_of(results[i].error);
      changed[i] = failure.source_changed;
      warn_attempt(1, entry.name, failure.message);
      if (policy_.attempts > 1 && !failure.permanent) {
        failed.push_back(i);
      } else {
        complete(TransferOutcome{entry.local, entry.name, std::nullopt, failure.message,
                                 entry.index, changed[i]});
      }
    } else {
      untried.push_back(i);
    }
  }
  if (!any_failed && untried.empty()) {
    return;
  }
  // The group was the first attempt of each of its files; the failed ones
  // go on by the retry policy, after their first wait, which they share.
  drop(worker);
  if (!failed.empty()) {
    context_.wait_before_retry(std::chrono::seconds(1));
  }
  const auto one_by_one = [&](const std::vector<std::size_t>& which, int first_attempt) {
    for (const std::size_t i : which) {
      if (first_attempt == 1 && stopped_by_failure()) {
        return;  // not begun yet: left like the entries no worker took
      }
      TransferOutcome outcome =
          transfer(worker, entries_[first + i], first_attempt, first_attempt == 1 || changed[i]);
      if (progress_) {
        progress_(worker.index, 0);
      }
      complete(std::move(outcome));
    }
  };
  one_by_one(failed, 2);
  one_by_one(untried, 1);
}

bool WorkerPool::stopped_by_failure() const {
  const std::lock_guard lock(mutex_);
  return policy_.stop_after_failure && stopping_;
}

void WorkerPool::complete(TransferOutcome outcome) {
  if (policy_.temporaries != nullptr) {
    policy_.temporaries->completed(entries_[outcome.index], outcome.ok());
  }
  const std::lock_guard lock(mutex_);
  if (outcome.unreachable) {
    ++unreached_;
  }
  if (policy_.stop_after_failure && !outcome.ok()) {
    stopping_ = true;
  }
  completed_.push_back(std::move(outcome));
  changed_.notify_all();
}

bool WorkerPool::take_and_transfer(Worker& worker) {
  std::size_t first = 0;
  std::size_t count = 1;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || taken_ >= entries_.size()) {
      return false;
    }
    first = taken_;
    std::size_t limit =
        group_work_ && worker.transport ? worker.transport->upload_group_limit() : 1;
    // Towards the end of the queue groups shrink, so that the workers end
    // together instead of one carrying the last big group alone.
    limit = std::min(limit, (entries_.size() - taken_ + wanted_ - 1) / wanted_);
    const auto small = [&](std::size_t i) {
      return entries_[i].size && *entries_[i].size <= MAX_GROUP_FILE_SIZE;
    };
    if (limit > 1 && small(first)) {
      while (count < limit && first + count < entries_.size() && small(first + count)) {
        ++count;
      }
    }
    taken_ += count;
  }
  if (starts_) {
    starts_(worker.index, first, count);
  }
  if (count > 1) {
    transfer_group(worker, first, count);
    return true;
  }
  TransferOutcome outcome = transfer(worker, entries_[first]);
  if (progress_) {
    progress_(worker.index, 0);
  }
  complete(std::move(outcome));
  return true;
}

void WorkerPool::work_off(Worker& worker) {
  while (take_and_transfer(worker)) {
  }
}

void WorkerPool::start() {
  started_ = true;
  if (wanted_ <= 1) {
    return;  // one connection: next() transfers on the caller's thread
  }
  // The starter's context (say, where a window hears of a changed host key)
  // goes along into every worker thread.
  if (const auto& scope = context_.worker_scope()) {
    thread_scope_ = scope();
  }
  threads_.reserve(wanted_);
  for (std::size_t i = 0; i < wanted_; ++i) {
    {
      const std::lock_guard lock(mutex_);
      ++running_;
      ++connecting_;
    }
    try {
      threads_.emplace_back([this, i] {
        if (thread_scope_) {
          thread_scope_([this, i] { run_worker(i); });
        } else {
          run_worker(i);
        }
      });
    } catch (const std::system_error&) {
      // No more threads to be had: the batch goes on with those it has, or
      // on the caller's thread when it has none.
      const std::lock_guard lock(mutex_);
      --running_;
      --connecting_;
      break;
    }
  }
}

bool WorkerPool::join_in(Worker& worker) {
  // Every worker opens its connection at once: the set's gate keeps the
  // credentials back until one login was accepted, so a refused login is
  // one refusal, not one per worker.
  const auto settled = [this](bool failed) {
    const std::lock_guard lock(mutex_);
    --connecting_;
    return failed && (connected_ > 0 || connecting_ > 0);
  };
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || taken_ >= entries_.size()) {
      --connecting_;
      return false;
    }
  }
  try {
    connect(worker);
  } catch (const Interrupted&) {
    (void)settled(true);
    throw;
  } catch (const std::exception& e) {
    drop(worker);
    if (!settled(true)) {
      // No connection stands and none is on its way: the failure is the
      // first attempt at this worker's first file, under the retry policy.
      worker.failed_first = std::current_exception();
      return true;
    }
    // Too many connections from this address, a 421: the batch goes on
    // with the connections it has. A refusal for good is told by the
    // connection that meets it with its files.
    if (!permanent_failure(e)) {
      context_.logger()->info(
          "Server nimmt keine weitere Verbindung an, weiter mit den bestehenden: {}", e.what());
    }
    return false;
  }
  (void)settled(false);
  return true;
}

void WorkerPool::run_worker(std::size_t index) {
  Worker worker;
  worker.index = index;
  try {
    if (join_in(worker)) {
      work_off(worker);
    }
    give_back(worker);
  } catch (...) {
    const std::lock_guard lock(mutex_);
    if (!fatal_) {
      fatal_ = std::current_exception();
    }
    stopping_ = true;
  }
  if (worker.transport) {
    worker.transport->close();
  }
  const std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

std::optional<TransferOutcome> WorkerPool::next() {
  if (!started_) {
    start();
  }
  if (finished_) {
    return std::nullopt;
  }
  if (threads_.empty()) {
    // One connection, on the caller's thread: the next transfer (a single
    // file or a group) starts only when the last one's outcomes are handed
    // out.
    if (completed_.empty() && !take_and_transfer(inline_worker_)) {
      finished_ = true;
      give_back(inline_worker_);
      close_own_connections();
      log_connections();
      return std::nullopt;
    }
    const std::lock_guard lock(mutex_);
    TransferOutcome outcome = std::move(completed_.front());
    completed_.pop_front();
    ++delivered_;
    return outcome;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !completed_.empty() || fatal_ || running_ == 0; });
  if (fatal_) {
    lock.unlock();
    stop_and_join();
    std::rethrow_exception(fatal_);
  }
  if (!completed_.empty()) {
    TransferOutcome outcome = std::move(completed_.front());
    completed_.pop_front();
    ++delivered_;
    return outcome;
  }
  // Every worker has ended: all entries are done.
  finished_ = true;
  lock.unlock();
  stop_and_join();
  close_own_connections();
  log_connections();
  return std::nullopt;
}

void WorkerPool::stop_and_join() noexcept {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void WorkerPool::log_connections() const {
  if (asked_ > 1 && !entries_.empty()) {
    context_.logger()->info("{}: {} Dateien über {} von {} Verbindungen", labels_.batch,
                            entries_.size(), connections_used(), asked_);
  }
}

}  // namespace tavrin
