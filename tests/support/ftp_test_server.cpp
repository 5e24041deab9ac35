#include "support/ftp_test_server.h"

#include <unistd.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace tavrin::test {

namespace fs = std::filesystem;

void chown_tree(const fs::path& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) {
    throw std::runtime_error("chown failed: " + path.string());
  }
  if (fs::is_directory(path) && !fs::is_symlink(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      (void)::lchown(entry.path().c_str(), uid, gid);
    }
  }
}

void write_owned(const fs::path& root, const std::string& relative, const std::string& content,
                 uid_t uid, gid_t gid) {
  const fs::path path = root / relative;
  write_text(path, content);
  for (fs::path p = path; p != root && p.has_relative_path(); p = p.parent_path()) {
    (void)::lchown(p.c_str(), uid, gid);
  }
}

}  // namespace tavrin::test
