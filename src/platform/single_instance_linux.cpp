// The single-instance guard on Linux: an exclusive flock on a per-user file.
// The kernel drops it with the last descriptor, so a crashed window never
// blocks the next start.

#include "platform/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/errors.h"
#include "platform/files.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace tavrin::platform {
namespace {

constexpr const char* kLockName = "tavrin-gui.lock";

// A folder below the temporary folder that only this user can enter. One
// that exists already must be ours and closed to others, or another user
// could hold our guard or swap the file under us.
fs::path private_temp_folder() {
  const auto tmp = get_env("TMPDIR");
  const fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  const fs::path dir = base / ("tavrin-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw os_error(
        errno, "Ordner für die Einzelinstanz-Sperre kann nicht angelegt werden: " + dir.string());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    throw os_error(errno, "Ordner für die Einzelinstanz-Sperre ist nicht lesbar: " + dir.string());
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    throw OsError(
        "Ordner für die Einzelinstanz-Sperre gehört nicht allein diesem Benutzer: " + dir.string(),
        std::make_error_code(std::errc::permission_denied));
  }
  return dir;
}

}  // namespace

fs::path SingleInstance::default_lock_file() {
  const auto runtime = get_env("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && fs::is_directory(*runtime)) {
    return fs::path(*runtime) / kLockName;
  }
  return private_temp_folder() / kLockName;
}

SingleInstance::SingleInstance() = default;

SingleInstance::SingleInstance(fs::path lock_file) : lock_file_(std::move(lock_file)) {}

SingleInstance::~SingleInstance() {
  release();
}

bool SingleInstance::acquire() {
  if (file_) {
    return true;
  }
  if (lock_file_.empty()) {
    lock_file_ = default_lock_file();
  }
  auto file = std::make_unique<LockableFile>(lock_file_);
  if (!file->try_lock()) {
    return false;
  }
  file_ = std::move(file);
  return true;
}

void SingleInstance::release() noexcept {
  file_.reset();
}

}  // namespace tavrin::platform
