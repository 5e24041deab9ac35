#pragma once
// Every JSON file Tavrin keeps: written whole and atomically, read anew on
// every load, never kept open.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_text.h"
#include "core/model/models.h"
#include "core/state/paths.h"
#include "core/state/state_reader.h"

namespace tavrin {

// Writes `data` in the indented sorted form plus "\n" through a synced
// temporary file in the same folder and a rename. On failure the target keeps
// its previous content and no temporary file remains.
void atomic_write_json(const std::filesystem::path& path, const Json& data);

// The same for text written as it is.
void atomic_write_text(const std::filesystem::path& path, std::string_view text);

// `fallback` when nothing exists at `path`; else the parsed content (UTF-8,
// a leading byte-order mark skipped). Throws ValueError naming the file for
// text that is not JSON, OsError when it cannot be read.
[[nodiscard]] Json read_json(const std::filesystem::path& path, const Json& fallback);

class ProfileStore {
 public:
  explicit ProfileStore(AppPaths paths) : paths_(std::move(paths)) {}

  [[nodiscard]] std::vector<Profile> load() const;
  // Validates the whole list; an invalid list is never written, the error
  // lists every problem joined by "; ".
  void save(const std::vector<Profile>& profiles) const;

  // How long update() waits for another writer of the profile file.
  static constexpr std::chrono::milliseconds UPDATE_PATIENCE{5000};

  // The one way to change the profile file while others may change it too
  // (the window, a command, a second command): takes the file's own lock,
  // loads the file anew, lets `change` alter that list and saves it as
  // save() does, releasing the lock on every path. A busy lock is retried
  // every 50 ms for `patience`; saves take milliseconds, so only a stuck
  // writer runs that out, and then this throws LockBusyError. Whatever
  // `change` or the validation throws passes on with nothing written.
  // Returns the list as saved.
  std::vector<Profile> update(const std::function<void(std::vector<Profile>&)>& change,
                              std::chrono::milliseconds patience = UPDATE_PATIENCE) const;

 private:
  AppPaths paths_;
};

class StateStore {
 public:
  explicit StateStore(AppPaths paths) : paths_(std::move(paths)) {}

  [[nodiscard]] std::filesystem::path path_for(const std::string& state_key) const;
  // Absent when no baseline was ever stored for the key.
  [[nodiscard]] std::optional<FileRecords> load(const std::string& state_key) const;
  // The same with the members stored beside the records.
  [[nodiscard]] std::optional<StoredState> load_stored(const std::string& state_key) const;
  // At least as many as the records stored for the key when this program
  // wrote the state (0 without one), known without reading the file: room
  // for a walk's list.
  [[nodiscard]] std::size_t most_records(const std::string& state_key) const;
  void save(const std::string& state_key, const std::string& profile_id,
            const std::filesystem::path& scope_root, const FileRecords& records) const;
  // Saves unless `stored` (what load_stored gave) already holds exactly
  // this, so an idle run leaves the file and its time alone. True when
  // written.
  bool save_if_changed(const std::string& state_key, const std::string& profile_id,
                       const std::filesystem::path& scope_root, const FileRecords& records,
                       const StoredState* stored) const;

 private:
  AppPaths paths_;
};

[[nodiscard]] std::filesystem::path manifest_path(const std::filesystem::path& project_dir);
[[nodiscard]] ProjectManifest load_manifest(const std::filesystem::path& project_dir);
std::filesystem::path save_manifest(const std::filesystem::path& project_dir,
                                    const ProjectManifest& manifest);

}  // namespace tavrin
