/*
 * Keeps the present interfaces, open handles and enumeration snapshots under one mutex and answers
 * the platform calls from them. An input report, injected or sent by a receiver model, is copied
 * into the queue of each handle open on its device, where ReadInput waits for it; Write goes the
 * other way, to the model behind the device. A handle holds the ID of one appearance of a device,
 * so it stays dead when the same path comes back. Calls out to models and event targets are made
 * without mutex_, because they may come back into the bus.
 */
#include "platform/sim/sim_hid_bus.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "diag/trace.h"

namespace {
// What a transfer on a handle whose device has left is told.
constexpr const char* kGoneText = "No such device";
// Why this thread's last failed Open failed (see LastErrorText).
thread_local std::string open_error;
}  // namespace

namespace {
// The class identifier of HID interfaces, as it appears in their paths.
constexpr std::u16string_view kHidClassSuffix = u"#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Fills the digits from the right, so small values keep their leading zeros: 0x1f gives "001f".
std::u16string Hex4(uint16_t v) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string s(4, u'0');
  for (int i = 3; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kDigits[v & 0xF];
    v = static_cast<uint16_t>(v >> 4);
  }
  return s;
}

// Widens char by char without decoding, so it suits 7-bit text only; here it gets a decimal
// number.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }
}  // namespace

// The bus's side of one receiver model: its host.
class SimHidBus::ReceiverSlot : public ReceiverHost {
 public:
  ReceiverSlot(SimHidBus& bus, SimReceiverPaths paths) : bus_(bus), paths_(std::move(paths)) {}
  void DeliverInput(const uint8_t* report, size_t n) override { bus_.SlotDeliver(*this, report, n); }
  void LeaveBus() override { bus_.SlotLeave(*this); }
  void JoinBus(ReceiverMode mode) override { bus_.SlotJoin(*this, mode); }

  SimHidBus& bus_;
  SimReceiverPaths paths_;
  DeviceId device_ = 0;  // 0 while off the bus; guarded by the bus's mutex_
  // Null until AddReceiver stores the model, and again once the bus's destructor has taken it out.
  std::unique_ptr<ReceiverModel> model_;
};

SimHidBus::SimHidBus() = default;

SimHidBus::~SimHidBus() {
  std::vector<std::unique_ptr<ReceiverModel>> models;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    // Only the models are moved out. The slots stay until the members go, so a model that still
    // calls its host while being destroyed finds its slot, and closing_ stops any event from that.
    for (auto& slot : slots_) models.push_back(std::move(slot->model_));
  }
  // A model's scheduler may be delivering to the bus: no lock held here.
  models.clear();
  // What is left in the set was never given to FreeDetail.
  for (void* buffer : detail_buffers_) std::free(buffer);
}

// The collection lands before the instance, although it is the last parameter, and brings its own
// leading "&": 0x3a7c, 0x3109, "x", "&col01" give \\?\hid#vid_3a7c&pid_3109&col01#x followed by
// the class suffix.
std::u16string SimHidBus::InterfacePath(uint16_t vendor_id, uint16_t product_id,
                                        std::u16string_view instance,
                                        std::u16string_view collection) {
  std::u16string path = u"\\\\?\\hid#vid_" + Hex4(vendor_id) + u"&pid_" + Hex4(product_id);
  path += collection;
  path += u"#";
  path += instance;
  path += kHidClassSuffix;
  return path;
}

// --- devices -------------------------------------------------------------------

SimHidBus::DeviceId SimHidBus::AppendDevice(const SimDeviceInfo& info, ReceiverSlot* slot) {
  // IDs count up from 1 and are not reused, so 0 can stand for "off the bus" in a slot and an old
  // handle cannot match a newer device.
  const DeviceId id = next_device_++;
  devices_.push_back(Device{id, info, slot});
  return id;
}

bool SimHidBus::DropDevice(DeviceId id) {
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.id == id; });
  if (it == devices_.end()) return false;
  // Handles open on the device stay in handles_ with their queues; they notice the loss when
  // FindDevice no longer finds their ID.
  devices_.erase(it);
  return true;
}

