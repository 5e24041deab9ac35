#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/tree_watch.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// Everything that changes what a scan would see. Links are not followed and
// only folders are watched.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyTreeWatch final : public TreeWatch {
 public:
  InotifyTreeWatch(int fd, fs::path root, SkipFolder skip)
      : fd_(fd), root_(std::move(root)), skip_(std::move(skip)) {}
  ~InotifyTreeWatch() override { ::close(fd_); }
  InotifyTreeWatch(const InotifyTreeWatch&) = delete;
  InotifyTreeWatch& operator=(const InotifyTreeWatch&) = delete;

  // Watches `relative` and what lies below it.
  void add_tree(const std::string& relative) {
    if (broken_) {
      return;
    }
    const fs::path folder = relative.empty() ? root_ : root_ / relative;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) {
      // Gone again or turned into a link: whatever it was, the parent's
      // event already said so. Out of watches: nothing below can be trusted.
      if (errno == ENOSPC || errno == ENOMEM || relative.empty()) {
        broken_ = true;
      }
      return;
    }
    if (relative.empty()) {
      root_wd_ = wd;
    }
    folders_[wd] = relative;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      return;  // unreadable: the scan reports it; a later chmod is an event
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      bool is_folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        std::error_code ec;
        is_folder =
            fs::symlink_status(folder / entry->d_name, ec).type() == fs::file_type::directory;
      }
      if (is_folder) {
        const std::string child =
            relative.empty() ? std::string(name) : relative + "/" + std::string(name);
        if (!skip_ || !skip_(child)) {
          add_tree(child);
        }
      }
    }
    ::closedir(dir);
  }

  bool take_changes() override {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno != EAGAIN) {
          broken_ = true;
        }
        break;
      }
      if (got == 0) {
        break;
      }
      for (ssize_t at = 0; at < got;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof(inotify_event);
        handle(event, event.len > 0 ? std::string(name) : std::string());
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
    }
    const bool changed = changed_ || broken_;
    changed_ = false;
    return changed;
  }

  [[nodiscard]] bool broken() const override { return broken_; }

 private:
  void handle(const inotify_event& event, const std::string& name) {
    if ((event.mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) != 0) {
      broken_ = true;
      return;
    }
    if (event.wd == root_wd_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
      broken_ = true;
      return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      folders_.erase(event.wd);
      return;
    }
    changed_ = true;
    const bool folder = (event.mask & IN_ISDIR) != 0;
    if (folder && (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
      // The names of the watched folders below no longer fit their places;
      // watching it all anew is simpler than following every rename.
      broken_ = true;
      return;
    }
    if (folder && (event.mask & IN_CREATE) != 0) {
      const auto parent = folders_.find(event.wd);
      if (parent == folders_.end()) {
        return;
      }
      const std::string child = parent->second.empty() ? name : parent->second + "/" + name;
      if (!skip_ || !skip_(child)) {
        add_tree(child);
      }
    }
  }

  int fd_;
  fs::path root_;
  SkipFolder skip_;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> folders_;  // watch → folder relative to the root
  bool changed_ = true;                           // nothing is known before the first question
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<TreeWatch> watch_tree(const fs::path& root, SkipFolder skip) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  auto watch = std::make_unique<InotifyTreeWatch>(fd, root, std::move(skip));
  watch->add_tree({});
  return watch;
}

}  // namespace tavrin::platform
