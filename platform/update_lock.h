// One receiver, one updater: an exclusive lock per receiver, keyed by the
// port it stays on through its restarts, taken before an update's first
// command to it and held until it is back or the update has ended. Another
// updater (another process, or another window of this one) that finds it
// held touches nothing and says who holds it.
//
// Back ends: a lock file per port (Linux), one named object for every
// receiver (Windows, where a port cannot be told), and a table in this
// process (the simulated receivers, which no other process can see).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// A lock held; released when the last copy goes.
using UpdateLockHold = std::shared_ptr<void>;

struct UpdateLockAttempt {
  UpdateLockHold hold;          // null: another updater holds it
  uint32_t holder_pid = 0;      // that updater's process, 0 when not known
  std::string problem;          // the lock could not be made at all (no folder): why
  bool Busy() const { return hold == nullptr && problem.empty(); }
};

class UpdateLocks {
 public:
  virtual ~UpdateLocks() = default;
  // Takes the lock of `key` (a port; "" for a receiver whose port cannot be
  // told) without waiting. A lock that cannot be made at all (its folder is
  // not writable) is reported in `problem` and granted: refusing every
  // update for it would help nobody.
  virtual UpdateLockAttempt TryLock(const std::string& key) = 0;
  // Whether `key` is held now, and by whom (0: free or not known).
  virtual uint32_t Holder(const std::string& key) = 0;
};

// The locks of this process alone.
class ProcessUpdateLocks : public UpdateLocks {
 public:
  UpdateLockAttempt TryLock(const std::string& key) override;
  uint32_t Holder(const std::string& key) override;

 private:
  struct Table {
    std::mutex mutex;
    std::map<std::string, int> held;
  };
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// This process's number, as a holder is named.
uint32_t CurrentProcessId();
