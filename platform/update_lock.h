// One receiver, one updater: an exclusive lock per receiver, keyed by the
// port it stays on through its restarts, taken before an update's first
// command to it and held until it is back or the update has ended. Another
// updater (another process, or another window of this one) that finds it
// held touches nothing and says who holds it.
//
// Back ends: a lock file per port in one folder for every user (Linux), a
// named object per port seen from every session (Windows), and a table in
// this process (the simulated receivers, which no other process can see).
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
  UpdateLockHold hold;          // null: not taken
  uint32_t holder_pid = 0;      // busy: the holder's process, 0 when not known
  std::string holder_user;      // busy: the user it runs as, "" when not known
  std::string holder_program;   // busy: its program's name, "" when not known
  std::string lock_name;        // the lock file or object, "" when it has none
  // Without a hold: the lock cannot be taken, and why (what stands at its
  // path, no folder every user shares); the update must not go on. With a
  // hold: it was let go on unlocked as asked, and why it excludes nobody.
  std::string problem;
  bool Busy() const { return hold == nullptr && problem.empty(); }
};

class UpdateLocks {
 public:
  virtual ~UpdateLocks() = default;
  // Takes the lock of `key` (a port; "" for a receiver whose port cannot be
  // told) without waiting. A lock that cannot be taken is never granted:
  // busy (another holds it) or refused (`problem`).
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
