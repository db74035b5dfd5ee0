// The update lock on Windows: a named semaphore per port in the global
// namespace, so that every session and every user of the machine sees the
// same one (a semaphore needs no privilege there, unlike a mapping). Its
// existence is the lock: the system removes it when its last handle
// closes, also when its holder ends however it ends, and it belongs to no
// thread (the dialog lets go on its worker of a lock its user-interface
// thread took). Its maximum count, fixed by its maker, is the holder's
// process number; its owner, from its security descriptor, the holder's
// user. Every user may see it (an explicit descriptor); one that cannot be
// opened is busy all the same. The port is the USB device's location path;
// where it cannot be read, every receiver shares one key ("").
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
