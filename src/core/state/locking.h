#pragma once
#include "core/base/internal_only.h"

// Exclusive, never-waiting locks per key, held through lock files in the
// lock folder. They are the only coordination between processes, and between
// the threads of one process, working on one state file or server endpoint.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/files.h"

namespace tavrin {

// Use as a scope: acquire() on entry, release() (or the destructor) on exit.
// No copy, no move: the lock belongs to the scope that took it.
//
// acquire() fails with LockBusyError "FTP-Profil wird bereits bearbeitet:
// {slug}" when anybody holds the key: another process, another thread, or
// this very object's owner a second time (the lock is not re-entrant). It
// fails with OsError when the lock folder or file cannot be created or
// opened. The system drops the lock with the open file, so a process that
// dies holding it leaves nothing behind that blocks the next caller.
class ProfileLock {
 public:
  ProfileLock(const std::filesystem::path& lock_dir, const std::string& key);
  ~ProfileLock();
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ProfileLock(ProfileLock&&) = delete;
  ProfileLock& operator=(ProfileLock&&) = delete;

  void acquire();
  void release();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool held() const { return handle_ != nullptr; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<platform::LockableFile> handle_;
};

// Acquires in the constructor, releases in the destructor.
class ScopedLock {
 public:
  ScopedLock(const std::filesystem::path& lock_dir, const std::string& key) : lock_(lock_dir, key) {
    lock_.acquire();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  ProfileLock lock_;
};

}  // namespace tavrin
