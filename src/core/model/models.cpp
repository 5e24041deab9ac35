/*
 * Turns profiles, project bindings and baseline records into JSON and back, checks profiles for
 * contradictions, and derives two canonical strings: certificate fingerprints and slugs. Loading
 * runs through small typed readers that leave a field at its default when the key is absent and
 * throw ValueError when the type is wrong. Baseline records instead go through a lenient number
 * conversion. A profile is judged twice: from_dict refuses wrong types and two ranges outright,
 * while validate gathers the remaining problems as a list, so a loaded profile still needs
 * validate. The run result is only written here, not read back.
 */
#include "core/model/models.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/path_resolution.h"

namespace tavrin {
namespace {

// Readers for typed members. Values are taken over as they are, but a value
// of the wrong JSON type is refused rather than guessed at, so that every
// file Tavrin writes reads back unchanged and a hand edit that went wrong is
// named instead of silently altered.
[[noreturn]] void wrong_type(const std::string& key, const char* expected, const Json& value) {
  throw ValueError("Feld '" + key + "' muss " + expected + " sein, ist aber " +
                   json_type_name(value));
}

// An absent key leaves `field` untouched, so the default set by the struct stands. A key that is
// present with null is not absent: null is no string and is refused. The other readers below
// follow the same pattern.
void read_text(const Json& object, const std::string& key, std::string& field) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return;
  }
  if (!it->is_string()) {
    wrong_type(key, "Text", *it);
  }
  field = it->get<std::string>();
}

void read_bool(const Json& object, const std::string& key, bool& field) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return;
  }
  if (!it->is_boolean()) {
    wrong_type(key, "ein Wahrheitswert", *it);
  }
  field = it->get<bool>();
}

void read_int(const Json& object, const std::string& key, std::int64_t& field) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return;
  }
  // is_number_integer() is also true for unsigned values, hence the second test: signed values are
  // taken directly, unsigned ones only up to the int64 maximum. Anything larger would wrap to a
  // negative number, so it ends in the error branch, as do 12.0 and "12".
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    field = it->get<std::int64_t>();
  } else if (it->is_number_unsigned() &&
             it->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    field = static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else {
    wrong_type(key, "eine Ganzzahl", *it);
  }
}

void read_real(const Json& object, const std::string& key, double& field) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return;
  }
  // Whole numbers pass as well: 2 is read as 2.0.
  if (!it->is_number()) {
    wrong_type(key, "eine Zahl", *it);
  }
  field = it->get<double>();
}

void read_text_list(const Json& object, const std::string& key, std::vector<std::string>& field) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return;
  }
  if (!it->is_array()) {
    wrong_type(key, "eine Liste von Texten", *it);
  }
  // Collected in a local first, so `field` changes only once each element has proved to be text.
  // The list replaces the default instead of adding to it, and an empty list empties the field.
  std::vector<std::string> values;
  for (const auto& element : *it) {
    if (!element.is_string()) {
      wrong_type(key, "eine Liste von Texten", element);
    }
    values.push_back(element.get<std::string>());
  }
  field = std::move(values);
}

// Checks presence only. An empty text passes here, and a wrong type is left to the readers that
// run afterwards.
void require_members(const Json& object, const char* what,
                     std::initializer_list<const char*> keys) {
  if (!object.is_object()) {
    throw ValueError(std::string(what) + " muss ein JSON-Objekt sein, ist aber " +
                     json_type_name(object));
  }
  for (const char* key : keys) {
    if (!object.contains(key)) {
      throw ValueError(std::string(what) + " ohne Pflichtfeld '" + key + "'");
    }
  }
}

