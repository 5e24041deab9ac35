#pragma once
// A writer of the profile file caught in the middle of its save, as the
// window is while another writer starts: for tests of writers that meet.

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "core/model/models.h"
#include "core/state/paths.h"

namespace tavrin::test {

// Runs ProfileStore::update with `change` on a thread of its own and
// returns once `change` has run: from then until release() the update
// holds the profile file's lock and has not saved yet. What fails before
// that (a busy lock, `change` itself) is thrown here.
class HeldProfileUpdate {
 public:
  HeldProfileUpdate(const AppPaths& paths, std::function<void(std::vector<Profile>&)> change);
  // Releases, so a failing test cannot leave the thread waiting.
  ~HeldProfileUpdate();
  HeldProfileUpdate(const HeldProfileUpdate&) = delete;
  HeldProfileUpdate& operator=(const HeldProfileUpdate&) = delete;

  // Lets the update save and waits until it has.
  void release();

 private:
  std::promise<void> inside_;
  std::promise<void> finish_;
  std::thread thread_;
};

}  // namespace tavrin::test
