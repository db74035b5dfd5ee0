// A recording played as the receiver itself through /dev/uhid: the device
// is made with the recorded IDs, answers each output report the host sends
// with the input reports recorded after it, leaves the bus and comes back
// (with the boot loader's product ID after the detach) where the recording
// does, and compares every output report with the recorded one. The host
// may be any program on any HID stack: the recording's paths and handles
// are its own business, only the reports and the bus changes are played.
// The same output report sent again at once (a host whose read timed out,
// on a stack slower than the recorded one) is taken without a second
// answer; anything else the recording does not hold is a difference.
//
// Everything runs on the caller's thread; the uhid device's own thread only
// queues what the kernel hands over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/uhid_device.h"
#include "platform/replay/recording.h"

class UhidRecordingPlayer {
 public:
  // `phys`: the physical path the kernel reports, "" for none.
  UhidRecordingPlayer(Recording recording, std::string device_name, std::string phys);

  enum class Result {
    AsRecorded,  // the host sent what was recorded, in order, and let go
    Differs,     // it sent something else, or stopped short; see Message()
    Failed,      // the device could not be made; see Message()
  };

  // Puts the receiver on the bus as the recording found it and returns its
  // hidraw node; "" (see Message()) when it cannot.
  std::string Start(std::chrono::milliseconds appear_timeout);
  // Plays the rest. `stopped` is asked at least every 50 ms; once it says
  // true the play ends where it stands (a recorded output report not yet
  // sent is a difference). `say` is told each departure and appearance.
  Result Play(const std::function<bool()>& stopped,
              const std::function<void(const std::string&)>& say);
  // The verdict's text: the difference (as the replay back end gives it),
  // that the play ended as recorded, or why the device could not be made.
  const std::string& Message() const { return message_; }

 private:
  size_t NextWrite(size_t from) const;
  // Makes the device as it is from event `from` on: the IDs of the next
  // attributes recorded, the boot loader's framing (no report IDs) when
  // the next output report has none.
  bool Appear(size_t from, const std::function<void(const std::string&)>& say);
  void Serve(size_t index, const std::function<void(const std::string&)>& say);
  std::string AsRecorded() const;

  const Recording recording_;
  const std::string name_;
  const std::string phys_;
  std::chrono::milliseconds appear_timeout_{20000};
  UhidDevice device_;
  bool boot_framing_ = false;  // the present device has no report IDs
  size_t pos_ = 0;             // the next event not yet played
  uint32_t blocks_ = 0;        // block writes matched
  const std::vector<uint8_t>* last_sent_ = nullptr;  // the last output report matched
  uint32_t resent_ = 0;        // the same sent again at once
  std::string message_;
};
