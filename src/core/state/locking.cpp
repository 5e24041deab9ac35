/*
 * Maps a key to a lock file and counts as holding the lock while handle_ owns that open file.
 * acquire() sets handle_ as its last step, so a failed attempt can be repeated on the same object.
 * The destructor goes through release() as well, which does nothing when no lock is held.
 */
#include "core/state/locking.h"

#include <system_error>

#include "core/base/errors.h"
#include "core/model/models.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

ProfileLock::ProfileLock(const fs::path& lock_dir, const std::string& key)
    : path_(lock_dir / platform::path_from_utf8(slug(key) + ".lock")) {}

ProfileLock::~ProfileLock() {
  try {
    release();
  } catch (...) {
    // The file is closed either way, and with it the lock.
  }
}

void ProfileLock::acquire() {
  if (handle_) {
    throw LockBusyError("FTP-Profil wird bereits bearbeitet: " +
                        platform::utf8_from_path(path_.stem()));
  }
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) {
    throw OsError("Sperrordner kann nicht angelegt werden: " +
                      platform::utf8_from_path(path_.parent_path()) + ": " + ec.message(),
                  ec);
  }
  // Opened outside the try, so a failure here keeps its own type, while an OsError from locking or
  // writing below is reported as busy.
  auto file = std::make_unique<platform::LockableFile>(path_);
  try {
    if (!file->try_lock()) {
      throw LockBusyError("FTP-Profil wird bereits bearbeitet: " +
                          platform::utf8_from_path(path_.stem()));
    }
    if (file->size() == 0) {
      file->append("0");
    }
  } catch (const OsError&) {
    throw LockBusyError("FTP-Profil wird bereits bearbeitet: " +
                        platform::utf8_from_path(path_.stem()));
  }
  handle_ = std::move(file);
}

void ProfileLock::release() {
  if (!handle_) {
    return;
  }
  // handle_ is empty from here on, so held() is false even if unlock() throws.
  auto file = std::move(handle_);
  file->unlock();  // closing the file below drops the lock even if this throws
}

}  // namespace tavrin