// The pointer goes into devices_, so it holds only while mutex_ is held and nothing is appended or
// dropped.
const SimHidBus::Device* SimHidBus::FindDevice(DeviceId id) const {
  for (const Device& d : devices_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

SimHidBus::DeviceId SimHidBus::AddDevice(const SimDeviceInfo& info) {
  DeviceId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = AppendDevice(info, nullptr);
  }
  // PostEvent locks mutex_ itself, and that mutex is not recursive, so the block above has to end
  // first.
  PostEvent(kDeviceArrival);
  return id;
}

bool SimHidBus::RemoveDevice(DeviceId id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Device* d = FindDevice(id);
    // A receiver's entry is refused because its slot's device_ would go on naming a device that is
    // gone; SlotJoin and SlotLeave change both together.
    if (d == nullptr || d->slot != nullptr) return false;
    DropDevice(id);
  }
  PostEvent(kDeviceRemoveComplete);
  return true;
}

// True means the device is present, not that anybody got the report: with no handle open on it the
// report is lost.
bool SimHidBus::InjectInput(DeviceId id, const std::vector<uint8_t>& report) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (FindDevice(id) == nullptr) return false;
  DeliverLocked(id, report);
  return true;
}

void SimHidBus::DeliverLocked(DeviceId id, const std::vector<uint8_t>& report) {
  for (auto& [handle, state] : handles_) {
    if (state->device != id) continue;
    // One report leaves for each that comes, so a queue at the limit keeps its length: with 32
    // queued, the 33rd pushes out the first. After the limit is lowered, a longer queue does not
    // shrink here, only by being read.
    if (state->queue.size() >= input_buffer_limit_) state->queue.pop_front();
    state->queue.push_back(report);
    // Several reads may be waiting on the same handle; each checks the queue again under the lock.
    state->arrived.notify_all();
  }
}

// Works in an order that matters: the slot comes first because the model needs its host, the model
// is built and plugged in without the lock because its host calls take mutex_, and it is stored
// before PlugIn so that a Write to the newly listed device finds it.
ReceiverModel& SimHidBus::AddReceiver(const ReceiverConfig& config,
                                      const SimReceiverPaths& paths) {
  ReceiverSlot* slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each receiver gets instance IDs of its own, so two of them differ.
    const std::string n = std::to_string(slots_.size());
    SimReceiverPaths p = paths;
    // Only an empty path gets a default, with the slot's number in it: "&0&0000" for the first
    // receiver, "&1&0000" for the second. Paths given by the caller are used as they are, so
    // keeping those distinct is up to the caller.
    if (p.app.empty()) {
      p.app = InterfacePath(kSimReceiverVendorId, kSimAppProductId,
                            u"8&2f1c6a3b&" + Ascii(n) + u"&0000", u"&mi_00&col01");
    }
    if (p.boot.empty()) {
      p.boot = InterfacePath(kSimReceiverVendorId, kSimBootProductId,
                             u"7&19d4e2a7&" + Ascii(n) + u"&0000");
    }
    slots_.push_back(std::make_unique<ReceiverSlot>(*this, std::move(p)));
    // The vector holds pointers, so the slot keeps its address when slots_ grows; the model refers
    // to it for its whole life.
    slot = slots_.back().get();
  }
  auto model = std::make_unique<ReceiverModel>(config, *slot);
  ReceiverModel& result = *model;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slot->model_ = std::move(model);
  }
  result.PlugIn();
  return result;
}

std::optional<SimHidBus::DeviceId> SimHidBus::ReceiverDeviceId(const ReceiverModel& model) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& slot : slots_) {
    // Receivers are told apart by the model's address. One that is off the bus has a slot but no
    // device, and gives nullopt.
    if (slot->model_.get() == &model && slot->device_ != 0) return slot->device_;
  }
  return std::nullopt;
}

std::optional<SimDeviceInfo> SimHidBus::ReceiverInterface(const ReceiverModel& model) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& slot : slots_) {
    if (slot->model_.get() != &model || slot->device_ == 0) continue;
    if (const Device* d = FindDevice(slot->device_)) return d->info;
  }
  return std::nullopt;
}