// Whole-number conversion for baseline records, which people and tools may
// have written by hand: 12, 12.9 (cut toward zero) and "12" are all 12.
std::int64_t tolerant_int(const Json& value, const char* key) {
  // Never returns; the declared result type merely lets the branches below write `return fail()`.
  const auto fail = [&]() -> std::int64_t {
    throw ValueError(std::string("Feld '") + key + "' ist keine Ganzzahl: " + dump_line(value));
  };
  // true counts as 1 and false as 0, where read_int would refuse both.
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  // Has to come before the is_number_integer() test, which holds for unsigned values too and would
  // convert one above the int64 maximum without a range check.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail();
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // The range is tested before the cast, because casting a double that does not fit is undefined
    // behaviour; NaN and infinity drop out with it. The lower bound is exclusive in the test since
    // -2^63 itself does fit. -12.9 becomes -12.
    const double t = std::trunc(value.get<double>());
    // 2^63 itself is not representable as int64.
    if (!std::isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
      return fail();
    }
    return static_cast<std::int64_t>(t);
  }
  // Text may have blanks around it and one sign, then decimal digits only: " -7 " gives -7, but
  // "12.9" is refused at the point although the number 12.9 is accepted. Empty text or a lone sign
  // fails as well.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
      ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
      --end;
    }
    std::string_view digits(text.data() + begin, end - begin);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) {
      return fail();
    }
    std::uint64_t magnitude = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        return fail();
      }
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so the product cannot wrap. With magnitude 1844674407370955161,
      // a further 5 still gives exactly the uint64 maximum, while for a 6 the quotient drops to
      // 1844674407370955160 and the text is refused.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        return fail();
      }
      magnitude = magnitude * 10 + d;
    }
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further than the positive. Magnitude 2^63 is returned as the
    // int64 minimum directly, because as a positive int64 it would not exist and could not be
    // negated; without the minus sign the same digits are refused.
    if (negative && magnitude <= limit + 1) {
      return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (!negative && magnitude <= limit) {
      return static_cast<std::int64_t>(magnitude);
    }
    return fail();
  }
  return fail();
}

// Shared by validate and from_dict, so both report the limit in the same words.
std::string parallel_connections_message() {
  return "Parallele Verbindungen müssen zwischen 1 und " +
         std::to_string(MAX_PARALLEL_CONNECTIONS) + " liegen";
}

constexpr const char* MAX_DELETE_MESSAGE =
    "Höchstzahl zu löschender Serverdateien (max_delete) darf nicht negativ sein";

}  // namespace

// Expects the exact, case-sensitive prefix and 43 characters of the standard Base64 alphabet, 50
// in all. 32 digest bytes are 256 bits, at 6 bits a character 43 characters once the padding is
// dropped. Callers therefore strip any "=" before asking.
bool matches_fingerprint_pattern(std::string_view fingerprint) {
  constexpr std::string_view prefix = "SHA256:";
  if (fingerprint.size() != prefix.size() + 43 || fingerprint.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (char c : fingerprint.substr(prefix.size())) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!base64) {
      return false;
    }
  }
  return true;
}

// Brings the accepted spellings to one form, "SHA256:" plus unpadded Base64, so that equal
// fingerprints compare equal as text. The Base64 form is tried first and returned with its case
// intact; what does not match is then read as hex, with an optional prefix and optional colons.
// Throws ValueError when neither fits.
std::string normalize_certificate_fingerprint(std::string_view value) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!value.empty() && blank(value.front())) {
    value.remove_prefix(1);
  }
  while (!value.empty() && blank(value.back())) {
    value.remove_suffix(1);
  }
  std::string text(value);
  std::string base64 = text;
  // If the text is empty or consists of "=" alone, find_last_not_of gives npos, and npos + 1 is 0,
  // so everything is erased and the pattern test fails as it should.
  base64.erase(base64.find_last_not_of('=') + 1);
  if (matches_fingerprint_pattern(base64)) {
    return base64;
  }
  const auto starts_with_folded = [&text](std::string_view prefix) {
    if (text.size() < prefix.size()) {
      return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
        return false;
      }
    }
    return true;
  };
  // `prefix` must be lower case here, as only the text is folded. At most one prefix is removed,
  // and blanks after it are not skipped: "sha256: ab..." fails the length test below.
  for (const std::string_view prefix : {"sha256 fingerprint=", "sha256:"}) {
    if (starts_with_folded(prefix)) {
      text.erase(0, prefix.size());
      break;
    }
  }
  std::array<unsigned char, 32> digest{};
  // Colons between every pair of digits, or none at all.
  if (text.size() == 3 * digest.size() - 1) {
    // 32 pairs with 31 colons make 95 characters, and each third one (index 2, 5, 8, ...) must be
    // a colon. If one is not, `bare` is emptied, which fails the length test further down and
    // leads to the common error.
    std::string bare;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i % 3 != 2) {
        bare += text[i];
      } else if (text[i] != ':') {
        bare.clear();
        break;
      }
    }
    text = std::move(bare);
  }
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    const int lower = std::tolower(static_cast<unsigned char>(c));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
  };
  // The length test comes first and keeps the index 2 * i + 1 inside the text. A non-digit gives
  // -1 and a meaningless byte in `digest`, but it also clears `hex`, which ends the loop, and the
  // bytes are never encoded.
  bool hex = text.size() == 2 * digest.size();
  for (std::size_t i = 0; hex && i < digest.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    hex = high >= 0 && low >= 0;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  if (!hex) {
    throw ValueError(
        "TLS-Zertifikat-Fingerprint muss das Format SHA256:<43 Base64-Zeichen> oder 64 "
        "Hex-Ziffern (mit oder ohne Doppelpunkte) haben");
  }
  // 32 bytes encode to 43 characters and one "="; dropping the padding yields the same form the
  // Base64 branch returns.
  std::string encoded = base64_encode(digest.data(), digest.size());
  encoded.erase(encoded.find_last_not_of('=') + 1);
  return "SHA256:" + encoded;
}

