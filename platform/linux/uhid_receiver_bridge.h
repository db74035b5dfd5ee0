// The simulated receiver on a real kernel: a ReceiverModel served through
// /dev/uhid, so that the kernel gives it a hidraw node like any USB receiver
// and every program on the machine can talk to it. A mode change makes the
// device leave the bus and come back with the other product ID, as the
// receiver does when it restarts.
//
// Threads: the uhid device's own thread hands the kernel's output reports to
// the model (whose answers come back through DeliverInput on the same
// thread, or later on the model's scheduler thread); a thread of the bridge
// destroys and creates the uhid device when the model leaves and joins the
// bus. The model calls this host under its own lock, so the host's side only
// queues work and never waits for anything that waits for the model.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sim/receiver_model.h"

class UhidDevice;

class UhidReceiverBridge : public ReceiverHost {
 public:
  // The receiver starts off the bus: Model().PlugIn() puts it on. `port` is
  // the physical path the kernel reports for it in both modes, as for a
  // receiver that stays in one USB port; empty: one of its own, unlike any
  // other bridge's.
  explicit UhidReceiverBridge(ReceiverConfig config,
                              std::string device_name = "Vantrel virtual receiver",
                              std::string port = "");
  // Removes the device from the bus and stops every thread; nothing reaches
  // the model once the uhid device is gone.
  ~UhidReceiverBridge() override;
  UhidReceiverBridge(const UhidReceiverBridge&) = delete;
  UhidReceiverBridge& operator=(const UhidReceiverBridge&) = delete;

  ReceiverModel& Model() { return *model_; }

  // What the kernel sees, once the bridge has caught up with the model.
  struct Status {
    bool settled = false;   // no appearance or departure still to be carried out
    bool present = false;   // a uhid device exists
    ReceiverMode mode = ReceiverMode::Application;  // of the present device
    std::string node;       // its hidraw node, "" until the kernel has made it
    bool open = false;      // some program holds the node open
    uint32_t reports = 0;   // output reports the present device has taken
    uint32_t appearances = 0;  // devices created so far
    std::string error;      // why the last appearance failed, "" when it did not
  };
  Status GetStatus() const;

  // Waits until the receiver is on the bus in `mode` as the kernel sees it
  // (device created, hidraw node present) and returns the node; "" after
  // `timeout` or as soon as the device could not be created (see Error()).
  std::string WaitOnBus(ReceiverMode mode, std::chrono::milliseconds timeout) const;
  // Waits until the kernel has no device of this receiver; false after
  // `timeout`.
  bool WaitOffBus(std::chrono::milliseconds timeout) const;
  // Why the last appearance failed; "" when it did not.
  std::string Error() const;

  // ReceiverHost: called by the model under its lock.
  void DeliverInput(const uint8_t* report, size_t n) override;
  void LeaveBus() override;
  void JoinBus(ReceiverMode mode) override;

 private:
  struct BusChange {
    bool join;
    ReceiverMode mode;
  };

  void Run();
  // Makes the device of `mode`; mutex_ held.
  void Appear(ReceiverMode mode);

  const std::string name_;
  const std::string port_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // status changes, for waiters
  std::condition_variable work_;             // bus changes, for the bridge's thread
  std::deque<BusChange> pending_;
  bool stopping_ = false;
  // Written by the bridge's thread under mutex_ (and by the destructor once
  // that thread has ended); DeliverInput reads them under mutex_.
  std::unique_ptr<UhidDevice> device_;
  ReceiverMode device_mode_ = ReceiverMode::Application;
  std::string node_;
  // Output reports taken by the present device, counted on its own thread.
  std::shared_ptr<std::atomic<uint32_t>> reports_;
  uint32_t appearances_ = 0;
  std::string error_;

  std::thread thread_;
  // Last: made once the bridge can serve it, destroyed before the bridge.
  std::unique_ptr<ReceiverModel> model_;
};
