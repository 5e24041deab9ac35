#include "core/local/scanner_walker.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/base/cancel.h"
#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "core/base/text.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

OsError listing_error(const fs::path& path, const std::error_code& ec) {
  return os_error(ec.value(),
                  "Ordner kann nicht gelesen werden: " + printable(platform::utf8_from_path(path)));
}

// A folder that is gone, or has become something other than a folder (a
// link, a file), since its parent was listed: it has nothing to contribute.
bool vanished(const std::error_code& ec) {
  return ec.value() == ENOENT || ec.value() == ENOTDIR || ec.value() == ELOOP;
}

// Sorts by folded name. Equal folded names are rare (only case-sensitive file
// systems have them); ordering them by their bytes keeps scans repeatable.
void sort_by_folded_name(std::vector<WalkItem>& items) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    keys.emplace_back(fold_case(items[i].name), i);
  }
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const int order = a.first.compare(b.first);
    return order != 0 ? order < 0 : items[a.second].name < items[b.second].name;
  });
  std::vector<WalkItem> sorted;
  sorted.reserve(items.size());
  for (const auto& key : keys) {
    sorted.push_back(std::move(items[key.second]));
  }
  items = std::move(sorted);
}

}  // namespace

ExcludeRules::ExcludeRules(const std::vector<std::string>& patterns) {
  for (const std::string& raw : patterns) {
    if (!is_valid_utf8(raw)) {
      throw ValueError("Ausschlussmuster ist kein gültiges UTF-8: " + printable(raw));
    }
    std::string pattern = raw;
    std::replace(pattern.begin(), pattern.end(), '\\', '/');
    std::string folded = fold_case(pattern);
    std::optional<std::string> folder;
    if (folded.ends_with("/**")) {
      std::string_view stem(folded);
      stem.remove_suffix(3);
      while (stem.ends_with('/')) {
        stem.remove_suffix(1);
      }
      folder = std::string(stem);
    }
    rules_.push_back({WildcardPattern(folded), std::move(folder)});
  }
}

bool ExcludeRules::excludes(std::string_view folded_name) const {
  if (rules_.empty()) {
    return false;
  }
  std::string with_slashes;
  if (folded_name.find('\\') != std::string_view::npos) {
    with_slashes = folded_name;
    std::replace(with_slashes.begin(), with_slashes.end(), '\\', '/');
    folded_name = with_slashes;
  }
  const std::size_t slash = folded_name.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? folded_name : folded_name.substr(slash + 1);
  for (const Rule& rule : rules_) {
    if (rule.pattern.matches(folded_name) || rule.pattern.matches(last)) {
      return true;
    }
    // "build/**" names the folder "build" too, so the walk prunes it.
    if (rule.folder && folded_name == *rule.folder) {
      return true;
    }
  }
  return false;
}

Exclusions::Exclusions(const std::vector<std::string>& patterns) : patterns_(patterns) {}

Exclusions::Exclusions(const std::vector<std::string>& patterns, IgnoreRules ignore,
                       std::string place)
    : patterns_(patterns), ignore_(std::move(ignore)), place_(std::move(place)) {
  if (!place_.empty()) {
    excludes_all_ = ignore_.hides(std::string_view(place_).substr(0, place_.size() - 1), true);
  }
}

bool Exclusions::excludes_entry(std::string_view name, std::string_view folded,
                                bool is_folder) const {
  if (patterns_.excludes(folded)) {
    return true;
  }
  if (place_.empty() && !is_folder && name == IGNORE_FILE_NAME) {
    return true;
  }
  if (ignore_.empty()) {
    return false;
  }
  if (place_.empty()) {
    return ignore_.hides_entry(name, is_folder);
  }
  std::string in_profile = place_;
  in_profile += name;
  return ignore_.hides_entry(in_profile, is_folder);
}

bool Exclusions::excludes(std::string_view name, bool is_folder) const {
  if (excludes_all_) {
    return true;
  }
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    const std::string_view folder = name.substr(0, slash);
    if (excludes_entry(folder, fold_case(folder), true)) {
      return true;
    }
  }
  return excludes_entry(name, fold_case(name), is_folder);
}

Exclusions exclusions_for(const Profile& profile, const fs::path& folder,
                          const IgnoreRules* ignore) {
  const fs::path top = profile.local_path();
  std::string place = platform::generic_utf8_from_path(folder.lexically_relative(top));
  place = place == "." || place.empty() ? std::string() : place + "/";
  return Exclusions(profile.exclude_patterns, ignore != nullptr ? *ignore : IgnoreRules::load(top),
                    std::move(place));
}

Walker::Walker(fs::path root, const Exclusions& rules, bool with_meta, const CancelToken* cancel,
               std::vector<std::string>* notes, std::size_t expected_files)
    : root_(std::move(root)), rules_(rules), with_meta_(with_meta), cancel_(cancel), notes_(notes) {
  items_.reserve(expected_files);
}

std::vector<WalkItem> Walker::run() {
  if (rules_.excludes_all()) {
    return {};
  }
  std::error_code ec;
  platform::Folder top = platform::Folder::open(root_, ec);
  if (ec) {
    if (vanished(ec)) {
      return {};
    }
    throw listing_error(root_, ec);
  }
  const std::size_t first_note = notes_ != nullptr ? notes_->size() : 0;
  visit(top, "", "");
  if (entered_git_ && notes_ != nullptr) {
    notes_->emplace_back(GIT_FOLDER_NOTE);
  }
  if (notes_ != nullptr) {
    std::sort(notes_->begin() + static_cast<std::ptrdiff_t>(first_note), notes_->end());
  }
  // Each folder's entries were taken in sorted order, which sorts the
  // whole list, unless two sibling folders fold to the same name and
  // their contents interleave.
  if (folded_twins_) {
    sort_by_folded_name(items_);
  }
  std::sort(links_.begin(), links_.end());
  return std::move(items_);
}

