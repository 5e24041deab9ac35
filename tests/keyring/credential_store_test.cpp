// The credential store of this system against a real Secret Service: a
// fresh GNOME Keyring in a private D-Bus session (support/with-keyring.sh).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/base/errors.h"
#include "core/state/credentials.h"
#include "keyring/keyring_support.h"
#include "platform/credential_texts.h"

namespace tavrin {
namespace {

using test::keyring_items;
using ::testing::SizeIs;

std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += unit;
  }
  return out;
}

class SecretServiceStore : public test::KeyringTest {
 protected:
  CredentialStore store;
};

TEST_F(SecretServiceStore, StoresOneItemPerTargetWithItsAttributes) {
  store.set("profile-manual-0a1b2c3d4e5f", "web", "s3cret");
  EXPECT_EQ(store.get("profile-manual-0a1b2c3d4e5f"), (Credential{"web", "s3cret"}));
  EXPECT_TRUE(store.has("profile-manual-0a1b2c3d4e5f"));

  const auto items = keyring_items("Tavrin/FTP/profile-manual-0a1b2c3d4e5f");
  ASSERT_THAT(items, SizeIs(1));
  EXPECT_EQ(items[0].attributes.at("target"), "Tavrin/FTP/profile-manual-0a1b2c3d4e5f");
  EXPECT_EQ(items[0].attributes.at("username"), "web");
  EXPECT_EQ(items[0].label, "Tavrin/FTP/profile-manual-0a1b2c3d4e5f");
  EXPECT_EQ(items[0].secret, "s3cret");
}

TEST_F(SecretServiceStore, NeverStoredIsAbsent) {
  EXPECT_EQ(store.get("never-stored"), std::nullopt);
  EXPECT_FALSE(store.has("never-stored"));
}

TEST_F(SecretServiceStore, StoringTwiceReplaces) {
  store.set("id", "first", "one");
  store.set("id", "first", "two");
  EXPECT_THAT(keyring_items("Tavrin/FTP/id"), SizeIs(1));
  EXPECT_EQ(store.get("id"), (Credential{"first", "two"}));

  store.set("id", "second", "three");
  const auto items = keyring_items("Tavrin/FTP/id");
  ASSERT_THAT(items, SizeIs(1));
  EXPECT_EQ(items[0].attributes.at("username"), "second");
  EXPECT_EQ(store.get("id"), (Credential{"second", "three"}));
}

TEST_F(SecretServiceStore, TargetsAreKeptApart) {
  store.set("a", "ua", "pa");
  store.set("a/b", "ub", "pb");
  store.set("a b", "uc", "pc");
  EXPECT_EQ(store.get("a"), (Credential{"ua", "pa"}));
  EXPECT_EQ(store.get("a/b"), (Credential{"ub", "pb"}));
  EXPECT_EQ(store.get("a b"), (Credential{"uc", "pc"}));
  EXPECT_EQ(store.get("A"), std::nullopt);
}

TEST_F(SecretServiceStore, EmptyPasswordReadsBackEmpty) {
  store.set("empty", "web", "");
  EXPECT_EQ(store.get("empty"), (Credential{"web", ""}));
}

TEST_F(SecretServiceStore, UnusualTextReadsBackExactly) {
  const std::string password = std::string("\x01a\x02") + " äß€\U0001F600\t\"'\\\r ";
  store.set("id/with slash and spaces ", "Jürgen Müller \U0001F600", password);
  EXPECT_EQ(store.get("id/with slash and spaces "),
            (Credential{"Jürgen Müller \U0001F600", password}));
}

TEST_F(SecretServiceStore, PasswordLimitHoldsHereToo) {
  const std::string too_long = platform::CREDENTIAL_STORE_TEXTS.password_too_long;
  const std::string bmp1280 = repeat("€", 1280);
  store.set("long", "web", bmp1280);
  EXPECT_EQ(store.get("long")->password, bmp1280);
  const std::string astral640 = repeat("\U0001F600", 640);
  store.set("astral", "web", astral640);
  EXPECT_EQ(store.get("astral")->password, astral640);

  store.set("kept", "web", "old");
  for (const std::string& password : {repeat("€", 1281), repeat("\U0001F600", 641)}) {
    try {
      store.set("kept", "other", password);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), too_long);
    }
  }
  EXPECT_EQ(store.get("kept"), (Credential{"web", "old"}));
  EXPECT_THAT(keyring_items("Tavrin/FTP/kept"), SizeIs(1));
}

TEST_F(SecretServiceStore, RefusedInputLeavesNothingBehind) {
  EXPECT_THROW(store.set("", "web", "pw"), ValueError);
  EXPECT_THROW(store.set("id", "", "pw"), ValueError);
  EXPECT_THROW(store.set("id", std::string("a\0b", 3), "pw"), ValueError);
  EXPECT_THROW(store.set("id", "web", "\xff"), ValueError);
  EXPECT_THAT(keyring_items("Tavrin/FTP/"), SizeIs(0));
  EXPECT_THAT(keyring_items("Tavrin/FTP/id"), SizeIs(0));
}

TEST_F(SecretServiceStore, UsableFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([this, i] {
      // Half share the fixture's store, half make their own.
      const CredentialStore own;
      const CredentialStore& used = i % 2 == 0 ? store : own;
      const std::string id = "thread-" + std::to_string(i);
      for (int round = 0; round < 3; ++round) {
        const Credential expected{"u" + std::to_string(round), "p" + std::to_string(i)};
        used.set(id, expected.username, expected.password);
        EXPECT_EQ(used.get(id), expected);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
}

}  // namespace
}  // namespace tavrin
