#include "cli/progress.h"

#include <unistd.h>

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

}  // namespace

TerminalProgress::TerminalProgress(std::ostream& err, bool enabled)
    : err_(err), enabled_(enabled), started_(std::chrono::steady_clock::now()) {}

bool TerminalProgress::stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

void TerminalProgress::on_progress(const Progress& progress) {
  if (!enabled_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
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
        line += ", " + human_bytes(static_cast<double>(progress.bytes_done)) + " von " +
                human_bytes(static_cast<double>(progress.bytes_total));
        if (seconds > 0.5) {
          line += ", " + human_bytes(static_cast<double>(progress.bytes_done) / seconds) + "/s";
        }
      }
      break;
    }
  }
  err_ << "\r\x1b[2K" << line << std::flush;
  shown_ = true;
}

void TerminalProgress::on_finished() {
  if (enabled_ && shown_) {
    err_ << "\r\x1b[2K" << std::flush;
    shown_ = false;
  }
}

}  // namespace tavrin::cli
