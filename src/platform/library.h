#pragma once
// Code that only some commands need, loaded when one of them runs: the
// desktop window's toolkit alone costs a command-line start more time than
// the dynamic loader spends on everything else.

#include <filesystem>
#include <string>
#include <utility>

namespace tavrin::platform {

// A shared library loaded into this process for the rest of its life (a
// toolkit does not survive being unloaded).
class LoadedLibrary {
 public:
  // Loads `file` with all its symbols bound now. Throws OsError naming the
  // file and the loader's reason when that fails. On Windows a `file` given
  // by its full path finds the libraries it needs in its own folder first.
  static LoadedLibrary open(const std::filesystem::path& file);

  // The address of the exported `name`; throws OsError when the library has
  // none.
  [[nodiscard]] void* symbol(const char* name) const;

 private:
  explicit LoadedLibrary(void* handle, std::filesystem::path file)
      : handle_(handle), file_(std::move(file)) {}
  void* handle_;
  std::filesystem::path file_;
};

}  // namespace tavrin::platform
