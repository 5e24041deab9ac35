#pragma once
// The password test user of this machine that servers logging in through
// the system's accounts (sshd, vsftpd through PAM) let in: created once,
// with a random password kept in a root-only file. Needs root.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin::test {

struct SystemTestUser {
  std::string name;
  std::string password;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user, created on first use on this machine. Parallel test processes
// agree on one password through a lock and a root-only file.
[[nodiscard]] const SystemTestUser& system_test_user();

// Writes /etc/pam.d/{service} (once, atomically) with the system's password
// check alone, without a distribution's lists of refused users and valid
// shells or session modules a container lacks; `auth` are its
// authentication modules, one after the other.
void install_pam_service(const std::string& service,
                         const std::vector<std::string>& auth = {"pam_unix.so"});

}  // namespace tavrin::test
