// The update lock on Windows: a named shared-memory object per port, which
// the system removes when its last handle closes (also when the process
// ends), holding the holder's process number. Its existence is the lock:
// unlike a mutex it belongs to no thread, and the dialog lets go of a lock
// on its worker that its user-interface thread took. The port is the USB
// device's location path; where it cannot be read, every receiver shares
// one key ("").
#pragma once

#include <string>

#include "platform/update_lock.h"

class Win32UpdateLocks : public UpdateLocks {
 public:
  // The lock key of a HID interface path: its USB port, the same in both of
  // the receiver's modes; "" when the system does not tell it.
  static std::string PortOf(const std::u16string& interface_path);
  UpdateLockAttempt TryLock(const std::string& key) override;
  uint32_t Holder(const std::string& key) override;
};
