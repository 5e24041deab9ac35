#pragma once
#include "core/base/internal_only.h"

// The digests of a profile's files with the metadata they had when they were
// read, kept beside its state, so that a run that compares by content (a
// mirroring profile, a full hash) reads only the files that may have changed.
// A digest is reused while the file's device, inode, size, modification time
// and change time are all as they were: user tools can set a modification
// time back ("touch -d"), never the change time, which moves with every
// write. Nothing else depends on this file: when it is missing, unreadable,
// of another format or from another version, the files are read again and
// it is written anew.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/state/paths.h"
#include "platform/directory.h"
#include "platform/files.h"

namespace tavrin {

class StatCache {
 public:
  // The coarsest step of a file time this cache allows for: FAT's two
  // seconds. A file written in the same step as it was read may have
  // changed after the reading without its times showing it.
  static constexpr std::int64_t TIME_STEP_NS = 2'000'000'000;

  // Empty; digests added to it count as read at `read_ns` (nanoseconds
  // since the Unix epoch): no later than the first reading of any of them.
  explicit StatCache(std::int64_t read_ns = 0) : read_ns_(read_ns) {}
  StatCache(StatCache&&) noexcept = default;
  StatCache& operator=(StatCache&&) noexcept = default;
  // Its names are views of its own text.
  StatCache(const StatCache&) = delete;
  StatCache& operator=(const StatCache&) = delete;

  // The cache at `file`; empty when there is none or it cannot be used.
  // Never throws: a cache only saves reading.
  [[nodiscard]] static StatCache load(const std::filesystem::path& file) noexcept;

  // Writes the cache whole and atomically. Throws OsError.
  void save(const std::filesystem::path& file) const;

  // The digest of `name` (relative, "/"-joined) when `meta` identifies the
  // file as it was when read and neither of its times lies within a time
  // step of that reading; else empty. The caller vouches that the file
  // system keeps change times (platform::keeps_change_time).
  [[nodiscard]] std::string_view digest(std::string_view name,
                                        const platform::FileMeta& meta) const;

  // The same, and the entry stays for the next run (see finish).
  [[nodiscard]] std::string_view reuse(std::string_view name, const platform::FileMeta& meta);

  // Notes the digest of `name` read while the file had `meta`; it stays for
  // the next run. Names with a line break and unidentified metadata are not
  // kept: false.
  bool add(std::string_view name, const platform::FileMeta& meta, std::string_view sha256);

  // Ends a scan that began at `read_ns`: keeps only the entries reused or
  // added since the last finish (the others are of files gone, held back or
  // changed). True when that changed the cache, which then counts as read
  // at `read_ns`: every entry kept was checked or read since.
  bool finish(std::int64_t read_ns);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::int64_t read_ns() const { return read_ns_; }

 private:
  struct Entry {
    platform::FileIdentity file;
    std::array<char, 64> sha256{};
    bool kept = false;  // reused or added since the last finish
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };

  [[nodiscard]] const Entry* usable(std::string_view name, const platform::FileMeta& meta) const;

  std::int64_t read_ns_;
  bool added_ = false;
  // The names are views: of the loaded text, read in one piece instead of
  // a string made for each of 100,000 names, or of the names added since.
  std::shared_ptr<const std::string> text_;
  std::deque<std::string> added_names_;
  std::unordered_map<std::string_view, Entry, NameHash, std::equal_to<>> entries_;
};

// Where the cache of the state key `state_key` lives: in the state folder,
// in a folder of its own, so that no state key's file can meet it.
[[nodiscard]] std::filesystem::path stat_cache_path(const AppPaths& paths,
                                                    const std::string& state_key);

}  // namespace tavrin
