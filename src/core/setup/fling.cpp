/*
 * Turns Fling accounts, read as named sets of string values, into disabled FTP profiles and merges
 * them into an existing list. Reading feeds a conversion that filters accounts, splits server
 * addresses, derives credential ids and sorts by account number. The merge matches by profile id:
 * unknown ids are appended, earlier imports are refreshed around settings kept from the list, and
 * profiles from another source stay untouched. Nothing is remembered between calls; the caller's
 * list is changed in place.
 */
#include "core/setup/fling.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "core/base/digest.h"
#include "core/base/text.h"

namespace tavrin {

using testing_seam::fling_credential_id;
using testing_seam::fling_profiles;
using testing_seam::split_fling_server;

namespace {

// White space as Python's str.strip() knows it.
bool is_python_space(UChar32 c) {
  constexpr UChar32 kSingles[] = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // A negative value, which the ICU macros give for malformed UTF-8, matches none of these, so
  // stripping stops at broken bytes.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || (c >= 0x2000 && c <= 0x200A) ||
         std::find(std::begin(kSingles), std::end(kSingles), c) != std::end(kSingles);
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, checked by the caller. Saturates beyond the int64 range,
// which is far outside every valid port.
std::int64_t parse_port(std::string_view digits) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. At 922337203685477580 a
    // further 7 still fits exactly, while an 8 saturates.
    if (value > (limit - digit) / 10) {
      return limit;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The number accounts are sorted by: the account name as a decimal number,
// or 999999. Kept as digits without leading zeros, so names of any length
// compare correctly.
std::string sort_number(const std::string& name) {
  if (!all_ascii_digits(name)) {
    return "999999";
  }
  const auto first = name.find_first_not_of('0');
  // "007" becomes "7"; a name of zeros alone would leave nothing, so it becomes "0".
  return first == std::string::npos ? "0" : name.substr(first);
}

// Right only for digits without leading zeros: the longer number is then the larger, and equal
// lengths compare as text. So "9" comes before "10".
bool number_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The fallback stands in for a missing key only; a value that is present but empty comes back
// empty.
std::string value_or(const FlingAccount& account, const char* key, std::string fallback) {
  const auto it = account.values.find(key);
  return it != account.values.end() ? it->second : std::move(fallback);
}

}  // namespace

// Strips whole code points from both ends. The result is a view into the caller's text and must
// not outlive it.
std::string_view strip_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto begin = static_cast<int32_t>(0);
  auto end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, end, c);
    if (!is_python_space(c)) {
      break;
    }
    begin = next;
  }
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, begin, previous, c);
    if (!is_python_space(c)) {
      break;
    }
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace testing_seam {

ServerAddress split_fling_server(std::string_view value, bool implicit_tls) {
  const std::string_view text = strip_whitespace(value);
  const std::int64_t default_port = implicit_tls ? 990 : 21;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // "[::1]:2121" gives host "::1" and port 2121; anything but a colon and digits after the
    // bracket gives the default port. Without a closing bracket the text is handled like an
    // ordinary host.
    if (close != std::string_view::npos) {
      const std::string_view host = text.substr(1, close - 1);
      const std::string_view rest = text.substr(close + 1);
      if (rest.starts_with(':') && all_ascii_digits(rest.substr(1))) {
        return {std::string(host), parse_port(rest.substr(1))};
      }
      return {std::string(host), default_port};
    }
  }
  const auto colon = text.rfind(':');
  // Requiring something before the colon keeps the host from coming out empty: ":21" stays whole
  // as the host, with the default port.
  if (colon != std::string_view::npos && colon > 0 && all_ascii_digits(text.substr(colon + 1))) {
    return {std::string(text.substr(0, colon)), parse_port(text.substr(colon + 1))};
  }
  return {std::string(text), default_port};
}

// The readable part loses characters and length, so the digest over the whole folded host and the
// user name tells ids apart. Accounts with the same folded host and user name share one credential
// id.
std::string fling_credential_id(std::string_view host, std::string_view username) {
  const std::string folded = fold_case(host);
  std::string keyed = folded;
  // The zero byte marks where the host ends, so "ab" with "c" and "a" with "bc" hash differently.
  keyed.push_back('\0');
  keyed.append(username);
  const std::string digest = sha256_hex(keyed).substr(0, 12);

  std::string part;
  bool in_run = false;
  for (const char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      part.push_back(c);
      in_run = false;
    } else if (!in_run) {
      part.push_back('-');
      in_run = true;  // the bytes of one multi-byte character stay in the run
    }
  }
  // Outer dashes go before the cut to 32 characters; a host without ASCII letters or digits ends
  // up empty and takes "ftp".
  const auto first = part.find_first_not_of('-');
  part =
      first == std::string::npos ? "" : part.substr(first, part.find_last_not_of('-') - first + 1);
  part = part.substr(0, 32);
  if (part.empty()) {
    part = "ftp";
  }
  return "fling-" + part + "-" + digest;
}

