#pragma once
// Keeps a second desktop window of Tavrin from opening for the same user:
// two windows would overwrite each other's saves of the profile file.
// Linux guards with an exclusive lock on a per-user file; Windows with a
// named mutex of the log-on session, whose name the guard file only selects
// (no file is made there).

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
  // (or another guard in this one) holds it. The system frees it when the
  // holder ends, however it ends. Throws OsError when the guard file (the
  // mutex on Windows) cannot be made.
  [[nodiscard]] bool acquire();
  // Gives the guard back; without holding it nothing happens.
  void release() noexcept;

  [[nodiscard]] const std::filesystem::path& lock_file() const { return lock_file_; }

  // The guard file of this user. Linux: in $XDG_RUNTIME_DIR, else in a
  // folder of the user's own (mode 0700) below the temporary folder; throws
  // OsError when that folder exists but belongs to somebody else or is open
  // to others. Windows: a name in the user's temporary folder that stands
  // for the mutex "Local\Pellmoor.Tavrin"; any other file gives a mutex of
  // its own name.
  [[nodiscard]] static std::filesystem::path default_lock_file();

 private:
  std::filesystem::path lock_file_;
#ifdef _WIN32
  void* mutex_ = nullptr;  // the mutex's HANDLE while held
#else
  std::unique_ptr<LockableFile> file_;
#endif
};

}  // namespace tavrin::platform
