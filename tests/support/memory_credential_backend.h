#pragma once
// A credential backend in memory, for tests of code that looks up or stores
// passwords without a system service.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_backend.h"

namespace tavrin::test {

class MemoryCredentialBackend final : public platform::CredentialBackend {
 public:
  void write(const std::string& target, const std::string& username,
             const std::string& password) override;
  [[nodiscard]] std::optional<Credential> read(const std::string& target) override;

  // Every stored entry by target name.
  [[nodiscard]] std::map<std::string, Credential> entries() const;
  // How many writes reached the backend.
  [[nodiscard]] int writes() const;
  // How many reads reached the backend.
  [[nodiscard]] int reads() const;
  // From now on every write and read throws OsError with `message`; an
  // empty message ends that.
  void fail_with(const std::string& message);
  // While held, every call waits (10 s at most), as a keyring whose
  // process was stopped keeps its callers waiting.
  void hold(bool held);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Credential> entries_;  // guarded by mutex_
  int writes_ = 0;                             // guarded by mutex_
  int reads_ = 0;                              // guarded by mutex_
  std::string failure_;                        // guarded by mutex_
  bool held_ = false;                          // guarded by mutex_
  std::condition_variable released_;
  // Waits while held; then throws when failing. `lock` holds mutex_.
  void throw_if_failing(std::unique_lock<std::mutex>& lock);
};

}  // namespace tavrin::test
