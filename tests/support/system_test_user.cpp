#include "support/system_test_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core/base/digest.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* TEST_USER = "tavrin-sftp";
// Where the password lives (root-only file); the folder is shared with the
// SSH test servers.
constexpr const char* STATE_DIR = "/var/lib/tavrin-sshd-test";

}  // namespace

void install_pam_service(const std::string& service, const std::vector<std::string>& auth) {
  std::string rules = "# Written by Tavrin's test harness for its servers on loopback.\n";
  for (const auto& module : auth) {
    rules += "auth required " + module + "\n";
  }
  rules += "account required pam_unix.so\nsession required pam_permit.so\n";
  const fs::path file = fs::path("/etc/pam.d") / service;
  std::error_code ec;
  if (fs::exists(file, ec) && read_text(file) == rules) {
    return;
  }
  // Written whole under another name and renamed, so that a parallel test
  // never sees half of it.
  const fs::path part = file.string() + "." + random_uuid_hex().substr(0, 8);
  write_text(part, rules);
  ::chmod(part.c_str(), 0644);
  fs::rename(part, file);
}

const SystemTestUser& system_test_user() {
  static const SystemTestUser user = [] {
    fs::create_directories(STATE_DIR);
    ::chmod(STATE_DIR, 0755);
    const std::string lock_path = std::string(STATE_DIR) + "/user.lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      throw std::runtime_error("cannot lock " + lock_path);
    }
    SystemTestUser out;
    out.name = TEST_USER;
    const fs::path password_file = fs::path(STATE_DIR) / "user.password";
    bool fresh = false;
    if (::getpwnam(TEST_USER) == nullptr) {
      run_checked({"useradd", "-m", "-s", "/bin/sh", TEST_USER});
      fresh = true;
    }
    if (fresh || !fs::exists(password_file)) {
      out.password = "Tv-" + random_uuid_hex().substr(0, 20);
      run_checked({"chpasswd"}, out.name + ":" + out.password + "\n");
      write_text(password_file, out.password);
      ::chmod(password_file.c_str(), 0600);
    } else {
      out.password = read_text(password_file);
    }
    const passwd* entry = ::getpwnam(TEST_USER);
    if (entry == nullptr) {
      throw std::runtime_error("test user missing after useradd");
    }
    out.uid = entry->pw_uid;
    out.gid = entry->pw_gid;
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return out;
  }();
  return user;
}

}  // namespace tavrin::test
