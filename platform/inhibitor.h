// Keeps the machine awake and up while a receiver is written: a receiver
// cut off mid-write by sleep or a shutdown waits erased in its boot loader.
// Held from the erase to the write's end (success, failure or stop), by
// the lifecycle, whichever front end runs it.
//
// Back ends: logind's inhibitor (the command line through sd-bus, the Qt
// dialog through Qt's D-Bus module), the thread's execution state and a
// shutdown reason on the window (Windows), a screen wake lock (the page),
// and the recording one below for tests. Where the system has none, the
// update goes on without it and the trace says so.
#pragma once

#include <functional>
#include <mutex>

// Who asks, as logind and Windows show it to the user.
inline constexpr char kInhibitWhat[] = "sleep:shutdown";
inline constexpr char kInhibitWhy[] = "Updating the receiver's firmware";
inline constexpr char16_t kInhibitWhyWide[] = u"Updating the receiver's firmware";

class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  // Several writes may run at once (several receivers): the first Hold
  // takes the inhibitor, the last Release lets it go. Any thread.
  void Hold();
  void Release();

 protected:
  // Take it from the system, and let it go again; called with the count's
  // lock held, once per span of writes.
  virtual void Take() = 0;
  virtual void Drop() = 0;

 private:
  std::mutex mutex_;
  int holders_ = 0;
};

// The span of a write, held while this lives; nothing without an inhibitor.
class InhibitorHold {
 public:
  explicit InhibitorHold(Inhibitor* inhibitor) : inhibitor_(inhibitor) {
    if (inhibitor_ != nullptr) inhibitor_->Hold();
  }
  ~InhibitorHold() {
    if (inhibitor_ != nullptr) inhibitor_->Release();
  }
  InhibitorHold(const InhibitorHold&) = delete;
  InhibitorHold& operator=(const InhibitorHold&) = delete;

 private:
  Inhibitor* inhibitor_;
};

// Tells each take (true) and drop (false) as it happens: for tests, which
// set it against the receiver's own record of commands.
class RecordingInhibitor : public Inhibitor {
 public:
  explicit RecordingInhibitor(std::function<void(bool taken)> on_change)
      : on_change_(std::move(on_change)) {}

 protected:
  void Take() override { on_change_(true); }
  void Drop() override { on_change_(false); }

 private:
  std::function<void(bool)> on_change_;
};
