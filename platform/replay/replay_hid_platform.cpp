/*
 * Answers the program's device calls from a recorded event list, using a single cursor, pos_, that
 * only moves forward. A call looks for its matching event between the cursor and the next recorded
 * Write, then has Advance move the cursor past it, which also posts the device changes in between.
 * Only a matching output report takes the cursor over a Write. Meanwhile a pacer thread posts
 * changes that fall due while no call reaches them. Both sides share the cursor, the delivered
 * flags and the mismatch text under mutex_, and a mismatch, once set, stays.
 */
#include "platform/replay/replay_hid_platform.h"

#include <algorithm>
#include <cstring>

#include "diag/trace.h"
#include "wire/receiver_wire.h"

namespace {

using Type = RecordedEvent::Type;

// What an InterfaceSet points to. It holds its own copy of the paths, so an enumeration under way
// keeps its indexes when a later snapshot is served, and reading it needs no lock.
struct Snapshot {
  std::vector<std::u16string> paths;
};

// How long a device change waits for the program to look at the bus as it
// was recorded before the change.
constexpr auto kSnapshotGrace = std::chrono::milliseconds(1000);

}  // namespace

ReplayHidPlatform::ReplayHidPlatform(Recording recording, ReplaySpeed speed)
    : recording_(std::move(recording)), speed_(speed), start_(Clock::now()),
      last_progress_at_(start_) {
  delivered_.assign(recording_.events.size(), false);
  waited_.resize(recording_.events.size());
  for (size_t i = 0; i < recording_.events.size(); ++i) waited_[i] = recording_.events[i].waited_ms;
  // Started last, because Pace indexes delivered_ at once and needs it at full size.
  pacer_ = std::thread([this] { Pace(); });
}

ReplayHidPlatform::~ReplayHidPlatform() {
  {
    // Set under the mutex so the pacer cannot test the flag, miss the notify and then wait
    // forever. The join comes after the lock is released, since the pacer must take the mutex
    // again to wake and leave.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  pacer_.join();
}

size_t ReplayHidPlatform::NextOf(Type type, size_t from) const {
  const auto& events = recording_.events;
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].type == type) return i;
  }
  return events.size();
}

// Needs mutex_ held. Advance and Pace can both reach the same change, and the flag lets it be
// posted once. The flag is set even when no target is registered, so a later registration does not
// bring the change back.
void ReplayHidPlatform::Deliver(size_t index) {
  if (delivered_[index]) return;
  delivered_[index] = true;
  const RecordedEvent& e = recording_.events[index];
  // Posting is asynchronous by the seam's contract: the handlers run later,
  // on the user-interface thread, so holding the lock here is safe.
  for (DeviceEventTarget* target : targets_) {
    target->PostDeviceChange(e.code, static_cast<uintptr_t>(e.data));
  }
}

void ReplayHidPlatform::Advance(size_t to) {
  for (size_t i = pos_; i < to; ++i) {
    if (recording_.events[i].type == Type::Change) Deliver(i);
  }
  // A call that leaves the cursor in place, such as a read that times out early, must not renew
  // last_progress_at_, or the grace period in Pace would start again.
  if (to > pos_) {
    pos_ = to;
    last_progress_at_ = Clock::now();
  }
  changed_.notify_all();
}

// The wait releases the mutex, so another thread may move the cursor or close the channel
// meanwhile, and callers must look again at what they held. Only stopping_ ends it early; notifies
// from Advance do not shorten a recorded delay.
void ReplayHidPlatform::Sleep(Lock& lock, double ms) {
  if (speed_ == ReplaySpeed::Fast || ms <= 0) return;
  const auto until = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
  changed_.wait_until(lock, until, [&] { return stopping_; });
}

