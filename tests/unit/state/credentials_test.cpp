// The credential store's rules over an in-memory backend. The Secret Service
// itself is exercised in tests/keyring.

#include "core/state/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/errors.h"
#include "core/model/models.h"
#include "platform/credential_texts.h"
#include "platform/system.h"
#include "support/memory_credential_backend.h"

namespace tavrin {
namespace {

using test::MemoryCredentialBackend;
using testing_seam::utf16le_size;

// expect_refused compares this text in full. A password that is broken in another way, such as an
// encoded surrogate, is refused with different wording.
constexpr const char* NUL_PASSWORD = "Kennwort darf kein NUL-Zeichen enthalten";

// Appends whole units, so a multi-byte character is never split. The count is of units, not bytes:
// repeat("ä", 1280) is 2560 bytes in UTF-8 and 1280 code units in UTF-16.
std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += unit;
  }
  return out;
}

// The test and the store share one backend, so a test can inspect entries, plant a value behind
// the store's back or switch on failures. GoogleTest builds a new fixture for each test, so
// entries and the write count never carry over.
class CredentialStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before the store: members are initialised in this order, and the store is
  // built from this pointer.
  std::shared_ptr<MemoryCredentialBackend> backend = std::make_shared<MemoryCredentialBackend>();
  CredentialStore store{backend};

  // Expects a ValueError with exactly this message and nothing written. The write count is
  // compared with zero, not with an earlier value, so a test that has already stored something
  // can't use this helper.
  void expect_refused(const std::string& id, const std::string& user, const std::string& password,
                      const std::string& message) {
    try {
      store.set(id, user, password);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      // An error may name the credential id at most, never the password.
      if (!password.empty()) {
        // Searching for an empty string finds it at position 0, so without the guard an empty
        // password would always look leaked.
        EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
      }
    }
    EXPECT_EQ(backend->writes(), 0) << message;
  }
};

TEST(CredentialTarget, IsAppIdFtpAndCredentialId) {
  EXPECT_EQ(credential_target_name("profile-manual-0a1b2c3d4e5f"),
            "Tavrin/FTP/profile-manual-0a1b2c3d4e5f");
}

TEST(CredentialTarget, Utf16SizeCountsTwoBytesPerBmpCharacterAndFourBeyond) {
  EXPECT_EQ(utf16le_size(""), 0U);
  EXPECT_EQ(utf16le_size("abc"), 6U);
  EXPECT_EQ(utf16le_size("äß€"), 6U);         // two- and three-byte UTF-8
  EXPECT_EQ(utf16le_size("\U0001F600"), 4U);  // surrogate pair
  // The explicit length carries the NUL into the string; the literal alone would end at "a". Three
  // characters of two bytes each give 6.
  EXPECT_EQ(utf16le_size(std::string("a\0b", 3)), 6U);
}

TEST_F(CredentialStoreTest, StoresAndReadsBackUnderTheTargetName) {
  store.set("profile-manual-0a1b2c3d4e5f", "web", "s3cret");
  const auto entries = backend->entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries.begin()->first, "Tavrin/FTP/profile-manual-0a1b2c3d4e5f");
  // The extra parentheses keep the comma inside the braces from being read as a macro argument
  // separator.
  EXPECT_EQ(store.get("profile-manual-0a1b2c3d4e5f"), (Credential{"web", "s3cret"}));
  EXPECT_TRUE(store.has("profile-manual-0a1b2c3d4e5f"));
}

TEST_F(CredentialStoreTest, MissingCredentialIsAbsent) {
  EXPECT_EQ(store.get("never-stored"), std::nullopt);
  EXPECT_FALSE(store.has("never-stored"));
  // Looking up an empty id reports an absent credential, while storing under one is an error.
  EXPECT_EQ(store.get(""), std::nullopt);
}

TEST_F(CredentialStoreTest, SecondStoreReplacesTheFirst) {
  store.set("id", "first", "one");
  store.set("id", "second", "two");
  EXPECT_EQ(backend->entries().size(), 1U);
  EXPECT_EQ(store.get("id"), (Credential{"second", "two"}));
}

// Id and user name must not be empty, but an empty password is a valid value and has to come back
// as a stored credential, not as an absent one.
TEST_F(CredentialStoreTest, EmptyPasswordIsStored) {
  store.set("id", "web", "");
  EXPECT_EQ(store.get("id"), (Credential{"web", ""}));
}

// Three mixes land exactly on the limit and must pass: 1280 × 2, 640 × 4, and 639 × 4 + 2 × 2,
// each 2560 bytes. RefusesBeforeWriting covers the first sizes beyond it.
TEST_F(CredentialStoreTest, PasswordLimitIs2560Utf16Bytes) {
  const std::string bmp1280 = repeat("ä", 1280);
  store.set("bmp", "web", bmp1280);
  EXPECT_EQ(store.get("bmp")->password, bmp1280);
  store.set("astral", "web", repeat("\U0001F600", 640));
  store.set("mixed", "web", repeat("\U0001F600", 639) + "ab");
  EXPECT_EQ(backend->writes(), 3);
}