// Gathers all problems instead of stopping at the first, so a user can mend them in one go; an
// empty list means the profile is valid. `require_sftp_trust` decides only whether a missing host
// key fingerprint counts. A malformed one is reported either way, and in every security mode.
std::vector<std::string> Profile::validate(bool require_sftp_trust) const {
  std::vector<std::string> problems;
  if (id.empty()) {
    problems.emplace_back("Profil-ID fehlt");
  }
  if (name.empty()) {
    problems.emplace_back("Profilname fehlt");
  }
  if (local_root.empty()) {
    problems.emplace_back("Lokaler Ordner fehlt");
  }
  if (host.empty()) {
    problems.emplace_back("Server fehlt");
  }
  if (!SUPPORTED_SECURITY.contains(security)) {
    problems.push_back("Unbekannter Sicherheitsmodus: " + security);
  }
  if (port < 1 || port > 65535) {
    problems.emplace_back("Port liegt nicht zwischen 1 und 65535");
  }
  if (timeout_seconds < 1) {
    problems.emplace_back("Zeitlimit muss positiv sein");
  }
  if (settle_seconds < 0) {
    problems.emplace_back("Wartezeit darf nicht negativ sein");
  }
  if (security == "sftp" && require_sftp_trust && host_key_fingerprint.empty()) {
    problems.emplace_back("SFTP-Host-Key-Fingerprint fehlt");
  }
  // Trailing "=" is tolerated, but unlike the TLS fingerprint the host key has no hex spelling.
  if (!host_key_fingerprint.empty()) {
    std::string_view trimmed = host_key_fingerprint;
    while (!trimmed.empty() && trimmed.back() == '=') {
      trimmed.remove_suffix(1);
    }
    if (!matches_fingerprint_pattern(trimmed)) {
      problems.emplace_back("SFTP-Host-Key-Fingerprint hat kein gültiges SHA256-Format");
    }
  }
  if (parallel_connections < 1 || parallel_connections > MAX_PARALLEL_CONNECTIONS) {
    problems.push_back(parallel_connections_message());
  }
  if (max_delete < 0) {
    problems.emplace_back(MAX_DELETE_MESSAGE);
  }
  if (!SUPPORTED_PERMISSIONS.contains(permissions)) {
    problems.push_back("Unbekannte Einstellung für Dateirechte: " + permissions +
                       " (erlaubt: server, local)");
  }
  if (!atomic_upload && !allow_in_place) {
    problems.emplace_back(
        "allow_in_place: false verlangt atomic_upload: ohne atomic_upload wird jede Datei direkt "
        "unter ihrem Namen geschrieben");
  }
  // Run for its exception alone: the normalized text is dropped and the field keeps the spelling
  // it was given, so code comparing fingerprints has to normalize first.
  if (!tls_certificate_fingerprint.empty()) {
    try {
      (void)normalize_certificate_fingerprint(tls_certificate_fingerprint);
    } catch (const ValueError& e) {
      problems.emplace_back(e.what());
    }
  }
  return problems;
}

