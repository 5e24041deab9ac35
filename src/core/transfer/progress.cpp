/*
 * Forwards a progress update to an observer, ignoring a null one.
 */
#include "core/transfer/progress.h"

namespace tavrin {

void report_progress(ProgressObserver* observer, const Progress& progress) {
  if (observer != nullptr) {
    observer->on_progress(progress);
  }
}

}  // namespace tavrin
