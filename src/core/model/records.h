#pragma once
// A file's record, and the compact forms a baseline of many of them takes:
// digests as bytes, the records as one sorted table, and a finder for looking
// them up in walk order. FileRecord's JSON conversion sits in models.cpp with
// the other records' readers it shares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json_text.h"

namespace tavrin {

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

}  // namespace tavrin
