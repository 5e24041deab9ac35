#include "core/local/scanner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "core/base/text.h"
#include "platform/directory.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

void check_cancel(const CancelToken* cancel) {
  if (cancel != nullptr) {
    cancel->throw_if_requested();
  }
}

OsError read_error(const fs::path& path, const std::error_code& ec) {
  return os_error(ec.value(),
                  "Datei kann nicht gelesen werden: " + printable(platform::utf8_from_path(path)));
}

OsError listing_error(const fs::path& path, const std::error_code& ec) {
  return os_error(ec.value(),
                  "Ordner kann nicht gelesen werden: " + printable(platform::utf8_from_path(path)));
}

// A folder that is gone, or has become something other than a folder (a
// link, a file), since its parent was listed: it has nothing to contribute.
bool vanished(const std::error_code& ec) {
  return ec.value() == ENOENT || ec.value() == ENOTDIR || ec.value() == ELOOP;
}

// `on_block` hears the size of every block read.
std::string digest_file(const fs::path& path, Sha256& digest, unsigned char* buffer,
                        const CancelToken* cancel,
                        const std::function<void(std::size_t)>& on_block = {}) {
  std::error_code ec;
  platform::FileReader reader(path, ec);
  if (ec) {
    throw read_error(path, ec);
  }
  for (;;) {
    check_cancel(cancel);
    const std::size_t n = reader.read(buffer, HASH_BLOCK_SIZE, ec);
    if (ec) {
      throw read_error(path, ec);
    }
    if (n == 0) {
      return digest.final_hex();
    }
    digest.update(buffer, n);
    if (on_block) {
      on_block(n);
    }
  }
}

std::unique_ptr<unsigned char[]> hash_buffer() {
  return std::make_unique_for_overwrite<unsigned char[]>(HASH_BLOCK_SIZE);
}

