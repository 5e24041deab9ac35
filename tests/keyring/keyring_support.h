#pragma once
// What the keyring tests share: the guard that they run inside the private
// session of support/with-keyring.sh, and a direct look into the keyring.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::test {

// Fails (never skips) every test that does not run inside with-keyring.sh
// or whose Secret Service does not answer, so the user's own keyring is
// never touched and a missing service cannot pass unnoticed.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// An item of the Secret Service as another client sees it.
struct KeyringItem {
  std::map<std::string, std::string> attributes;
  std::string label;
  std::string secret;
};

// Every item, in any collection, whose attribute "target" is `target`.
[[nodiscard]] std::vector<KeyringItem> keyring_items(const std::string& target);

// The folder with-keyring.sh made for this run (HOME, XDG folders, keyring).
[[nodiscard]] std::string keyring_folder();

}  // namespace tavrin::test
