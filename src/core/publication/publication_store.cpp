/*
 * Reads and writes the JSON tables of approvals and receipts, formats UTC timestamps, and keeps
 * release files under their SHA-256. A table is parsed, then each key and member passes a
 * RecordReader before it enters the map; the first defect throws, so callers get a complete table
 * or none. Storing a release reuses a blob that still verifies, or else copies, hashes and
 * renames, in that order. The blob store holds nothing but its folder path, so each call looks at
 * the disk afresh.
 */
#include "core/publication/publication_store.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/local/scanner.h"
#include "core/publication/publication_manifest.h"
#include "core/publication/publication_policy.h"
#include "core/state/storage.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "platform/utf8_path.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Checks one state file of the publication folder; every defect names the
// file, the path concerned and what is wrong with it.
class RecordReader {
 public:
  RecordReader(const char* kind, const fs::path& file) : kind_(kind), file_(file) {}

  // Never returns, so code after a failed check may rely on the tested condition, as member does
  // when it dereferences its iterator.
  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError(std::string("Damaged ") + kind_ + " file " + platform::utf8_from_path(file_) +
                     ": " + what + "; repair or remove it");
  }

  void require_object(const Json& data) const {
    if (!data.is_object()) {
      fail(std::string("expected a JSON object, found ") + json_kind(data));
    }
  }

  // Keys steer paths on the server, so only publication paths in their
  // normal form pass.
  void key(const std::string& path) const {
    bool normal = false;
    try {
      // The key is passed as the root and must come back unchanged: "/site//a" normalises to
      // "/site/a" and is therefore refused, not corrected.
      normal = remote_path(path) == path;
    } catch (const Error&) {
      normal = false;
    }
    if (!normal) {
      // Dumping the key as JSON escapes control characters, and the replace handler keeps invalid
      // UTF-8 from making dump itself throw.
      fail(Json(path).dump(-1, ' ', false, Json::error_handler_t::replace) +
           " is not a publication path");
    }
  }

  // The result refers into `entry`, so it is valid only while the parsed document lives.
  const Json& member(const std::string& path, const Json& entry, const char* name) const {
    if (!entry.is_object()) {
      fail("the entry of " + path + " must be an object, found " + json_kind(entry));
    }
    const auto it = entry.find(name);
    if (it == entry.end()) {
      fail("the entry of " + path + " lacks '" + name + "'");
    }
    return *it;
  }

  std::string text(const std::string& path, const Json& entry, const char* name) const {
    const Json& value = member(path, entry, name);
    if (!value.is_string()) {
      fail("'" + std::string(name) + "' of " + path + " must be text, found " + json_kind(value));
    }
    return value.get<std::string>();
  }

  std::string digest(const std::string& path, const Json& entry) const {
    std::string value = text(path, entry, "sha256");
    // Upper-case digits are refused, not converted, because digests are compared as plain strings.
    if (!is_sha256_hex(value)) {
      fail("'sha256' of " + path + " is not 64 lower-case hex digits");
    }
    return value;
  }

 private:
  const char* kind_;
  const fs::path& file_;
};

}  // namespace

// These member names must match those read_approvals asks for, or a file written here is refused
// on the next read.
Json Approval::to_json() const {
  return Json{{"approved_at", approved_at},
              {"check_evidence", check_evidence},
              {"classification", classification},
              {"owner", owner},
              {"sha256", sha256},
              {"size", size}};
}

Json Receipt::to_json() const {
  return Json{{"method", method}, {"sha256", sha256}, {"verified_at", verified_at}};
}

Approvals read_approvals(const fs::path& file) {
  const RecordReader reader("approvals", file);
  // The empty object is the default for a missing file; it passes the object check and yields an
  // empty map.
  const Json data = read_json(file, Json::object());
  reader.require_object(data);
  Approvals approvals;
  for (const auto& [path, entry] : data.items()) {
    reader.key(path);
    Approval approval;
    approval.approved_at = reader.text(path, entry, "approved_at");
    // Any JSON value is accepted here, null included; only a missing member is a defect.
    approval.check_evidence = reader.member(path, entry, "check_evidence");
    approval.classification = reader.text(path, entry, "classification");
    approval.owner = reader.text(path, entry, "owner");
    approval.sha256 = reader.digest(path, entry);
    const Json& size = reader.member(path, entry, "size");
    // The parser stores non-negative whole numbers as unsigned, so 12 passes the first test, while
    // -1 and 1.5 fail both.
    if (!size.is_number_unsigned() &&
        !(size.is_number_integer() && size.get<std::int64_t>() >= 0)) {
      reader.fail("'size' of " + path + " must be a whole number of bytes");
    }
    // Above INT64_MAX the conversion below would wrap: 9223372036854775808 would turn into a
    // negative size.
    if (size.is_number_unsigned() && size.get<std::uint64_t>() > INT64_MAX) {
      reader.fail("'size' of " + path + " must be a whole number of bytes");
    }
    approval.size = size.get<std::int64_t>();
    approvals.emplace(path, std::move(approval));
  }
  return approvals;
}

