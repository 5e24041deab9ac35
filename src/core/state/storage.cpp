/*
 * Keeps the profile list, the state of each key and the project manifests as JSON files. Writing
 * ends in atomic_write_text, which fills a temporary file beside the target and then puts it in
 * the target's place. Profiles and manifests are read through read_json; states try the quick
 * parser first and fall back to the document parser. ProfileStore::update puts a lock around load,
 * change and save, whereas load and save on their own take none, and StateStore::save relies on
 * its caller holding the key's lock.
 */
#include "core/state/storage.h"

#include <set>
#include <system_error>
#include <thread>

#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/state/locking.h"
#include "core/state/state_reader.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

void atomic_write_json(const fs::path& path, const Json& data) {
  std::string text = dump_indented(data);
  text += '\n';
  atomic_write_text(path, text);
}

void atomic_write_text(const fs::path& path, std::string_view text) {
  // A bare file name has an empty parent path, which could be neither created nor synced as a
  // folder.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    throw OsError(
        "Ordner kann nicht angelegt werden: " + platform::utf8_from_path(dir) + ": " + ec.message(),
        ec);
  }
  // In the same folder the replacement stays within one file system. The random part keeps two
  // writers apart, and the leading dot, file name and ".tmp" form the pattern by which
  // StateStore::save finds leftovers.
  const fs::path temp =
      dir / platform::path_from_utf8("." + platform::utf8_from_path(path.filename()) + "." +
                                     random_uuid_hex() + ".tmp");
  try {
    // The full text is written under the temporary name first, so a failure up to here leaves the
    // old file untouched.
    platform::write_new_file_synced(temp, text);
    std::error_code replaced;
    platform::replace_file(temp, path, replaced);
    if (replaced) {
      // Thrown so that a failed replacement takes the same way out as a failed write: remove the
      // temporary file, then report.
      throw fs::filesystem_error("rename", temp, path, replaced);
    }
  } catch (const fs::filesystem_error& e) {
    // The form with an error code doesn't throw, so a failed removal can't hide the error that led
    // here.
    fs::remove(temp, ec);
    throw OsError("Datei kann nicht ersetzt werden: " + platform::utf8_from_path(path) + ": " +
                      e.code().message(),
                  e.code());
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
  // Comes after the replacement because it is the folder's changed entry that has to reach the
  // disk. The temporary name is gone by now, so no cleanup is needed.
  platform::sync_directory(dir);
}

namespace {

// False when nothing exists at `path`.
bool json_file_exists(const fs::path& path) {
  std::error_code ec;
  // Followed: a link pointing nowhere is a path where nothing exists.
  const auto status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // Other errors, such as a refused access, must not pass for a missing file: the caller would
    // go on with its fallback and might later write over the real content.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw OsError("Datei kann nicht gelesen werden: " + platform::utf8_from_path(path) + ": " +
                        ec.message(),
                    ec);
    }
    return false;
  }
  return true;
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The text of the file at `path` without a leading byte-order mark; nothing
// when no file is there.
std::optional<std::string> read_json_text(const fs::path& path) {
  if (!json_file_exists(path)) {
    return std::nullopt;
  }
  std::string text = platform::read_file(path);
  if (text.starts_with(BYTE_ORDER_MARK)) {
    text.erase(0, BYTE_ORDER_MARK.size());
  }
  return text;
}

}  // namespace

// The fallback stands in for a missing file only; a file that exists but doesn't parse is an
// error.
Json read_json(const fs::path& path, const Json& fallback) {
  const std::optional<std::string> text = read_json_text(path);
  if (!text) {
    return fallback;
  }
  return parse_json(*text, platform::utf8_from_path(path));
}

