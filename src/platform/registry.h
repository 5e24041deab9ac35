#pragma once
// Read access to the Windows registry, for the import of accounts another
// program keeps there. Systems without a registry find nothing.

#include <map>
#include <string>
#include <vector>

namespace tavrin::platform {

// One subkey: its name and its values as text, string values as stored (an
// expandable one not expanded, cut at a NUL) and numeric values as their
// decimal digits. A value that does not exist is missing from the map, and
// so is one of another kind (binary data, several strings). Names keep the
// letter case they were stored in.
struct RegistryKey {
  std::string name;
  std::map<std::string, std::string> values;
};

// The subkeys of HKEY_LOCAL_MACHINE\{path}, opened for reading in the 32-bit
// view, in the order the system enumerates them. Empty when the key does not
// exist, and always on systems without a registry. Throws OsError for any
// other failure, such as refused access.
[[nodiscard]] std::vector<RegistryKey> read_machine_subkeys(const std::string& path);

}  // namespace tavrin::platform