TEST_F(CredentialStoreTest, RefusesBeforeWriting) {
  const std::string too_long = platform::CREDENTIAL_STORE_TEXTS.password_too_long;
  expect_refused("", "web", "pw", "Zugangs-ID fehlt");
  expect_refused("", "", "pw", "Zugangs-ID fehlt");
  expect_refused("id", "", "pw", "Benutzername fehlt");
  expect_refused("id", "web", repeat("ä", 1281), too_long);
  // These 1281 letters are 2562 bytes in UTF-16 but only 1281 in UTF-8, so this case fails if the
  // limit is ever measured on the UTF-8 text.
  expect_refused("id", "web", repeat("a", 1281), too_long);
  expect_refused("id", "web", repeat("\U0001F600", 641), too_long);
  // One ASCII letter past a full password: 640 × 4 + 2 = 2562 bytes.
  expect_refused("id", "web", repeat("\U0001F600", 640) + "a", too_long);
  // The checks run in this order: id, user name, length.
  expect_refused("", "", repeat("a", 2000), "Zugangs-ID fehlt");
  // The password is also too long here (4000 bytes), yet the missing user name is what gets
  // reported.
  expect_refused("id", "", repeat("a", 2000), "Benutzername fehlt");
}

TEST_F(CredentialStoreTest, RefusesTextTheSystemStoreCannotHoldExactly) {
  expect_refused(std::string("a\0b", 3), "web", "pw", "Zugangs-ID enthält ungültige Zeichen");
  // The byte FF occurs nowhere in valid UTF-8. The cases below use a lead byte without its
  // continuation, and the three-byte form of the surrogate U+D800, which UTF-8 forbids.
  expect_refused("a\xff", "web", "pw", "Zugangs-ID enthält ungültige Zeichen");
  expect_refused("id", std::string("w\0b", 3), "pw", "Benutzername enthält ungültige Zeichen");
  expect_refused("id", "w\xc3", "pw", "Benutzername enthält ungültige Zeichen");
  expect_refused("id", "web", "p\xed\xa0\x80w", "Kennwort enthält ungültige Zeichen");
  // A login would send the password cut at the NUL: another secret.
  expect_refused("id", "web", std::string("geheim\0X", 8), NUL_PASSWORD);
  // Lookups check the id too: a malformed one throws instead of counting as not found.
  EXPECT_THROW((void)store.get("a\xff"), ValueError);
}

TEST_F(CredentialStoreTest, AStoredPasswordWithNulIsNeverHandedOut) {
  // Goes straight to the backend because store.set would refuse this password. The length 8 covers
  // "geheim", the NUL and the "X" after it.
  backend->write("Tavrin/FTP/id", "web", std::string("geheim\0X", 8));
  try {
    (void)store.get("id");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Das gespeicherte Kennwort für die Zugangs-ID id enthält ein NUL-Zeichen und wird "
              "nicht gesendet; bitte die Zugangsdaten neu speichern.");
  }
  EXPECT_TRUE(store.has("id"));  // it is there, only unusable
}

TEST_F(CredentialStoreTest, KeepsUnusualButValidTextExactly) {
  const std::string password = "p\x01w äß€\U0001F600\t\"'\\";
  store.set("id/with slash and spaces", "Jürgen Müller", password);
  EXPECT_EQ(store.get("id/with slash and spaces"), (Credential{"Jürgen Müller", password}));
  // The id follows the prefix unchanged, so its slash and spaces appear in the target name without
  // escaping.
  EXPECT_EQ(backend->entries().begin()->first, "Tavrin/FTP/id/with slash and spaces");
}

TEST_F(CredentialStoreTest, BackendFailuresPassOn) {
  // The failure stays switched on, so all three calls below meet it. A query by has must throw as
  // well: answering false would pass off an unreachable store as a missing credential.
  backend->fail_with("Schlüsselbund nicht erreichbar");
  EXPECT_THROW(store.set("id", "web", "pw"), OsError);
  EXPECT_THROW((void)store.get("id"), OsError);
  EXPECT_THROW((void)store.has("id"), OsError);
}

