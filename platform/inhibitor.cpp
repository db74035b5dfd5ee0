/*
 * Counts holders under a lock, so Take and Drop alternate.
 */
#include "platform/inhibitor.h"

void Inhibitor::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holders_++ == 0) Take();
}

void Inhibitor::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unmatched Release at zero changes nothing.
  if (holders_ > 0 && --holders_ == 0) Drop();
}
