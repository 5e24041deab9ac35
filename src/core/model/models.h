#pragma once
// The plain value records every part of Tavrin passes around, with their
// validation and JSON conversion. No behaviour beyond that lives here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json_text.h"

namespace tavrin {

inline const std::set<std::string> SUPPORTED_SECURITY = {"ftp", "ftps_explicit", "ftps_implicit",
                                                         "sftp"};
inline constexpr const char* SFTP_FINGERPRINT_PATTERN = "^SHA256:[A-Za-z0-9+/]{43}$";
inline constexpr std::int64_t DEFAULT_PARALLEL_CONNECTIONS = 4;
inline constexpr std::int64_t MAX_PARALLEL_CONNECTIONS = 16;
inline constexpr std::int64_t DEFAULT_MAX_DELETE = 50;

// True when `fingerprint` matches SFTP_FINGERPRINT_PATTERN over its whole length.
[[nodiscard]] bool matches_fingerprint_pattern(std::string_view fingerprint);

struct Profile {
  std::string id;
  std::string name;
  std::string local_root;
  std::string host;
  std::string remote_root = "/";
  std::int64_t port = 21;
  std::string security = "ftp";
  std::string username;
  std::string credential_id;
  bool enabled = false;
  bool passive = true;
  std::int64_t timeout_seconds = 30;
  double settle_seconds = 2.0;
  std::string encoding = "utf-8";
  bool atomic_upload = true;
  bool delete_remote = false;
  std::vector<std::string> exclude_patterns;
  std::string source = "manual";
  std::string source_id;
  std::string host_key_fingerprint;
  // How many server connections a run may use at once; 1 moves one file
  // after the other over a single connection.
  std::int64_t parallel_connections = DEFAULT_PARALLEL_CONNECTIONS;
  // The most server files a mirroring run deletes; a run that would delete
  // more deletes none of them (an emptied or unmounted folder must not
  // wipe the site).
  std::int64_t max_delete = DEFAULT_MAX_DELETE;

  // German messages, one per failed check, in a fixed order; empty when valid.
  [[nodiscard]] std::vector<std::string> validate(bool require_sftp_trust = false) const;

  // The local folder as an absolute path with "~" expanded and links resolved
  // as far as the path exists; computed anew each time.
  [[nodiscard]] std::filesystem::path local_path() const;

  [[nodiscard]] Json to_dict() const;
  // Throws ValueError for a missing required member, a member of the wrong
  // JSON type or a connection count outside 1 to MAX_PARALLEL_CONNECTIONS;
  // members that are not fields are ignored.
  [[nodiscard]] static Profile from_dict(const Json& object);

  bool operator==(const Profile&) const = default;
};

// A file's SHA-256 as its record holds it. Nearly always 64 lower-case hex
// digits, kept as the 32 bytes they spell: a baseline of 100,000 files then
// costs no allocation per digest. Any other text (a state file edited by hand)
// is kept as it stands, so it is written back unchanged.
class RecordDigest {
 public:
  RecordDigest() = default;
  // Implicit: a digest is its text wherever one is given.
  RecordDigest(std::string_view text);  // NOLINT(google-explicit-constructor)
  RecordDigest(const std::string& text) : RecordDigest(std::string_view(text)) {}  // NOLINT
  RecordDigest(const char* text) : RecordDigest(std::string_view(text)) {}         // NOLINT

  // No digest, or an empty text.
  [[nodiscard]] bool empty() const noexcept { return form_ == Form::none; }
  [[nodiscard]] std::string text() const;

  friend bool operator==(const RecordDigest& a, const RecordDigest& b) noexcept;

 private:
  enum class Form : unsigned char { none, hex, other };
  Form form_ = Form::none;
  std::array<unsigned char, 32> bytes_{};
  std::shared_ptr<const std::string> other_;  // Form::other only
};

std::ostream& operator<<(std::ostream& out, const RecordDigest& digest);

struct FileRecord {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  RecordDigest sha256;

  [[nodiscard]] Json to_dict() const;
  // Tolerant: absent numbers read as 0, numbers with a fraction are cut toward
  // zero, text holding a whole number is accepted. Anything that cannot be a
  // number throws ValueError.
  [[nodiscard]] static FileRecord from_dict(const Json& object);

