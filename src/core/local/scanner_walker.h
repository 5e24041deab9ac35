#pragma once
#include "core/base/internal_only.h"

// The folder scanner's walk of a tree and the exclusion rules it prunes by,
// for the scanner alone: the other parts walk folders through scanner.h.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local/scanner.h"
#include "platform/directory.h"

namespace tavrin {

class CancelToken;

struct WalkItem {
  std::string name;  // relative, "/"-joined, as listed
  std::optional<platform::FileMeta> meta;
};

// The walk behind iter_files and scan: top-down, each folder entered through
// its parent without following links, files collected with their metadata
// when the caller needs it.
class Walker {
 public:
  Walker(std::filesystem::path root, const Exclusions& rules, bool with_meta,
         const CancelToken* cancel, std::vector<std::string>* notes,
         std::size_t expected_files = 0);

  std::vector<WalkItem> run();

  // The links the walk left out, by relative name, sorted: those no
  // pattern excludes, outside excluded folders.
  [[nodiscard]] std::vector<std::string> links() const { return links_; }

 private:
  struct Child {
    std::string entry;     // name inside its parent, as listed
    std::string sort_key;  // folded, with "/" after a folder's name
    bool folder = false;
    std::optional<platform::FileMeta> meta;
  };

  void visit(const platform::Folder& folder, const std::string& rel, const std::string& rel_key);
  bool excluded(const std::string& prefix, const std::string& key_prefix, const std::string& entry,
                const std::string& folded_entry, bool is_folder);

  std::filesystem::path root_;
  const Exclusions& rules_;
  std::string scratch_;       // reused for every folded name the patterns test
  std::string name_scratch_;  // and for every exact one the ignore file tests
  bool with_meta_;
  const CancelToken* cancel_;
  std::vector<std::string>* notes_;
  std::vector<platform::Folder::Identity> ancestors_;
  std::size_t depth_ = 0;  // of the folder being visited below the root
  std::vector<WalkItem> items_;
  std::vector<std::string> links_;
  bool folded_twins_ = false;  // sibling folders whose names fold alike
  bool entered_git_ = false;   // a folder ".git" nothing excludes
};

}  // namespace tavrin
