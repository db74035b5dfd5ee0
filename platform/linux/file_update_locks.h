// The update lock as a file per port, locked with flock(2): the kernel lets
// it go when the process ends however it ends, so a crashed updater never
// leaves a receiver locked. The holder's process number is written into the
// file for the message of the next one.
#pragma once

#include <string>

#include "platform/update_lock.h"

class FileUpdateLocks : public UpdateLocks {
 public:
  // `folder`: where the lock files live; "" chooses the first of
  // $VANTREL_LOCK_DIR, /run/lock, $XDG_RUNTIME_DIR and /tmp that is a
  // writable folder.
  explicit FileUpdateLocks(std::string folder = "");
  UpdateLockAttempt TryLock(const std::string& key) override;
  uint32_t Holder(const std::string& key) override;
  // The file that locks `key`.
  std::string PathOf(const std::string& key) const;

 private:
  std::string folder_;
};
