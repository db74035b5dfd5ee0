// The machine kept awake and up on Windows while a receiver is written: the
// writing thread's execution state asks for the system to stay on, and the
// running dialog's window gives the reason a shutdown is held off.
#pragma once

#include "platform/inhibitor.h"

class Win32Inhibitor : public Inhibitor {
 protected:
  // On the writing thread: the execution state is the thread's own.
  void Take() override;
  void Drop() override;
};
