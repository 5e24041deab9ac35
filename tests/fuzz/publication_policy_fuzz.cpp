// libFuzzer target for the hand-edited publication policy: reading it must
// refuse or yield routes that do what they say, and asking it about any
// profile must answer or refuse, never crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/errors.h"
#include "core/base/json_text.h"
#include "core/publication/publication_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tavrin::PublicationPolicy policy;
  try {
    policy = tavrin::PublicationPolicy::from_json(tavrin::parse_json(input, "fuzz"), "fuzz");
  } catch (const tavrin::Error&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;  // the JSON reader's own limits (number overflow) are not under test here
  }
  for (const auto& route : policy.routes) {
    // Every accepted route manages its own folder and owns a file in it.
    if (!policy.manages(route.host, route.port, route.root)) {
      __builtin_trap();
    }
    std::string inside = route.root;
    while (inside.ends_with('/')) {
      inside.pop_back();
    }
    inside += "/x";
    const auto owner = policy.owner_of(route.host, route.port, inside);
    // Roots count in the form servers resolve: a leading "//" is "/".
    const auto resolved = [](std::string_view path) {
      while (path.starts_with("//")) {
        path.remove_prefix(1);
      }
      return path;
    };
    if (!owner || !tavrin::below(resolved(inside), resolved(owner->root)) ||
        resolved(owner->root).size() < resolved(route.root).size()) {
      __builtin_trap();
    }
    for (const char* profile_root : {"/", "relative", "/srv/www", "C:\\www"}) {
      try {
        (void)policy.manages(route.host, route.port, profile_root);
      } catch (const tavrin::Error&) {
      }
    }
    (void)policy.is_collector(route.owner);
  }
  return 0;
}