std::vector<Profile> ProfileStore::load() const {
  const fs::path file = paths_.profiles_file();
  const Json data = read_json(file, Json{{"profiles", Json::array()}, {"schema_version", 1}});
  if (!data.is_object()) {
    throw ValueError("Ungültige Profildatei " + platform::utf8_from_path(file) +
                     ": JSON-Objekt erwartet, gefunden " + json_type_name(data));
  }
  const auto it = data.find("profiles");
  if (it == data.end()) {
    // An object without "profiles" counts as an empty list, just as a missing file does.
    return {};
  }
  if (!it->is_array()) {
    throw ValueError("Ungültige Profildatei " + platform::utf8_from_path(file) +
                     ": 'profiles' muss eine Liste sein, ist aber " + json_type_name(*it));
  }
  std::vector<Profile> profiles;
  profiles.reserve(it->size());
  // Counts from 1 for the message. One bad profile fails the whole load, so a later save can't
  // silently leave it out.
  std::size_t number = 0;
  for (const auto& element : *it) {
    ++number;
    try {
      profiles.push_back(Profile::from_dict(element));
    } catch (const ValueError& e) {
      throw ValueError("Ungültige Profildatei " + platform::utf8_from_path(file) + ", Profil " +
                       std::to_string(number) + ": " + e.what());
    }
  }
  return profiles;
}

void ProfileStore::save(const std::vector<Profile>& profiles) const {
  // Problems are gathered over all profiles and reported together, joined by "; ". With even one
  // of them nothing is written and the old file stays.
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (const auto& profile : profiles) {
    // insert reports false in `second` when the id was already there, so each repetition is named
    // once.
    if (!seen.insert(profile.id).second) {
      problems.push_back("Doppelte Profil-ID: " + profile.id);
    }
    for (const auto& message : profile.validate(false)) {
      problems.push_back(profile.id + ": " + message);
    }
  }
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) {
      if (!joined.empty()) {
        joined += "; ";
      }
      joined += p;
    }
    throw ValueError(joined);
  }
  Json list = Json::array();
  for (const auto& profile : profiles) {
    list.push_back(profile.to_dict());
  }
  atomic_write_json(paths_.profiles_file(), Json{{"profiles", list}, {"schema_version", 1}});
}

std::vector<Profile> ProfileStore::update(const std::function<void(std::vector<Profile>&)>& change,
                                          std::chrono::milliseconds patience) const {
  // Beside the file rather than among the run locks, whose keys are profile
  // ids: no profile can be named so that its runs block the profile file.
  const fs::path file = paths_.profiles_file();
  ProfileLock lock(file.parent_path(), platform::utf8_from_path(file.filename()));
  constexpr std::chrono::milliseconds retry{50};
  // The steady clock is not affected by changes to the system time. The deadline is looked at only
  // after a failed attempt, so a patience of zero still tries once. With 120 ms the attempts fall
  // at about 0, 50, 100 and 150 ms, and the last failure throws.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    try {
      lock.acquire();
      break;
    } catch (const LockBusyError&) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw LockBusyError(
            "Die Profildatei wird gerade von einem anderen Vorgang geändert; bitte gleich noch "
            "einmal versuchen: " +
            platform::utf8_from_path(file));
      }
      std::this_thread::sleep_for(retry);
    }
  }
  // Loaded only once the lock is held, so `change` works on what the previous holder saved. If
  // `change` or the checks in save throw, the file stays as it was.
  std::vector<Profile> profiles = load();
  change(profiles);
  save(profiles);
  return profiles;
}

fs::path StateStore::path_for(const std::string& state_key) const {
  return paths_.state_dir / platform::path_from_utf8(slug(state_key) + ".json");
}

// Estimates from the file size alone, without opening the file: 1,280,000 bytes give 10,000. A
// missing file, or one whose size can't be read, gives 0.
std::size_t StateStore::most_records(const std::string& state_key) const {
  std::error_code ec;
  const auto size = fs::file_size(path_for(state_key), ec);
  return ec ? 0 : static_cast<std::size_t>(size / FEWEST_BYTES_PER_RECORD);
}

std::optional<FileRecords> StateStore::load(const std::string& state_key) const {
  std::optional<StoredState> stored = load_stored(state_key);
  if (!stored) {
    return std::nullopt;
  }
  return stored->files.to_map();
}