std::vector<Profile> fling_profiles(const std::vector<FlingAccount>& accounts) {
  std::vector<std::pair<std::string, Profile>> numbered;
  for (const auto& account : accounts) {
    if (value_or(account, "RemoteType", "0") != "0") {
      continue;
    }
    const std::string server = value_or(account, "FtpServer", "");
    const std::string local = value_or(account, "LocalFolder", "");
    if (server.empty() || local.empty()) {
      continue;
    }
    const bool explicit_tls = value_or(account, "FtpUseExplicitSSL", "0") == "1";
    const bool implicit_tls = value_or(account, "FtpUseImplicitSSL", "0") == "1";
    const ServerAddress address = split_fling_server(server, implicit_tls);

    Profile profile;
    profile.id = "fling-" + account.name;
    profile.name = value_or(account, "FtpDescription", "Fling " + account.name);
    profile.local_root = local;
    profile.host = address.host;
    profile.port = address.port;
    profile.remote_root = value_or(account, "FtpDirectory", "/");
    // The fallback above covers a missing directory, this an empty one.
    if (profile.remote_root.empty()) {
      profile.remote_root = "/";
    }
    // Implicit TLS wins when both flags are set, in keeping with the default port chosen from the
    // same flag.
    profile.security = implicit_tls ? "ftps_implicit" : explicit_tls ? "ftps_explicit" : "ftp";
    profile.username = value_or(account, "FtpUserName", "");
    profile.credential_id = fling_credential_id(profile.host, profile.username);
    profile.enabled = false;
    profile.passive = true;
    profile.delete_remote = false;
    profile.exclude_patterns = DEFAULT_EXCLUDES;
    profile.source = FLING_SOURCE;
    profile.source_id = account.name;
    numbered.emplace_back(sort_number(account.name), std::move(profile));
  }
  // Stable, so accounts with equal numbers, such as "7" and "007" or all non-numeric names, keep
  // their incoming order.
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return number_less(a.first, b.first); });
  std::vector<Profile> profiles;
  profiles.reserve(numbered.size());
  for (auto& entry : numbered) {
    profiles.push_back(std::move(entry.second));
  }
  return profiles;
}

}  // namespace testing_seam

std::vector<Profile> read_fling_profiles() {
  return fling_profiles(platform::read_machine_subkeys(FLING_ACCOUNTS_KEY));
}

FlingMergeCounts merge_fling_profiles(std::vector<Profile>& profiles,
                                      const std::vector<Profile>& imported) {
  FlingMergeCounts counts;
  for (const auto& incoming : imported) {
    // The search includes profiles appended by this same call, so a repeated imported id does not
    // add a second entry.
    const auto it = std::find_if(profiles.begin(), profiles.end(),
                                 [&](const Profile& p) { return p.id == incoming.id; });
    if (it == profiles.end()) {
      profiles.push_back(incoming);
      ++counts.added;
      continue;
    }
    if (it->source != FLING_SOURCE) {
      continue;  // made by hand: never changed by an import
    }
    // Starts from the import, so any field not copied back below is overwritten on each refresh. A
    // new setting that should survive an import has to be added here.
    Profile refreshed = incoming;
    refreshed.enabled = it->enabled;
    refreshed.settle_seconds = it->settle_seconds;
    refreshed.timeout_seconds = it->timeout_seconds;
    refreshed.passive = it->passive;
    refreshed.atomic_upload = it->atomic_upload;
    refreshed.delete_remote = it->delete_remote;
    // An empty list does not count as a choice: the imported patterns replace it.
    if (!it->exclude_patterns.empty()) {
      refreshed.exclude_patterns = it->exclude_patterns;
    }
    *it = std::move(refreshed);
    ++counts.refreshed;
  }
  return counts;
}

FlingMergeCounts merge_fling_profiles(std::vector<Profile>& profiles) {
  return merge_fling_profiles(profiles, read_fling_profiles());
}

}  // namespace tavrin