std::filesystem::path Profile::local_path() const {
  return resolve_path(expand_user(local_root));
}

// A key file or agent setting in a profile of another security mode has no effect on the answer.
bool Profile::logs_in_with_key() const {
  return security == "sftp" && (ssh_agent || !ssh_key_file.empty());
}

bool Profile::is_ftps_mode(std::string_view security_mode) {
  return security_mode == "ftps_explicit" || security_mode == "ftps_implicit";
}

// The keys must stay the same as in from_dict. For an optional field a mismatch raises no error
// there: the saved value is silently replaced by the default on the next load.
Json Profile::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["local_root"] = local_root;
  out["host"] = host;
  out["remote_root"] = remote_root;
  out["port"] = port;
  out["security"] = security;
  out["username"] = username;
  out["credential_id"] = credential_id;
  out["enabled"] = enabled;
  out["passive"] = passive;
  out["timeout_seconds"] = timeout_seconds;
  out["settle_seconds"] = settle_seconds;
  out["encoding"] = encoding;
  out["atomic_upload"] = atomic_upload;
  out["delete_remote"] = delete_remote;
  out["exclude_patterns"] = exclude_patterns;
  out["source"] = source;
  out["source_id"] = source_id;
  out["host_key_fingerprint"] = host_key_fingerprint;
  out["parallel_connections"] = parallel_connections;
  out["max_delete"] = max_delete;
  out["permissions"] = permissions;
  out["tls_certificate_fingerprint"] = tls_certificate_fingerprint;
  out["ssh_key_file"] = ssh_key_file;
  out["ssh_agent"] = ssh_agent;
  out["allow_in_place"] = allow_in_place;
  return out;
}

// The four required members must exist but may be empty, which validate reports later. Other
// members fall back to their defaults, and unknown keys are ignored, so they are lost when the
// profile is written again through to_dict.
Profile Profile::from_dict(const Json& object) {
  require_members(object, "Profil", {"id", "name", "local_root", "host"});
  Profile p;
  read_text(object, "id", p.id);
  read_text(object, "name", p.name);
  read_text(object, "local_root", p.local_root);
  read_text(object, "host", p.host);
  read_text(object, "remote_root", p.remote_root);
  read_int(object, "port", p.port);
  read_text(object, "security", p.security);
  read_text(object, "username", p.username);
  read_text(object, "credential_id", p.credential_id);
  read_bool(object, "enabled", p.enabled);
  read_bool(object, "passive", p.passive);
  read_int(object, "timeout_seconds", p.timeout_seconds);
  read_real(object, "settle_seconds", p.settle_seconds);
  read_text(object, "encoding", p.encoding);
  read_bool(object, "atomic_upload", p.atomic_upload);
  read_bool(object, "delete_remote", p.delete_remote);
  read_text_list(object, "exclude_patterns", p.exclude_patterns);
  read_text(object, "source", p.source);
  read_text(object, "source_id", p.source_id);
  read_text(object, "host_key_fingerprint", p.host_key_fingerprint);
  read_int(object, "parallel_connections", p.parallel_connections);
  // Unlike the other numbers this one sizes a run at once (threads and
  // connections), so a value out of range is named when the file is read.
  if (p.parallel_connections < 1 || p.parallel_connections > MAX_PARALLEL_CONNECTIONS) {
    throw ValueError(parallel_connections_message());
  }
  read_int(object, "max_delete", p.max_delete);
  // Like the check above, this runs on the final value, whether it came from the file or is the
  // default.
  if (p.max_delete < 0) {
    throw ValueError(MAX_DELETE_MESSAGE);
  }
  read_text(object, "permissions", p.permissions);
  read_text(object, "tls_certificate_fingerprint", p.tls_certificate_fingerprint);
  read_text(object, "ssh_key_file", p.ssh_key_file);
  read_bool(object, "ssh_agent", p.ssh_agent);
  read_bool(object, "allow_in_place", p.allow_in_place);
  return p;
}

