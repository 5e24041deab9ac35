#pragma once
#include "core/base/internal_only.h"

// Moves the entries of one batch over up to N server connections at once.
// Each worker holds its connection, taken from a ConnectionSet (the run's,
// or the pool's own) and given back when its work is done, and follows the
// batch's TransferPolicy for its entries; the caller takes the outcomes
// one by one as they complete, on its own thread, so recording them needs
// no locks.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/transfer/connection_set.h"
#include "core/transport/transport.h"

namespace tavrin {

class RunContext;
class TemporaryLedger;

// A file to transfer: the local file (ignored by deletions) and its
// profile-relative name.
struct TransferEntry {
  TransferEntry(std::filesystem::path local_file, std::string profile_name,
                std::optional<std::uint64_t> planned_size = std::nullopt)
      : local(std::move(local_file)), name(std::move(profile_name)), size(planned_size) {}

  std::filesystem::path local;
  std::string name;
  // The local file's size as planned, when known; only files known to be
  // small go in groups.
  std::optional<std::uint64_t> size;
  // The SHA-256 the bytes sent must have (as recorded); empty when the
  // caller has none.
  std::string sha256;
  // False for a file the server is not expected to have yet.
  bool may_replace = true;
  // Set by the pool for each attempt when the batch keeps a ledger of its
  // temporary copies.
  std::string temporary_token;
  // Its position in the batch, set by the pool: lets a caller keep what it
  // learns of an entry beside its own list, and put results back in order.
  std::size_t index = 0;
};

// How one entry ended: the remote path on success, else the last error.
struct TransferOutcome {
  std::filesystem::path local;
  std::string name;
  std::optional<std::string> remote;
  std::string error;
  std::size_t index = 0;  // the entry's position in the batch
  // Failed only because the local file changed while it was read, on every
  // attempt: it is still being written, not refused by the server.
  bool source_changed = false;
  // Failed because the server could not be reached: left untried, or its
  // own connections all failed. The pool names these once, in its notes.
  bool unreachable = false;

  [[nodiscard]] bool ok() const { return remote.has_value(); }
};

// How a batch treats failures. The defaults are the retry policy of uploads
// and deletions.
struct TransferPolicy {
  // Attempts per entry, 1 s, 2 s, ... apart, each on a fresh connection.
  int attempts = 3;
  // After the first entry that failed no worker takes another; entries
  // already in flight finish and come back as outcomes.
  bool stop_after_failure = false;
  // A connection that cannot be opened for an entry ends the batch with
  // that error instead of failing the entry. Extra connections a server
  // refuses stay no failure either way.
  bool open_failure_ends_batch = false;
  // Logs in with this credential, which outlives the pool, instead of
  // reading the credential store.
  const Credential* credential = nullptr;
  // Names every attempt's temporary copy, noted before the copy exists;
  // outlives the pool.
  TemporaryLedger* temporaries = nullptr;
  // Hands over an open connection the caller has left from earlier work
  // (or none), so the first worker starts without logging in again;
  // asked, from the workers' threads, before every new connection.
  std::function<std::unique_ptr<Transport>()> take_open = {};
  // The run's connections, which outlive the pool: the workers start on
  // those it has open and give them back when their work is done; none:
  // the pool has a set of its own.
  ConnectionSet* connections = nullptr;
};

class WorkerPool {
 public:
  // What a worker does with one entry over its open transport; returns the
  // remote path. Runs on the worker's thread.
  using Work = std::function<std::string(Transport&, const TransferEntry&)>;
  // What a worker does with several small entries at once, when the
  // transport gains by it (Transport::upload_group_limit); one result per
  // entry, in order.
  using GroupWork =
      std::function<std::vector<UploadItemResult>(Transport&, const std::vector<UploadItem>&)>;
  // Files up to this size may go in a group.
  static constexpr std::uint64_t MAX_GROUP_FILE_SIZE = 256 * 1024;
  // Hears how far the current file of a worker has come; sent 0 when the
  // worker is done with a file. Called from the workers' threads.
  using WorkerProgress = std::function<void(std::size_t worker, std::uint64_t sent)>;
  // Hears that a worker took entries [first, first + count) in hand.
  // Called from the workers' threads.
  using WorkerStart = std::function<void(std::size_t worker, std::size_t first, std::size_t count)>;

  // How the application log names what the pool does.
  struct Labels {
    std::string attempt;  // starts a failed attempt's warning: "Upload", "Lösch"
    std::string batch;    // names the batch: "Upload", "Löschen"
  };

  // `connections` is clamped to 1..MAX_PARALLEL_CONNECTIONS and to the
  // number of entries.
  WorkerPool(const RunContext& context, const Profile& profile, std::vector<TransferEntry> entries,
             Work work, Labels labels, std::int64_t connections, GroupWork group_work = {},
             TransferPolicy policy = {});
  // Stops the workers after their current entry and waits for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The outcome of the next entry to complete, or nothing when all are done.
  // With one connection the next transfer starts only when this is called.
  // Transfer failures come back as outcomes; Interrupted and errors the
  // engine cannot recover from are thrown once every worker has stopped.
  [[nodiscard]] std::optional<TransferOutcome> next();

