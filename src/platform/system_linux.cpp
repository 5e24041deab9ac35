#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/base/errors.h"
#include "platform/system.h"

#ifndef TAVRIN_SOURCE_DIR
#error "TAVRIN_SOURCE_DIR must name the source tree"
#endif
#ifndef TAVRIN_BUILD_DIR
#error "TAVRIN_BUILD_DIR must name the build tree"
#endif

namespace tavrin::platform {

namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    throw OsError("Programmdatei nicht auffindbar: " + ec.message(), ec);
  }
  return path;
}

fs::path user_home_dir() {
  if (auto home = get_env("HOME"); home && !home->empty()) {
    return *home;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  throw Error("Benutzerordner nicht auffindbar: HOME ist nicht gesetzt");
}

fs::path user_data_dir() {
  if (auto data = get_env("XDG_DATA_HOME");
      data && !data->empty() && fs::path(*data).is_absolute()) {
    return *data;
  }
  return user_home_dir() / ".local" / "share";
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw os_error(errno, std::string("Umgebungsvariable ") + name);
  }
}

void name_current_thread(const char* name) noexcept {
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof shortened - 1);
  pthread_setname_np(pthread_self(), shortened);
}

void prefer_large_pages() noexcept {
  // Everything comes from the one main heap, which grows in large steps:
  // the lists of a big tree and of its baseline are a few allocations of
  // many megabytes each, and the reading thread shares the heap (its own
  // would not carry the advice below). The heap's region is then marked
  // for huge pages, so touching it costs one fault per 2 MiB instead of one
  // per 4 KiB. Growth beyond the step falls back to small pages, which only
  // costs time.
  constexpr int STEP = 64 << 20;
  if (::mallopt(M_ARENA_MAX, 1) == 0 || ::mallopt(M_MMAP_THRESHOLD, STEP) == 0 ||
      ::mallopt(M_TOP_PAD, STEP) == 0) {
    return;
  }
  // One allocation that does not fit makes the heap take its step now.
  void* probe = std::malloc(256 << 10);
  if (probe == nullptr) {
    return;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  auto* const end = static_cast<char*>(::sbrk(0));
  if (end == reinterpret_cast<char*>(-1)) {
    return;
  }
  // The probe must lie in the heap's new step; anything else (a heap that
  // could not grow in place, another allocator) is left alone.
  const auto top = reinterpret_cast<std::uintptr_t>(end);
  if (start >= top || top - start > 2 * static_cast<std::uintptr_t>(STEP)) {
    return;
  }
  constexpr std::uintptr_t HUGE_PAGE = 2 << 20;
  const auto from = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto to = top & ~(HUGE_PAGE - 1);
  if (to > from) {
    // Refused where huge pages are off or unknown; nothing else changes.
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
}

LaunchLocation launch_location() {
  LaunchLocation where;
  const fs::path exe = executable_path();
  where.executable_dir = exe.parent_path();
  std::error_code ec;
  const fs::path build = fs::weakly_canonical(TAVRIN_BUILD_DIR, ec);
  const auto rel = exe.lexically_relative(build);
  where.development = !ec && !rel.empty() && *rel.begin() != "..";
  if (where.development) {
    where.source_dir = TAVRIN_SOURCE_DIR;
  } else {
    where.support_dir = where.executable_dir.parent_path() / "share" / "tavrin";
  }
  return where;
}

}  // namespace tavrin::platform