// The exclusion patterns, folded once per walk instead of once per name.
class ExcludeRules {
 public:
  explicit ExcludeRules(const std::vector<std::string>& patterns) {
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

  [[nodiscard]] bool empty() const { return rules_.empty(); }

  // `folded_name`: a relative name, already case-folded.
  [[nodiscard]] bool excludes(std::string_view folded_name) const {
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

 private:
  struct Rule {
    WildcardPattern pattern;
    std::optional<std::string> folder;
  };
  std::vector<Rule> rules_;
};

struct WalkItem {
  std::string name;  // relative, "/"-joined, as listed
  std::optional<platform::FileMeta> meta;
};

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

// The walk behind iter_files and scan: top-down, each folder entered through
// its parent without following links, files collected with their metadata
// when the caller needs it.
class Walker {
 public:
  Walker(fs::path root, const ExcludeRules& rules, bool with_meta, const CancelToken* cancel,
         std::vector<std::string>* notes, std::size_t expected_files = 0)
      : root_(std::move(root)),
        rules_(rules),
        with_meta_(with_meta),
        cancel_(cancel),
        notes_(notes) {
    items_.reserve(expected_files);
  }

  std::vector<WalkItem> run() {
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
    if (notes_ != nullptr) {
      std::sort(notes_->begin() + static_cast<std::ptrdiff_t>(first_note), notes_->end());
    }
    // Each folder's entries were taken in sorted order, which sorts the
    // whole list, unless two sibling folders fold to the same name and
    // their contents interleave.
    if (folded_twins_) {
      sort_by_folded_name(items_);
    }
    return std::move(items_);
  }

 private:
  struct Child {
    std::string entry;     // name inside its parent, as listed
    std::string sort_key;  // folded, with "/" after a folder's name
    bool folder = false;
    std::optional<platform::FileMeta> meta;
  };

  void visit(const platform::Folder& folder, const std::string& rel, const std::string& rel_key) {
    check_cancel(cancel_);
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
      if (entry.kind != platform::EntryKind::file && entry.kind != platform::EntryKind::folder) {
        continue;
      }
      if (!is_valid_utf8(entry.name)) {
        // The patterns still apply, so a user can silence the note by
        // excluding the entry.
        if (!excluded(key_prefix, fold_case(to_valid_utf8(entry.name))) && notes_ != nullptr) {
          notes_->push_back("Name ist kein gültiges UTF-8, übersprungen: " +
                            printable(platform::utf8_from_path(
                                root_ / platform::path_from_utf8(prefix + entry.name))));
        }
        continue;
      }
      std::string folded = fold_case(entry.name);
      if (excluded(key_prefix, folded)) {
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
      const bool is_folder = entry.kind == platform::EntryKind::folder;
      if (is_folder) {
        folded += '/';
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
      platform::Folder sub = folder.open_child(child.entry, ec);
      if (ec) {
        if (vanished(ec)) {
          continue;
        }
        leave();
        throw listing_error(root_ / platform::path_from_utf8(name), ec);
      }
      child.sort_key.pop_back();
      visit(sub, name, key_prefix + child.sort_key);
    }
    leave();
  }

  bool excluded(const std::string& key_prefix, const std::string& folded_entry) {
    if (rules_.empty()) {
      return false;
    }
    scratch_.assign(key_prefix);
    scratch_ += folded_entry;
    return rules_.excludes(scratch_);
  }

  fs::path root_;
  const ExcludeRules& rules_;
  std::string scratch_;  // reused for every name the patterns test
  bool with_meta_;
  const CancelToken* cancel_;
  std::vector<std::string>* notes_;
  std::vector<platform::Folder::Identity> ancestors_;
  std::vector<WalkItem> items_;
  bool folded_twins_ = false;  // sibling folders whose names fold alike
};

std::int64_t settle_nanoseconds(double settle_seconds) {
  if (std::isnan(settle_seconds)) {
    throw ValueError("Wartezeit ist keine Zahl");
  }
  const double ns = settle_seconds * 1e9;
  // Beyond the 64-bit range a settle time holds back everything (or nothing).
  if (ns >= 9.2e18) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (ns <= -9.2e18) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(ns);  // truncates toward zero
}

std::int64_t wall_clock_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// The file was modified less than the settle time before the scan began.
bool unsettled(std::int64_t scan_ns, std::int64_t mtime_ns, std::int64_t settle_ns) {
  if (settle_ns == 0) {
    return false;
  }
  std::int64_t age = 0;
  if (__builtin_sub_overflow(scan_ns, mtime_ns, &age)) {
    // Out of range: either aeons old (settled) or far in the future (not).
    return mtime_ns > 0;
  }
  return age < settle_ns;
}

FileRecord record_of(const platform::FileMeta& meta, std::string sha256) {
  return FileRecord{meta.size, meta.mtime_ns, std::move(sha256)};
}

}  // namespace

std::string sha256_file(const fs::path& path, const CancelToken* cancel) {
  Sha256 digest;
  const auto buffer = hash_buffer();
  return digest_file(path, digest, buffer.get(), cancel);
}

bool matches(std::string_view name, const std::vector<std::string>& patterns) {
  const ExcludeRules rules(patterns);
  if (rules.empty()) {
    return false;
  }
  return rules.excludes(fold_case(to_valid_utf8(name)));
}

bool is_reparse_point(const fs::path& path) {
  return platform::is_link_entry(path);
}

std::vector<WalkedFile> iter_files(const fs::path& root,
                                   const std::vector<std::string>& exclude_patterns,
                                   std::vector<std::string>* notes, const CancelToken* cancel) {
  const ExcludeRules rules(exclude_patterns);
  std::vector<WalkItem> items = Walker(root, rules, false, cancel, notes).run();
  std::vector<WalkedFile> files;
  files.reserve(items.size());
  for (WalkItem& item : items) {
    fs::path full = root / platform::path_from_utf8(item.name);
    files.emplace_back(std::move(item.name), std::move(full));
  }
  return files;
}

struct WalkedTree::Data {
  fs::path root;
  std::int64_t started_ns = 0;
  std::vector<WalkItem> items;
  std::vector<std::string> notes;
};

WalkedTree::WalkedTree(std::unique_ptr<Data> data) : data_(std::move(data)) {}
WalkedTree::WalkedTree(WalkedTree&& other) noexcept = default;
WalkedTree& WalkedTree::operator=(WalkedTree&& other) noexcept = default;
WalkedTree::~WalkedTree() = default;

WalkedTree walk_tree(const fs::path& root, const std::vector<std::string>& exclude_patterns,
                     const CancelToken* cancel, std::size_t expected_files) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    throw NotFoundError("Lokaler FTP-Ordner ist nicht erreichbar: " +
                        printable(platform::utf8_from_path(root)));
  }
  const ExcludeRules rules(exclude_patterns);
  auto data = std::make_unique<WalkedTree::Data>();
  data->root = root;
  data->started_ns = wall_clock_ns();
  data->items = Walker(root, rules, true, cancel, &data->notes, expected_files).run();
  return WalkedTree(std::move(data));
}

