/*
 * Checks, on platforms other than Windows, that switching autostart on writes a desktop entry with
 * its arguments quoted and that switching it off removes it, all inside a temporary
 * XDG_CONFIG_HOME that is put back at the end.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <cstdlib>

#include "platform/system.h"
#include "platform/utf8_path.h"
#include "support/temp_dir.h"
#endif

namespace tavrin::platform {
namespace {

#ifndef _WIN32
// The entry lands in $XDG_CONFIG_HOME/autostart with an Exec line the
// desktop reads back as the same arguments; removing it twice is no fault.
TEST(Autostart, WritesAnXdgEntryWithQuotedArgumentsAndRemovesIt) {
  test::TempDir tmp;
  const auto saved = get_env("XDG_CONFIG_HOME");
  set_env("XDG_CONFIG_HOME", utf8_from_path(tmp / "config"));
  const auto file = tmp / "config" / "autostart" / "tavrin-test.desktop";
  EXPECT_FALSE(autostart_enabled("tavrin-test"));
  set_autostart("tavrin-test",
                {"/opt/Mein Tavrin/tavrin", "--home", "/home/a/100%\"$x\\", "gui", "--monitor"});
  EXPECT_TRUE(autostart_enabled("tavrin-test"));
  const std::string text = test::read_text(file);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Tavrin\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Mein Tavrin/tavrin\" --home \"/home/a/100%%\\\"\\$x\\\\\" gui "
                      "--monitor\n"),
            std::string::npos)
      << text;
  // An empty argument list means removal.
  set_autostart("tavrin-test", {});
  EXPECT_FALSE(autostart_enabled("tavrin-test"));
  EXPECT_NO_THROW(set_autostart("tavrin-test", {}));
  if (saved) {
    set_env("XDG_CONFIG_HOME", *saved);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}
#endif

}  // namespace
}  // namespace tavrin::platform
