#pragma once
// A durable copy of one file with its permission bits and times, for the
// release blob store: the copy must be complete on the storage device
// before it is renamed onto its final name.

#include <filesystem>
#include <functional>

namespace tavrin::platform {

// Copies the regular file `source` into `target`, which must not exist yet,
// in 1 MiB blocks, calling `between_blocks` (when given) before each block so
// that a cancellation can end a long copy. The copy gets the source's
// permission bits (owner read always included, special bits never) and its
// access and modification times, and is synced before it is closed. Throws
// OsError naming the file that failed; a partly written target is left for
// the caller to remove.
void copy_file_synced(const std::filesystem::path& source, const std::filesystem::path& target,
                      const std::function<void()>& between_blocks = {});

}  // namespace tavrin::platform
