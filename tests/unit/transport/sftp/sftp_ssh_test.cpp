// Which keyboard-interactive questions the SSH login answers with the
// stored password; the exchange itself runs against sshd with PAM in
// tests/keyring.

#include "core/transport/sftp/sftp_ssh.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(SshKeyboardInteractive, ThePasswordAnswersOnlyHiddenPasswordQuestions) {
  struct Case {
    const char* prompt;
    bool echo;
    int count;
    bool password;
  };
  const Case cases[] = {
      {"Password: ", false, 1, true},
      {"tavrin-sftp@host's password: ", false, 1, true},
      {"Passwort: ", false, 2, true},
      {"PASSWORD", false, 3, true},
      {"Password: ", true, 1, false},  // shown as typed: never the secret
      {"Kennung: ", false, 1, true},   // the only hidden question
      {"Kennung: ", false, 2, false},
      {"Verification code: ", false, 1, false},
      {"One-time password (OTP): ", false, 1, false},
      {"Einmalkennwort: ", false, 1, false},
      {"Token: ", false, 1, false},
      {"Enter PIN: ", false, 1, false},
      {"", false, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing_seam::asks_for_password(c.prompt, c.echo, c.count), c.password)
        << c.prompt << " echo=" << c.echo << " count=" << c.count;
  }
}

}  // namespace
}  // namespace tavrin