// Gives nothing only when the file doesn't exist; a file that is there but can't be understood
// throws.
std::optional<StoredState> StateStore::load_stored(const std::string& state_key) const {
  const fs::path file = path_for(state_key);
  if (!json_file_exists(file)) {
    return std::nullopt;
  }
  // Must stay alive until the end of the method, because `text` is a view into it and both parsers
  // read from that view.
  const platform::FileContent content(file);
  std::string_view text = content.view();
  if (text.starts_with(BYTE_ORDER_MARK)) {
    text.remove_prefix(BYTE_ORDER_MARK.size());
  }
  if (std::optional<StoredState> plain = read_plain_state_file(text)) {
    return plain;
  }
  // Not the plain form: the document reader finds the fault, or takes the
  // odd values a person may have written.
  const Json data = parse_json(text, platform::utf8_from_path(file));
  // Returns the error instead of throwing it, so that each place of use shows its own throw.
  const auto fail = [&](const std::string& why) {
    return ValueError("Ungültige Statusdatei " + platform::utf8_from_path(file) + ": " + why);
  };
  if (!data.is_object()) {
    throw fail(std::string("JSON-Objekt erwartet, gefunden ") + json_type_name(data));
  }
  StoredState stored;
  // Anything but the plain form is written anew at the next save, so the
  // members beside the records need not be known here.
  FileRecords records;
  const auto it = data.find("files");
  if (it == data.end()) {
    return stored;
  }
  if (!it->is_object()) {
    throw fail(std::string("'files' muss ein Objekt sein, ist aber ") + json_type_name(*it));
  }
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    try {
      // The hint saves the search when the keys arrive in order; a wrong one costs time but
      // doesn't change the result.
      records.emplace_hint(records.end(), entry.key(), FileRecord::from_dict(entry.value()));
    } catch (const ValueError& e) {
      throw fail("Eintrag '" + entry.key() + "': " + e.what());
    }
  }
  stored.files = RecordTable(records);
  return stored;
}

void StateStore::save(const std::string& state_key, const std::string& profile_id,
                      const fs::path& scope_root, const FileRecords& records) const {
  Json files = Json::object();
  for (const auto& [name, record] : records) {
    files.emplace(name, record.to_dict());
  }
  const fs::path file = path_for(state_key);
  // The scope root is stored as an absolute path. save_if_changed converts it in the same way, or
  // its comparison would never match.
  atomic_write_json(file, Json{{"files", std::move(files)},
                               {"profile_id", profile_id},
                               {"schema_version", 1},
                               {"scope_root", platform::utf8_from_path(fs::absolute(scope_root))}});
  // A process killed during an earlier save left its temporary file; the
  // saver holds the key's lock, so none of them belongs to a save still
  // under way.
  const std::string prefix = "." + platform::utf8_from_path(file.filename()) + ".";
  std::error_code ec;
  // An error ends the loop quietly. The state is already saved by then, and what is left over can
  // go at the next save.
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::utf8_from_path(it->path().filename());
    // The dot that closes the prefix keeps other keys out: ".abc.json." doesn't match the
    // temporary files of "abcd.json".
    if (name.starts_with(prefix) && name.ends_with(".tmp")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

bool StateStore::save_if_changed(const std::string& state_key, const std::string& profile_id,
                                 const fs::path& scope_root, const FileRecords& records,
                                 const StoredState* stored) const {
  // Without a stored state the file is always written. `stored` has to be what the file holds now;
  // with an outdated one a needed save could be skipped.
  if (stored != nullptr &&
      stored->holds(profile_id, platform::utf8_from_path(fs::absolute(scope_root)), records)) {
    return false;
  }
  save(state_key, profile_id, scope_root, records);
  return true;
}

fs::path manifest_path(const fs::path& project_dir) {
  return project_dir / "tavrin.json";
}

ProjectManifest load_manifest(const fs::path& project_dir) {
  const fs::path file = manifest_path(project_dir);
  const Json data = read_json(file, Json());
  std::error_code ec;
  // A null can come from the fallback or from a file that contains just null. Only the first means
  // that the manifest is missing; the second goes on to from_dict.
  if (data.is_null() && !fs::exists(file, ec)) {
    throw NotFoundError("Projektanbindung fehlt: " + platform::utf8_from_path(resolve_path(file)));
  }
  try {
    return ProjectManifest::from_dict(data);
  } catch (const ValueError& e) {
    throw ValueError("Ungültige Projektdatei " + platform::utf8_from_path(file) + ": " + e.what());
  }
}

// Replaces an existing manifest and returns the path that was written.
fs::path save_manifest(const fs::path& project_dir, const ProjectManifest& manifest) {
  const fs::path file = manifest_path(project_dir);
  atomic_write_json(file, manifest.to_dict());
  return file;
}

}  // namespace tavrin
