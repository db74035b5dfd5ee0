/*
 * Carries calls from other threads to the thread that opened the queue. Invoke and Post append
 * tasks and ask for a wake-up, RunOne takes the oldest task, and Close drops the rest. One mutex
 * guards the queue and its stage, and one condition variable reports finished tasks and new
 * waiters.
 */
#include "platform/call_queue.h"

#include <utility>

CallQueue::~CallQueue() { Close(); }

bool CallQueue::Open(Wake wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stage_ != Stage::NotOpen) return false;
  stage_ = Stage::Open;
  ui_thread_ = std::this_thread::get_id();
  wake_ = std::move(wake);
  if (wake_) {
    for (size_t i = 0; i < queue_.size(); ++i) wake_();
  }
  return true;
}

void CallQueue::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

void CallQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = Stage::Closed;
  // No wake-up is made after this, so the back end may drop its carrier.
  wake_ = nullptr;
  // With done set but ran left false, a waiting Invoke wakes and returns false.
  for (auto& task : queue_) task->done = true;
  queue_.clear();
  changed_.notify_all();
}

bool CallQueue::OnUiThreadLocked() const {
  return stage_ == Stage::Open && std::this_thread::get_id() == ui_thread_;
}

bool CallQueue::OnUiThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return OnUiThreadLocked();
}

bool CallQueue::AdmitWindowCall() {
  if (OnUiThread()) return true;
  ++wrong_thread_calls_;
  return false;
}

bool CallQueue::Invoke(const std::function<void()>& call) {
  auto task = std::make_shared<Task>();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stage_ != Stage::Open) return false;
    if (std::this_thread::get_id() == ui_thread_) {
      // The mutex is not recursive, so it is released first: the call may itself use Invoke or
      // Post.
      lock.unlock();
      call();
      return true;
    }
    task->call = call;
    queue_.push_back(task);
    if (wake_) wake_();
    ++waiters_;
    changed_.notify_all();
    // After Stop, a call queued here stays blocked until Close releases it.
    changed_.wait(lock, [&] { return task->done; });
    --waiters_;
  }
  return task->ran;
}

void CallQueue::Post(std::function<void()> call) {
  auto task = std::make_shared<Task>();
  task->call = std::move(call);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stage_ == Stage::Closed) return;
  queue_.push_back(std::move(task));
  if (wake_) wake_();
}

bool CallQueue::RunOne() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!OnUiThreadLocked() || stopped_ || queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  // Runs unlocked, so a nested loop inside the call can enter RunOne and take the next task.
  task->call();
  std::lock_guard<std::mutex> lock(mutex_);
  task->ran = true;
  task->done = true;
  changed_.notify_all();
  return true;
}

void CallQueue::AwaitWaiters(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return waiters_ >= count; });
}
