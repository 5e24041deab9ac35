#pragma once
// Import of the upload accounts of the Fling FTP client (NCH Software), which
// keeps them in the registry. Every usable FTP account becomes an inactive
// profile; a re-import refreshes earlier imports without losing the settings
// the user made on them, and never touches profiles made by hand. Passwords
// are not imported.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/models.h"
#include "platform/registry.h"

namespace tavrin {

// Below HKEY_LOCAL_MACHINE, 32-bit view; one subkey per account.
inline constexpr const char* FLING_ACCOUNTS_KEY = "SOFTWARE\\NCH Software\\Fling\\Accounts";

// The `source` of every imported profile.
inline constexpr const char* FLING_SOURCE = "fling-registry";

// The exclude patterns every imported profile starts with.
inline const std::vector<std::string> DEFAULT_EXCLUDES = {
    "*.tmp", "*.part", "~$*", "Thumbs.db", "desktop.ini", ".git/**", "__pycache__/**", "*.pyc"};

// One account: the subkey's name and its values as text.
using FlingAccount = platform::RegistryKey;

struct ServerAddress {
  std::string host;
  std::int64_t port = 21;

  bool operator==(const ServerAddress&) const = default;
};

// fling_profiles of the accounts in the registry; empty where there is none.
[[nodiscard]] std::vector<Profile> read_fling_profiles();

struct FlingMergeCounts {
  std::size_t added = 0;
  std::size_t refreshed = 0;
};

// Merges `imported` into `profiles` in place: a new id is appended; a profile
// of the same id from an earlier import is replaced where it stands, keeping
// its enabled, settle_seconds, timeout_seconds, passive, atomic_upload,
// delete_remote and (when not empty) exclude_patterns; any other profile of
// the same id stays untouched. Does not save and does not validate.
FlingMergeCounts merge_fling_profiles(std::vector<Profile>& profiles,
                                      const std::vector<Profile>& imported);

// The same with the accounts in the registry.
FlingMergeCounts merge_fling_profiles(std::vector<Profile>& profiles);

// `text` without white space at either end, by Python's notion of white
// space (ASCII blanks and controls \t to \r, \x1c to \x1f, and the Unicode
// spaces and line separators).
[[nodiscard]] std::string_view strip_whitespace(std::string_view text);

// For the tests: the steps of read_fling_profiles that need no registry.
namespace testing_seam {

// Splits Fling's server value: "host", "host:port", "[IPv6]" or
// "[IPv6]:port", with white space around it ignored. The default port is 990
// with implicit TLS, else 21. Anything that is not one of these forms is the
// host as a whole, with the default port. A port with more digits than fit is
// kept out of range, so that validation refuses it.
[[nodiscard]] ServerAddress split_fling_server(std::string_view value, bool implicit_tls);

// "fling-{host part}-{12 hex digits}": the host part is the case-folded host
// reduced to a-z, 0-9 and "-" (at most 32 characters, "ftp" when nothing is
// left); the digits are the start of the SHA-256 of case-folded host, U+0000
// and user name. The same server and login always give the same id. Throws
// ValueError for a host that is not valid UTF-8.
[[nodiscard]] std::string fling_credential_id(std::string_view host, std::string_view username);

// The profiles of the usable accounts (remote type "0", server and local
// folder given), sorted by the account name's number; names that are not
// numbers count as 999999. The sort is stable.
[[nodiscard]] std::vector<Profile> fling_profiles(const std::vector<FlingAccount>& accounts);

}  // namespace testing_seam

}  // namespace tavrin
