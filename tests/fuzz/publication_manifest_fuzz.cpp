// libFuzzer target for what a release producer hands over: the manifest's
// JSON and the checks of its entries, and the publication path form itself.
// A refusal is fine; what passes must be a normalised path below the
// profile's folder and a digest fit to name a blob.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "core/publication/publication_manifest.h"
#include "core/publication/publication_policy.h"

namespace {

constexpr std::string_view kRoot = "/srv/www";

void check_path(const std::string& path) {
  if (!path.starts_with('/') || path.size() > 4096 || path.find("/./") != std::string::npos ||
      path.find("/../") != std::string::npos || path.ends_with("/..") ||
      path.find('\\') != std::string::npos) {
    __builtin_trap();
  }
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20) {
      __builtin_trap();
    }
  }
  // The normal form is a fixed point.
  if (tavrin::remote_path(path) != path) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The raw bytes as a root and a relative path, split at the first "|", to
  // reach remote_path with bytes that JSON text could not carry.
  if (const std::size_t bar = input.find('|'); bar != std::string_view::npos) {
    try {
      check_path(tavrin::remote_path(input.substr(0, bar), input.substr(bar + 1)));
    } catch (const tavrin::Error&) {
    }
  }

  tavrin::Json manifest;
  try {
    manifest = tavrin::parse_json(input, "fuzz");
  } catch (const tavrin::Error&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;  // the JSON reader's own limits (number overflow) are not under test here
  }
  try {
    const tavrin::ReleaseManifest release = tavrin::read_release_manifest(manifest);
    if (release.files.empty()) {
      __builtin_trap();
    }
    std::size_t number = 0;
    for (const auto& raw : release.files) {
      try {
        const tavrin::ReleaseEntry entry = tavrin::read_release_entry(raw, ++number);
        const std::string path = tavrin::release_path(kRoot, entry.target);
        check_path(path);
        if (!path.starts_with(std::string(kRoot) + "/")) {
          __builtin_trap();
        }
        tavrin::check_release_classification(path, entry.classification);
        if (!tavrin::is_sha256_hex(tavrin::release_digest(entry.sha256))) {
          __builtin_trap();
        }
      } catch (const tavrin::Error&) {
      }
    }
  } catch (const tavrin::Error&) {
  }
  return 0;
}
