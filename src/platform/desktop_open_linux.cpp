// The desktop opener on Linux: xdg-open, started twice-forked so that it is
// never our child to wait for and never left as a zombie.

#include "platform/desktop_open.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/base/errors.h"
#include "platform/system.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tavrin::platform {
namespace {

constexpr const char* kOpener = "xdg-open";

fs::path normalised(const fs::path& path) {
  fs::path p = path.is_absolute() ? path : fs::current_path() / path;
  p = p.lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

// The opener found on PATH; empty when there is none.
fs::path find_opener(const std::map<std::string, std::string>& env) {
  const auto it = env.find("PATH");
  if (it == env.end()) {
    return {};
  }
  std::string_view rest = it->second;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const fs::path candidate = fs::path(entry.empty() ? "." : std::string(entry)) / kOpener;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::map<std::string, std::string> external_process_environment(const fs::path& support_dir) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) {
      env.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
  }
  const auto path = env.find("PATH");
  if (support_dir.empty() || path == env.end() || path->second.empty()) {
    return env;
  }
  const std::string root = normalised(support_dir).string();
  const std::string prefix = root == "/" ? root : root + "/";
  std::string kept;
  bool first = true;
  std::string_view rest = path->second;
  while (true) {
    const auto colon = rest.find(':');
    const std::string entry(rest.substr(0, colon));
    bool keep = true;
    if (!entry.empty()) {
      const std::string norm = normalised(entry).string();
      keep = norm != root && norm.rfind(prefix, 0) != 0;
    }
    if (keep) {
      kept += first ? "" : ":";
      kept += entry;
      first = false;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  path->second = kept;
  return env;
}

void open_with_desktop(const std::string& target) {
  const LaunchLocation launch = launch_location();
  const auto env =
      external_process_environment(launch.development ? fs::path() : launch.support_dir);
  const fs::path opener = find_opener(env);
  if (opener.empty()) {
    throw NotFoundError(
        "Kein Programm zum Öffnen gefunden: xdg-open fehlt (Paket xdg-utils). Bitte "
        "öffnen Sie von Hand: " +
        target);
  }
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded process.
  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const auto& [name, value] : env) {
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& text : env_text) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  std::string opener_text = opener.string();
  std::string target_text = target;
  char* argv[] = {opener_text.data(), target_text.data(), nullptr};

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    throw os_error(errno, "/dev/null kann nicht geöffnet werden");
  }
  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it unseen.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(null_fd);
    throw os_error(e, "Öffnen nicht möglich");
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    throw os_error(e, "Öffnen nicht möglich");
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) {
      ::_exit(0);
    }
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execve(argv[0], argv, envp.data());
    const int e = errno;
    [[maybe_unused]] const auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    throw os_error(exec_error, "Öffnen nicht möglich: " + opener.string());
  }
}

}  // namespace tavrin::platform