ScanResult scan(const fs::path& root, const FileRecords* previous,
                const std::vector<std::string>& exclude_patterns, double settle_seconds,
                bool full_hash, const CancelToken* cancel, const ScanProgressFn& on_progress) {
  std::optional<RecordTable> table;
  if (previous != nullptr) {
    table.emplace(*previous);
  }
  return scan(walk_tree(root, exclude_patterns, cancel, previous != nullptr ? previous->size() : 0),
              table ? &*table : nullptr, settle_seconds, full_hash, cancel, on_progress);
}

ScanResult scan(WalkedTree walked, const RecordTable* previous, double settle_seconds,
                bool full_hash, const CancelToken* cancel, const ScanProgressFn& on_progress) {
  WalkedTree::Data& data = *walked.data_;
  const fs::path& root = data.root;
  const std::int64_t scan_ns = data.started_ns;
  const std::int64_t settle_ns = settle_nanoseconds(settle_seconds);

  ScanResult result;
  result.notes = std::move(data.notes);
  std::vector<WalkItem>& items = data.items;
  result.records.reserve(items.size());

  Sha256 digest;
  std::unique_ptr<unsigned char[]> buffer;

  // Walk order and the byte order of `previous` mostly agree.
  const RecordTable no_records;
  RecordFinder previous_records(previous != nullptr ? *previous : no_records);
  // The metadata shortcut: an unchanged size and time keep the old digest.
  const auto shortcut = [&](const FileRecord* old, const platform::FileMeta& meta) {
    return !full_hash && old != nullptr && old->size == meta.size && old->mtime_ns == meta.mtime_ns;
  };

  ScanProgress progress{0, items.size(), 0};
  // Files taken over unread are reported in groups, so a display costs
  // nothing measurable on a large unchanged tree.
  constexpr std::size_t REPORT_EVERY = 256;
  const auto report = [&](bool digested) {
    if (on_progress && (digested || progress.files_done % REPORT_EVERY == 0 ||
                        progress.files_done == progress.files_total)) {
      on_progress(progress);
    }
  };
  if (on_progress) {
    on_progress(progress);
  }

  // A large file shows its progress block by block.
  std::function<void(std::size_t)> read_block;
  if (on_progress) {
    read_block = [&](std::size_t n) {
      progress.bytes_read += n;
      on_progress(progress);
    };
  }

  // Deals with one file; true when its bytes were read.
  const auto take = [&](WalkItem& item) -> bool {
    if (!item.meta || unsettled(scan_ns, item.meta->mtime_ns, settle_ns)) {
      result.skipped_unsettled.insert(std::move(item.name));
      return false;
    }
    const FileRecord* old = previous_records.find(item.name);
    if (shortcut(old, *item.meta)) {
      result.records.emplace_back(std::move(item.name), *old);
      return false;
    }

    // The file must be read. Take its metadata afresh, right before reading,
    // so that "changed while being read" compares two readings that enclose
    // the read and nothing else.
    const fs::path path = root / platform::path_from_utf8(item.name);
    const std::optional<platform::FileMeta> first = platform::read_meta(path);
    if (!first || unsettled(scan_ns, first->mtime_ns, settle_ns)) {
      result.skipped_unsettled.insert(std::move(item.name));
      return false;
    }
    if (shortcut(old, *first)) {
      result.records.emplace_back(std::move(item.name), *old);
      return false;
    }
    if (!buffer) {
      buffer = hash_buffer();
    }
    std::string sha256 = digest_file(path, digest, buffer.get(), cancel, read_block);
    const std::optional<platform::FileMeta> second = platform::read_meta(path);
    if (!second || *second != *first) {
      result.skipped_unsettled.insert(std::move(item.name));
      return true;
    }
    result.records.emplace_back(std::move(item.name), record_of(*second, std::move(sha256)));
    return true;
  };

  for (WalkItem& item : items) {
    check_cancel(cancel);
    const bool digested = take(item);
    ++progress.files_done;
    report(digested);
  }
  return result;
}

bool records_equal(const FileRecord* old_record, const FileRecord& new_record) {
  if (old_record == nullptr) {
    return false;
  }
  if (old_record->size == new_record.size && old_record->mtime_ns == new_record.mtime_ns) {
    return true;
  }
  return !old_record->sha256.empty() && !new_record.sha256.empty() &&
         old_record->sha256 == new_record.sha256;
}

}  // namespace tavrin
