#include "platform/files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/base/errors.h"
#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

#ifndef _WIN32
// The bits rsync -p carries, special ones included; the file type is no
// part of them. (Windows has none; its own test says what it gives.)
TEST(PermissionBits, AreTheModeBelowTheFileTypeOfWhatThePathNames) {
  test::TempDir tmp;
  const auto file = tmp / "run.cgi";
  test::write_text(file, "#!/bin/sh");
  for (const std::uint32_t mode : {0600U, 0640U, 0755U, 04755U, 0U}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_EQ(permission_bits(file), mode) << std::oct << mode;
  }
  EXPECT_THROW((void)permission_bits(tmp / "fehlt"), OsError);
}
#endif

}  // namespace
}  // namespace tavrin::platform
