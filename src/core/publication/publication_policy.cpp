/*
 * Normalises server paths, builds the text that identifies an endpoint and answers which server
 * folders a publication policy covers. remote_path is the base: it checks and joins a root and a
 * target, and from_json accepts a route only if remote_path leaves its root unchanged, apart from
 * trailing slashes. That allows manages and owner_of to compare folders as plain text through
 * below. Hosts pass through host_key both when routes are matched and in the endpoint text, so
 * both agree on what is the same host.
 */
#include "core/publication/publication_policy.h"

#include <cstdio>

#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "core/base/text.h"

namespace tavrin {

namespace {

// POSIX PATH_MAX and NAME_MAX: no server file system keeps longer names, and
// refusing them here keeps absurd keys out of the approvals and receipts.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxNameBytes = 255;

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative; without the cast they
    // would all count as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      return true;
    }
  }
  return false;
}

// Only a whole component counts, so "a..b" and "..." pass. remote_path must ask this before
// normalise, which would keep ".." as an ordinary name.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// posixpath.normpath for a path without "..": one leading "/" (two when
// there were exactly two), no empty or "." components, no trailing "/".
std::string normalise(std::string_view path) {
  std::string out;
  if (path.starts_with("//") && !path.starts_with("///")) {
    out = "//";
  } else if (path.starts_with("/")) {
    out = "/";
  }
  // The length of the leading slashes tells whether a component has been written yet, so no
  // separator follows them: "/srv//www/./a/" becomes "/srv/www/a".
  const std::size_t lead = out.size();
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (out.size() > lead) {
        out += '/';
      }
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? std::string(".") : out;
}

// Limits are in bytes, not characters, and inclusive: a name of 255 bytes passes, one of 256 is
// refused.
void check_length(const std::string& path) {
  bool too_long = path.size() > kMaxPathBytes;
  std::size_t start = 0;
  while (!too_long && start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    too_long = end - start > kMaxNameBytes;
    start = end + 1;
  }
  if (too_long) {
    throw ValueError("Publication target too long: at most " + std::to_string(kMaxPathBytes) +
                     " bytes in all and " + std::to_string(kMaxNameBytes) + " per name");
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char32_t c : to_code_points(text)) {
    // Each `continue` moves on to the next code point; only characters without a short escape
    // leave the switch for the code below.
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
      continue;
    }
    char buffer[16];
    if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      std::snprintf(buffer, sizeof buffer, "\\u%04x\\u%04x",
                    static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
    }
    out += buffer;
  }
  out += '"';
}

// A publication path as servers resolve it: a leading "//" (which the
// normal form keeps, as POSIX allows it a meaning of its own) names the same
// folder as "/" on every web server, so routes are matched on that form.
std::string_view route_form(std::string_view path) {
  // Stops at a single "/", so "//" becomes "/". The result is a view into the argument and must
  // not outlive it.
  while (path.starts_with("//")) {
    path.remove_prefix(1);
  }
  return path;
}

// Trailing slashes are dropped before the comparison, except that "/" itself stays. "/srv//www"
// fails because remote_path returns "/srv/www"; "//srv/www" passes, since normalise keeps exactly
// two leading slashes, and route_form evens that out later.
bool is_normal_root(std::string_view root) {
  std::string_view trimmed = root;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) {
    trimmed.remove_suffix(1);
  }
  try {
    return remote_path(trimmed) == trimmed;
  } catch (const Error&) {
    // A root that remote_path refuses counts as not normal, so from_json can report it with the
    // route's number.
    return false;
  }
}

class PolicyReader {
 public:
  explicit PolicyReader(const std::string& origin) : origin_(origin) {}

  // Being noreturn, it lets the readers below use `it` after a failed check without a further
  // branch or return.
  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError("Invalid publication policy " + origin_ + ": " + what);
  }

  // The reference points into the route's JSON and lasts only as long as that does; from_json
  // copies it at once.
  const std::string& text(const Json& route, std::size_t number, const char* key) const {
    const auto it = route.find(key);
    if (it == route.end()) {
      fail("route " + std::to_string(number) + " lacks '" + key + "'");
    }
    if (!it->is_string()) {
      fail("route " + std::to_string(number) + ": '" + key + "' must be text, found " +
           json_kind(*it));
    }
    return it->get_ref<const std::string&>();
  }

  std::int64_t whole_number(const Json& route, std::size_t number, const char* key) const {
    const auto it = route.find(key);
    if (it == route.end()) {
      fail("route " + std::to_string(number) + " lacks '" + key + "'");
    }
    // is_number_integer holds for unsigned values too, and one above INT64_MAX would not survive
    // the conversion, so it is refused. So is 22.0, which is a float.
    if (it->is_number_integer() &&
        !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
      return it->get<std::int64_t>();
    }
    fail("route " + std::to_string(number) + ": '" + key + "' must be a whole number, found " +
         json_kind(*it));
  }

 private:
  // A reference, not a copy: the origin text must outlive the reader.
  const std::string& origin_;
};

}  // namespace

std::string remote_path(std::string_view root, std::string_view relative) {
  if (!root.starts_with('/') || root.find('\\') != std::string_view::npos ||
      relative.find('\\') != std::string_view::npos) {
    throw ValueError("Publication requires absolute POSIX server roots");
  }
  // An absolute target is refused because joining would hide it: "/srv/www/" and "/etc" would
  // normalise to "/srv/www/etc".
  if (relative.starts_with('/') || has_control_character(root) || has_control_character(relative) ||
      !is_valid_utf8(root) || !is_valid_utf8(relative)) {
    throw ValueError("Invalid publication target");
  }
  if (has_parent_component(root) || has_parent_component(relative)) {
    throw ValueError("Publication target must not traverse parents");
  }
  std::string joined(root);
  // The root "/" must not gain a second slash, as normalise would keep "//a" distinct from "/a".
  // An empty `relative` yields the root itself.
  if (!joined.ends_with('/')) {
    joined += '/';
  }
  joined += relative;
  std::string result = normalise(joined);
  // Measured after normalising, so repeated slashes and "." components do not count towards the
  // limit.
  check_length(result);
  return result;
}

