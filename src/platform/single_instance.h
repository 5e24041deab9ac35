#pragma once
// Keeps a second desktop window of Tavrin from opening for the same user:
// two windows would overwrite each other's saves of the profile file.

#include <filesystem>
#include <memory>

namespace tavrin::platform {

class LockableFile;

class SingleInstance {
 public:
  // A guard over the file of this user; not held yet.
  SingleInstance();
  // A guard over `lock_file` (tests use their own).
  explicit SingleInstance(std::filesystem::path lock_file);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the guard, false when another process
  // holds it. The system frees it when the holder ends, however it ends.
  // Throws OsError when the guard file cannot be made.
  [[nodiscard]] bool acquire();
  // Gives the guard back; without holding it nothing happens.
  void release() noexcept;

  [[nodiscard]] const std::filesystem::path& lock_file() const { return lock_file_; }

  // The guard file of this user: in $XDG_RUNTIME_DIR, else in a folder of
  // the user's own (mode 0700) below the temporary folder. Throws OsError
  // when that folder exists but belongs to somebody else or is open to others.
  [[nodiscard]] static std::filesystem::path default_lock_file();

 private:
  std::filesystem::path lock_file_;
  std::unique_ptr<LockableFile> file_;
};

}  // namespace tavrin::platform
