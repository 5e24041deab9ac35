#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/utf8_path.h"

namespace tavrin::test {

// A fresh folder below the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return path_ / platform::path_from_utf8(name);
  }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

// All entries below `root`, relative, sorted, folders with a trailing "/".
[[nodiscard]] std::vector<std::string> list_tree(const std::filesystem::path& root);

}  // namespace tavrin::test