// Finds the next change not yet posted, works out when it is due, and posts it or waits. After a
// wait it starts over from the top, because calls may have moved the cursor or ended the replay
// while the mutex was free.
void ReplayHidPlatform::Pace() {
  Lock lock(mutex_);
  const auto& events = recording_.events;
  size_t next = 0;
  while (!stopping_) {
    next = std::max(next, pos_);
    while (next < events.size() && (events[next].type != Type::Change || delivered_[next])) ++next;
    if (next >= events.size() || !mismatch_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // The output report the change followed; the change is due once that
    // was sent, and at the recorded pace as long after it as recorded.
    size_t anchor = SIZE_MAX;
    for (size_t i = next; i-- > 0;) {
      if (events[i].type == Type::Write) {
        anchor = i;
        break;
      }
    }
    // SIZE_MAX stands for no report matched yet and needs its own test, as it would otherwise
    // compare as later than any anchor.
    if (anchor != SIZE_MAX && (last_write_ == SIZE_MAX || last_write_ < anchor)) {
      changed_.wait(lock);
      continue;
    }
    Clock::time_point due = Clock::now();
    if (speed_ == ReplaySpeed::Recorded) {
      const bool overdue = anchor != SIZE_MAX && last_write_ > anchor;
      // With the anchor at t 1200 and the change at t 1450, the change is due 250 ms after the
      // program's own report matched, however late that was. Without an anchor its t counts from
      // the construction of the replay.
      const Clock::time_point from = anchor == SIZE_MAX ? start_ : last_write_at_;
      const double after = events[next].t - (anchor == SIZE_MAX ? 0.0 : events[anchor].t);
      if (!overdue) due = from + std::chrono::microseconds(static_cast<int64_t>(after * 1000));
    }
    // A snapshot recorded before the change and not yet served: the program
    // looked at the bus in between. It is given the time to look again, so
    // that it sees the bus as it was then; a program that no longer looks
    // gets the change after a grace period.
    bool unseen = false;
    for (size_t i = std::max(pos_, anchor == SIZE_MAX ? 0 : anchor); i < next; ++i) {
      unseen = unseen || events[i].type == Type::Snapshot;
    }
    // The grace runs from the last move of the cursor and holds in fast mode too. If the cursor
    // moved at 5.0 s and the change is due at 5.2 s, it is posted at 6.0 s, unless a call moves
    // the cursor first.
    if (unseen) due = std::max(due, last_progress_at_ + kSnapshotGrace);
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;  // the cursor may have passed it meanwhile
    }
    // The cursor stays where it is; the delivered flag is what lets OpenInterfaceSet go on to
    // snapshots after this change.
    Deliver(next);
  }
}

void ReplayHidPlatform::SetMismatch(size_t expected_index, const std::vector<uint8_t>& sent) {
  if (!mismatch_.empty()) return;
  mismatch_ = DifferenceMessage(recording_, expected_index, sent, blocks_);
  changed_.notify_all();
}

std::string ReplayHidPlatform::Mismatch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatch_;
}

bool ReplayHidPlatform::Finish(int exit_status, std::string* message) {
  Lock lock(mutex_);
  const size_t unsent = NextOf(Type::Write, pos_);
  // Only Write events count as left over; snapshots or reads the program did not ask for are no
  // difference.
  if (mismatch_.empty() && unsent < recording_.events.size()) SetMismatch(unsent, {});
  if (mismatch_.empty() && recording_.finished && exit_status != recording_.exit_status) {
    mismatch_ = "the replay differs from the recording at its end: the program exited with " +
                std::to_string(exit_status) + ", the recording with " +
                std::to_string(recording_.exit_status) + " (" + recording_.outcome + ")";
  }
  if (!mismatch_.empty()) {
    *message = mismatch_;
    return false;
  }
  *message = AsRecordedMessage(recording_);
  return true;
}

// --- enumeration ------------------------------------------------------------------

InterfaceSet ReplayHidPlatform::OpenInterfaceSet() {
  Lock lock(mutex_);
  auto* set = new Snapshot;
  if (mismatch_.empty()) {
    // The newest snapshot before the next output report or open whose
    // device changes have all been posted: a program that polls less often
    // than the recorded one still sees the receiver come back.
    const auto& events = recording_.events;
    // Stopping at an Open keeps the cursor from passing it; the cursor never moves back, so the
    // program's own Open could not find the event any more.
    const size_t end = std::min(NextOf(Type::Write, pos_), NextOf(Type::Open, pos_));
    size_t chosen = SIZE_MAX;
    // With snapshots at 4 and 5, an unposted change at 6 and a snapshot at 7, event 5 is served
    // and the cursor goes to 6. Event 7 can be served once the change is posted.
    for (size_t i = pos_; i < end; ++i) {
      if (events[i].type == Type::Change && !delivered_[i]) break;
      if (events[i].type == Type::Snapshot) chosen = i;
    }
    if (chosen != SIZE_MAX) {
      if (events[chosen].failed) {
        Advance(chosen + 1);
        delete set;
        return nullptr;
      }
      served_ = events[chosen].paths;
      Advance(chosen + 1);
    }
    for (const std::string& path : served_) {
      std::u16string wide;
      if (Utf8ToUtf16Strict(path, &wide)) set->paths.push_back(wide);
    }
  }
  return set;
}

