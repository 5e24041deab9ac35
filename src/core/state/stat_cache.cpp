/*
 * Remembers file digests together with the metadata the files had, so that unchanged files need
 * not be read again. load builds the cache from its text file, and digest and reuse answer through
 * usable, which decides whether an entry still holds. A scan calls reuse or add for each file it
 * meets, then finish, which drops the entries neither touched, and then save. The keys of entries_
 * are views into text_ or added_names_, so both must live as long as the entries.
 */
#include "core/state/stat_cache.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/model/models.h"
#include "core/state/storage.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// A line of text per file rather than JSON: a cache of 100,000 files must
// cost a fraction of what reading them would, and a document reader's tree
// would not. The first line names the format and its version, the time of
// the reading and the number of entries, so a cut file shows itself.
constexpr std::string_view MAGIC = "tavrin-stat-cache";
// load turns down any other number, so a change to the order or meaning of the fields needs a new
// one.
constexpr std::int64_t VERSION = 1;

// Accepts lower-case hex digits only. The fixed length is what allows load and add to copy a
// digest into the 64-character array of an entry without a further check.
bool is_digest(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Reads the text up to the next blank (or the end), as a whole number.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}

  // Takes exactly one blank as the separator. In "12  7" the second call therefore gives an empty
  // word, which number() refuses.
  std::string_view word() {
    const std::size_t blank = rest_.find(' ');
    const std::string_view out = rest_.substr(0, blank);
    rest_ = blank == std::string_view::npos ? std::string_view() : rest_.substr(blank + 1);
    return out;
  }

  template <typename Int>
  std::optional<Int> number() {
    const std::string_view text = word();
    Int value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole word must be used up, so "12x" is no number, and neither is "-1" for an unsigned
    // type.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
    return value;
  }

  [[nodiscard]] std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

platform::FileIdentity identity_of(const platform::FileMeta& meta) {
  return platform::FileIdentity{meta.device, meta.inode, static_cast<std::uint64_t>(meta.size),
                                meta.mtime_ns, meta.ctime_ns};
}

}  // namespace

StatCache StatCache::load(const fs::path& file) noexcept {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      return StatCache();
    }
    // The string stays at one address behind the pointer, so the views into it remain valid when
    // the cache is moved.
    auto text = std::make_shared<const std::string>(platform::read_file(file));
    std::string_view rest(*text);
    const auto next_line = [&]() -> std::optional<std::string_view> {
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) {
        return std::nullopt;  // every line ends with one, the last too
      }
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      return line;
    };
    const std::optional<std::string_view> head = next_line();
    if (!head) {
      return StatCache();
    }
    Fields header(*head);
    const std::string_view magic = header.word();
    const auto version = header.number<std::int64_t>();
    const auto read_ns = header.number<std::int64_t>();
    const auto count = header.number<std::size_t>();
    // An optional without a value is unequal to VERSION, so an unreadable version is caught by the
    // same comparison.
    if (magic != MAGIC || version != VERSION || !read_ns || !count || !header.rest().empty()) {
      return StatCache();
    }
    StatCache cache(*read_ns);
    cache.text_ = text;
    // A count too large to make room for throws here and ends as an empty cache in the handler
    // below.
    cache.entries_.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
      const std::optional<std::string_view> line = next_line();
      if (!line) {
        return StatCache();
      }
      Fields fields(*line);
      const std::string_view sha256 = fields.word();
      const auto device = fields.number<std::uint64_t>();
      const auto inode = fields.number<std::uint64_t>();
      const auto size = fields.number<std::uint64_t>();
      const auto mtime = fields.number<std::int64_t>();
      const auto ctime = fields.number<std::int64_t>();
      // The name comes last and takes the rest of the line, so it may contain blanks.
      const std::string_view name = fields.rest();
      if (!is_digest(sha256) || !device || !inode || !size || !mtime || !ctime || name.empty()) {
        return StatCache();
      }
      Entry entry{{*device, *inode, *size, *mtime, *ctime}};
      std::copy(sha256.begin(), sha256.end(), entry.sha256.begin());
      if (!cache.entries_.emplace(name, entry).second) {
        return StatCache();  // no program of ours writes a name twice
      }
    }
    // Text beyond the announced number of entries makes the file as unusable as a missing line
    // does.
    if (!rest.empty()) {
      return StatCache();
    }
    return cache;
  } catch (...) {
    return StatCache();
  }
}

