#pragma once
#include "core/base/internal_only.h"

// A local file on its way to a server: read once from front to back and
// hashed as it goes, so that what a run records is what went out, and
// checked before anything on the server is replaced with it. Taken block by
// block where it lies (next(), as a single upload sends it), a file larger
// than one block is read and hashed ahead on a thread of its own, a few
// blocks at most, while the caller sends what came before: reading, hashing
// and sending then share the time instead of taking turns. read() copies
// into the caller's buffer on the caller's thread, for callers that keep
// many files open at once (SFTP's pipeline of small files).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/digest.h"
#include "core/base/errors.h"
#include "platform/files.h"

namespace tavrin {

// The bytes sent are not the file the caller meant: it changed while it was
// read, or since it was examined. Nothing on the server may be replaced with
// them; a later attempt reads the file anew.
class SourceChangedError : public Error {
 public:
  using Error::Error;
};

class SourceFile {
 public:
  // Opens the file (before the server is asked to create anything, so an
  // unreadable file never empties a server file). Throws OsError.
  explicit SourceFile(std::filesystem::path path);
  // Stops and waits for the reading ahead, if any.
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // Up to `size` bytes into `buffer`, hashed on the way; 0 at the end.
  // Throws OsError where the file could not be read, in the order of its
  // bytes: whatever came before still arrives first.
  [[nodiscard]] std::size_t read(char* buffer, std::size_t size);
  // As read(), but reading ahead for a file larger than one block, and
  // without copying what was read ahead: up to `size` bytes, in `scratch`
  // or where they lie, valid until the next call; empty at the end. Mixes
  // with read(), which takes from what was read ahead once next() began.
  [[nodiscard]] std::string_view next(char* scratch, std::size_t size);

  [[nodiscard]] std::uint64_t bytes_read() const noexcept { return bytes_read_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Passes when the bytes read to the end are what the caller meant to send:
  // with `expected_sha256` (64 hex digits), when they have that digest; else
  // when the file stood still from opening until now (same file, size and
  // times) and all of it was read. Throws SourceChangedError otherwise.
  // Call after the last read() and right before the server's copy takes the
  // final name, so a newer version put there meanwhile is never replaced by
  // an older one.
  void confirm(std::string_view expected_sha256 = {});

  // SHA-256 of the bytes read, once read() gave 0.
  [[nodiscard]] const std::string& sha256() const noexcept { return sha256_; }

 private:
  class ReadAhead;

  std::filesystem::path path_;
  platform::ReadOnlyFile file_;
  platform::FileIdentity opened_;
  Sha256 digest_;
  std::string sha256_;
  std::uint64_t bytes_read_ = 0;
  bool at_end_ = false;
  bool reads_here_ = false;           // no thread could be started
  std::unique_ptr<ReadAhead> ahead_;  // from the first next() of a large file
};

}  // namespace tavrin
