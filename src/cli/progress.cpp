#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

namespace tavrin::cli {
namespace {

std::string human_bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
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
  const auto total = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
  char buf[48];
  if (total < 60) {
    std::snprintf(buf, sizeof buf, "%lld s", total);
  } else if (total < 3600) {
    std::snprintf(buf, sizeof buf, "%lld min %02lld s", total / 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld h %02lld min", total / 3600, total % 3600 / 60);
  }
  return buf;
}

}  // namespace

TerminalProgress::TerminalProgress(std::ostream& err, bool enabled, Clock clock)
    : err_(err),
      enabled_(enabled),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      started_(clock_()) {}

bool TerminalProgress::stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

void TerminalProgress::on_progress(const Progress& progress) {
  if (!enabled_) {
    return;
  }
  const std::lock_guard lock(mutex_);
  const auto now = clock_();
  const bool new_phase = progress.phase != phase_;
  if (new_phase) {
    phase_ = progress.phase;
    started_ = now;
  }
  // About ten updates a second are enough for the eye; the first and last
  // of a phase always show.
  const bool last = progress.files_total > 0 && progress.files_done == progress.files_total;
  if (shown_ && !new_phase && !last && now - last_ < std::chrono::milliseconds(100)) {
    return;
  }
  last_ = now;
  std::string line;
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
            line += ", " + human_bytes(static_cast<double>(progress.bytes_done) / seconds) + "/s";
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
    case RunPhase::deleting: {
      const double seconds = std::chrono::duration<double>(now - started_).count();
      line = (progress.phase == RunPhase::uploading ? "Upload " : "Entfernen ") +
             std::to_string(progress.files_done) + "/" + std::to_string(progress.files_total) +
             " Dateien";
      if (progress.phase == RunPhase::uploading) {
        const auto done = static_cast<double>(progress.bytes_done);
        const auto total = static_cast<double>(progress.bytes_total);
        line += ", " + human_bytes(done) + " von " + human_bytes(total);
        if (progress.bytes_total > 0) {
          line += " (" + std::to_string(static_cast<int>(std::floor(100.0 * done / total))) + " %)";
        }
        if (seconds > 0.5 && done > 0) {
          const double rate = done / seconds;
          line += ", " + human_bytes(rate) + "/s";
          if (total > done) {
            line += ", noch " + time_left((total - done) / rate);
          }
        }
      }
      break;
    }
  }
  err_ << "\r\x1b[2K" << line << std::flush;
  shown_ = true;
}

void TerminalProgress::on_finished() {
  const std::lock_guard lock(mutex_);
  if (enabled_ && shown_) {
    err_ << "\r\x1b[2K" << std::flush;
    shown_ = false;
  }
}

}  // namespace tavrin::cli
