#include "platform/linux/uhid_recording_player.h"

#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "wire/receiver_wire.h"

namespace {

using Type = RecordedEvent::Type;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(50);
// Closed this long once the recording is played out: the host is done with
// the receiver, and the play with it.
constexpr auto kLetGo = std::chrono::milliseconds(300);

std::string Ids(uint16_t vendor, uint16_t product) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
  return ids;
}

}  // namespace

UhidRecordingPlayer::UhidRecordingPlayer(Recording recording, std::string device_name,
                                         std::string phys)
    : recording_(std::move(recording)), name_(std::move(device_name)), phys_(std::move(phys)) {}

size_t UhidRecordingPlayer::NextWrite(size_t from) const {
  const auto& events = recording_.events;
  // A write that failed never reached the receiver: the host's will not
  // reach this one either.
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].type == Type::Write && events[i].ok) return i;
  }
  return events.size();
}

bool UhidRecordingPlayer::Appear(size_t from,
                                 const std::function<void(const std::string&)>& say) {
  const auto& events = recording_.events;
  const RecordedEvent* ids = nullptr;
  for (size_t i = from; i < events.size() && ids == nullptr; ++i) {
    if (events[i].type == Type::Attributes && events[i].ok) ids = &events[i];
  }
  if (ids == nullptr) {
    // Nobody looked at what arrived: it stays off the bus, as nothing the
    // host could have talked to.
    return true;
  }
  const size_t w = NextWrite(from);
  boot_framing_ = w < events.size() && !events[w].report.empty() && events[w].report[0] == 0;
  const uint16_t vendor = ids->attributes.vendor_id;
  const uint16_t product = ids->attributes.product_id;
  if (!device_.Create(name_, vendor, product,
                      boot_framing_ ? ReceiverBootModeDescriptor() : ReceiverAppModeDescriptor(),
                      phys_)) {
    message_ = "cannot put the receiver on the bus: " + device_.Error();
    return false;
  }
  const std::string node = device_.WaitHidraw(appear_timeout_);
  if (node.empty()) {
    message_ = "cannot put the receiver on the bus: the kernel made no hidraw node in time";
    return false;
  }
  say("on the bus as " + node + " (" + Ids(vendor, product) + ", as recorded at event " +
      std::to_string(ids->n) + ")");
  return true;
}

std::string UhidRecordingPlayer::Start(std::chrono::milliseconds appear_timeout) {
  appear_timeout_ = appear_timeout;
  if (!Appear(0, [](const std::string&) {})) return "";
  if (!device_.Created()) {
    message_ = "cannot put the receiver on the bus: the recording holds no receiver's IDs";
    return "";
  }
  return device_.WaitHidraw(appear_timeout_);
}

void UhidRecordingPlayer::Serve(size_t index, const std::function<void(const std::string&)>& say) {
  const RecordedEvent& e = recording_.events[index];
  if (e.type == Type::Change && e.code == kDeviceRemoveComplete) {
    if (device_.Created()) {
      device_.Destroy();
      say("left the bus, as recorded at event " + std::to_string(e.n));
    }
  } else if (e.type == Type::Change && e.code == kDeviceArrival) {
    // Back, perhaps as something else: what was there goes first.
    if (device_.Created()) device_.Destroy();
    Appear(index, say);
  } else if (e.type == Type::Read && e.result == kReadOk && !e.report.empty() &&
             device_.Created()) {
    // Recorded as the host saw it: a leading 0x00 where the device sends no
    // report ID, which is not a byte on the wire.
    if (boot_framing_) {
      device_.SendInput(e.report.data() + 1, e.report.size() - 1);
    } else {
      device_.SendInput(e.report);
    }
  }
}

std::string UhidRecordingPlayer::AsRecorded() const {
  std::string message = AsRecordedMessage(recording_);
  if (resent_ > 0) {
    message += "; " + std::to_string(resent_) +
               " output reports sent again after a time-out, not answered again";
  }
  return message;
}

UhidRecordingPlayer::Result UhidRecordingPlayer::Play(
    const std::function<bool()>& stopped, const std::function<void(const std::string&)>& say) {
  const auto& events = recording_.events;
  for (;;) {
    // The stretch up to the next output report: the answers to the last
    // one, and the bus changes that followed it.
    const size_t w = NextWrite(pos_);
    for (; pos_ < w; ++pos_) {
      Serve(pos_, say);
      if (!message_.empty()) return Result::Failed;
    }
    std::optional<Clock::time_point> closed_since;
    for (;;) {
      if (stopped()) {
        if (w < events.size()) {
          message_ = DifferenceMessage(recording_, w, {}, blocks_);
          return Result::Differs;
        }
        message_ = AsRecorded();
        return Result::AsRecorded;
      }
      std::optional<std::vector<uint8_t>> sent;
      if (device_.Created()) {
        sent = device_.WaitOutput(kPoll);
      } else {
        std::this_thread::sleep_for(kPoll);
      }
      if (!sent) {
        if (w < events.size()) continue;
        // Played out: done once the host has let go of the receiver.
        const auto now = Clock::now();
        if (!device_.Created() || device_.OpenCount() > 0) {
          closed_since.reset();
          if (!device_.Created()) break;
          continue;
        }
        if (!closed_since) closed_since = now;
        if (now - *closed_since >= kLetGo) break;
        continue;
      }
      if (last_sent_ != nullptr && *sent == *last_sent_) {
        // The host asked again after its read timed out (a slower stack
        // than the recorded one): the recorded answer is already on its
        // way, and answering twice would be a reply the recording lacks.
        ++resent_;
        continue;
      }
      if (w >= events.size() || *sent != events[w].report) {
        message_ = DifferenceMessage(recording_, w, *sent, blocks_);
        // Gone, so that the host ends at once rather than waiting for
        // answers that will not come.
        device_.Destroy();
        return Result::Differs;
      }
      if (CommandOfReport(*sent) == CMD_WRITE_FLASH) ++blocks_;
      last_sent_ = &events[w].report;
      pos_ = w + 1;
      break;
    }
    if (w >= events.size()) {
      message_ = AsRecorded();
      return Result::AsRecorded;
    }
  }
}
