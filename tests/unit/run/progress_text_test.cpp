// The figures beside the window's bar come from the same line the terminal
// prints: rate and time left of the phase, empty while there are none.

#include "core/run/progress_text.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using std::chrono::milliseconds;

// Each case feeds a new ProgressText twice, first with no bytes done and then with the case's own
// figures a set time later, and compares the rate and time left after the second call.
TEST(ProgressText, RateAndTimeLeftStandApartFromTheLine) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* what;
    Progress progress;
    milliseconds after;
    const char* rate;
    const char* left;
  };
  // In "uploading", 2 MiB in 2 s make 1.0 MiB/s, so the 4 MiB left need 4 s.
  const Case cases[] = {
      {"too early for a rate",
       {RunPhase::uploading, 0, 3, 1 * MiB, 6 * MiB},
       milliseconds(200),
       "",
       ""},
      {"uploading",
       {RunPhase::uploading, 1, 3, 2 * MiB, 6 * MiB},
       milliseconds(2000),
       "1.0 MiB/s",
       "4 s"},
      {"all sent",
       {RunPhase::uploading, 3, 3, 6 * MiB, 6 * MiB},
       milliseconds(3000),
       "2.0 MiB/s",
       ""},
      {"deletions have no rate", {RunPhase::deleting, 1, 4, 0, 0}, milliseconds(2000), "", ""},
      {"listing", {RunPhase::listing, 0, 0, 0, 0}, milliseconds(2000), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressText text;
    const auto start = ProgressText::TimePoint{} + std::chrono::hours(1);
    Progress first = c.progress;
    // Starting from zero makes all of the case's bytes_done count as sent within c.after.
    first.bytes_done = 0;
    (void)text.describe(first, start);
    const std::string line = text.describe(c.progress, start + c.after);
    EXPECT_EQ(text.rate(), c.rate);
    EXPECT_EQ(text.time_remaining(), c.left);
    // An empty string is found in any line, so searching for it would prove nothing.
    if (!text.rate().empty()) {
      EXPECT_NE(line.find(text.rate()), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace tavrin
