/*
 * Checks how the program's home folder is chosen and which folders are made under it. A value from
 * the environment comes first; a development launch then falls back to the source folder, and an
 * installed one to a marker file beside the executable, then to the user's data folder. The tests
 * pass a made-up launch location to AppPaths::discover, so the choice doesn't depend on where the
 * test program lies.
 */
#include "core/state/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "platform/utf8_path.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Support files sit beside the executable's folder, not in it: app/bin leads to app/share/tavrin.
platform::LaunchLocation installed(const fs::path& exe_dir) {
  platform::LaunchLocation l;
  l.development = false;
  l.executable_dir = exe_dir;
  l.support_dir = exe_dir.parent_path() / "share" / "tavrin";
  return l;
}

TEST(Discover, EnvironmentWinsAndEmptyCountsAsUnset) {
  TempDir tmp;
  platform::LaunchLocation dev;
  dev.development = true;
  dev.source_dir = tmp / "src";
  const auto from_env = AppPaths::discover(platform::utf8_from_path(tmp / "h"), dev);
  EXPECT_EQ(from_env.root, tmp / "h");
  EXPECT_EQ(from_env.lock_dir, tmp / "h" / "state" / "locks");
  EXPECT_EQ(from_env.assets_dir, tmp / "h" / "assets");
  EXPECT_EQ(from_env.profiles_file(), tmp / "h" / "config" / "profiles.json");
  EXPECT_EQ(AppPaths::discover(std::string(), dev).root, tmp / "src");
  EXPECT_EQ(AppPaths::discover(std::nullopt, dev).root, tmp / "src");
#ifndef _WIN32  // Linux: symbolic links made by an ordinary user
  // Links in the variable are resolved.
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_EQ(AppPaths::discover(platform::utf8_from_path(tmp / "link"), dev).root, tmp / "real");
#endif
}

TEST(Discover, InstalledUsesMarkerBesideTheExecutable) {
  TempDir tmp;
  const fs::path bin = tmp / "app" / "bin";
  fs::create_directories(bin);
  const auto launch = installed(bin);
  // The marker's text loses a byte-order mark and surrounding white space, then counts from the
  // executable's folder: "../data" seen from app/bin is app/data. A blank marker means the
  // executable's folder itself, and an absolute path stands as it is.
  const std::pair<std::string, fs::path> cases[] = {
      {"../data", tmp / "app" / "data"},
      {"\xEF\xBB\xBF  ../data \r\n", tmp / "app" / "data"},
      {"  \n", bin},
      {platform::utf8_from_path(tmp / "elsewhere") + "\n", tmp / "elsewhere"},
  };
  for (const auto& [content, expected] : cases) {
    write_text(bin / "tavrin-home.txt", content);
    const auto paths = AppPaths::discover(std::nullopt, launch);
    EXPECT_EQ(paths.root, expected) << content;
    // Support files stay with the installation whatever the home folder is.
    EXPECT_EQ(paths.assets_dir, tmp / "app" / "share" / "tavrin" / "assets");
  }
}

TEST(Discover, InstalledWithoutMarkerUsesTheUserDataFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
#ifdef _WIN32
  const char* const variable = "LOCALAPPDATA";
#else
  const char* const variable = "XDG_DATA_HOME";
#endif
  const auto saved = platform::get_env(variable);
  platform::set_env(variable, platform::utf8_from_path(tmp / "xdg"));
  const auto paths = AppPaths::discover(std::nullopt, installed(tmp / "bin"));
  // The variable is put back before the check below, so a failing check can't leave it changed for
  // other tests.
  if (saved) {
    platform::set_env(variable, *saved);
  } else {
#ifdef _WIN32
    _putenv((std::string(variable) + "=").c_str());
#else
    ::unsetenv(variable);
#endif
  }
  EXPECT_EQ(paths.root, tmp / "xdg" / "tavrin");
}

TEST(Discover, MarkerThatIsNotUtf8Fails) {
  TempDir tmp;
  write_text(tmp / "tavrin-home.txt",
             "da\xff"
             "ta");
  try {
    (void)AppPaths::discover(std::nullopt, installed(tmp.path()));
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    // A marker that can't be read as text is an error; the search doesn't move on to the user data
    // folder.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("kein gültiges UTF-8"));
  }
}

TEST(Ensure, CreatesExactlyTheFourFolders) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp / "home", tmp / "home");
  paths.ensure();
  paths.ensure();  // existing folders are fine
  // The listing must match exactly, so ensure may not create a profile file or an assets folder
  // either.
  EXPECT_EQ(test::list_tree(tmp / "home"),
            (std::vector<std::string>{"config/", "logs/", "state/", "state/locks/"}));
}

}  // namespace
}  // namespace tavrin
