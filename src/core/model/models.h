#pragma once
// The plain value records every part of Tavrin passes around, with their
// validation and JSON conversion. No behaviour beyond that lives here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_text.h"
#include "core/model/records.h"

namespace tavrin {

inline const std::set<std::string> SUPPORTED_SECURITY = {"ftp", "ftps_explicit", "ftps_implicit",
                                                         "sftp"};
inline constexpr const char* SFTP_FINGERPRINT_PATTERN = "^SHA256:[A-Za-z0-9+/]{43}$";
inline constexpr std::int64_t DEFAULT_PARALLEL_CONNECTIONS = 4;
inline constexpr std::int64_t MAX_PARALLEL_CONNECTIONS = 16;
inline constexpr std::int64_t DEFAULT_MAX_DELETE = 50;

// The two answers to what permission bits a file gets on the server: the
// server's own default for new files, replaced ones keeping theirs
// ("server"), or the local file's bits ("local").
inline const std::set<std::string> SUPPORTED_PERMISSIONS = {"server", "local"};

// What a new profile keeps off the server: version control, the clutter of
// desktops and editors' leftovers (a "config.php~" is served as source).
// Nothing a site needs is among them: ".htaccess", ".env" and ".well-known"
// go online.
inline const std::vector<std::string> NEW_PROFILE_EXCLUDES = {
    ".git",  ".svn",  ".hg", ".bzr", ".DS_Store", "._*",   "Thumbs.db",    "desktop.ini",
    "*.swp", "*.swo", "*~",  "#*#",  ".#*",       "*.bak", "node_modules", ".doctrees"};

// True when `fingerprint` matches SFTP_FINGERPRINT_PATTERN over its whole length.
[[nodiscard]] bool matches_fingerprint_pattern(std::string_view fingerprint);

// A TLS certificate's fingerprint in its canonical form: "SHA256:" and the
// unpadded Base64 of the SHA-256 of its DER, as SSH prints fingerprints.
// Also takes the hex form `openssl x509 -fingerprint -sha256` prints (64
// digits, with or without colons, any case, "SHA256:" or the whole
// "sha256 Fingerprint=" in front allowed); blanks at both ends and Base64
// padding are dropped. Throws ValueError for anything else.
[[nodiscard]] std::string normalize_certificate_fingerprint(std::string_view value);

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
  // The most server files a mirroring run deletes; a run that would delete
  // more deletes none of them (an emptied or unmounted folder must not
  // wipe the site).
  std::int64_t max_delete = DEFAULT_MAX_DELETE;
  // One of SUPPORTED_PERMISSIONS.
  std::string permissions = "server";
  // FTPS: the one certificate the user confirmed, accepted whoever issued
  // it, for whatever name and time; empty: the system's roots and the host
  // name decide. Any form normalize_certificate_fingerprint takes.
  std::string tls_certificate_fingerprint;
  // SFTP only: a private key file to log in with ("~" allowed; OpenSSH or
  // PEM format), and whether to ask the running SSH agent first. Its
  // passphrase lives in the credential store beside the password. Other
  // protocols ignore both, so switching a profile to FTP loses nothing.
  std::string ssh_key_file;
  bool ssh_agent = false;
  // With `atomic_upload`, on a server that refuses renames altogether:
  // whether a file may then be written directly under its name (visitors
  // may see it half-written meanwhile, and the run says so), or fails
  // instead, leaving the server's file as it was.
  bool allow_in_place = true;

  // German messages, one per failed check, in a fixed order; empty when valid.
  [[nodiscard]] std::vector<std::string> validate(bool require_sftp_trust = false) const;

  // The local folder as an absolute path with "~" expanded and links resolved
  // as far as the path exists; computed anew each time.
  [[nodiscard]] std::filesystem::path local_path() const;

  // True for an SFTP profile that logs in with a key (a key file or the
  // agent): it needs no stored password.
  [[nodiscard]] bool logs_in_with_key() const;

  // True for both FTPS modes, the ones a pinned certificate applies to.
  [[nodiscard]] bool uses_ftps() const { return is_ftps_mode(security); }
  [[nodiscard]] static bool is_ftps_mode(std::string_view security_mode);

  [[nodiscard]] Json to_dict() const;
  // Throws ValueError for a missing required member, a member of the wrong
  // JSON type or a connection count outside 1 to MAX_PARALLEL_CONNECTIONS;
  // members that are not fields are ignored.
  [[nodiscard]] static Profile from_dict(const Json& object);

  bool operator==(const Profile&) const = default;
};

struct RunResult {
  std::string profile_id;
  std::int64_t scanned = 0;
  std::int64_t uploaded = 0;
  std::int64_t deleted = 0;
  std::int64_t skipped_unsettled = 0;
  // Links in the scope, which are never followed or uploaded.
  std::int64_t skipped_links = 0;
  std::int64_t failed = 0;
  // Server files a mirroring run left in place although they are gone
  // locally: its deletion guard held them back, or the user said no.
  std::int64_t withheld_deletions = 0;
  std::int64_t baselined = 0;
  bool dry_run = false;
  std::vector<std::string> messages;
  // Dry runs only: the scope-relative names the run would delete, sorted.
  std::vector<std::string> would_delete;
  // Not part of the printed result. Dry runs: the names the run would
  // upload, for a readable plan. Every run: what it says about deletions it
  // withheld (in `messages` too, except in a dry run).
  std::vector<std::string> would_upload;
  std::vector<std::string> deletion_notes;
  // Not printed either: the profile-relative names this run uploaded and
  // deleted, in the order they were done, for a person's view of the run.
  std::vector<std::string> uploaded_names;
  std::vector<std::string> deleted_names;
  // Not printed either (it is the last of `messages`): a first run's
  // account in one line, for the terminal and the window.
  std::string summary;
  // Not printed: the deletion guard refused the deletions (more than
  // max_delete, or a local folder with no files), which nothing failed at
  // but an unattended job must notice.
  bool deletions_refused = false;

  [[nodiscard]] bool ok() const { return failed == 0; }
  // What a command ends with: 2 after a failure or a refusal of the
  // deletion guard, else 0.
  [[nodiscard]] int exit_status() const { return ok() && !deletions_refused ? 0 : 2; }
  // The counters and messages in field order, as the command line prints
  // them, and in a dry run `would_delete` after them.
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
