#include "core/local/scanner.h"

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
#include "core/base/text.h"
#include "core/local/scanner_walker.h"
#include "platform/directory.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Why a file could not be read, in German where the reason is ours to
// name; on Windows the system's own text, which names a lock by another
// program too.
std::string read_reason(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case EACCES:
        return "keine Leseberechtigung";
      case EPERM:
        return "Zugriff verweigert";
      case EIO:
        return "Ein-/Ausgabefehler";
      case EBUSY:
      case ETXTBSY:
        return "von einem anderen Programm gesperrt";
      default:
        break;
    }
  }
  return ec.message();
}

OsError read_error(const fs::path& path, const std::error_code& ec) {
  return OsError("Datei kann nicht gelesen werden: " + printable(platform::utf8_from_path(path)) +
                     ": " + read_reason(ec),
                 ec);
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
    throw_if_cancelled(cancel);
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

// One line for all the links of a run: a site folder may hold dozens, and
// the first few tell which.
std::string links_note(const std::vector<std::string>& links) {
  constexpr std::size_t SHOWN = 5;
  std::string text = links.size() == 1
                         ? "1 symbolischer Link übersprungen (wird nie hochgeladen): "
                         : std::to_string(links.size()) +
                               " symbolische Links übersprungen (werden nie hochgeladen): ";
  for (std::size_t i = 0; i < links.size() && i < SHOWN; ++i) {
    text += (i == 0 ? "" : ", ") + printable(links[i]);
  }
  if (links.size() > SHOWN) {
    text += ", …";
  }
  return text;
}

// The digests a scan reuses from a StatCache, and those it adds.
class KnownDigests {
 public:
  KnownDigests(const fs::path& root, StatCache& hashes) : root_(root), hashes_(hashes) {}

  // Records `name` with the digest known for it, when one may be reused.
  bool reuse(std::string& name, const platform::FileMeta& meta, ScanRecords& records) {
    if (!meta.identified || !trusted(meta.device, name)) {
      return false;
    }
    const std::string_view sha256 = hashes_.reuse(name, meta);
    if (sha256.empty()) {
      return false;
    }
    records.emplace_back(std::move(name), record_of(meta, std::string(sha256)));
    return true;
  }

  void read(const std::string& name, const platform::FileMeta& meta, const std::string& sha256) {
    (void)hashes_.add(name, meta, sha256);
  }

 private:
  // Asked once per device: a tree seldom spans more than one.
  bool trusted(std::uint64_t device, const std::string& name) {
    for (const auto& [known_device, keeps] : devices_) {
      if (known_device == device) {
        return keeps;
      }
    }
    const bool keeps = platform::keeps_change_time(root_ / platform::path_from_utf8(name));
    devices_.emplace_back(device, keeps);
    return keeps;
  }

  const fs::path& root_;
  StatCache& hashes_;
  std::vector<std::pair<std::uint64_t, bool>> devices_;
};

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
  return iter_files(root, Exclusions(exclude_patterns), notes, cancel);
}

std::vector<WalkedFile> iter_files(const fs::path& root, const Exclusions& exclusions,
                                   std::vector<std::string>* notes, const CancelToken* cancel) {
  std::vector<WalkItem> items = Walker(root, exclusions, false, cancel, notes).run();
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
  std::vector<std::string> links;
};

WalkedTree::WalkedTree(std::unique_ptr<Data> data) : data_(std::move(data)) {}
WalkedTree::WalkedTree(WalkedTree&& other) noexcept = default;
WalkedTree& WalkedTree::operator=(WalkedTree&& other) noexcept = default;
WalkedTree::~WalkedTree() = default;

WalkedTree walk_tree(const fs::path& root, const std::vector<std::string>& exclude_patterns,
                     const CancelToken* cancel, std::size_t expected_files) {
  return walk_tree(root, Exclusions(exclude_patterns), cancel, expected_files);
}

WalkedTree walk_tree(const fs::path& root, const Exclusions& exclusions, const CancelToken* cancel,
                     std::size_t expected_files) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    throw NotFoundError("Lokaler FTP-Ordner ist nicht erreichbar: " +
                        printable(platform::utf8_from_path(root)));
  }
  auto data = std::make_unique<WalkedTree::Data>();
  data->root = root;
  data->started_ns = wall_clock_ns();
  Walker walker(root, exclusions, true, cancel, &data->notes, expected_files);
  data->items = walker.run();
  data->links = walker.links();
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
                bool full_hash, const CancelToken* cancel, const ScanProgressFn& on_progress,
                StatCache* hashes) {
  WalkedTree::Data& data = *walked.data_;
  const fs::path& root = data.root;
  const std::int64_t scan_ns = data.started_ns;
  const std::int64_t settle_ns = settle_nanoseconds(settle_seconds);

  ScanResult result;
  result.notes = std::move(data.notes);
  result.links = std::move(data.links);
  if (!result.links.empty()) {
    result.notes.push_back(links_note(result.links));
  }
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

  // The digests known from earlier runs, and those this scan reads.
  std::optional<KnownDigests> known;
  if (hashes != nullptr) {
    known.emplace(root, *hashes);
  }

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
    if (known && known->reuse(item.name, *item.meta, result.records)) {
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
    if (known && known->reuse(item.name, *first, result.records)) {
      return false;
    }
    if (!buffer) {
      buffer = hash_buffer();
    }
    std::string sha256;
    try {
      sha256 = digest_file(path, digest, buffer.get(), cancel, read_block);
    } catch (const OsError& e) {
      // One file that cannot be read fails alone: it keeps its old record
      // and the rest of the run goes on.
      (void)digest.final_hex();  // drops what was read of it
      if (e.code() != std::errc::no_such_file_or_directory) {
        result.unreadable.push_back(e.what());
      }
      result.skipped_unsettled.insert(std::move(item.name));
      return true;
    }
    const std::optional<platform::FileMeta> second = platform::read_meta(path);
    if (!second || *second != *first) {
      result.skipped_unsettled.insert(std::move(item.name));
      return true;
    }
    if (known) {
      known->read(item.name, *second, sha256);
    }
    result.records.emplace_back(std::move(item.name), record_of(*second, std::move(sha256)));
    return true;
  };

  for (WalkItem& item : items) {
    throw_if_cancelled(cancel);
    const bool digested = take(item);
    ++progress.files_done;
    report(digested);
  }
  if (hashes != nullptr) {
    result.hashes_changed = hashes->finish(scan_ns);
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

bool counts_unchanged(const FileRecord* old_record, const FileRecord& new_record, bool full_hash) {
  if (!full_hash) {
    return records_equal(old_record, new_record);
  }
  return old_record != nullptr && !old_record->sha256.empty() && !new_record.sha256.empty() &&
         old_record->sha256 == new_record.sha256;
}

}  // namespace tavrin
