#pragma once
#include "core/base/internal_only.h"

// The folder scanner turns a local folder into the file records that the
// engine compares with a stored baseline. It leaves out what the exclusion
// patterns and the profile's ignore file name and every link, holds back
// files that are still being
// written, takes a previous record over when size and modification time are
// unchanged, and never records a file whose metadata changed while it was
// read. It keeps no state: every call works on its arguments alone, on any
// thread.
//
// Names are paths relative to the walked folder, components joined by "/",
// in the letter case the listing gives. Only regular files are listed: links
// (to files or folders) are neither listed nor entered, and pipes, sockets
// and devices are left out, since reading one could block a run for good.
// A name that is not valid UTF-8 cannot become a key of a state file, and a
// name with a backslash cannot become a server path without standing for
// another file; such a file, or a folder with everything below it, is left
// out with a note the caller shows the user (unless a pattern excludes it
// anyway).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.h"
#include "core/local/ignore_file.h"
#include "core/model/models.h"
#include "core/state/stat_cache.h"

namespace tavrin {

class CancelToken;

// The one note a walk adds when it enters a folder ".git" that nothing
// excludes: a site's history and its credentials would go online with it.
inline constexpr const char* GIT_FOLDER_NOTE =
    "Der Ordner .git wird veröffentlicht (kein Ausschlussmuster greift); mit '.git' in den "
    "Ausschlussmustern oder in .tavrinignore bleibt er privat.";

// The profile's exclusion patterns, folded once per walk instead of once per
// name. Throws ValueError for a pattern that is not valid UTF-8.
class ExcludeRules {
 public:
  explicit ExcludeRules(const std::vector<std::string>& patterns);

  [[nodiscard]] bool empty() const { return rules_.empty(); }

  // `folded_name`: a relative name, already case-folded.
  [[nodiscard]] bool excludes(std::string_view folded_name) const;

 private:
  struct Rule {
    WildcardPattern pattern;
    std::optional<std::string> folder;
  };
  std::vector<Rule> rules_;
};

// What a walk leaves out besides links: the profile's patterns, folded and
// anchored at the walked folder, and the rules of its ignore file, exact and
// anchored at the profile's folder, with the ignore file itself. Compiled
// once per run, asked for every entry.
class Exclusions {
 public:
  // The patterns alone; the walked folder counts as the profile's folder.
  explicit Exclusions(const std::vector<std::string>& patterns);
  // `place`: the walked folder's place below the ignore file's folder, ""
  // for that folder itself, else with a "/" at the end ("a/b/").
  Exclusions(const std::vector<std::string>& patterns, IgnoreRules ignore, std::string place);

  // Whether the entry `name` (relative to the walked folder, "/"-joined;
  // `folded` its folded form) is left out, the folders above it not asked:
  // the walk never enters a folder that is left out.
  [[nodiscard]] bool excludes_entry(std::string_view name, std::string_view folded,
                                    bool is_folder) const;

  // Whether `name` is left out, by itself or by a folder above it. Throws
  // ValueError for a name that is not valid UTF-8.
  [[nodiscard]] bool excludes(std::string_view name, bool is_folder) const;

  // The walked folder lies in a folder the ignore file hides.
  [[nodiscard]] bool excludes_all() const { return excludes_all_; }

