// The compact forms of file records: digests as bytes, baselines as one
// sorted table.
#include "core/model/records.h"

#include <algorithm>
#include <ostream>

namespace tavrin {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;  // upper case too: that text is kept as written
}

}  // namespace

// Tries the 32-byte form first, two digits to a byte: "0a" gives 0 << 4 | 10 = 10. A wrong length
// or a single character outside 0-9 and a-f makes the whole text Form::other, so text() gives back
// what came in either way.
RecordDigest::RecordDigest(std::string_view text) {
  if (text.empty()) {
    return;
  }
  if (text.size() == 2 * bytes_.size()) {
    bool hex = true;
    for (std::size_t i = 0; i < bytes_.size() && hex; ++i) {
      const int high = hex_value(text[2 * i]);
      const int low = hex_value(text[2 * i + 1]);
      hex = high >= 0 && low >= 0;
      bytes_[i] = static_cast<unsigned char>(high << 4 | low);
    }
    if (hex) {
      form_ = Form::hex;
      return;
    }
    // Clears what was decoded up to the bad digit.
    bytes_ = {};
  }
  form_ = Form::other;
  other_ = std::make_shared<const std::string>(text);
}

std::string RecordDigest::text() const {
  switch (form_) {
    case Form::none:
      return {};
    case Form::other:
      return *other_;
    case Form::hex:
      break;
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(2 * bytes_.size(), '0');
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    out[2 * i] = DIGITS[bytes_[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes_[i] & 0xF];
  }
  return out;
}

// The constructor gives a text exactly one form, so differing forms mean differing texts. A digest
// in upper case is Form::other and thus unequal to its lower-case spelling.
bool operator==(const RecordDigest& a, const RecordDigest& b) noexcept {
  if (a.form_ != b.form_) {
    return false;
  }
  switch (a.form_) {
    case RecordDigest::Form::none:
      return true;
    case RecordDigest::Form::hex:
      return a.bytes_ == b.bytes_;
    case RecordDigest::Form::other:
      return *a.other_ == *b.other_;
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const RecordDigest& digest) {
  return out << '"' << digest.text() << '"';
}

void RecordTable::sorted() {
  const auto by_name = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  // Finds the first neighbours that do not strictly ascend, so equal names count as disorder too.
  if (std::adjacent_find(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return !(a.first < b.first);
      }) == entries_.end()) {
    return;  // as written: ascending, each name once
  }
  // Stable, so equal names keep the order they were added in: b1, a, b2 becomes a, b1, b2, and the
  // loop below leaves a, b2.
  std::stable_sort(entries_.begin(), entries_.end(), by_name);
  // Of equal names the last one added counts, as when assigning to a map.
  std::vector<Entry> unique;
  unique.reserve(entries_.size());
  for (Entry& entry : entries_) {
    if (!unique.empty() && unique.back().first == entry.first) {
      unique.back() = std::move(entry);
    } else {
      unique.push_back(std::move(entry));
    }
  }
  entries_ = std::move(unique);
}

// A binary search, so the table must be in order: without sorted() after add(), a name that is
// present may be missed.
std::size_t RecordTable::index_of(const std::string& name) const {
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), name,
                       [](const Entry& entry, const std::string& n) { return entry.first < n; });
  if (it == entries_.end() || it->first != name) {
    return npos;
  }
  return static_cast<std::size_t>(it - entries_.begin());
}

// Walks both in step, as the map ascends by name like a sorted table. The sizes are compared first
// because std::equal is given no end for the map.
bool operator==(const RecordTable& table, const FileRecords& records) {
  return table.size() == records.size() &&
         std::equal(table.begin(), table.end(), records.begin(),
                    [](const RecordTable::Entry& a, const auto& b) {
                      return a.first == b.first && a.second == b.second;
                    });
}

}  // namespace tavrin
