// The one call queue behind DialogWindow::Invoke and Post, shared by every
// window toolkit. A back end gives it only its own way to wake its loop; the
// queue decides what runs, when, and what is dropped.
//
// Life of a queue:
//   before Open   Post queues; Invoke returns false at once (no loop to wait for).
//   open          the thread that opened it is the user-interface thread. Each
//                 queued call gets one wake-up, and each wake-up runs at most one
//                 call (RunOne), so a call that opens a nested loop (a message
//                 box, the file dialog) leaves the later calls to that loop.
//   stopping      EndDialog was called: the loop ends after the current call, so
//                 no queued call runs any more (a toolkit may still deliver
//                 wake-ups it already holds); they wait for Close.
//   after Close   queued calls are dropped and whoever waits for one is let go;
//                 from then on Invoke returns false and Post drops, at once.
//
// The window-call rule (see platform/toolkit.h): a window or control call is
// admitted only on the user-interface thread while the queue is open; any
// other call does nothing and is counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class CallQueue {
 public:
  // Asks the loop for one call of RunOne. Called with the queue's lock held,
  // once per queued call, so whatever the wake-up carries is made under that
  // lock; it must not call back into the queue.
  using Wake = std::function<void()>;

  CallQueue() = default;
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;
  ~CallQueue();

  // The loop starts on the calling thread. Calls queued before get their
  // wake-ups now. Once only; false when the queue was opened or closed before.
  bool Open(Wake wake);
  // EndDialog: no queued call runs from now on, though the loop still runs
  // until the current call returns.
  void Stop();
  // The loop has ended (or never ran): drops what is queued, lets waiters go,
  // and refuses everything from now on. Safe to call more than once.
  void Close();

  // Any thread. On the user-interface thread of an open queue runs `call` at
  // once; elsewhere queues it and waits until it has run or was dropped.
  // True when it ran.
  bool Invoke(const std::function<void()>& call);
  // Any thread, the user-interface thread included: queues `call`.
  void Post(std::function<void()> call);

  // User-interface thread, on a wake-up: runs the oldest queued call, if the
  // queue is open, not stopped, and holds one. The lock is taken first, so the hand-off from
  // the thread that queued the call is ordered by it whatever carried the
  // wake-up.
  bool RunOne();

  // Whether the caller is the user-interface thread of an open queue.
  bool OnUiThread() const;
  // The window-call rule: true on the user-interface thread of an open queue;
  // otherwise counts the call and returns false.
  bool AdmitWindowCall();
  // Window calls refused by AdmitWindowCall so far.
  uint32_t WrongThreadCalls() const { return wrong_thread_calls_.load(); }

  // Waits until `count` callers are waiting in Invoke for queued calls. For
  // tests that end a loop while calls are still queued.
  void AwaitWaiters(size_t count);

 private:
  enum class Stage { NotOpen, Open, Closed };
  struct Task {
    std::function<void()> call;
    bool done = false;  // ran, or dropped
    bool ran = false;
  };

  bool OnUiThreadLocked() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Task>> queue_;
  Stage stage_ = Stage::NotOpen;
  bool stopped_ = false;
  Wake wake_;
  std::thread::id ui_thread_;
  size_t waiters_ = 0;
  std::atomic<uint32_t> wrong_thread_calls_{0};
};
