/*
 * Gathers the names of newly uploaded files whose local mode is private and words them as one
 * German message. The constructor decides once from the profile whether anything is gathered;
 * uploaded_new then filters file by file, and add_to sorts and shortens the list for
 * private_files_note.
 */
#include "core/run/permission_note.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "core/transport/transport.h"
#include "platform/files.h"

namespace tavrin {

PrivateFileNote::PrivateFileNote(const Profile& profile)
    : active_(profile.permissions != "local") {}

void PrivateFileNote::uploaded_new(const std::filesystem::path& local, const std::string& name) {
  if (!active_) {
    return;
  }
  std::optional<std::uint32_t> mode;
  try {
    mode = platform::permission_bits(local);
  } catch (const std::exception&) {
    return;  // gone since it went out: nothing left to say about it
  }
  // A platform that reports no mode counts as not private.
  if (!mode || !private_mode(*mode)) {
    return;
  }
  names_.push_back(name);
}

void PrivateFileNote::add_to(std::vector<std::string>& messages) const {
  if (names_.empty()) {
    return;
  }
  // The same names whichever order the connections finished in.
  std::vector<std::string> named = names_;
  std::sort(named.begin(), named.end());
  const std::size_t count = named.size();
  // The count was taken before this cut, so the note can still tell the rest: 7 names leave 5
  // listed and " und 2 weitere".
  named.resize(std::min(count, NAMED));
  std::string note = private_files_note(named, count);
  // Calling again with the same names yields the same text and adds nothing.
  if (std::find(messages.begin(), messages.end(), note) == messages.end()) {
    messages.push_back(std::move(note));
  }
}

std::string private_files_note(const std::vector<std::string>& names, std::size_t count) {
  std::string listed;
  for (const auto& name : names) {
    listed += (listed.empty() ? "" : ", ") + name;
  }
  if (count > names.size()) {
    listed += " und " + std::to_string(count - names.size()) + " weitere";
  }
  return "Lokal private Dateien werden mit den Standardrechten des Servers veröffentlicht: " +
         listed + " (mit permissions: local blieben ihre Rechte erhalten).";
}

}  // namespace tavrin