void Walker::visit(const platform::Folder& folder, const std::string& rel,
                   const std::string& rel_key) {
  throw_if_cancelled(cancel_);
  std::error_code ec;
  const platform::Folder::Identity identity = folder.identity(ec);
  if (!ec) {
    if (std::find(ancestors_.begin(), ancestors_.end(), identity) != ancestors_.end()) {
      return;  // a folder mounted inside itself: entering it would never end
    }
    ancestors_.push_back(identity);
  }
  const bool pushed = !ec;
  const auto leave = [&] {
    if (pushed) {
      ancestors_.pop_back();
    }
  };

  std::vector<platform::FolderEntry> entries = folder.list(ec);
  if (ec) {
    leave();
    if (vanished(ec)) {
      return;
    }
    throw listing_error(rel.empty() ? root_ : root_ / platform::path_from_utf8(rel), ec);
  }

  const std::string prefix = rel.empty() ? std::string() : rel + "/";
  const std::string key_prefix = rel.empty() ? std::string() : rel_key + "/";
  std::vector<Child> children;
  children.reserve(entries.size());
  for (platform::FolderEntry& entry : entries) {
    if (entry.kind == platform::EntryKind::link) {
      // Never followed, never uploaded; counted so the run can say so.
      const std::string name = to_valid_utf8(entry.name);
      if (!excluded(prefix, key_prefix, name, fold_case(name), /*is_folder=*/false)) {
        links_.push_back(prefix + name);
      }
      continue;
    }
    if (entry.kind != platform::EntryKind::file && entry.kind != platform::EntryKind::folder) {
      continue;
    }
    if (!is_valid_utf8(entry.name)) {
      // The patterns still apply, so a user can silence the note by
      // excluding the entry.
      const std::string shown = to_valid_utf8(entry.name);
      if (!excluded(prefix, key_prefix, shown, fold_case(shown),
                    entry.kind == platform::EntryKind::folder) &&
          notes_ != nullptr) {
        notes_->push_back("Name ist kein gültiges UTF-8, übersprungen: " +
                          printable(platform::utf8_from_path(
                              root_ / platform::path_from_utf8(prefix + entry.name))));
      }
      continue;
    }
    std::string folded = fold_case(entry.name);
    const bool is_folder = entry.kind == platform::EntryKind::folder;
    if (excluded(prefix, key_prefix, entry.name, folded, is_folder)) {
      continue;
    }
    if (entry.name.find('\\') != std::string::npos) {
      // An ordinary character here, but a separator on Windows and a
      // mapping hazard on servers: as "a/b" it would stand for another file.
      if (notes_ != nullptr) {
        notes_->push_back("Name enthält einen Backslash, übersprungen: " +
                          printable(platform::utf8_from_path(
                              root_ / platform::path_from_utf8(prefix + entry.name))));
      }
      continue;
    }
    if (is_folder) {
      folded += '/';
      entered_git_ = entered_git_ || entry.name == ".git";
    }
    children.push_back({std::move(entry.name), std::move(folded), is_folder, entry.meta});
  }
  entries = {};
  // A folder's name sorts as if followed by "/", since that is how every
  // name below it continues.
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
    const int order = a.sort_key.compare(b.sort_key);
    return order != 0 ? order < 0 : a.entry < b.entry;
  });
  for (std::size_t i = 1; i < children.size() && !folded_twins_; ++i) {
    folded_twins_ = children[i].folder && children[i].sort_key == children[i - 1].sort_key;
  }

  for (Child& child : children) {
    std::string name = prefix + child.entry;
    if (!child.folder) {
      // The one metadata reading an unchanged file costs, taken here while
      // its folder is open, and only for files the patterns kept.
      if (with_meta_ && !child.meta) {
        child.meta = folder.file_meta(child.entry);
      }
      items_.push_back({std::move(name), child.meta});
      continue;
    }
    if (depth_ + 1 > MAX_FOLDER_DEPTH) {
      // One note for the whole subtree; it does not stop the run.
      if (notes_ != nullptr) {
        notes_->push_back(
            "Ordner liegt tiefer als " + std::to_string(MAX_FOLDER_DEPTH) +
            " Ebenen, ausgelassen: " +
            printable(platform::utf8_from_path(root_ / platform::path_from_utf8(name))));
      }
      continue;
    }
    platform::Folder sub = folder.open_child(child.entry, ec);
    if (ec) {
      if (vanished(ec)) {
        continue;
      }
      leave();
      throw listing_error(root_ / platform::path_from_utf8(name), ec);
    }
    child.sort_key.pop_back();
    ++depth_;
    visit(sub, name, key_prefix + child.sort_key);
    --depth_;
  }
  leave();
}

bool Walker::excluded(const std::string& prefix, const std::string& key_prefix,
                      const std::string& entry, const std::string& folded_entry, bool is_folder) {
  scratch_.assign(key_prefix);
  scratch_ += folded_entry;
  name_scratch_.assign(prefix);
  name_scratch_ += entry;
  return rules_.excludes_entry(name_scratch_, scratch_, is_folder);
}

}  // namespace tavrin