void write_approvals(const fs::path& file, const Approvals& approvals) {
  // Starts as an object, since a default Json is null and an empty table would then be refused
  // when read back.
  Json data = Json::object();
  for (const auto& [path, approval] : approvals) {
    data[path] = approval.to_json();
  }
  atomic_write_json(file, data);
}

Receipts read_receipts(const fs::path& file) {
  const RecordReader reader("receipts", file);
  const Json data = read_json(file, Json::object());
  reader.require_object(data);
  Receipts receipts;
  for (const auto& [path, entry] : data.items()) {
    reader.key(path);
    Receipt receipt;
    // The method and the time may be any text; only the digest has its form checked.
    receipt.method = reader.text(path, entry, "method");
    receipt.sha256 = reader.digest(path, entry);
    receipt.verified_at = reader.text(path, entry, "verified_at");
    receipts.emplace(path, std::move(receipt));
  }
  return receipts;
}

void write_receipts(const fs::path& file, const Receipts& receipts) {
  Json data = Json::object();
  for (const auto& [path, receipt] : receipts) {
    data[path] = receipt.to_json();
  }
  atomic_write_json(file, data);
}

std::string utc_timestamp() {
  using namespace std::chrono;
  // The clock is read once, so the date and the time of day cannot fall on different sides of
  // midnight.
  const auto now = floor<microseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  std::string text = buffer;
  if (const auto micros = time.subseconds().count(); micros != 0) {
    // Padded to six digits, since 250 microseconds must read ".000250" and not ".250".
    std::snprintf(buffer, sizeof buffer, ".%06d", int(micros));
    text += buffer;
  }
  return text + "+00:00";
}

fs::path BlobStore::path_of(const std::string& digest) const {
  // Hex digits hold no separator or dot, so the name cannot lead out of the blob folder.
  if (!is_sha256_hex(digest)) {
    throw ValueError("Invalid SHA-256");
  }
  return dir_ / platform::path_from_utf8(digest);
}

std::int64_t BlobStore::store(const fs::path& source, const std::string& digest,
                              const CancelToken* cancel) const {
  const fs::path blob = path_of(digest);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    throw OsError(
        "Cannot create the blob store " + platform::utf8_from_path(dir_) + ": " + ec.message(), ec);
  }
  const std::uintmax_t source_size = fs::file_size(source, ec);
  if (ec) {
    throw OsError(
        "Cannot read release source " + platform::utf8_from_path(source) + ": " + ec.message(), ec);
  }
  // The link itself is examined, so a symbolic link under the blob's name is not kept. The size is
  // compared before verify, which has to read the whole blob.
  const auto status = fs::symlink_status(blob, ec);
  if (!ec && fs::is_regular_file(status) && fs::file_size(blob, ec) == source_size && !ec &&
      verify(digest, cancel)) {
    return static_cast<std::int64_t>(source_size);
  }

  // Lies in the blob folder so that the rename stays on one file system. The random part keeps two
  // simultaneous stores of one digest apart, and the leading dot can never begin a blob name.
  const fs::path temp =
      dir_ / platform::path_from_utf8("." + digest + "." + random_uuid_hex() + ".tmp");
  try {
    platform::copy_file_synced(source, temp, [cancel] { throw_if_cancelled(cancel); });
    // The copy is hashed, not the source, so a source that changes during copying cannot put other
    // bytes under this digest.
    if (sha256_file(temp, cancel) != digest) {
      throw Error("Checked release hash changed: " + platform::utf8_from_path(source.filename()));
    }
    // Taken before the rename, after which the temporary name no longer exists.
    const std::uintmax_t size = fs::file_size(temp);
    std::error_code replaced;
    platform::replace_file(temp, blob, replaced);
    if (replaced) {
      // Thrown so that a failed rename takes the same cleanup and message as other file system
      // errors.
      throw fs::filesystem_error("rename", temp, blob, replaced);
    }
    // Follows the rename, so that the new directory entry is on disk too and not just the file's
    // bytes.
    platform::sync_directory(dir_);
    return static_cast<std::int64_t>(size);
  } catch (const fs::filesystem_error& e) {
    // The error-code overload does not throw, so a failed removal cannot hide the original error.
    fs::remove(temp, ec);
    throw OsError(
        "Cannot store release blob " + platform::utf8_from_path(blob) + ": " + e.code().message(),
        e.code());
  } catch (...) {
    // A changed hash or a cancelled copy ends here and is passed on as it was.
    fs::remove(temp, ec);
    throw;
  }
}

bool BlobStore::verify(const std::string& digest, const CancelToken* cancel) const {
  // Answers false where path_of would throw, which is why the path is built here directly.
  if (!is_sha256_hex(digest)) {
    return false;
  }
  const fs::path blob = dir_ / platform::path_from_utf8(digest);
  std::error_code ec;
  if (!fs::is_regular_file(blob, ec)) {
    return false;
  }
  try {
    return sha256_file(blob, cancel) == digest;
  } catch (const Error&) {
    return false;  // unreadable counts as corrupted; Interrupted passes on
  }
}

}  // namespace tavrin
