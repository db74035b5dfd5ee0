// The update lock as a file per port, locked with flock(2): the kernel lets
// it go when the process ends however it ends, so a crashed updater never
// leaves a receiver locked, and it names the holder (/proc/locks): nothing
// is ever written into the file, and no number in it is believed.
//
// The file is only ever locked: never truncated, written or changed in mode
// unless this process made it. Anything else at its path (a link, a FIFO,
// a folder, a file with several names) is left as it is, and the lock is
// refused with what is there and whose it is.
#pragma once

#include <string>

#include "platform/update_lock.h"

class FileUpdateLocks : public UpdateLocks {
 public:
  // The folder that every user of the machine shares, made at boot by the
  // package; /run/lock itself where that is missing.
  static constexpr const char* kPackageFolder = "/run/lock/vantrel-update";

  // `folder`: where the lock files live; "" chooses $VANTREL_LOCK_DIR when
  // set, else the first of kPackageFolder and /run/lock that every user
  // may write (owned by root, sticky, writable by all). Where there is
  // none, every lock is refused, unless `without_shared_folder` lets the
  // update go on unlocked (its attempt then says so).
  explicit FileUpdateLocks(std::string folder = "", bool without_shared_folder = false);
  UpdateLockAttempt TryLock(const std::string& key) override;
  uint32_t Holder(const std::string& key) override;
  // The file that locks `key`.
  std::string PathOf(const std::string& key) const;

 private:
  std::string folder_;
  std::string no_folder_;  // why no shared folder could be used; "" when one is
  bool without_shared_folder_ = false;
};

// The process that holds a flock(2) write lock on the file `dev`/`ino`, as
// /proc/locks tells it; pid 0 when none does. Read from `locks_text` (the
// contents of /proc/locks) when given.
uint32_t FlockHolderOf(unsigned long long dev, unsigned long long ino,
                       const std::string* locks_text = nullptr);
