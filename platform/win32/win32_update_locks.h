// The update lock on Windows: a named shared-memory object per key, which
// the system removes when its last handle closes (also when the process
// ends), holding the holder's process number. The program cannot tell a
// receiver's port, so every receiver shares one key.
#pragma once

#include <string>

#include "platform/update_lock.h"

class Win32UpdateLocks : public UpdateLocks {
 public:
  UpdateLockAttempt TryLock(const std::string& key) override;
  uint32_t Holder(const std::string& key) override;
};