std::vector<SimDeviceInfo> SimHidBus::Devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SimDeviceInfo> out;
  for (const Device& d : devices_) out.push_back(d.info);
  return out;
}

// Goes through the present devices, so a permission fault set on a path that is not on the bus is
// not listed.
std::vector<std::u16string> SimHidBus::DeniedInterfaces(uint16_t vendor_id,
                                                        uint16_t product_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::u16string> paths;
  for (const Device& d : devices_) {
    if (d.info.vendor_id != vendor_id || d.info.product_id != product_id) continue;
    auto faults = device_faults_.find(d.info.path);
    if (faults != device_faults_.end() && faults->second.permission_denied) {
      paths.push_back(d.info.path);
    }
  }
  return paths;
}

bool SimHidBus::Present(const std::u16string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const Device& d) { return d.info.path == path; });
}

void SimHidBus::SlotJoin(ReceiverSlot& slot, ReceiverMode mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A receiver that changes mode without leaving first is swapped under one lock, so an
    // enumeration sees one of its interfaces, not both or neither. The new entry gets a new ID at
    // the end of the list, and handles on the old one do not follow; only an arrival is posted.
    if (slot.device_ != 0) DropDevice(slot.device_);
    SimDeviceInfo info;
    const bool app = mode == ReceiverMode::Application;
    info.path = app ? slot.paths_.app : slot.paths_.boot;
    info.vendor_id = kSimReceiverVendorId;
    info.product_id = app ? kSimAppProductId : kSimBootProductId;
    slot.device_ = AppendDevice(info, &slot);
  }
  PostEvent(kDeviceArrival);
}

void SimHidBus::SlotLeave(ReceiverSlot& slot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaving twice is harmless to the list and posts no second removal.
    if (slot.device_ == 0) return;
    DropDevice(slot.device_);
    slot.device_ = 0;
  }
  PostEvent(kDeviceRemoveComplete);
}

void SimHidBus::SlotDeliver(ReceiverSlot& slot, const uint8_t* report, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A report sent while the receiver is off the bus is dropped.
  if (slot.device_ == 0) return;
  DeliverLocked(slot.device_, std::vector<uint8_t>(report, report + n));
}

// Copies the targets under mutex_ and calls them with only post_mutex_ held, so a target may use
// the bus from its handler. That mutex is recursive because such a handler may itself cause
// another event on the same thread.
void SimHidBus::PostEvent(uint32_t event) {
  std::lock_guard<std::recursive_mutex> post(post_mutex_);
  std::vector<DeviceEventTarget*> registered;
  std::vector<DeviceEventTarget*> broadcast;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    for (const auto& [handle, target] : registrations_) registered.push_back(target);
    broadcast = broadcast_;
  }
  // A target in both lists hears twice, the general change first; one registered under two handles
  // gets the specific event once for each.
  for (DeviceEventTarget* target : broadcast) target->PostDeviceChange(kDeviceNodesChanged, 0);
  for (DeviceEventTarget* target : registered) target->PostDeviceChange(event, 0);
}

// --- faults, counters, logs ------------------------------------------------------

void SimHidBus::SetDeviceFaults(const std::u16string& path, const SimDeviceFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole record, so a default one clears the faults. The path need not be present
  // yet.
  device_faults_[path] = faults;
}

void SimHidBus::SetFaults(const SimBusFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also replaces what is left of read_wait_failures, which ReadInput counts down; Faults shows
  // the remainder.
  faults_ = faults;
}

SimBusFaults SimHidBus::Faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

SimBusStats SimHidBus::Stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  SimBusStats s = stats_;
  // The live numbers are taken from the containers at this moment, not counted along; these fields
  // of stats_ itself stay 0.
  s.interface_sets_live = static_cast<uint32_t>(snapshots_.size());
  s.detail_buffers_live = static_cast<uint32_t>(detail_buffers_.size());
  s.open_handles = static_cast<uint32_t>(handles_.size());
  s.active_registrations = static_cast<uint32_t>(registrations_.size());
  return s;
}

