#include "support/memory_credential_backend.h"

#include <system_error>

#include "core/base/errors.h"

namespace tavrin::test {

void MemoryCredentialBackend::throw_if_failing(std::unique_lock<std::mutex>& lock) {
  released_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
  if (!failure_.empty()) {
    throw OsError(failure_, std::make_error_code(std::errc::host_unreachable));
  }
}

void MemoryCredentialBackend::write(const std::string& target, const std::string& username,
                                    const std::string& password) {
  std::unique_lock lock(mutex_);
  throw_if_failing(lock);
  ++writes_;
  entries_.insert_or_assign(target, Credential{username, password});
}

std::optional<Credential> MemoryCredentialBackend::read(const std::string& target) {
  std::unique_lock lock(mutex_);
  throw_if_failing(lock);
  ++reads_;
  const auto it = entries_.find(target);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::map<std::string, Credential> MemoryCredentialBackend::entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

int MemoryCredentialBackend::writes() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

int MemoryCredentialBackend::reads() const {
  const std::lock_guard lock(mutex_);
  return reads_;
}

void MemoryCredentialBackend::hold(bool held) {
  {
    const std::lock_guard lock(mutex_);
    held_ = held;
  }
  released_.notify_all();
}

void MemoryCredentialBackend::fail_with(const std::string& message) {
  const std::lock_guard lock(mutex_);
  failure_ = message;
}

}  // namespace tavrin::test
