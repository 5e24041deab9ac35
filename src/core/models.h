#pragma once
// The plain value records every part of Tavrin passes around, with their
// validation and JSON conversion. No behaviour beyond that lives here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tavrin {

inline const std::set<std::string> SUPPORTED_SECURITY = {"ftp", "ftps_explicit", "ftps_implicit",
                                                         "sftp"};
inline constexpr const char* SFTP_FINGERPRINT_PATTERN = "^SHA256:[A-Za-z0-9+/]{43}$";
inline constexpr std::int64_t DEFAULT_PARALLEL_CONNECTIONS = 4;
inline constexpr std::int64_t MAX_PARALLEL_CONNECTIONS = 16;

// True when `fingerprint` matches SFTP_FINGERPRINT_PATTERN over its whole length.
[[nodiscard]] bool matches_fingerprint_pattern(std::string_view fingerprint);

struct Profile {
  std::string id;
  std::string name;
  std::string local_root;
  std::string host;
  std::string remote_root = "/";
  std::int64_t port = 21;
  std::string security = "ftp";
  std::string username;
  std::string credential_id;
  bool enabled = false;
  bool passive = true;
  std::int64_t timeout_seconds = 30;
  double settle_seconds = 2.0;
  std::string encoding = "utf-8";
  bool atomic_upload = true;
  bool delete_remote = false;
  std::vector<std::string> exclude_patterns;
  std::string source = "manual";
  std::string source_id;
  std::string host_key_fingerprint;
  // How many server connections a run may use at once; 1 moves one file
  // after the other over a single connection.
  std::int64_t parallel_connections = DEFAULT_PARALLEL_CONNECTIONS;

  // German messages, one per failed check, in a fixed order; empty when valid.
  [[nodiscard]] std::vector<std::string> validate(bool require_sftp_trust = false) const;

  // The local folder as an absolute path with "~" expanded and links resolved
  // as far as the path exists; computed anew each time.
  [[nodiscard]] std::filesystem::path local_path() const;

  [[nodiscard]] Json to_dict() const;
  // Throws ValueError for a missing required member, a member of the wrong
  // JSON type or a connection count outside 1 to MAX_PARALLEL_CONNECTIONS;
  // members that are not fields are ignored.
  [[nodiscard]] static Profile from_dict(const Json& object);

  bool operator==(const Profile&) const = default;
};

struct FileRecord {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;

  [[nodiscard]] Json to_dict() const;
  // Tolerant: absent numbers read as 0, numbers with a fraction are cut toward
  // zero, text holding a whole number is accepted. Anything that cannot be a
  // number throws ValueError.
  [[nodiscard]] static FileRecord from_dict(const Json& object);

  bool operator==(const FileRecord&) const = default;
};

using FileRecords = std::map<std::string, FileRecord>;

struct RunResult {
  std::string profile_id;
  std::int64_t scanned = 0;
  std::int64_t uploaded = 0;
  std::int64_t deleted = 0;
  std::int64_t skipped_unsettled = 0;
  std::int64_t failed = 0;
  std::int64_t baselined = 0;
  bool dry_run = false;
  std::vector<std::string> messages;

  [[nodiscard]] bool ok() const { return failed == 0; }
  // All nine fields in field order, as the command line prints them.
  [[nodiscard]] OrderedJson to_ordered_json() const;
};

struct ProjectManifest {
  std::string project_name;
  std::string profile_id;
  std::string scope_root;
  std::string state_key;
  bool enabled = true;
  std::int64_t schema_version = 1;

  [[nodiscard]] Json to_dict() const;
  [[nodiscard]] static ProjectManifest from_dict(const Json& object);

  bool operator==(const ProjectManifest&) const = default;
};

// A file name for a free-form key: runs of characters outside [A-Za-z0-9_.-]
// become "-", "-" and "." are trimmed from both ends, and an empty result is
// replaced by the first 16 hex digits of the key's SHA-256.
[[nodiscard]] std::string slug(std::string_view value);

}  // namespace tavrin
