#include "cli/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tavrin::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The last state of the line as a terminal would show it: everything after
// the last carriage return.
std::string shown(const std::string& text) {
  const auto cr = text.rfind('\r');
  return cr == std::string::npos ? text : text.substr(cr);
}

TEST(TerminalProgress, WritesNothingWhenStandardErrorIsNoTerminal) {
  std::ostringstream err;
  {
    TerminalProgress progress(err, false);
    progress.on_progress(Progress{RunPhase::scanning, 1, 2, 100, 0});
    progress.on_progress(Progress{RunPhase::uploading, 2, 2, 100, 100});
    progress.on_finished();
  }
  EXPECT_EQ(err.str(), "");
}

TEST(TerminalProgress, OneUpdatingLinePerPhaseClearedAtTheEnd) {
  std::ostringstream err;
  TerminalProgress progress(err, true);
  progress.on_progress(Progress{RunPhase::scanning, 0, 0, 0, 0});
  EXPECT_EQ(shown(err.str()), "\r\x1b[2KDateien werden geprüft …");
  // The last report of a phase always shows, however soon it comes.
  progress.on_progress(Progress{RunPhase::scanning, 3, 3, 3 * 1024 * 1024, 0});
  EXPECT_EQ(shown(err.str()), "\r\x1b[2KDateien werden geprüft: 3/3 Dateien, 3.0 MiB gelesen");
  progress.on_progress(Progress{RunPhase::uploading, 1, 2, 512, 2048});
  EXPECT_EQ(shown(err.str()), "\r\x1b[2KUpload 1/2 Dateien, 512 B von 2.0 KiB");
  progress.on_progress(Progress{RunPhase::deleting, 2, 2, 0, 0});
  EXPECT_EQ(shown(err.str()), "\r\x1b[2KEntfernen 2/2 Dateien");
  EXPECT_THAT(err.str(), Not(HasSubstr("\n")));
  progress.on_finished();
  EXPECT_THAT(err.str(), EndsWith("\r\x1b[2K"));
}

}  // namespace
}  // namespace tavrin::cli
