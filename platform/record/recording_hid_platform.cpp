#include "platform/record/recording_hid_platform.h"

#include <algorithm>
#include <cstdio>

#include "diag/trace.h"
#include "platform/port_filter.h"
#include "platform/record/sha256.h"

namespace {

using Json = nlohmann::ordered_json;

std::string Text(const Json& j) {
  // Paths and error texts come from the system: bytes that are not UTF-8
  // are replaced rather than refused.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* PlatformName() {
#if defined(__EMSCRIPTEN__)
  return "web";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string UtcDate() {
  // The calendar of <chrono>: no gmtime_r or gmtime_s to choose between.
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

const char* ReadResultName(uint32_t code) {
  switch (code) {
    case kReadOk: return "report";
    case kReadTimeout: return "timeout";
    case kReadNotOpen: return "not_open";
    default: return "failed";
  }
}

}  // namespace

std::string HexBytes(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

// Records each device change as the front end is given it, then passes it on.
class RecordingHidPlatform::Target : public DeviceEventTarget {
 public:
  Target(RecordingHidPlatform& owner, DeviceEventTarget* inner) : owner_(owner), inner_(inner) {}
  void PostDeviceChange(uint32_t event, uintptr_t data) override {
    const char* name = (event & 0xFFFF) == kDeviceArrival          ? "arrival"
                       : (event & 0xFFFF) == kDeviceRemoveComplete ? "removal"
                       : (event & 0xFFFF) == kDeviceNodesChanged   ? "nodes_changed"
                                                                   : "other";
    owner_.Change(Json{{"event", name}, {"code", event}, {"data", static_cast<uint64_t>(data)}});
    if (inner_ != nullptr) inner_->PostDeviceChange(event, data);
  }
  void* NativeWindow() const override { return inner_ != nullptr ? inner_->NativeWindow() : nullptr; }

 private:
  RecordingHidPlatform& owner_;
  DeviceEventTarget* const inner_;
};

struct RecordingHidPlatform::Registration {
  std::unique_ptr<Target> target;
  NotifyHandle inner = nullptr;
};

RecordingHidPlatform::RecordingHidPlatform(HidPlatform& inner, std::FILE* out,
                                           const RecordingHeader& header)
    : inner_(inner), out_(out), start_(std::chrono::steady_clock::now()) {
  Json firmware = nullptr;
  if (!header.firmware_header.empty() || !header.firmware_sha256.empty()) {
    firmware = Json{{"header", HexBytes(header.firmware_header.data(), header.firmware_header.size())},
                    {"sha256", header.firmware_sha256}};
  }
  Line(Text(Json{{"type", "header"},
                 {"format", kRecordingFormat},
                 {"program", header.program},
                 {"version", header.version},
                 {"platform", PlatformName()},
                 {"backend", header.backend},
                 {"language", header.language},
                 {"date", UtcDate()},
                 {"firmware", firmware}}));
}

RecordingHidPlatform::~RecordingHidPlatform() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out_ != nullptr && std::fflush(out_) != 0) healthy_ = false;
}

double RecordingHidPlatform::Now() const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
  return static_cast<double>(us) / 1000.0;
}

void RecordingHidPlatform::Line(const std::string& text) {
  // Buffered: the file is flushed at the footer, so recording adds no
  // system call to a transfer.
  if (std::fputs(text.c_str(), out_) < 0 || std::fputc('\n', out_) == EOF) healthy_ = false;
}

void RecordingHidPlatform::Event(const char* type, double t, const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  EventLocked(type, t, fields);
}

void RecordingHidPlatform::EventLocked(const char* type, double t, const Json& fields) {
  std::string rest = Text(fields);  // {"a":1,...}, or {}
  rest.pop_back();
  rest.erase(0, 1);
  if (!rest.empty()) rest.insert(0, ",");
  EventLocked(type, t, rest);
}

void RecordingHidPlatform::EventLocked(const char* type, double t, const std::string& rest) {
  if (finished_) return;
  // Threads take the lock in their own order: the times stay in line order.
  last_t_ = std::max(last_t_, t);
  // Formatted here rather than through the JSON library: a block's write
  // and read are recorded in a few microseconds.
  char head[96];
  std::snprintf(head, sizeof head, "{\"n\":%u,\"t\":%.3f,\"type\":\"%s\"", ++events_, last_t_,
                type);
  std::string line = head;
  line += rest;
  line += '}';
  Line(line);
}

void RecordingHidPlatform::Change(const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A receiver that leaves the bus on a command does so before the write
  // returns: its removal is recorded after the write that caused it, as a
  // replay must deliver it.
  if (writing_ > 0) {
    deferred_.emplace_back(Now(), fields);
    return;
  }
  EventLocked("change", Now(), fields);
}

uint32_t RecordingHidPlatform::IdOf(HidHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ids_.find(handle);
  return it == ids_.end() ? 0 : it->second;
}

void RecordingHidPlatform::Finish(const std::string& outcome, int exit_status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  finished_ = true;
  Line(Text(Json{{"type", "footer"}, {"t", Now()}, {"events", events_}, {"outcome", outcome},
                 {"exit_status", exit_status}}));
  if (std::fflush(out_) != 0) healthy_ = false;
}