void StatCache::save(const fs::path& file) const {
  std::string text;
  // The room is only an estimate; longer names make the string grow.
  text.reserve(64 + entries_.size() * 180);
  text.append(MAGIC);
  text += ' ' + std::to_string(VERSION) + ' ' + std::to_string(read_ns_) + ' ' +
          std::to_string(entries_.size()) + '\n';
  for (const auto& [name, entry] : entries_) {
    text.append(entry.sha256.data(), entry.sha256.size());
    const platform::FileIdentity& file = entry.file;
    text += ' ' + std::to_string(file.device) + ' ' + std::to_string(file.inode) + ' ' +
            std::to_string(file.size) + ' ' + std::to_string(file.modified_ns) + ' ' +
            std::to_string(file.changed_ns) + ' ';
    // add refuses names with a line break, and load splits at them, so an entry always fills
    // exactly one line.
    text += name;
    text += '\n';
  }
  atomic_write_text(file, text);
}

const StatCache::Entry* StatCache::usable(std::string_view name,
                                          const platform::FileMeta& meta) const {
  if (!meta.identified) {
    return nullptr;
  }
  const auto found = entries_.find(name);
  if (found == entries_.end()) {
    return nullptr;
  }
  const Entry& entry = found->second;
  if (!(entry.file == identity_of(meta))) {
    return nullptr;
  }
  // Changed within a time step of the reading: a write after it could have
  // left both times as they were.
  std::int64_t settled = 0;
  // With a reading at 10 s, settled is 8 s: a file time of 7.9 s passes, one of 8 s does not. The
  // checked subtraction keeps a read time near the lowest value from wrapping round; such a cache
  // gives no digest.
  if (__builtin_sub_overflow(read_ns_, TIME_STEP_NS, &settled) || meta.mtime_ns >= settled ||
      meta.ctime_ns >= settled) {
    return nullptr;
  }
  return &entry;
}

// Leaves the entry unmarked, so finish drops it unless reuse or add touches it too. The returned
// view points into the entry and must not be used once that is overwritten or dropped.
std::string_view StatCache::digest(std::string_view name, const platform::FileMeta& meta) const {
  const Entry* entry = usable(name, meta);
  return entry != nullptr ? std::string_view(entry->sha256.data(), entry->sha256.size())
                          : std::string_view();
}

std::string_view StatCache::reuse(std::string_view name, const platform::FileMeta& meta) {
  // usable is shared with the const digest; casting is permitted because this method works on a
  // non-const cache.
  Entry* entry = const_cast<Entry*>(usable(name, meta));
  if (entry == nullptr) {
    return {};
  }
  entry->kept = true;
  return {entry->sha256.data(), entry->sha256.size()};
}

bool StatCache::add(std::string_view name, const platform::FileMeta& meta,
                    std::string_view sha256) {
  if (!meta.identified || name.empty() || name.find('\n') != std::string_view::npos ||
      !is_digest(sha256)) {
    return false;
  }
  Entry entry{identity_of(meta)};
  std::copy(sha256.begin(), sha256.end(), entry.sha256.begin());
  entry.kept = true;
  auto found = entries_.find(name);
  if (found != entries_.end()) {
    // Only the value is replaced; the key goes on pointing at the text it was first made from.
    found->second = entry;
  } else {
    // The name is copied into the deque first, since the caller's view may not last. Appending to
    // a deque leaves its other elements in place, so earlier keys stay valid.
    entries_.emplace(added_names_.emplace_back(name), entry);
  }
  added_ = true;
  return true;
}

bool StatCache::finish(std::int64_t read_ns) {
  const std::size_t dropped =
      std::erase_if(entries_, [](const auto& item) { return !item.second.kept; });
  const bool changed = added_ || dropped > 0;
  for (auto& [name, entry] : entries_) {
    // Clears the marks for the next scan, which has to earn each entry again.
    entry.kept = false;
  }
  added_ = false;
  // Without a change the older time stays. It is still right, as each remaining entry passed
  // usable against it, and the file on disk need not be written again.
  if (changed) {
    read_ns_ = read_ns;
  }
  return changed;
}

fs::path stat_cache_path(const AppPaths& paths, const std::string& state_key) {
  return paths.state_dir / "hashes" / platform::path_from_utf8(slug(state_key) + ".txt");
}

}  // namespace tavrin
