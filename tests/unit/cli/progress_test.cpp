#include "cli/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"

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
  EXPECT_EQ(shown(err.str()), "\r\x1b[2KUpload 1/2 Dateien, 512 B von 2.0 KiB (25 %)");
  progress.on_progress(Progress{RunPhase::deleting, 2, 2, 0, 0});
  EXPECT_EQ(shown(err.str()), "\r\x1b[2KEntfernen 2/2 Dateien");
  EXPECT_THAT(err.str(), Not(HasSubstr("\n")));
  progress.on_finished();
  EXPECT_THAT(err.str(), EndsWith("\r\x1b[2K"));
}

// The sums of all workers with the share of bytes done, the rate over the
// phase so far and the time left at that rate, rounded up.
TEST(TerminalProgress, UploadLineShowsShareRateAndTimeLeft) {
  std::ostringstream err;
  auto now = std::chrono::steady_clock::now();
  TerminalProgress progress(err, true, [&now] { return now; });
  constexpr std::uint64_t MiB = 1024 * 1024;
  progress.on_progress(Progress{RunPhase::uploading, 0, 5005, 0, 322 * MiB});
  EXPECT_EQ(shown(err.str()), "\r\x1b[2KUpload 0/5005 Dateien, 0 B von 322.0 MiB (0 %)");
  const struct {
    double seconds;
    std::int64_t files;
    std::uint64_t bytes;
    std::string line;
  } cases[] = {
      {2.0, 890, 140 * MiB,
       "Upload 890/5005 Dateien, 140.0 MiB von 322.0 MiB (43 %), 70.0 MiB/s, noch 3 s"},
      {100.0, 1000, 141 * MiB,
       "Upload 1000/5005 Dateien, 141.0 MiB von 322.0 MiB (43 %), 1.4 MiB/s, noch 2 min 09 s"},
      {1000.0, 1001, 142 * MiB,
       "Upload 1001/5005 Dateien, 142.0 MiB von 322.0 MiB (44 %), 145.4 KiB/s, noch 21 min 08 s"},
      {10000.0, 1002, 143 * MiB,
       "Upload 1002/5005 Dateien, 143.0 MiB von 322.0 MiB (44 %), 14.6 KiB/s, noch 3 h 28 min"},
      {10001.0, 5005, 322 * MiB,
       "Upload 5005/5005 Dateien, 322.0 MiB von 322.0 MiB (100 %), 33.0 KiB/s"},
  };
  const auto start = now;
  for (const auto& c : cases) {
    now = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(c.seconds));
    progress.on_progress(Progress{RunPhase::uploading, c.files, 5005, c.bytes, 322 * MiB});
    EXPECT_EQ(shown(err.str()), "\r\x1b[2K" + c.line) << c.seconds;
  }
}

// What a person at the terminal reads after a run: a first run's account,
// and a dry run's plan after it.
TEST(PrintPlan, ShowsAFirstRunsAccountBeforeADryRunsPlan) {
  RunResult result;
  std::ostringstream err;
  print_plan(err, result);
  EXPECT_EQ(err.str(), "");
  result.summary =
      "Erster Lauf: 2 Dateien auf dem Server gefunden, 1 hochgeladen, 2 unverändert "
      "übernommen.";
  print_plan(err, result);
  EXPECT_EQ(err.str(), result.summary + "\n");
  err.str("");
  result.dry_run = true;
  result.would_upload = {"a.html"};
  print_plan(err, result);
  EXPECT_EQ(err.str(), result.summary +
                           "\nProbelauf, nichts wurde übertragen oder gelöscht.\nHochladen: 1 "
                           "Dateien\n  + a.html\nAuf dem Server löschen: 0 Dateien\n");
}

}  // namespace
}  // namespace tavrin::cli
