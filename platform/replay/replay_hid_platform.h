// A receiver-connection back end that plays a recording back to the program:
// the interface snapshots and device changes in their order, each read
// answered as recorded, each output report compared with the recorded one.
// The first report that differs ends the replay: from then on every call
// fails at once, so the program ends, and Mismatch() says where.
//
// The output reports are the anchors: the events between two of them are
// served to the calls the program makes in that stretch, in order, so the
// program may poll more or less often than it did when it was recorded.
// A device change is posted once the output report before it was sent (and,
// at the recorded pace, after the time it followed that report by), and once
// the snapshots recorded before it were served, so that the program sees
// the bus in the order it saw it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid_platform.h"
#include "platform/replay/recording.h"

enum class ReplaySpeed {
  Recorded,  // the recorded delays: reads take as long as they took
  Fast,      // no waiting: a read answers at once, a time-out is immediate
};

class ReplayHidPlatform : public HidPlatform {
 public:
  ReplayHidPlatform(Recording recording, ReplaySpeed speed);
  ~ReplayHidPlatform() override;
  ReplayHidPlatform(const ReplayHidPlatform&) = delete;
  ReplayHidPlatform& operator=(const ReplayHidPlatform&) = delete;

  // The first difference, in several lines: the event number and line, the
  // step of the update, the expected and the sent report. Empty while the
  // program follows the recording.
  std::string Mismatch() const;
  // Ends the replay once the program is done: an output report the
  // recording holds and the program never sent, or an exit status other
  // than the recorded one, is a difference too. True when the replay ended
  // as recorded; `message` says so, or gives the difference.
  bool Finish(int exit_status, std::string* message);

  InterfaceSet OpenInterfaceSet() override;
  bool EnumInterface(InterfaceSet set, uint32_t index) override;
  bool GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail, uint32_t detail_size,
                          uint32_t* required_size) override;
  uint32_t DetailFixedSize() const override { return 6; }
  void CloseInterfaceSet(InterfaceSet set) override;

  HidHandle Open(const std::u16string& path, uint32_t access, uint32_t share,
                 uint32_t flags) override;
  bool GetAttributes(HidHandle handle, HidAttributes* attributes) override;
  void Close(HidHandle handle) override;
  bool Write(HidHandle handle, const uint8_t* report, uint32_t count) override;
  uint32_t ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                     uint32_t timeout_ms) override;
  std::string LastErrorText(HidHandle handle) override;
  std::vector<std::u16string> DeniedInterfaces(uint16_t vendor_id, uint16_t product_id) override;

  NotifyHandle RegisterNotifications(DeviceEventTarget* window) override;
  void UnregisterNotifications(NotifyHandle handle) override;

 private:
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;
  struct Channel {
    uint32_t recorded = 0;  // the recording's number for the handle
    std::string error;      // what the last failed transfer said
    bool has_attributes = false;
    bool attributes_ok = false;
    HidAttributes attributes;
  };

  size_t NextOf(RecordedEvent::Type type, size_t from) const;
  // Moves the cursor to `to`, posting the device changes it passes.
  void Advance(size_t to);
  void Deliver(size_t index);
  // Waits `ms` at the recorded pace (not at all when fast), lock released.
  void Sleep(Lock& lock, double ms);
  void SetMismatch(size_t expected_index, const std::vector<uint8_t>& sent);
  void Pace();

  const Recording recording_;
  const ReplaySpeed speed_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  size_t pos_ = 0;                 // the next event not yet served
  std::vector<bool> delivered_;    // per event: a change that was posted
  std::vector<double> waited_;     // per event: a read's wait still to come
  size_t last_write_ = SIZE_MAX;   // the last output report matched
  Clock::time_point last_write_at_;
  const Clock::time_point start_;
  Clock::time_point last_progress_at_;  // when the cursor last moved
  uint32_t blocks_ = 0;            // block writes matched
  std::vector<std::string> served_;  // the paths of the last snapshot served
  std::map<HidHandle, Channel> channels_;
  HidHandle next_handle_ = 1;
  std::vector<DeviceEventTarget*> targets_;
  std::string mismatch_;
  std::thread pacer_;
};
