#pragma once
// The files of the publication state folder: the approvals and receipts of
// each endpoint, and the content-addressed blob store that holds the exact
// approved bytes. The JSON files go through atomic_write_json only; what is
// read back is checked member by member, because a hand-edited key or
// digest would otherwise steer a path on the server or in the blob store.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/base/json_text.h"

namespace tavrin {

class CancelToken;

// What one profile may publish to one path at one endpoint.
struct Approval {
  std::string approved_at;
  Json check_evidence;
  std::string classification;
  std::string owner;
  std::string sha256;  // 64 lower-case hex digits; names the blob
  std::int64_t size = 0;

  [[nodiscard]] Json to_json() const;
  bool operator==(const Approval&) const = default;
};

// That the server's file at a path was read back with this digest.
struct Receipt {
  std::string method;
  std::string sha256;
  std::string verified_at;

  [[nodiscard]] Json to_json() const;
  bool operator==(const Receipt&) const = default;
};

// Keyed by publication path; std::map keeps the byte order the files use.
using Approvals = std::map<std::string, Approval>;
using Receipts = std::map<std::string, Receipt>;

// A missing file reads as empty. A file that is not an object of valid
// entries under publication paths is refused with a message naming the file
// and the first defect; nothing is then changed by the caller.
[[nodiscard]] Approvals read_approvals(const std::filesystem::path& file);
void write_approvals(const std::filesystem::path& file, const Approvals& approvals);
[[nodiscard]] Receipts read_receipts(const std::filesystem::path& file);
void write_receipts(const std::filesystem::path& file, const Receipts& receipts);

// UTC now as ISO 8601 with microseconds and "+00:00"; the fraction is left
// out when it is zero, as Python's isoformat does.
[[nodiscard]] std::string utc_timestamp();

// Blobs named by the SHA-256 of their bytes, shared by every profile and
// endpoint and never deleted. A blob is only ever created by renaming a
// complete, synced and re-hashed temporary copy onto its name, so a reader
// sees either no blob or a whole one.
class BlobStore {
 public:
  explicit BlobStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // `digest` must be 64 lower-case hex digits (checked: it becomes a file name).
  [[nodiscard]] std::filesystem::path path_of(const std::string& digest) const;

  // Makes the blob of `digest` hold the bytes of `source` (a regular file)
  // and returns its size. A blob that already has the source's size and the
  // digest is kept and the source not read. Otherwise the source is copied
  // to a temporary file with its permission bits and times, which must hash
  // to `digest` ("Checked release hash changed: {source file name}") before
  // it replaces the blob. No temporary file outlives the call.
  std::int64_t store(const std::filesystem::path& source, const std::string& digest,
                     const CancelToken* cancel = nullptr) const;

  // True when the blob exists and its bytes hash to `digest`.
  [[nodiscard]] bool verify(const std::string& digest, const CancelToken* cancel = nullptr) const;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tavrin