std::vector<SimWrite> SimHidBus::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<SimTransfer> SimHidBus::Transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_;
}

size_t SimHidBus::TransferCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_.size();
}

void SimHidBus::ClearWrites() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The transfer log is left alone, so TransferCount does not go back.
  writes_.clear();
}

void SimHidBus::SetInputBufferLimit(size_t reports) {
  std::lock_guard<std::mutex> lock(mutex_);
  // At least 1: with a limit of 0, DeliverLocked would pop from an empty queue.
  input_buffer_limit_ = std::max<size_t>(reports, 1);
}

void SimHidBus::AddBroadcastTarget(DeviceEventTarget* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  broadcast_.push_back(target);
}

void SimHidBus::RemoveBroadcastTarget(DeviceEventTarget* target) {
  // Makes the removal wait for a round of events running on another thread, whose copied list may
  // still hold this target.
  std::lock_guard<std::recursive_mutex> post(post_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(broadcast_, target);
}

// --- enumeration ------------------------------------------------------------------

InterfaceSet SimHidBus::OpenInterfaceSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_.interface_set_fails) return nullptr;
  auto snapshot = std::make_unique<Snapshot>();
  // The paths are copied, so an index keeps its meaning while devices come and go during the
  // enumeration.
  for (const Device& d : devices_) snapshot->paths.push_back(d.info.path);
  // The snapshot's address serves as the handle; it is taken before the pointer moves into the
  // map.
  InterfaceSet set = snapshot.get();
  snapshots_.emplace(set, std::move(snapshot));
  ++stats_.interface_sets_opened;
  return set;
}

bool SimHidBus::EnumInterface(InterfaceSet set, uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = snapshots_.find(set);
  return it != snapshots_.end() && index < it->second->paths.size();
}

bool SimHidBus::GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail,
                                   uint32_t detail_size, uint32_t* required_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = snapshots_.find(set);
  if (it == snapshots_.end() || index >= it->second->paths.size()) return false;
  const std::u16string& path = it->second->paths[index];
  // Bytes up to and including the terminator: a path of 10 code units needs the offset plus 22.
  const uint32_t needed =
      kDetailPathOffset + static_cast<uint32_t>(sizeof(char16_t) * (path.size() + 1));
  // Set before the buffer is looked at, so a first call with a null buffer returns false but still
  // tells the size to allocate.
  if (required_size != nullptr) *required_size = needed;
  if (detail == nullptr || detail_size < needed) return false;
  uint32_t size_field;
  std::memcpy(&size_field, detail, sizeof size_field);
  if (size_field != kDetailFixedSize) return false;
  // Checked last, so that with this fault the sizing call still works and only the real fetch
  // fails.
  auto faults = device_faults_.find(path);
  if (faults != device_faults_.end() && faults->second.detail_fails) return false;
  auto* out = static_cast<uint8_t*>(detail) + kDetailPathOffset;
  std::memcpy(out, path.data(), sizeof(char16_t) * path.size());
  std::memset(out + sizeof(char16_t) * path.size(), 0, sizeof(char16_t));
  return true;
}

void SimHidBus::CloseInterfaceSet(InterfaceSet set) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (snapshots_.erase(set) == 0) {
    ++stats_.bad_interface_set_closes;
    return;
  }
  ++stats_.interface_sets_closed;
}

void* SimHidBus::AllocDetail(uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.detail_allocs;
  // The count runs from the bus's creation and setting faults does not reset it: after 5 calls, a
  // value of 3 fails the sixth at once.
  if (faults_.alloc_detail_fails_from != 0 &&
      stats_.detail_allocs >= faults_.alloc_detail_fails_from) {
    return nullptr;
  }
  // malloc(0) may return null, which the caller could not tell from a failed allocation.
  void* buffer = std::malloc(size == 0 ? 1 : size);
  if (buffer != nullptr) detail_buffers_.insert(buffer);
  return buffer;
}

