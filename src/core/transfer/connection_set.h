#pragma once
#include "core/base/internal_only.h"

// The server connections of one run, handed from phase to phase: the
// listing's connections carry the uploads, the deletions and the folders'
// removal, instead of each phase logging in anew. Connections log in at
// once, through one LoginGate: the credentials leave one connection first,
// the others once it was accepted, and a refused login is the refusal of
// every connection of the set (a locked account hears one wrong password).
// Every member may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/transport/login_gate.h"
#include "core/transport/transport.h"

namespace tavrin {

class RunContext;

class ConnectionSet {
 public:
  // `context` and `profile` outlive the set.
  ConnectionSet(const RunContext& context, const Profile& profile);
  // Waits for the openings under way and closes the idle connections.
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Starts opening, each on a thread of its own and all at once, as many
  // connections as it takes for `count` (at most MAX_PARALLEL_CONNECTIONS)
  // to be idle or on their way. `credential` outlives the set.
  void reserve(std::size_t count, const Credential& credential);

  // An idle connection; else, while openings are under way, the next one
  // to open; else the failure of one that did not, thrown (each told
  // once). None when there is nothing of these, or once `stop` is
  // requested. Throws Interrupted on the run's request.
  [[nodiscard]] std::unique_ptr<Transport> take(const CancelToken* stop = nullptr);

  // A new connection, opened on the caller's thread through the set's
  // gate. Throws what opening throws (at once once a login was refused).
  [[nodiscard]] std::unique_ptr<Transport> open(const Credential& credential);

  // take, else open.
  [[nodiscard]] std::unique_ptr<Transport> take_or_open(const Credential& credential);

  // A connection whose work ended well goes back, idle, with the spares its
  // listing left open; what it was told to report to is forgotten. One
  // whose last operation failed must be closed instead.
  void give_back(std::unique_ptr<Transport> transport) noexcept;

  // For a listing over several connections (Transport::set_connection_source):
  // the set's idle connections and those on their way; none once there
  // are no more.
  [[nodiscard]] ConnectionSource source();

  // One connection for one phase: closed at the end of the scope unless
  // given back, so that a failure never returns it.
  class Lease {
   public:
    Lease(ConnectionSet& set, std::unique_ptr<Transport> transport)
        : set_(set), transport_(std::move(transport)) {}
    ~Lease() {
      if (transport_) {
        transport_->close();
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    [[nodiscard]] Transport& operator*() const noexcept { return *transport_; }
    [[nodiscard]] Transport* operator->() const noexcept { return transport_.get(); }
    void give_back() noexcept { set_.give_back(std::move(transport_)); }

   private:
    ConnectionSet& set_;
    std::unique_ptr<Transport> transport_;
  };

 private:
  void run_opener(const Credential& credential) noexcept;

  const RunContext& context_;
  const Profile& profile_;
  const std::shared_ptr<LoginGate> gate_ = std::make_shared<LoginGate>();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Transport>> idle_;
  // Openings that failed, each told to one taker.
  std::deque<std::exception_ptr> failures_;
  std::size_t opening_ = 0;
  std::vector<std::thread> openers_;
};

}  // namespace tavrin
