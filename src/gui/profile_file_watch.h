#pragma once
// Notices when the profile file changes outside the window (the command
// line, another program, an editor). A save replaces the file through a
// rename, which a watch on the file alone loses: the folder is watched too,
// and the file watched anew whenever it is back.

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <filesystem>
#include <functional>

namespace tavrin::gui {

class ProfileFileWatch final : public QObject {
 public:
  // `changed` runs on this thread once a burst of changes has settled.
  ProfileFileWatch(const std::filesystem::path& file, std::function<void()> changed);

 private:
  QString file_;
  QString folder_;
  QFileSystemWatcher watcher_;
  QTimer settle_;
  std::function<void()> changed_;
  void follow();
};

}  // namespace tavrin::gui
