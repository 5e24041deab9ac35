#pragma once
// Hears from the system when anything below a folder changes, so a monitor
// can leave an unchanged tree alone instead of reading it again. Linux
// watches each folder with inotify; Windows can watch the whole tree with
// one ReadDirectoryChangesW handle. Either way the answer may only err
// towards "changed": when the system cannot vouch for a quiet tree (events
// lost, no more watches to be had, the folder itself moved or removed), the
// watch says so and wants to be made anew.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace tavrin::platform {

class TreeWatch {
 public:
  virtual ~TreeWatch() = default;

  // True when something below the root may have changed since the previous
  // call, or since the watch began. Never waits. Folders that appear below
  // the root are watched from here on.
  [[nodiscard]] virtual bool take_changes() = 0;

  // True once the watch can no longer tell a quiet tree from a changed one;
  // take_changes() then keeps answering true.
  [[nodiscard]] virtual bool broken() const = 0;
};

// True for a folder below the root (given by its name relative to the
// root, components joined by "/") whose content does not matter.
using SkipFolder = std::function<bool(std::string_view relative)>;

// Watches `root` and every folder below it that is not a link and not
// skipped. Nothing when the system offers no watch for it at all; a watch
// that ran out of system resources comes back broken.
[[nodiscard]] std::unique_ptr<TreeWatch> watch_tree(const std::filesystem::path& root,
                                                    SkipFolder skip = {});

}  // namespace tavrin::platform
