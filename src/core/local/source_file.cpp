#include "core/local/source_file.h"
#include "platform/utf8_path.h"

#include <utility>

namespace tavrin {

SourceFile::SourceFile(std::filesystem::path path)
    : path_(std::move(path)), file_(path_), opened_(file_.identity()) {}

std::size_t SourceFile::read(char* buffer, std::size_t size) {
  if (at_end_ || size == 0) {
    return 0;
  }
  const std::size_t got = file_.read(buffer, size);
  if (got == 0) {
    at_end_ = true;
    sha256_ = digest_.final_hex();
    return 0;
  }
  digest_.update(buffer, got);
  bytes_read_ += got;
  return got;
}

void SourceFile::confirm(std::string_view expected_sha256) {
  if (!at_end_) {
    throw SourceChangedError("Lokale Datei wurde nicht bis zum Ende gelesen: " +
                             platform::utf8_from_path(path_));
  }
  if (!expected_sha256.empty()) {
    if (sha256_ != expected_sha256) {
      throw SourceChangedError(
          "Lokale Datei entspricht nicht mehr dem geprüften Stand (inzwischen geändert): " +
          platform::utf8_from_path(path_));
    }
    return;
  }
  // What the name leads to now, not only the open file: a file replaced by
  // a rename leaves the open one untouched.
  platform::FileIdentity now;
  try {
    now = platform::file_identity(path_);
  } catch (const OsError&) {
    throw SourceChangedError("Lokale Datei wurde während des Uploads entfernt: " +
                             platform::utf8_from_path(path_));
  }
  if (now != opened_ || file_.identity() != opened_ || bytes_read_ != opened_.size) {
    throw SourceChangedError("Lokale Datei wurde während des Uploads geändert: " +
                             platform::utf8_from_path(path_));
  }
}

}  // namespace tavrin
