/*
 * Turns one progress report into a German status line, with byte counts scaled to binary units.
 * The text object remembers when the current phase began and derives the average rate and the time
 * left from that; both are also kept apart from the line for callers that show them separately.
 * Reports must therefore reach the same object in order.
 */
#include "core/run/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavrin {
namespace {

std::string human_bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // TiB is the last unit, so anything larger stays in it; 1536 bytes become "1.5 KiB".
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return buf;
}

// "12 s", "4 min 05 s", "2 h 10 min": rounded up, so the last seconds do
// not show as nothing left.
std::string time_left(double seconds) {
  // Rounding comes before the unit is chosen: 59.2 s becomes 60 and reads "1 min 00 s", not "60
  // s".
  const auto total = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
  char buf[48];
  if (total < 60) {
    std::snprintf(buf, sizeof buf, "%lld s", total);
  } else if (total < 3600) {
    std::snprintf(buf, sizeof buf, "%lld min %02lld s", total / 60, total % 60);
  } else {
    // From an hour on, odd seconds are dropped: 7859 s reads "2 h 10 min".
    std::snprintf(buf, sizeof buf, "%lld h %02lld min", total / 3600, total % 3600 / 60);
  }
  return buf;
}

}  // namespace

std::string ProgressText::describe(const Progress& progress, TimePoint now) {
  // Has to precede the time measurements below: the first report of a phase then measures zero
  // seconds and shows no rate.
  if (new_phase(progress)) {
    described_ = true;
    phase_ = progress.phase;
    started_ = now;
  }
  std::string line;
  // The branches below set these only when there is something to tell; without clearing, an
  // earlier report's values would linger.
  rate_.clear();
  left_.clear();
  switch (progress.phase) {
    case RunPhase::scanning: {
      line = "Dateien werden geprüft";
      if (progress.files_total > 0) {
        line += ": " + std::to_string(progress.files_done) + "/" +
                std::to_string(progress.files_total) + " Dateien";
        if (progress.bytes_done > 0) {
          const double seconds = std::chrono::duration<double>(now - started_).count();
          line += ", " + human_bytes(static_cast<double>(progress.bytes_done)) + " gelesen";
          if (seconds > 0.5) {
            rate_ = human_bytes(static_cast<double>(progress.bytes_done) / seconds) + "/s";
            line += ", " + rate_;
          }
        }
      } else {
        line += " …";
      }
      break;
    }
    case RunPhase::listing:
      line = "Serverinhalt wird gelesen …";
      break;
    case RunPhase::uploading:
    case RunPhase::checking:
    case RunPhase::deleting: {
      const double seconds = std::chrono::duration<double>(now - started_).count();
      line = (progress.phase == RunPhase::uploading  ? "Upload "
              : progress.phase == RunPhase::checking ? "Serverprüfung "
                                                     : "Entfernen ") +
             std::to_string(progress.files_done) + "/" + std::to_string(progress.files_total) +
             " Dateien";
      if (progress.phase != RunPhase::deleting) {
        const auto done = static_cast<double>(progress.bytes_done);
        const auto total = static_cast<double>(progress.bytes_total);
        line += ", " + human_bytes(done) + " von " + human_bytes(total);
        if (progress.bytes_total > 0) {
          // Floored, so that 100 % does not appear early: 999 of 1000 bytes read as 99 %.
          line += " (" + std::to_string(static_cast<int>(std::floor(100.0 * done / total))) + " %)";
        }
        // Both bounds also guard divisions, by the seconds here and by the rate below. With 30 of
        // 120 MiB done after 10 s, the rate is 3.0 MiB/s and the remaining 90 MiB give "noch 30
        // s".
        if (seconds > 0.5 && done > 0) {
          const double rate = done / seconds;
          rate_ = human_bytes(rate) + "/s";
          line += ", " + rate_;
          if (total > done) {
            left_ = time_left((total - done) / rate);
            line += ", noch " + left_;
          }
        }
      }
      break;
    }
  }
  return line;
}

}  // namespace tavrin
