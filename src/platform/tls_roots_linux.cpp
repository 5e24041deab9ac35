/*
 * Gives the Linux answer, an empty list, without reading any store or file.
 */
#include "platform/tls_roots.h"

namespace tavrin::platform {

std::vector<std::string> system_root_certificates() {
  return {};
}

}  // namespace tavrin::platform