bool RecordingHidPlatform::Healthy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return healthy_ && std::ferror(out_) == 0;
}

InterfaceSet RecordingHidPlatform::OpenInterfaceSet() {
  const InterfaceSet set = inner_.OpenInterfaceSet();
  const double t = Now();
  if (set == nullptr) {
    Event("snapshot", t, Json{{"paths", nullptr}});
    return set;
  }
  Json paths = Json::array();
  for (uint32_t index = 0; inner_.EnumInterface(set, index); ++index) {
    paths.push_back(Utf16ToUtf8(InterfacePathAt(inner_, set, index)));
  }
  Event("snapshot", t, Json{{"paths", paths}});
  return set;
}

HidHandle RecordingHidPlatform::Open(const std::u16string& path, uint32_t access, uint32_t share,
                                     uint32_t flags) {
  const HidHandle handle = inner_.Open(path, access, share, flags);
  const double t = Now();
  Json handle_field = nullptr;
  if (handle != kInvalidHidHandle) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_[handle] = next_id_;
    handle_field = next_id_++;
  }
  Event("open", t, Json{{"path", Utf16ToUtf8(path)}, {"access", access}, {"handle", handle_field}});
  return handle;
}

bool RecordingHidPlatform::GetAttributes(HidHandle handle, HidAttributes* attributes) {
  const bool ok = inner_.GetAttributes(handle, attributes);
  Json fields{{"handle", IdOf(handle)}, {"ok", ok}};
  if (ok) {
    fields["vendor_id"] = attributes->vendor_id;
    fields["product_id"] = attributes->product_id;
    fields["version_number"] = attributes->version_number;
  }
  Event("attributes", Now(), fields);
  return ok;
}

void RecordingHidPlatform::Close(HidHandle handle) {
  const uint32_t id = IdOf(handle);
  inner_.Close(handle);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.erase(handle);
  }
  Event("close", Now(), Json{{"handle", id}});
}

bool RecordingHidPlatform::Write(HidHandle handle, const uint8_t* report, uint32_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writing_;
  }
  const bool ok = inner_.Write(handle, report, count);
  const double t = Now();
  std::string rest = ",\"handle\":" + std::to_string(IdOf(handle)) + ",\"report\":\"" +
                     HexBytes(report, count) + (ok ? "\",\"ok\":true" : "\",\"ok\":false");
  if (!ok) rest += ",\"error\":" + Text(Json(inner_.LastErrorText(handle)));
  std::lock_guard<std::mutex> lock(mutex_);
  EventLocked("write", t, rest);
  if (--writing_ == 0) {
    for (const auto& [at, change] : deferred_) EventLocked("change", std::max(at, t), change);
    deferred_.clear();
  }
  return ok;
}

std::string RecordingHidPlatform::LastErrorText(HidHandle handle) {
  std::string text = inner_.LastErrorText(handle);
  Event("error_text", Now(), Json{{"handle", IdOf(handle)}, {"text", text}});
  return text;
}

uint32_t RecordingHidPlatform::ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                                         uint32_t timeout_ms) {
  const double begun = Now();
  const uint32_t code = inner_.ReadInput(handle, report, capacity, timeout_ms);
  const double t = Now();
  char head[128];
  std::snprintf(head, sizeof head,
                ",\"handle\":%u,\"timeout_ms\":%u,\"waited_ms\":%.3f,\"result\":\"%s\"",
                IdOf(handle), timeout_ms, t - begun, ReadResultName(code));
  std::string rest = head;
  if (code == kReadOk) {
    rest += ",\"report\":\"" + HexBytes(report, capacity) + "\"";
  } else if (code != kReadTimeout) {
    rest += ",\"code\":" + std::to_string(code) +
            ",\"error\":" + Text(Json(inner_.LastErrorText(handle)));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  EventLocked("read", t, rest);
  return code;
}

std::u16string RecordingHidPlatform::DeniedInterface(uint16_t vendor_id, uint16_t product_id) {
  std::u16string path = inner_.DeniedInterface(vendor_id, product_id);
  Event("denied", Now(),
        Json{{"vendor_id", vendor_id}, {"product_id", product_id}, {"path", Utf16ToUtf8(path)}});
  return path;
}

NotifyHandle RecordingHidPlatform::RegisterNotifications(DeviceEventTarget* window) {
  auto registration = std::make_unique<Registration>();
  registration->target = std::make_unique<Target>(*this, window);
  registration->inner = inner_.RegisterNotifications(registration->target.get());
  if (registration->inner == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  registrations_.push_back(std::move(registration));
  return registrations_.back().get();
}

void RecordingHidPlatform::UnregisterNotifications(NotifyHandle handle) {
  std::unique_ptr<Registration> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
      if (it->get() == handle) {
        gone = std::move(*it);
        registrations_.erase(it);
        break;
      }
    }
  }
  if (gone) inner_.UnregisterNotifications(gone->inner);
}
