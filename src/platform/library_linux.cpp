#include <dlfcn.h>

#include <system_error>

#include "core/base/errors.h"
#include "platform/library.h"

namespace tavrin::platform {

namespace {

std::string loader_reason() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "unbekannter Grund";
}

}  // namespace

LoadedLibrary LoadedLibrary::open(const std::filesystem::path& file) {
  // Local binding: the library's own names must not satisfy lookups of
  // anything loaded later; its references into this program still resolve.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw OsError("Programmteil nicht ladbar: " + file.string() + " (" + loader_reason() + ")",
                  std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return LoadedLibrary(handle, file);
}

void* LoadedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    throw OsError("Programmteil unvollständig: " + file_.string() + " (" + loader_reason() + ")",
                  std::make_error_code(std::errc::function_not_supported));
  }
  return address;
}

}  // namespace tavrin::platform
