/*
 * Pins two path helpers: home expansion of a leading tilde, and containment of one path in
 * another.
 */
#include "core/base/path_resolution.h"

#include <gtest/gtest.h>

#include "platform/system.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(ExpandUser, OnlyALeadingTilde) {
  const fs::path home = platform::user_home_dir();
  EXPECT_EQ(expand_user("~"), home);
  EXPECT_EQ(expand_user("~/web"), home / "web");
  EXPECT_EQ(expand_user("a/~"), fs::path("a/~"));
  EXPECT_EQ(expand_user("~other"), fs::path("~other"));
}

// A plain string prefix test would accept /srv/website under /srv/web. Equal paths count as
// inside, and letter case matters.
TEST(Inside, ComparesWholeComponents) {
  EXPECT_TRUE(inside("/srv/web/sub", "/srv/web"));
  EXPECT_TRUE(inside("/srv/web", "/srv/web"));
  EXPECT_TRUE(inside("/srv/web/", "/srv/web"));
  EXPECT_FALSE(inside("/srv/website", "/srv/web"));
  EXPECT_FALSE(inside("/srv", "/srv/web"));
  EXPECT_FALSE(inside("/srv/Web/x", "/srv/web"));
}

}  // namespace
}  // namespace tavrin