TEST(CredentialRecord, WipesItsPasswordAndStaysAnAggregate) {
  std::string text = "secret";
  wipe(text);
  // Wiping overwrites the characters but keeps the length, so six NULs remain, not an empty
  // string.
  EXPECT_EQ(text, std::string(6, '\0'));
  const Credential c{"user", "pw"};
  const Credential copy = c;
  EXPECT_EQ(copy, c);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(CredentialEnvName, UpperCaseWithEveryOtherCharacterAsUnderscore) {
  EXPECT_EQ(credential_env_name(PASSWORD_ENV_PREFIX, "profile-site"),
            "TAVRIN_PASSWORD_PROFILE_SITE");
  // The replacement works byte by byte: the dot gives one underscore, the space one and "ü" two,
  // as it is two bytes in UTF-8. Hence three underscores stand before "9Z".
  EXPECT_EQ(credential_env_name(PASSPHRASE_ENV_PREFIX, "a.b ü9Z"), "TAVRIN_PASSPHRASE_A_B___9Z");
}

// Sets an environment variable for one scope and removes it again.
class EnvVar {
 public:
  EnvVar(std::string name, const std::string& value) : name_(std::move(name)) {
    platform::set_env(name_.c_str(), value);
  }
  // Removes the variable outright; a value it had before the scope is not brought back.
  ~EnvVar() {
#ifdef _WIN32
    _putenv((name_ + "=").c_str());
#else
    ::unsetenv(name_.c_str());
#endif
  }
  // A copy would remove the variable when it died, while the first object's scope was still
  // running.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
};

class LoginCredential : public CredentialStoreTest {
 protected:
  Profile profile;

  // The profile id and the credential id differ on purpose: the variable that is found below is
  // named after the credential id.
  void SetUp() override {
    profile.id = "site";
    profile.security = "sftp";
    profile.username = "deploy";
    profile.credential_id = "profile-site";
  }
};

// The steps build on each other: the stored entry and the backend failure outlive the inner scope,
// while the environment variable ends with it.
TEST_F(LoginCredential, StoreFirstThenEnvironmentThenKeyWithoutPassword) {
  EXPECT_FALSE(store.for_login(profile));
  {
    const EnvVar password("TAVRIN_PASSWORD_PROFILE_SITE", "aus-der-umgebung");
    const auto login = store.for_login(profile);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->username, "deploy");
    EXPECT_EQ(login->password, "aus-der-umgebung");
    EXPECT_TRUE(login->has_password);
    // A stored entry wins, user name included.
    store.set("profile-site", "gespeichert", "geheim");
    EXPECT_EQ(*store.for_login(profile), (Credential{"gespeichert", "geheim"}));
    // A store that does not answer: the environment stands in, and the
    // store's failure is kept for the message.
    backend->fail_with("Schlüsselbund nicht erreichbar: kein Dienst");
    std::string store_error;
    EXPECT_EQ(store.for_login(profile, &store_error)->password, "aus-der-umgebung");
    EXPECT_EQ(store_error, "Schlüsselbund nicht erreichbar: kein Dienst");
    profile.username.clear();
    // An environment password supplies no user name, so with the store failing and the profile's
    // name empty there is nobody to log in as.
    EXPECT_THROW((void)store.for_login(profile), ValueError);
    profile.username = "deploy";
  }
  std::string store_error;
  // Neither source has a password now. The result is empty, and the store's failure arrives
  // through the out parameter, not as an exception.
  EXPECT_FALSE(store.for_login(profile, &store_error));
  EXPECT_EQ(store_error, "Schlüsselbund nicht erreichbar: kein Dienst");

  // A key profile logs in without a password, as the profile's user; its
  // passphrase comes from the store, else from the environment.
  backend->fail_with("");
  // A new credential id is needed, since "profile-site" still has a stored password that would
  // win.
  profile.credential_id = "key-only";
  profile.ssh_key_file = "~/.ssh/deploy";
  auto login = store.for_login(profile);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->username, "deploy");
  // This flag tells a login without a password apart from one whose password is empty.
  EXPECT_FALSE(login->has_password);
  EXPECT_EQ(login->passphrase, "");
  {
    const EnvVar passphrase("TAVRIN_PASSPHRASE_KEY_ONLY", "aus-der-umgebung");
    EXPECT_EQ(store.for_login(profile)->passphrase, "aus-der-umgebung");
    store.set_passphrase("key-only", "gespeichert");
    EXPECT_EQ(store.for_login(profile)->passphrase, "gespeichert");
    // The passphrase lies under its own target name, so it can't overwrite a password stored for
    // the same id.
    EXPECT_EQ(backend->entries().count(passphrase_target_name("key-only")), 1u);
    EXPECT_EQ(passphrase_target_name("key-only"), "Tavrin/SSH-Key/key-only");
  }
  // The agent alone needs no password either; a key file on an FTP
  // profile does not count.
  profile.ssh_key_file.clear();
  profile.ssh_agent = true;
  EXPECT_FALSE(store.for_login(profile)->has_password);
  // The agent setting is still on, so the change to FTP alone makes the login disappear.
  profile.security = "ftp";
  EXPECT_FALSE(store.for_login(profile));
}

}  // namespace
}  // namespace tavrin
