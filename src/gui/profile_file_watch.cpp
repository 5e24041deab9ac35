/*
 * Turns a flurry of file and folder notifications into one late callback. Each signal renews the
 * watches through follow() and restarts a single-shot timer; the timeout renews them once more and
 * then calls changed_.
 */
#include "gui/profile_file_watch.h"

#include <QFileInfo>

#include "platform/utf8_path.h"

namespace tavrin::gui {
namespace {

// A save writes, renames and removes its lock within moments; one reload
// for all of it.
constexpr int kSettleMs = 150;

}  // namespace

ProfileFileWatch::ProfileFileWatch(const std::filesystem::path& file, std::function<void()> changed)
    : file_(QString::fromStdString(platform::utf8_from_path(file))),
      folder_(QString::fromStdString(platform::utf8_from_path(file.parent_path()))),
      changed_(std::move(changed)) {
  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, [this] {
    follow();
    changed_();
  });
  const auto changed_now = [this](const QString&) {
    follow();
    // start() on a running timer begins the wait again: signals at 0 and 100 ms give one callback
    // at about 250 ms.
    settle_.start();
  };
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, changed_now);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, changed_now);
  follow();
}

// QFileSystemWatcher drops a path once it is removed or renamed, so this runs after every signal
// and adds back only what exists and is not yet watched.
void ProfileFileWatch::follow() {
  if (QFileInfo::exists(folder_) && !watcher_.directories().contains(folder_)) {
    watcher_.addPath(folder_);
  }
  if (QFileInfo::exists(file_) && !watcher_.files().contains(file_)) {
    watcher_.addPath(file_);
  }
}

}  // namespace tavrin::gui
