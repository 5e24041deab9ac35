/*
 * Turns a producer's release JSON into typed values and throws a ValueError at the first check
 * that fails. read_release_manifest judges the document as a whole and returns the raw entries;
 * read_release_entry then types one of them, whose strings go on to release_path,
 * check_release_classification and release_digest. The classification check relies on the normal
 * form release_path returns, because it compares whole path components and takes the last one as
 * the file name. Nothing is kept between calls.
 */
#include "core/publication/publication_manifest.h"

#include <algorithm>
#include <array>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/publication/publication_policy.h"

namespace tavrin {

namespace {

// Python's truth test, which the producers' tooling uses for "present".
bool is_empty_evidence(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // 0, 0.0 and -0.0 count as absent, while the text "0" or "false" counts as present, since
      // text is judged by its length alone.
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return true;
  }
}

std::string entry_text(const Json& entry, std::size_t number, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) {
    throw ValueError("Release manifest entry " + std::to_string(number) + " lacks '" + key + "'");
  }
  if (!it->is_string()) {
    throw ValueError("Release manifest entry " + std::to_string(number) + ": '" + key +
                     "' must be text, found " + json_kind(*it));
  }
  return it->get<std::string>();
}

// Yields at least one component, so back() on the result is valid even for an empty path: "/srv/a"
// gives "", "srv" and "a". The views point into `path`, whose storage must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

ReleaseManifest read_release_manifest(const Json& manifest) {
  // The const operator[] is undefined for a missing key, so each lookup stands behind its
  // contains(). Numbers compare by value, so a schema_version of 1.0 passes too.
  const bool checked = manifest.is_object() && manifest.contains("schema_version") &&
                       manifest["schema_version"].is_number() && manifest["schema_version"] == 1 &&
                       manifest.contains("check_evidence") &&
                       !is_empty_evidence(manifest["check_evidence"]);
  if (!checked) {
    throw ValueError("Checked release manifest and check_evidence required");
  }
  const auto files = manifest.find("files");
  // Comes before the list check, so null, "" and {} are reported as an empty release and only a
  // non-empty value of another type gets the type message.
  if (files == manifest.end() || is_empty_evidence(*files)) {
    throw ValueError("Empty release is not an approval");
  }
  if (!files->is_array()) {
    throw ValueError(std::string("Release manifest: 'files' must be a list, found ") +
                     json_kind(*files));
  }
  return ReleaseManifest{manifest["check_evidence"], files->get<std::vector<Json>>()};
}

ReleaseEntry read_release_entry(const Json& entry, std::size_t number) {
  if (!entry.is_object()) {
    throw ValueError("Release manifest entry " + std::to_string(number) +
                     " must be an object, found " + json_kind(entry));
  }
  ReleaseEntry out;
  out.target = entry_text(entry, number, "target");
  out.source = entry_text(entry, number, "source");
  out.sha256 = entry_text(entry, number, "sha256");
  if (const auto it = entry.find("classification"); it != entry.end() && it->is_string()) {
    out.classification = it->get<std::string>();
  }
  return out;
}

std::string release_path(std::string_view remote_root, std::string_view target) {
  // Has to look at the target as written: normalising drops the trailing "/", and "docs/" would
  // pass as a file named "docs".
  if (target.empty() || target.ends_with('/')) {
    throw ValueError("A file target is required");
  }
  std::string path = remote_path(remote_root, target);
  // "." or "a/.." would name the profile's folder itself, never a file.
  if (path == remote_path(remote_root)) {
    throw ValueError("A file target is required");
  }
  return path;
}

void check_release_classification(const std::string& path, const std::string& classification) {
  if (std::find(std::begin(RELEASE_CLASSIFICATIONS), std::end(RELEASE_CLASSIFICATIONS),
                classification) == std::end(RELEASE_CLASSIFICATIONS)) {
    throw ValueError("Explicit public classification required: " + path);
  }
  // Rules are matched in lower case, so ".GIT" is caught like ".git"; the messages keep the path
  // as given.
  const std::string lower = to_lower(path);
  const std::vector<std::string_view> parts = components(lower);
  constexpr std::array<std::string_view, 4> kPrivate = {".git", "internal", "verwaltung",
                                                        "backups"};
  // Whole components are compared: "/srv/internal/a.html" is refused, "/srv/internals/a.html" is
  // not. The server folder's own components count as well.
  const bool private_part = std::any_of(parts.begin(), parts.end(), [&](std::string_view part) {
    return std::find(kPrivate.begin(), kPrivate.end(), part) != kPrivate.end();
  });
  if (private_part || lower.find(".htpasswd") != std::string::npos) {
    throw ValueError("Private/admin file cannot be approved: " + path);
  }
  const std::string_view name = parts.back();
  if ((name == ".htaccess" || name == "config.php") && classification != "server-config") {
    throw ValueError("Server configuration needs explicit classification: " + path);
  }
  const std::size_t dot = name.rfind('.');
  // A leading dot starts no extension and a final dot ends in none; "shop.db" gives ".db".
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) {
    const std::string_view extension = name.substr(dot);
    if ((extension == ".db" || extension == ".sqlite" || extension == ".sqlite3") &&
        classification != "public-data") {
      throw ValueError("Database needs explicit public-data classification: " + path);
    }
  }
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string release_digest(std::string_view sha256) {
  // Folding first lets upper-case digests in, while the returned text still meets is_sha256_hex.
  std::string digest(sha256);
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!is_sha256_hex(digest)) {
    throw ValueError("Invalid SHA-256");
  }
  return digest;
}

}  // namespace tavrin
