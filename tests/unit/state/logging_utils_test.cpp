/*
 * Checks the text of the application log and of the transfer log, and the local timestamp that
 * transfer records carry. The log tests write to a temporary folder, read the file back and match
 * all of it against one pattern, so a missing, repeated or extra line fails as surely as a
 * malformed one. The timestamp tests change the process's TZ variable and put it back at the end,
 * because other tests share the process.
 */
#include "core/state/logging_utils.h"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using test::read_text;
using test::TempDir;
using testing_seam::local_timestamp;

TEST(ApplicationLog, LineFormatLevelsThresholdAndOneOutput) {
  TempDir tmp;
  const auto paths = AppPaths::from_root(tmp / "home", tmp / "home");
  // The logger is process-wide; this is the only test that sets it up.
  auto logger = configure_logging(paths, false);
  // The flag passed to configure_logging is false, so debug lines are dropped; the pattern below
  // has no place for this one.
  logger->debug("nicht sichtbar");
  logger->info("Baseline p: 3 Dateien in /x");
  logger->warn("Uploadversuch 1/3 fehlgeschlagen für a: b");
  // Configuring again returns the same logger with a lower threshold. Had it added a second
  // output, later lines would appear twice and the match would fail.
  auto again = configure_logging(paths, true);
  EXPECT_EQ(again.get(), logger.get());
  logger->debug("sichtbar");
  try {
    // The exception is really thrown because std::current_exception yields it only while a handler
    // runs, and because the log is expected to name the source line it came from.
    throw NotFoundError("Upload-Profil nicht gefunden: x");
  } catch (...) {
    log_error(logger, "Befehl fehlgeschlagen", std::current_exception());
  }
  configure_logging(paths, false);

  const std::string text = read_text(paths.app_log());
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| )";
  const std::regex expected(stamp + R"(INFO \| Baseline p: 3 Dateien in /x\n)" + stamp +
                            R"(WARNING \| Uploadversuch 1/3 fehlgeschlagen für a: b\n)" + stamp +
                            R"(DEBUG \| sichtbar\n)" + stamp +
                            R"(ERROR \| Befehl fehlgeschlagen\n)"
                            R"(tavrin::NotFoundError: Upload-Profil nicht gefunden: x\n)"
                            R"(  bei .*logging_utils_test\.cpp:\d+ in .*\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(TransferLog, OneSortedLinePerRecord) {
  TempDir tmp;
  TransferLogger log(tmp / "logs" / "transfers.jsonl");
  // The fields passed in are merged with the action, the profile id and a timestamp, and the keys
  // come out in alphabetical order. That is why "profile_id" is expected between "local" and
  // "remote".
  log.write("upload", "p",
            Json{{"local", "/w/ü.txt"}, {"remote", "/ü.txt"}, {"size", 3}, {"status", "ok"}});
  log.write("delete", "p", Json{{"remote", "/x"}, {"status", "ok"}});
  const std::string text = read_text(tmp / "logs" / "transfers.jsonl");
  const std::string ts = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")";
  const std::regex expected(
      R"(\{"action": "upload", "local": "/w/ü.txt", "profile_id": "p", "remote": "/ü.txt", )"
      R"("size": 3, "status": "ok", "timestamp": )" +
      ts +
      R"(\}\n)"
      R"(\{"action": "delete", "profile_id": "p", "remote": "/x", "status": "ok", "timestamp": )" +
      ts + R"(\}\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(TransferLog, ConcurrentWritersNeverInterleave) {
  TempDir tmp;
  TransferLogger log(tmp / "t.jsonl");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number t is captured by value: the loop goes on changing its variable while the thread
    // runs.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) {
        log.write("upload", "p" + std::to_string(t), Json{{"local", std::string(300, 'x')}});
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::istringstream lines(read_text(tmp / "t.jsonl"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Two records mixed into one line would not parse as JSON. The count below catches lost or
    // split lines: 4 threads × 200 records = 800.
    EXPECT_TRUE(Json::accept(line)) << line;
  }
  EXPECT_EQ(count, 800);
}

#ifdef _WIN32
// The C runtime takes TZ in the POSIX form only (a name, the hours west of
// UTC), and its %z gives the zone's name; the expected offsets stand here.
TEST(Timestamp, OffsetHasAColonAndMatchesTheZone) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved != nullptr ? saved : "";
  // POSIX zone strings count hours west of UTC, so the signs are reversed: "IST-5:30" lies east
  // and must give +05:30.
  const std::pair<const char*, const char*> zones[] = {{"UTC0", "+00:00"},
                                                       {"CET-1", "+01:00"},
                                                       {"IST-5:30", "+05:30"},
                                                       {"NST3:30", "-03:30"},
                                                       {"LIT-14", "+14:00"}};
  for (const auto& [zone, offset] : zones) {
    _putenv_s("TZ", zone);
    _tzset();
    const std::string ts = local_timestamp();
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << ts;
    EXPECT_EQ(ts.substr(ts.size() - 6), offset) << zone;
  }
  _putenv_s("TZ", restore.c_str());
  _tzset();
}
#else
TEST(Timestamp, OffsetHasAColonAndMatchesTheZone) {
  const char* saved = std::getenv("TZ");
  // Copied because changing TZ may invalidate the text that getenv pointed to.
  const std::string restore = saved != nullptr ? saved : "";
  // Half hours, both signs, and a zone east of +12.
  for (const char* zone :
       {"UTC", "Europe/Berlin", "Asia/Kolkata", "America/St_Johns", "Pacific/Kiritimati"}) {
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so the new zone is loaded explicitly.
    tzset();
    const std::string ts = local_timestamp();
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << ts;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char offset[8];
    std::strftime(offset, sizeof offset, "%z", &local);
    // strftime gives the offset without a colon. For Kolkata "+0530" splits into "+05" and "30"
    // and becomes "+05:30".
    EXPECT_EQ(ts.substr(ts.size() - 6), std::string(offset, 3) + ":" + (offset + 3)) << zone;
  }
  if (saved != nullptr) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    unsetenv("TZ");
  }
  tzset();
}
#endif

}  // namespace
}  // namespace tavrin