 private:
  ExcludeRules patterns_;
  IgnoreRules ignore_;
  std::string place_;
  bool excludes_all_ = false;
};

// What runs of `profile` over `folder` (the profile's folder or one inside
// it) leave out: its patterns and its ignore file, read now unless `ignore`
// gives its rules. Throws the errors of IgnoreRules::load and ExcludeRules.
[[nodiscard]] Exclusions exclusions_for(const Profile& profile, const std::filesystem::path& folder,
                                        const IgnoreRules* ignore = nullptr);

// Files are digested in blocks of this size, so memory stays flat for large files.
inline constexpr std::size_t HASH_BLOCK_SIZE = 1'048'576;

// Name and record of each recorded file, in walk order (sorted by the
// case-folded name); each name occurs once. The change run relies on the
// order. `FileRecords(records.begin(), records.end())` gives the state form.
// How deep a folder may lie below the scope; deeper ones are left out of
// the scan with a note, and the server listings stop there too, so every
// run and verify see the same tree and none deletes what lies below.
inline constexpr std::size_t MAX_FOLDER_DEPTH = 100;

using ScanRecords = std::vector<std::pair<std::string, FileRecord>>;

struct ScanResult {
  ScanRecords records;
  // Files held back: modified too recently, metadata unreadable, or changed
  // while being read. Every file the walk returns is in exactly one of
  // `records` and `skipped_unsettled`.
  std::set<std::string> skipped_unsettled;
  // Among those held back, the files that could not be read (a file gone
  // meanwhile is only held back), one German message each: each counts as
  // a failed file.
  std::vector<std::string> unreadable;
  // German lines for the user about entries that had to be left out (names
  // that are not valid UTF-8 or hold a backslash); callers add them to their
  // run's messages; a note about the links left out comes last.
  std::vector<std::string> notes;
  // The links the walk left out (not those a pattern excludes), by relative
  // name, sorted.
  std::vector<std::string> links;
  // The scan was given digests known from earlier and left others there:
  // worth saving.
  bool hashes_changed = false;
};

// How far a scan has come: files the walk found and those dealt with so far,
// and the bytes read for digests (files taken over unread add none).
struct ScanProgress {
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::uint64_t bytes_read = 0;
};
using ScanProgressFn = std::function<void(const ScanProgress&)>;

// A file the walk found: its name relative to the walked folder, and the
// walked folder joined with that name.
using WalkedFile = std::pair<std::string, std::filesystem::path>;

// SHA-256 of the file's bytes as 64 lower-case hex digits. Throws OsError
// "Datei kann nicht gelesen werden: {path}: {reason}" when the file cannot be
// opened or read, Interrupted when `cancel` is requested meanwhile.
[[nodiscard]] std::string sha256_file(const std::filesystem::path& path,
                                      const CancelToken* cancel = nullptr);

// True when one of `patterns` excludes `name` (a relative name; backslashes
// count as "/"). Both sides are compared after Unicode full case folding. A
// pattern matches the whole name or its last component; a pattern ending in
// "/**" also excludes the folder it names. Throws ValueError for a pattern
// that is not valid UTF-8.
[[nodiscard]] bool matches(std::string_view name, const std::vector<std::string>& patterns);

// True when the entry at `path` is a link (on Windows: any reparse point) or
// its own attributes cannot be read. Links are not followed.
[[nodiscard]] bool is_reparse_point(const std::filesystem::path& path);

// Every file below `root` that no pattern (or the exclusions) leave out,
// sorted by case-folded name (code point by code point; equal folded names
// by their exact bytes).
// Excluded folders and links are not entered. A folder that vanishes while
// the walk runs contributes nothing; one that exists but cannot be listed
// throws OsError "Ordner kann nicht gelesen werden: {path}: {reason}", since
// passing over it silently would make its files look deleted. Notes about
// left-out names go to `notes` when given.
[[nodiscard]] std::vector<WalkedFile> iter_files(const std::filesystem::path& root,
                                                 const std::vector<std::string>& exclude_patterns,
                                                 std::vector<std::string>* notes = nullptr,
                                                 const CancelToken* cancel = nullptr);
[[nodiscard]] std::vector<WalkedFile> iter_files(const std::filesystem::path& root,
                                                 const Exclusions& exclusions,
                                                 std::vector<std::string>* notes = nullptr,
                                                 const CancelToken* cancel = nullptr);

// Scans `root` into records. A file whose size and modification time equal
// its record in `previous` takes that record over without being read, unless
// `full_hash` is set. With a non-zero `settle_seconds`, files modified less
// than that long before the scan began (or dated after it) are held back.
// Throws NotFoundError "Lokaler FTP-Ordner ist nicht erreichbar: {root}" when
// `root` is not an existing folder; the errors of iter_files and sha256_file
// end the scan as well. `on_progress`, when given, hears from the scanning
// thread after every block read for a digest and every digested file, every
// few hundred files taken over, and once at the end.
[[nodiscard]] ScanResult scan(const std::filesystem::path& root,
                              const FileRecords* previous = nullptr,
                              const std::vector<std::string>& exclude_patterns = {},
                              double settle_seconds = 0.0, bool full_hash = false,
                              const CancelToken* cancel = nullptr,
                              const ScanProgressFn& on_progress = {});

// The first half of a scan: the walk of the tree with each file's metadata.
// It needs no baseline, so a caller can read the baseline meanwhile.
class WalkedTree {
 public:
  WalkedTree(WalkedTree&& other) noexcept;
  WalkedTree& operator=(WalkedTree&& other) noexcept;
  ~WalkedTree();

 private:
  struct Data;
  explicit WalkedTree(std::unique_ptr<Data> data);
  std::unique_ptr<Data> data_;

  friend WalkedTree walk_tree(const std::filesystem::path& root, const Exclusions& exclusions,
                              const CancelToken* cancel, std::size_t expected_files);
  friend ScanResult scan(WalkedTree walked, const RecordTable* previous, double settle_seconds,
                         bool full_hash, const CancelToken* cancel,
                         const ScanProgressFn& on_progress, StatCache* hashes);
};

// Walks `root` as scan does, with its errors. `expected_files` sizes the
// walk's list in advance when the caller knows about how many files to expect.
[[nodiscard]] WalkedTree walk_tree(const std::filesystem::path& root,
                                   const std::vector<std::string>& exclude_patterns,
                                   const CancelToken* cancel = nullptr,
                                   std::size_t expected_files = 0);
[[nodiscard]] WalkedTree walk_tree(const std::filesystem::path& root, const Exclusions& exclusions,
                                   const CancelToken* cancel = nullptr,
                                   std::size_t expected_files = 0);

// The second half: the records of a walked tree, as scan gives them. The
// settle time counts from the start of the walk. With `hashes`, a file that
// would be read for its digest takes the one `hashes` knows when its
// metadata says it is the file read then, untouched since (and its file
// system keeps change times); afterwards `hashes` holds the digests of
// this scan's records, counted from the start of the walk.
[[nodiscard]] ScanResult scan(WalkedTree walked, const RecordTable* previous = nullptr,
                              double settle_seconds = 0.0, bool full_hash = false,
                              const CancelToken* cancel = nullptr,
                              const ScanProgressFn& on_progress = {}, StatCache* hashes = nullptr);

// True when the file counts as unchanged: same size and modification time,
// or else both digests present and equal (a file only touched). No old
// record: false.
[[nodiscard]] bool records_equal(const FileRecord* old_record, const FileRecord& new_record);

// Whether a change run counts the file as unchanged since `old_record`: with
// full hashing only equal digests do (a same-size edit that kept its time is
// caught), else records_equal. The server check asks the same, so that it
// and an upload agree on what is still to upload.
[[nodiscard]] bool counts_unchanged(const FileRecord* old_record, const FileRecord& new_record,
                                    bool full_hash);

}  // namespace tavrin
