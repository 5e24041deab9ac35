#pragma once
#include "core/base/internal_only.h"

// The change run's note on files that nobody else may read locally but that
// go out new with the server's default mode (`permissions: server`), which
// on a shared host lets every other account read them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/model/models.h"

namespace tavrin {

class PrivateFileNote {
 public:
  // Names the note gives at most; the rest it counts.
  static constexpr std::size_t NAMED = 5;

  // Hears nothing unless the profile leaves modes to the server.
  explicit PrivateFileNote(const Profile& profile);

  // A file the server did not have before (new to the state) went out from
  // `local` under the profile-relative `name`.
  void uploaded_new(const std::filesystem::path& local, const std::string& name);

  // Appends the note when a private file went out, naming the first
  // NAMED in sorted order; one per run.
  void add_to(std::vector<std::string>& messages) const;

 private:
  bool active_;
  std::vector<std::string> names_;
};

// "Lokal private Dateien werden mit den Standardrechten des Servers
// veröffentlicht: {names} (mit permissions: local blieben ihre Rechte
// erhalten)."; beyond the NAMED names " und {n} weitere".
[[nodiscard]] std::string private_files_note(const std::vector<std::string>& names,
                                             std::size_t count);

}  // namespace tavrin