bool below(std::string_view path, std::string_view root) {
  if (path == root) {
    return true;
  }
  while (root.ends_with('/')) {
    root.remove_suffix(1);
  }
  // The "/" after the root keeps "/srv/www2" out of "/srv/www". The root "/" has been trimmed to
  // empty text here and so holds every absolute path; the size test keeps the index in range.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// "Example.COM." and "example.com" give the same key.
std::string host_key(std::string_view host) {
  std::string key = to_lower(host);
  while (key.ends_with('.')) {
    key.pop_back();
  }
  return key;
}

std::string endpoint_text(std::string_view security, std::string_view host, std::int64_t port,
                          std::string_view username) {
  // Gives text such as ["sftp", "example.com", 22, "web"]. Quoting keeps a quote or comma in a
  // user name from running into another field; spacing and escapes are part of the result, so
  // changing them changes the identity text.
  std::string out = "[";
  append_json_string(out, security);
  out += ", ";
  append_json_string(out, host_key(host));
  out += ", " + std::to_string(port) + ", ";
  append_json_string(out, username);
  out += "]";
  return out;
}

bool PublicationRoute::matches_endpoint(std::string_view profile_host,
                                        std::int64_t profile_port) const {
  return host_key(host) == host_key(profile_host) && port == profile_port;
}

// Stops at the first fault. `routes` must be there but may be empty, which manages nothing;
// `collectors` may be missing.
PublicationPolicy PublicationPolicy::from_json(const Json& data, const std::string& origin) {
  const PolicyReader reader(origin);
  if (!data.is_object()) {
    reader.fail(std::string("expected a JSON object, found ") + json_kind(data));
  }
  PublicationPolicy policy;
  const auto routes = data.find("routes");
  if (routes == data.end()) {
    reader.fail("'routes' is missing");
  }
  if (!routes->is_array()) {
    reader.fail(std::string("'routes' must be a list, found ") + json_kind(*routes));
  }
  std::size_t number = 0;
  for (const Json& route : *routes) {
    ++number;
    if (!route.is_object()) {
      reader.fail("route " + std::to_string(number) + " must be an object, found " +
                  json_kind(route));
    }
    PublicationRoute parsed;
    parsed.host = reader.text(route, number, "host");
    parsed.port = reader.whole_number(route, number, "port");
    parsed.root = reader.text(route, number, "root");
    parsed.owner = reader.text(route, number, "owner");
    // Roots are compared as written. One that is relative or not in the
    // normal form ("//", "/./", "..") could never match a publication path,
    // so the folder it was meant to protect would silently stay open to the
    // change run; a trailing "/" is harmless and allowed.
    if (!is_normal_root(parsed.root)) {
      reader.fail("route " + std::to_string(number) +
                  ": 'root' must be an absolute, normalised server folder such as /srv/www");
    }
    policy.routes.push_back(std::move(parsed));
  }
  if (const auto collectors = data.find("collectors"); collectors != data.end()) {
    if (!collectors->is_array()) {
      reader.fail(std::string("'collectors' must be a list of profile ids, found ") +
                  json_kind(*collectors));
    }
    for (const Json& id : *collectors) {
      if (!id.is_string()) {
        reader.fail(std::string("'collectors' must be a list of profile ids, found ") +
                    json_kind(id) + " in it");
      }
      policy.collectors.push_back(id.get<std::string>());
    }
  }
  return policy;
}

bool PublicationPolicy::manages(std::string_view host, std::int64_t port,
                                std::string_view remote_root) const {
  std::optional<std::string> profile_root;
  for (const auto& route : routes) {
    if (!route.matches_endpoint(host, port)) {
      continue;
    }
    // Worked out only once a route matches the endpoint, because remote_path throws on a malformed
    // folder, and a profile on an unrelated host should not fail for that.
    if (!profile_root) {
      profile_root = remote_path(remote_root);
    }
    const std::string_view compared = route_form(*profile_root);
    const std::string_view root = route_form(route.root);
    // Overlap counts in both directions: a profile at "/srv" could reach into a route at
    // "/srv/www". The second test also catches the route "/srv/www/" against the profile folder
    // "/srv/www", which the first one misses.
    if (below(compared, root) || below(root, compared)) {
      return true;
    }
  }
  return false;
}

// The deepest root holding the target wins: with routes at "/srv" and "/srv/www",
// "/srv/www/a.html" belongs to the second. Of equal roots the first listed is kept. Unlike
// manages, this does not normalise its path, so `target` should already be in the form remote_path
// returns.
std::optional<PublicationRoute> PublicationPolicy::owner_of(std::string_view host,
                                                            std::int64_t port,
                                                            std::string_view target) const {
  const PublicationRoute* best = nullptr;
  for (const auto& route : routes) {
    if (route.matches_endpoint(host, port) && below(route_form(target), route_form(route.root)) &&
        (best == nullptr || route_form(route.root).size() > route_form(best->root).size())) {
      best = &route;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return *best;
}

bool PublicationPolicy::is_collector(std::string_view profile_id) const {
  for (const auto& id : collectors) {
    if (id == profile_id) {
      return true;
    }
  }
  return false;
}

// The words carry their article so that they can follow "found " in a message. Integers and floats
// share one word, so a refused 22.0 reads "found a number".
const char* json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unknown value";
  }
}

}  // namespace tavrin
