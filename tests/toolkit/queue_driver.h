// What the call-queue rules (call_queue_test.cpp) need from a toolkit beyond
// the seam. Each test program that runs the rules links one driver; the
// rules' instances are named after it (VU_QUEUE_TOOLKIT).
#pragma once

#include <memory>

#include "platform/call_queue.h"
#include "platform/toolkit.h"

class QueueDriver {
 public:
  virtual ~QueueDriver() = default;
  // A dialog on the update dialog's template. Its loop runs on the test's
  // thread.
  virtual std::unique_ptr<DialogWindow> MakeDialog(DialogHandler& handler) = 0;
  virtual CallQueue& Calls(DialogWindow& window) = 0;
  // Whether MessageBox runs a nested loop of the toolkit (headless answers
  // from a script at once).
  virtual bool NestedLoops() const = 0;
  // User-interface thread, from a call run by the nested loop of an open
  // message box: answers it with Cancel. False when there is no box.
  virtual bool CancelMessageBox(DialogWindow& window) = 0;
  // User-interface thread: the progress bar's position as the toolkit shows it.
  virtual int ProgressPosition(DialogWindow& window) = 0;
  // Test thread, after the loop: lets the toolkit deliver whatever it still
  // holds for the window (posted events, window messages).
  virtual void Settle() = 0;
};

std::unique_ptr<QueueDriver> MakeQueueDriver();