  bool operator==(const FileRecord&) const = default;
};

using FileRecords = std::map<std::string, FileRecord>;

// Records sorted by name in one block, as a stored baseline holds them: for
// 100,000 files that is one allocation of the table instead of a tree node
// per file, and a walk over them in order touches memory in order.
class RecordTable {
 public:
  using Entry = std::pair<std::string, FileRecord>;

  RecordTable() = default;
  explicit RecordTable(const FileRecords& records) : entries_(records.begin(), records.end()) {}

  // Adds a record while building; `sorted` puts the table in order after,
  // the last record added for a name counting.
  void add(std::string name, FileRecord record) {
    entries_.emplace_back(std::move(name), std::move(record));
  }
  void sorted();
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The place of `name`'s entry, or npos.
  [[nodiscard]] std::size_t index_of(const std::string& name) const;
  [[nodiscard]] const FileRecord* find(const std::string& name) const {
    const std::size_t i = index_of(name);
    return i == npos ? nullptr : &entries_[i].second;
  }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }
  [[nodiscard]] const Entry& operator[](std::size_t i) const { return entries_[i]; }

  [[nodiscard]] FileRecords to_map() const { return {entries_.begin(), entries_.end()}; }

  bool operator==(const RecordTable&) const = default;
  // Same names with the same records.
  friend bool operator==(const RecordTable& table, const FileRecords& records);

 private:
  std::vector<Entry> entries_;
};

// Looks records up by name for a sequence of names that mostly comes in the
// table's own order, as a walk of the tree does: the record after the last
// one found is tried first, so such a sequence costs one comparison a name
// instead of a search.
class RecordFinder {
 public:
  explicit RecordFinder(const RecordTable& records) : records_(&records) {}

  [[nodiscard]] const FileRecord* find(const std::string& name) {
    if (next_ < records_->size() && (*records_)[next_].first == name) {
      return &(*records_)[next_++].second;
    }
    const std::size_t i = records_->index_of(name);
    if (i == RecordTable::npos) {
      return nullptr;
    }
    next_ = i + 1;
    return &(*records_)[i].second;
  }

 private:
  const RecordTable* records_;
  std::size_t next_ = 0;
};

struct RunResult {
  std::string profile_id;
  std::int64_t scanned = 0;
  std::int64_t uploaded = 0;
  std::int64_t deleted = 0;
  std::int64_t skipped_unsettled = 0;
  std::int64_t failed = 0;
  std::int64_t baselined = 0;
  bool dry_run = false;
  std::vector<std::string> messages;
  // Dry runs only: the scope-relative names the run would delete, sorted.
  std::vector<std::string> would_delete;
  // Not part of the printed result. Dry runs: the names the run would
  // upload, for a readable plan. Every run: what it says about deletions it
  // withheld (in `messages` too, except in a dry run).
  std::vector<std::string> would_upload;
  std::vector<std::string> deletion_notes;
  // Not printed either: the profile-relative names this run uploaded and
  // deleted, in the order they were done, for a person's view of the run.
  std::vector<std::string> uploaded_names;
  std::vector<std::string> deleted_names;

  [[nodiscard]] bool ok() const { return failed == 0; }
  // All nine fields in field order, as the command line prints them, and
  // in a dry run `would_delete` after them.
  [[nodiscard]] OrderedJson to_ordered_json() const;
};

struct ProjectManifest {
  std::string project_name;
  std::string profile_id;
  std::string scope_root;
  std::string state_key;
  bool enabled = true;
  std::int64_t schema_version = 1;

  [[nodiscard]] Json to_dict() const;
  [[nodiscard]] static ProjectManifest from_dict(const Json& object);

  bool operator==(const ProjectManifest&) const = default;
};

// A file name for a free-form key: runs of characters outside [A-Za-z0-9_.-]
// become "-", "-" and "." are trimmed from both ends, and an empty result is
// replaced by the first 16 hex digits of the key's SHA-256.
[[nodiscard]] std::string slug(std::string_view value);

}  // namespace tavrin
