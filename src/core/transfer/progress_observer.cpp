/*
 * Forwards progress updates and notices to an observer on the calling thread; with a null observer
 * nothing happens.
 */
#include "core/transfer/progress_observer.h"

namespace tavrin {

void report_progress(ProgressObserver* observer, const Progress& progress) {
  if (observer != nullptr) {
    observer->on_progress(progress);
  }
}

void report_notice(ProgressObserver* observer, const std::string& text) {
  if (observer != nullptr) {
    observer->on_notice(text);
  }
}

}  // namespace tavrin
