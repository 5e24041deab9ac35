#include "core/transfer/progress_observer.h"

namespace tavrin {

void report_progress(ProgressObserver* observer, const Progress& progress) {
  if (observer != nullptr) {
    observer->on_progress(progress);
  }
}

}  // namespace tavrin