void SimHidBus::FreeDetail(void* buffer) {
  // Null returns before the counters, so it shows up neither as a free nor as a bad one.
  if (buffer == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.detail_frees;
  // A buffer the bus did not hand out (or freed twice) is counted, not freed.
  if (detail_buffers_.erase(buffer) == 0) {
    ++stats_.bad_detail_frees;
    return;
  }
  std::free(buffer);
}

// --- interfaces and channels ---------------------------------------------------------

HidHandle SimHidBus::Open(const std::u16string& path, uint32_t access, uint32_t share,
                          uint32_t /*flags*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.opens;
  auto device = std::find_if(devices_.begin(), devices_.end(),
                             [&](const Device& d) { return d.info.path == path; });
  const char* why = nullptr;
  if (device == devices_.end()) {
    why = "the simulated receiver is not on the bus";
  } else {
    auto faults = device_faults_.find(path);
    if (faults != device_faults_.end() && faults->second.permission_denied) {
      why = "Permission denied";
    } else if (faults != device_faults_.end() && (faults->second.refused_access & access) != 0) {
      why = "the simulated receiver refuses this access";
    }
  }
  if (why == nullptr) {
    for (const auto& [h, state] : handles_) {
      // Compared by device ID, so handles left over from an earlier appearance of the same path do
      // not block this Open.
      if (state->device != device->id) continue;
      // Sharing is checked both ways: the new share must cover the access of the open handle, and
      // the open handle's share must cover the new access. With a handle open for reading that
      // shares everything, an Open that shares only writing fails on the first test.
      if ((state->access & ~share) != 0 || (access & ~state->share) != 0) {
        why = "the simulated receiver is open elsewhere without sharing";
      }
    }
  }
  if (why != nullptr) {
    ++stats_.failed_opens;
    // Kept per thread, since a failed Open leaves no handle to store it on. A later successful
    // Open does not clear it.
    open_error = "cannot open " + Utf16ToUtf8(path) + ": " + why;
    return kInvalidHidHandle;
  }
  const HidHandle handle = next_handle_;
  // Handles run 0x100, 0x104, 0x108 and are not reused, so a second Close of one is counted as bad
  // instead of hitting a newer handle.
  next_handle_ += 4;
  auto state = std::make_shared<HandleState>();
  state->device = device->id;
  state->path = path;
  state->access = access;
  state->share = share;
  handles_.emplace(handle, std::move(state));
  return handle;
}

bool SimHidBus::GetAttributes(HidHandle handle, HidAttributes* attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || attributes == nullptr) return false;
  // Looked up by ID, so this fails once the device has left, although the handle is still open.
  const Device* device = FindDevice(it->second->device);
  if (device == nullptr) return false;
  auto faults = device_faults_.find(device->info.path);
  if (faults != device_faults_.end() && faults->second.attributes_fail) return false;
  attributes->size = 12;
  attributes->vendor_id = device->info.vendor_id;
  attributes->product_id = device->info.product_id;
  attributes->version_number = device->info.version_number;
  return true;
}

void SimHidBus::Close(HidHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.closes;
  // A ReadInput already waiting on the handle is not woken: it keeps the state, gets no more
  // reports and runs to its time-out.
  if (handles_.erase(handle) == 0) ++stats_.bad_closes;
}

// --- transfer ------------------------------------------------------------------------

void SimHidBus::LogWrite(SimWrite entry) {
  if (keep_logs_) writes_.push_back(std::move(entry));
}

void SimHidBus::LogTransfer(SimTransfer::Kind kind) {
  // Records the calling thread, so this has to run on the thread that made the transfer.
  if (keep_logs_) transfers_.push_back({kind, std::this_thread::get_id()});
}

void SimHidBus::KeepLogs(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries already logged stay.
  keep_logs_ = keep;
}

bool SimHidBus::Write(HidHandle handle, const uint8_t* report, uint32_t count) {
  ReceiverModel* model = nullptr;
  SimWrite entry;
  entry.handle = handle;
  // Copied before the handle is checked, so that refused writes are logged with their bytes too.
  entry.bytes.assign(report, report + count);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.writes;
    // Logged on entry, while a receiver's SimWrite is logged after the model has answered; with
    // concurrent writes the two logs may differ in order.
    LogTransfer(SimTransfer::Kind::Write);
    auto it = handles_.find(handle);
    const Device* device = it == handles_.end() ? nullptr : FindDevice(it->second->device);
    if (it != handles_.end()) entry.path = it->second->path;
    const bool writable = it != handles_.end() && (it->second->access & kHidAccessWrite) != 0;
    // Tells only whether the device is gone: a write refused for its access or by a fault leaves
    // the text empty.
    if (it != handles_.end()) it->second->last_error = device == nullptr ? kGoneText : "";
    if (!writable || device == nullptr || faults_.write_fails) {
      LogWrite(std::move(entry));
      return false;
    }
    // A plain device has no model to judge the report, so it takes any.
    if (device->slot == nullptr) {
      entry.accepted = true;
      LogWrite(std::move(entry));
      return true;
    }
    // Used below without the lock; that holds because slots and their models stay until the bus is
    // destroyed.
    model = device->slot->model_.get();
    if (model == nullptr) {
      LogWrite(std::move(entry));
      return false;
    }
  }
  // Outside the lock: the model answers through the bus.
  entry.accepted = model->OnOutputReport(report, count);
  const bool accepted = entry.accepted;
  std::lock_guard<std::mutex> lock(mutex_);
  LogWrite(std::move(entry));
  return accepted;
}

uint32_t SimHidBus::ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                              uint32_t timeout_ms) {
  // Taken before the lock, so time spent waiting for mutex_ counts against the time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  ++stats_.reads;
  LogTransfer(SimTransfer::Kind::Read);
  // Hits whichever read comes next, before its handle is even looked up.
  if (faults_.read_wait_failures != 0) {
    --faults_.read_wait_failures;
    return kReadWaitFailed;
  }
  auto it = handles_.find(handle);
  if (it == handles_.end() || (it->second->access & kHidAccessRead) == 0) {
    // The platform fails such a read at once; the wait still runs out.
    never_.wait_until(lock, deadline, [] { return false; });
    return kReadTimeout;
  }
  // Held by the read: a Close meanwhile must not pull the state away.
  std::shared_ptr<HandleState> state = it->second;
  // The queue is checked before waiting, so a queued report is returned at once even with a
  // time-out of 0 or after the device has left. The wait releases mutex_, which lets DeliverLocked
  // in.
  if (!state->arrived.wait_until(lock, deadline, [&] { return !state->queue.empty(); })) {
    state->last_error = FindDevice(state->device) == nullptr ? kGoneText : "";
    return kReadTimeout;
  }
  state->last_error.clear();
  const std::vector<uint8_t>& next = state->queue.front();
  // A report longer than the buffer is cut and its rest lost: 20 bytes into a capacity of 8 lose
  // 12. A shorter one leaves the end of the buffer as it was, and its length is not reported. The
  // copy must come before pop_front, which destroys the report.
  std::memcpy(report, next.data(), std::min<size_t>(capacity, next.size()));
  state->queue.pop_front();
  return kReadOk;
}

std::string SimHidBus::LastErrorText(HidHandle handle) {
  // No handle means the question is about a failed Open, so it has to be asked on the thread that
  // made it.
  if (handle == kInvalidHidHandle) return open_error;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? std::string() : it->second->last_error;
}

// --- notifications ----------------------------------------------------------------------

NotifyHandle SimHidBus::RegisterNotifications(DeviceEventTarget* window) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.registrations;
  if (window == nullptr || faults_.register_fails) return nullptr;
  // Numbers from 0x7000 in steps of 0x10, so a valid handle is not null and null can mean failure.
  auto* handle = reinterpret_cast<NotifyHandle>(next_registration_);
  next_registration_ += 0x10;
  registrations_.emplace(handle, window);
  return handle;
}

void SimHidBus::UnregisterNotifications(NotifyHandle handle) {
  // As in RemoveBroadcastTarget, waits out a round of events on another thread before the
  // registration goes.
  std::lock_guard<std::recursive_mutex> post(post_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.unregistrations;
  if (registrations_.erase(handle) == 0) ++stats_.bad_unregistrations;
}