bool ReplayHidPlatform::EnumInterface(InterfaceSet set, uint32_t index) {
  return set != nullptr && index < static_cast<Snapshot*>(set)->paths.size();
}

bool ReplayHidPlatform::GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail,
                                           uint32_t detail_size, uint32_t* required_size) {
  if (set == nullptr || index >= static_cast<Snapshot*>(set)->paths.size()) return false;
  const std::u16string& path = static_cast<Snapshot*>(set)->paths[index];
  const uint32_t needed =
      kDetailPathOffset + static_cast<uint32_t>(sizeof(char16_t) * (path.size() + 1));
  // Given before the buffer is checked, so a caller can pass a null `detail` first to learn the
  // size. A path of 10 units needs 22 bytes after the offset, terminator included.
  if (required_size != nullptr) *required_size = needed;
  if (detail == nullptr || detail_size < needed) return false;
  auto* out = static_cast<uint8_t*>(detail) + kDetailPathOffset;
  std::memcpy(out, path.data(), sizeof(char16_t) * path.size());
  std::memset(out + sizeof(char16_t) * path.size(), 0, sizeof(char16_t));
  return true;
}

void ReplayHidPlatform::CloseInterfaceSet(InterfaceSet set) { delete static_cast<Snapshot*>(set); }

// --- interfaces and channels -------------------------------------------------------

HidHandle ReplayHidPlatform::Open(const std::u16string& path, uint32_t access, uint32_t share,
                                  uint32_t flags) {
  (void)share;
  (void)flags;
  Lock lock(mutex_);
  if (!mismatch_.empty()) return kInvalidHidHandle;
  const auto& events = recording_.events;
  const std::string wanted = Utf16ToUtf8(path);
  const size_t end = NextOf(Type::Write, pos_);
  for (size_t i = pos_; i < end; ++i) {
    const RecordedEvent& e = events[i];
    if (e.type != Type::Open || e.path != wanted || e.access != access) continue;
    Advance(i + 1);
    if (e.handle == 0) return kInvalidHidHandle;
    // The program gets numbers of its own from 1 up; the recorded number stays in the channel,
    // where reads, attributes and error texts are matched by it.
    const HidHandle handle = next_handle_++;
    channels_[handle].recorded = e.handle;
    return handle;
  }
  // The recording never opened it here: as if it could not be opened.
  return kInvalidHidHandle;
}

bool ReplayHidPlatform::GetAttributes(HidHandle handle, HidAttributes* attributes) {
  Lock lock(mutex_);
  auto channel = channels_.find(handle);
  if (!mismatch_.empty() || channel == channels_.end()) return false;
  Channel& c = channel->second;
  const auto& events = recording_.events;
  const size_t end = NextOf(Type::Write, pos_);
  for (size_t i = pos_; i < end; ++i) {
    if (events[i].type != Type::Attributes || events[i].handle != c.recorded) continue;
    c.has_attributes = true;
    c.attributes_ok = events[i].ok;
    c.attributes = events[i].attributes;
    Advance(i + 1);
    break;
  }
  // Asked more often than recorded: the last answer stands.
  if (!c.has_attributes || !c.attributes_ok) return false;
  attributes->vendor_id = c.attributes.vendor_id;
  attributes->product_id = c.attributes.product_id;
  attributes->version_number = c.attributes.version_number;
  return true;
}

void ReplayHidPlatform::Close(HidHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The recorded Close event is not looked for; a later Advance passes over it. A read sleeping on
  // this channel looks the handle up again when it wakes.
  channels_.erase(handle);
}

// --- transfer -----------------------------------------------------------------------

bool ReplayHidPlatform::Write(HidHandle handle, const uint8_t* report, uint32_t count) {
  Lock lock(mutex_);
  auto channel = channels_.find(handle);
  if (!mismatch_.empty() || channel == channels_.end()) return false;
  const std::vector<uint8_t> sent(report, report + count);
  const size_t w = NextOf(Type::Write, pos_);
  if (w >= recording_.events.size() || recording_.events[w].report != sent) {
    SetMismatch(w, sent);
    channel->second.error = "the replay differs from the recording";
    return false;
  }
  const RecordedEvent& e = recording_.events[w];
  // Counted after the match, so a mismatch on the fourth block write is reported with 3 blocks
  // before it.
  if (CommandOfReport(sent) == CMD_WRITE_FLASH) ++blocks_;
  last_write_ = w;
  last_write_at_ = Clock::now();
  channel->second.error = e.ok ? std::string() : e.error;
  Advance(w + 1);
  return e.ok;
}

