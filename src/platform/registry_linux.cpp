// Linux has no registry: nothing is ever found there.

#include "platform/registry.h"

namespace tavrin::platform {

std::vector<RegistryKey> read_machine_subkeys(const std::string& /*path*/) {
  return {};
}

}  // namespace tavrin::platform
