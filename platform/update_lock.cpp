#include "platform/update_lock.h"

namespace {
// Gives a key back to its table when the last copy of its hold goes.
struct TableRelease {
  std::function<void()> release;
  ~TableRelease() { release(); }
};
}  // namespace

UpdateLockAttempt ProcessUpdateLocks::TryLock(const std::string& key) {
  UpdateLockAttempt attempt;
  std::lock_guard<std::mutex> lock(table_->mutex);
  if (table_->held.count(key) != 0) {
    attempt.holder_pid = CurrentProcessId();
    return attempt;
  }
  table_->held[key] = 1;
  // The hold keeps the table alive: it may outlive this object.
  std::shared_ptr<Table> table = table_;
  auto release = std::make_shared<TableRelease>();
  release->release = [table, key] {
    std::lock_guard<std::mutex> guard(table->mutex);
    table->held.erase(key);
  };
  attempt.hold = release;
  return attempt;
}

uint32_t ProcessUpdateLocks::Holder(const std::string& key) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  return table_->held.count(key) != 0 ? CurrentProcessId() : 0;
}
