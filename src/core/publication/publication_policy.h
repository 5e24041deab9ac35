#pragma once
// The publication policy and the path and identity forms every publication
// record is keyed by. Everything here works on values alone (no files, no
// home folder), so that the fuzz targets can drive it directly; reading the
// policy file and the coordinator's operations live in publication.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_text.h"

namespace tavrin {

// The publication path of `relative` below `root`: an absolute, normalised
// POSIX path. Refuses, in this order, a root that is not absolute or holds a
// backslash (or a relative path with one): "Publication requires absolute
// POSIX server roots"; a relative path starting with "/", a control
// character, or text that is not UTF-8: "Invalid publication target"; a ".."
// component: "Publication target must not traverse parents". Runs of "/"
// collapse and "." components go, except that exactly two leading "/" stay.
// Paths longer than any server accepts are refused too, since a record keyed
// by one could never be published.
[[nodiscard]] std::string remote_path(std::string_view root, std::string_view relative = {});

// True when `path` is `root` or lies below it; exact text, no normalisation.
[[nodiscard]] bool below(std::string_view path, std::string_view root);

// A host as policies compare it: Unicode lower case, trailing "." removed.
[[nodiscard]] std::string host_key(std::string_view host);

// The text whose SHA-256 is the endpoint identity: the compact, pure-ASCII
// JSON list ["security", "host", port, "user"] with the host as host_key
// gives it and every character outside printable ASCII as \uXXXX.
[[nodiscard]] std::string endpoint_text(std::string_view security, std::string_view host,
                                        std::int64_t port, std::string_view username);

struct PublicationRoute {
  std::string host;
  std::int64_t port = 0;
  std::string root;
  std::string owner;

  [[nodiscard]] bool matches_endpoint(std::string_view profile_host,
                                      std::int64_t profile_port) const;
};

// The content of "config/publication-policy.json".
struct PublicationPolicy {
  std::vector<PublicationRoute> routes;
  std::vector<std::string> collectors;

  // Checks the whole file at once: a route with a missing or mistyped member
  // would otherwise leave its folder open to the change run unnoticed, so
  // any such defect fails every use until the file is mended. `origin`
  // names the file in the messages.
  [[nodiscard]] static PublicationPolicy from_json(const Json& data, const std::string& origin);

  // True when a route on the profile's host and port covers the profile's
  // server folder or lies inside it. The profile's root is turned into a
  // publication path only for such routes, so its errors surface only there.
  [[nodiscard]] bool manages(std::string_view host, std::int64_t port,
                             std::string_view remote_root) const;

  // The route owning `target` on that host and port: the longest root the
  // target lies below, the first of equals; nullopt when there is none.
  [[nodiscard]] std::optional<PublicationRoute> owner_of(std::string_view host, std::int64_t port,
                                                         std::string_view target) const;

  [[nodiscard]] bool is_collector(std::string_view profile_id) const;
};

// The JSON type in English, for the release publication's messages.
[[nodiscard]] const char* json_kind(const Json& value);

}  // namespace tavrin
