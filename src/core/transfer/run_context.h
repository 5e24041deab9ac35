#pragma once
// What a run borrows from whoever starts it: the folders, the credential
// lookup, how a connection is made, the cancellation, the logs and the
// pause between attempts. The pool, the batches and the publication run
// know their starter only through this, so they need not know the engine.

#include <chrono>
#include <functional>

#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/state/logging_utils.h"
#include "core/state/paths.h"
#include "core/transport/transport.h"

namespace tavrin {

class CancelToken;

class RunContext {
 public:
  // Wraps the body of each worker thread of a batch.
  using WorkerScope = std::function<void(const std::function<void()>& body)>;
  // Called on the thread that starts a batch; the scope it returns carries
  // that thread's context (thread-locals) into the batch's worker threads.
  using WorkerScopeFactory = std::function<WorkerScope()>;

  virtual ~RunContext() = default;

  [[nodiscard]] virtual const AppPaths& paths() const = 0;
  // The profile's stored credential; throws when there is none.
  [[nodiscard]] virtual Credential credential(const Profile& profile) const = 0;
  [[nodiscard]] virtual const TransportFactory& transport_factory() const = 0;
  [[nodiscard]] virtual const CancelToken* cancel() const = 0;
  [[nodiscard]] virtual const Logger& logger() const = 0;
  [[nodiscard]] virtual TransferLogger& transfers() const = 0;
  // Waits `wait` before the next attempt at a transfer that failed. With
  // several connections it is called from several threads at once.
  virtual void wait_before_retry(std::chrono::seconds wait) const = 0;
  [[nodiscard]] virtual const WorkerScopeFactory& worker_scope() const = 0;
};

}  // namespace tavrin
