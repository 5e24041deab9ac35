#include "cli/app.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/state/paths.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <cstdlib>
#endif

namespace tavrin::cli {
namespace {

// "tavrin gui --monitor", the command a login starts, reaches the window
// with its monitor asked for; a plain window start does not ask for it.
TEST(WindowStart, MonitorSwitchReachesTheWindow) {
  test::TempDir tmp;
  const auto saved = platform::get_env(HOME_ENV);
  const std::string home = platform::utf8_from_path(tmp / "home");
  struct Case {
    std::vector<std::string> args;
    bool monitor;
  };
  const Case cases[] = {
      {{"--home", home, "gui", "--monitor"}, true},
      {{"--home", home, "gui"}, false},
  };
  for (const Case& c : cases) {
    std::optional<bool> asked;
    CancelToken cancel;
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const int status = run(c.args, cancel, in, out, err, [&](const AppPaths&, bool monitor) {
      asked = monitor;
      return 0;
    });
    EXPECT_EQ(status, 0) << err.str();
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(*asked, c.monitor);
  }
  if (saved) {
    platform::set_env(HOME_ENV, *saved);
  } else {
#ifdef _WIN32
    _putenv((std::string(HOME_ENV) + "=").c_str());
#else
    ::unsetenv(HOME_ENV);
#endif
  }
}

}  // namespace
}  // namespace tavrin::cli