uint32_t ReplayHidPlatform::ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                                      uint32_t timeout_ms) {
  Lock lock(mutex_);
  auto channel = channels_.find(handle);
  if (!mismatch_.empty() || channel == channels_.end()) return kReadWaitFailed;
  const uint32_t recorded = channel->second.recorded;
  const auto& events = recording_.events;
  const size_t end = NextOf(Type::Write, pos_);
  size_t r = pos_;
  while (r < end && (events[r].type != Type::Read || events[r].handle != recorded)) ++r;
  if (r >= end) {
    // The program reads more than it did when recorded: nothing comes.
    Sleep(lock, timeout_ms);
    return kReadTimeout;
  }
  const RecordedEvent& e = events[r];
  if (e.result == kReadOk) {
    // With a recorded wait of 250 ms and a time-out of 100 ms, two reads time out, leaving 150 and
    // then 50 ms, and the third gets the report. Fast mode gives the same answers without waiting.
    if (waited_[r] > timeout_ms) {
      // The report came later than this read waits: it stays for the next.
      Advance(r);
      waited_[r] -= timeout_ms;
      Sleep(lock, timeout_ms);
      return kReadTimeout;
    }
    Sleep(lock, waited_[r]);
    // The mutex was free during the sleep, so the replay may have ended; the read event is then
    // left unserved.
    if (stopping_ || !mismatch_.empty()) return kReadWaitFailed;
    std::memset(report, 0, capacity);
    std::memcpy(report, e.report.data(), std::min<size_t>(capacity, e.report.size()));
    channel = channels_.find(handle);
    if (channel != channels_.end()) channel->second.error.clear();
    // Another call may have moved the cursor beyond r during the sleep, and it must not go back.
    Advance(std::max(pos_, r + 1));
    return kReadOk;
  }
  Advance(r + 1);
  if (e.result == kReadTimeout) {
    Sleep(lock, timeout_ms);
    return kReadTimeout;
  }
  // Stored before sleeping, because Close may erase the channel while the mutex is free.
  channel->second.error = e.error;
  Sleep(lock, std::min<double>(timeout_ms, e.waited_ms));
  return e.result;
}

std::string ReplayHidPlatform::LastErrorText(HidHandle handle) {
  Lock lock(mutex_);
  auto channel = channels_.find(handle);
  // A failed open's reason was recorded against no handle (0).
  if (channel == channels_.end() && handle != kInvalidHidHandle) return {};
  const uint32_t recorded = channel == channels_.end() ? 0 : channel->second.recorded;
  const auto& events = recording_.events;
  const size_t end = NextOf(Type::Write, pos_);
  for (size_t i = pos_; i < end; ++i) {
    if (events[i].type != Type::ErrorText || events[i].handle != recorded) continue;
    Advance(i + 1);
    return events[i].error;
  }
  // With no recorded text in this stretch, the error kept from the channel's last transfer is
  // given.
  return channel == channels_.end() ? std::string() : channel->second.error;
}

std::vector<std::u16string> ReplayHidPlatform::DeniedInterfaces(uint16_t vendor_id,
                                                                uint16_t product_id) {
  Lock lock(mutex_);
  const auto& events = recording_.events;
  const size_t end = NextOf(Type::Write, pos_);
  std::vector<std::u16string> paths;
  for (size_t i = pos_; i < end; ++i) {
    const RecordedEvent& e = events[i];
    if (e.type != Type::Denied || e.vendor_id != vendor_id || e.product_id != product_id) continue;
    // The event is used up, so asking again gives an empty list unless the stretch holds another
    // for the same IDs.
    Advance(i + 1);
    for (const std::string& recorded : e.paths) {
      std::u16string path;
      if (Utf8ToUtf16Strict(recorded, &path)) paths.push_back(path);
    }
    return paths;
  }
  return paths;
}

// --- notifications --------------------------------------------------------------------

NotifyHandle ReplayHidPlatform::RegisterNotifications(DeviceEventTarget* window) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.push_back(window);
  return window;
}

void ReplayHidPlatform::UnregisterNotifications(NotifyHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Deliver walks targets_ under the same mutex, so once this returns the target is not posted to
  // again unless it is registered anew.
  std::erase(targets_, static_cast<DeviceEventTarget*>(handle));
}