Json FileRecord::to_dict() const {
  return Json{{"size", size}, {"mtime_ns", mtime_ns}, {"sha256", sha256.text()}};
}

// Has no required members: missing ones keep their defaults, so an empty object is a valid record.
// Only a non-object or a number tolerant_int cannot convert is refused here.
FileRecord FileRecord::from_dict(const Json& object) {
  if (!object.is_object()) {
    throw ValueError(std::string("Dateieintrag muss ein JSON-Objekt sein, ist aber ") +
                     json_type_name(object));
  }
  FileRecord r;
  if (const auto it = object.find("size"); it != object.end()) {
    r.size = tolerant_int(*it, "size");
  }
  if (const auto it = object.find("mtime_ns"); it != object.end()) {
    r.mtime_ns = tolerant_int(*it, "mtime_ns");
  }
  if (const auto it = object.find("sha256"); it != object.end()) {
    // A digest of another JSON type is not refused but kept as its dumped text.
    r.sha256 = it->is_string() ? it->get<std::string>() : dump_line(*it);
  }
  return r;
}

// The order of these assignments is the order of the output, so moving a line changes what readers
// of the text see.
OrderedJson RunResult::to_ordered_json() const {
  OrderedJson out = OrderedJson::object();
  out["profile_id"] = profile_id;
  out["scanned"] = scanned;
  out["uploaded"] = uploaded;
  out["deleted"] = deleted;
  out["skipped_unsettled"] = skipped_unsettled;
  out["skipped_links"] = skipped_links;
  out["failed"] = failed;
  out["withheld_deletions"] = withheld_deletions;
  out["baselined"] = baselined;
  out["dry_run"] = dry_run;
  out["messages"] = messages;
  // Present only for a dry run; readers must treat the key as optional.
  if (dry_run) {
    out["would_delete"] = would_delete;
  }
  return out;
}

Json ProjectManifest::to_dict() const {
  return Json{{"project_name", project_name}, {"profile_id", profile_id},
              {"scope_root", scope_root},     {"state_key", state_key},
              {"enabled", enabled},           {"schema_version", schema_version}};
}

// `enabled` and `schema_version` may be missing. The version is read but not compared with
// anything here, so an unfamiliar one loads without an error.
ProjectManifest ProjectManifest::from_dict(const Json& object) {
  require_members(object, "Projektanbindung",
                  {"project_name", "profile_id", "scope_root", "state_key"});
  ProjectManifest m;
  read_text(object, "project_name", m.project_name);
  read_text(object, "profile_id", m.profile_id);
  read_text(object, "scope_root", m.scope_root);
  read_text(object, "state_key", m.state_key);
  read_bool(object, "enabled", m.enabled);
  read_int(object, "schema_version", m.schema_version);
  return m;
}

// Reduces any text to ASCII letters, digits, "_", "." and "-", with a single "-" for each run of
// other bytes and no "-" or "." at either end. "Müller & Co." first becomes "M-ller-Co." and then
// "M-ller-Co". Different inputs can meet: "a b" and "a-b" both give "a-b", so the result is no
// unique key.
std::string slug(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool in_run = false;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-';
    if (keep) {
      out += ch;
      // A "-" from the input is kept and also ends the run, so "a - b" becomes "a---b".
      in_run = false;
    } else if (!in_run) {
      // Every byte of a multi-byte character falls in here, so a whole
      // non-ASCII character is one run with its neighbours.
      out += '-';
      in_run = true;
    }
  }
  const auto trim = out.find_first_not_of("-.");
  // Nothing usable is left, as for an empty text, ".." or a name wholly in non-Latin script. The
  // first 16 hex digits of the digest of the original value stand in, so the result is never empty
  // and the same input gives the same slug.
  if (trim == std::string::npos) {
    return sha256_hex(value).substr(0, 16);
  }
  out.erase(0, trim);
  // The check above has shown that some other character exists, so find_last_not_of cannot return
  // npos here.
  out.erase(out.find_last_not_of("-.") + 1);
  return out;
}

}  // namespace tavrin
