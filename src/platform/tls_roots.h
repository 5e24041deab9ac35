#pragma once
// The certificate authorities the system trusts, for TLS stacks that do not
// read the system's store themselves.

#include <string>
#include <vector>

namespace tavrin::platform {

// The trusted root certificates of the system's own store, each in DER.
// Windows keeps them in its certificate store, which OpenSSL does not read;
// Linux keeps them in files OpenSSL's default paths already name, so there
// this is empty. Unreadable entries are left out.
[[nodiscard]] std::vector<std::string> system_root_certificates();

}  // namespace tavrin::platform
