#include "support/held_profile_update.h"

#include "core/state/storage.h"

namespace tavrin::test {

HeldProfileUpdate::HeldProfileUpdate(const AppPaths& paths,
                                     std::function<void(std::vector<Profile>&)> change) {
  std::future<void> entered = inside_.get_future();
  thread_ = std::thread(
      [this, paths, change = std::move(change), finish = finish_.get_future()]() mutable {
        bool held = false;
        try {
          (void)ProfileStore(paths).update([&](std::vector<Profile>& list) {
            change(list);
            held = true;
            inside_.set_value();
            finish.wait();
          });
        } catch (...) {
          if (!held) {
            inside_.set_exception(std::current_exception());
          }
        }
      });
  try {
    entered.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

HeldProfileUpdate::~HeldProfileUpdate() {
  release();
}

void HeldProfileUpdate::release() {
  if (thread_.joinable()) {
    finish_.set_value();
    thread_.join();
  }
}

}  // namespace tavrin::test