  // Set before the first next().
  void follow_uploads(WorkerProgress progress) { progress_ = std::move(progress); }
  // Set before the first next().
  void follow_starts(WorkerStart starts) { starts_ = std::move(starts); }

  // The transports' notes so far, each text once, in the order first told,
  // then the one on files written in place, if any; last, when the server
  // could not be reached, the one note that says so.
  [[nodiscard]] std::vector<std::string> notes() const;

  // Once the server could not be reached: the note naming the cause and the
  // files left for the next run.
  [[nodiscard]] std::optional<std::string> unreachable_note() const;

  // How many connections were open at some point so far.
  [[nodiscard]] std::size_t connections_used() const;

 private:
  struct Worker {
    std::size_t index = 0;
    std::unique_ptr<Transport> transport;
    bool connected_once = false;
    // Why the first connection failed, when no other one could be opened
    // either: the first attempt at the worker's first entry.
    std::exception_ptr failed_first;
  };

  const RunContext& context_;
  const Profile& profile_;
  std::vector<TransferEntry> entries_;
  Work work_;
  GroupWork group_work_;
  Labels labels_;
  TransferPolicy policy_;
  // The pool's own connections when the caller lends none; outlives the
  // workers.
  std::optional<ConnectionSet> own_connections_;
  std::size_t asked_;   // connections the profile or the caller asked for
  std::size_t wanted_;  // at most one per entry
  WorkerProgress progress_;
  WorkerStart starts_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t taken_ = 0;      // entries handed to workers
  std::size_t delivered_ = 0;  // outcomes handed to the caller
  std::deque<TransferOutcome> completed_;
  std::exception_ptr fatal_;
  bool stopping_ = false;
  std::size_t connected_ = 0;   // workers that had a connection open
  std::size_t running_ = 0;     // worker threads not yet ended
  std::size_t connecting_ = 0;  // worker threads opening their first connection
  std::vector<std::string> notes_;
  std::size_t opens_ = 0;  // connections opened, every one counted
  // Why the server counts as unreachable; empty while it does not.
  std::string unreachable_;
  std::size_t unreached_ = 0;               // outcomes marked unreachable
  std::set<std::string> written_in_place_;  // for a server refusing renames
  std::string rename_refusal_;              // how it refused the first time

  std::once_flag credential_once_;
  std::optional<Credential> credential_;
  std::string credential_error_;

  Worker inline_worker_;  // the only worker when there is one connection
  std::vector<std::thread> threads_;
  std::function<void(const std::function<void()>&)> thread_scope_;
  bool started_ = false;
  bool finished_ = false;

  void start();
  void run_worker(std::size_t index);
  // Opens a worker thread's first connection, at the same time as the
  // others open theirs; false when there is nothing left to do, or the
  // server refuses it while another connection stands or is on its way
  // (the batch goes on with those).
  bool join_in(Worker& worker);
  ConnectionSet& connections();
  // Gives the worker's connection back to the set once its work is done.
  void give_back(Worker& worker) noexcept;
  void close_own_connections() noexcept;
  // Takes entries until none are left or the pool stops.
  void work_off(Worker& worker);
  // Takes the next entry, or a group of small ones when the worker's
  // connection moves them faster together, and transfers it; its outcomes
  // go to completed_. False when nothing was left.
  bool take_and_transfer(Worker& worker);
  // The entry's whole retry policy on the worker's connection, from
  // attempt `first_attempt` on (the earlier ones failed in a group and
  // their wait is over; `changed_before`: all of them because the file
  // changed while it was read).
  TransferOutcome transfer(Worker& worker, const TransferEntry& entry, int first_attempt = 1,
                           bool changed_before = true);
  // Entries [first, first + count) in one group as the first attempt of
  // each; the failed ones go on one by one with the retry policy.
  void transfer_group(Worker& worker, std::size_t first, std::size_t count);
  void complete(TransferOutcome outcome);
  // The cause once the server counts as unreachable, else empty.
  [[nodiscard]] std::string unreachable_cause() const;
  // Marks the server unreachable, after `connect_failures` of an entry's
  // attempts in a row found no server and no connection opened anywhere
  // since the first of them (`opens_before`); true when it now counts so.
  bool judge_unreachable(int connect_failures, std::size_t opens_before, const std::string& cause);
  // True once a failure stopped a batch that stops at its first failure.
  [[nodiscard]] bool stopped_by_failure() const;
  // Gives up the worker's connection after a failure.
  static void drop(Worker& worker) noexcept;
  void warn_attempt(int attempt, const std::string& name, const std::string& error) const;
  // Builds and opens the worker's transport; throws what opening throws.
  void connect(Worker& worker);
  // connect for a batch whose open failures end it: gives the half-built
  // transport up before the error leaves.
  void connect_or_end(Worker& worker);
  const Credential& credential();
  void stop_and_join() noexcept;
  void log_connections() const;
};

}  // namespace tavrin
