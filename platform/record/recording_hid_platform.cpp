/*
 * Hands the front end's calls on to an inner back end and sets down what came back, one line of
 * JSON per event. A recorded method calls the inner one without holding the mutex, then formats
 * the fields and passes them to EventLocked, which numbers the line and keeps its time in order.
 * Line sends the text to a stream or, when there is none, to a bounded string in memory. The
 * constructor writes the header; once Finish has run, later events are dropped. Device changes
 * arrive through a Target placed before the front end's own, and wait while a write is under way.
 */
#include "platform/record/recording_hid_platform.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "diag/trace.h"
#include "platform/interface_search.h"
#include "platform/record/recording_file.h"

// The lines are made by hand rather than through a JSON library: the
// Windows program stays small, and a block's write and read are recorded in
// a few microseconds.

namespace {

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
  // The clock is cut to whole seconds, then to the day, and the rest is the time of day: 3723
  // seconds past midnight are split into 01:02:03.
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

// The replay's reader accepts just these words for "result". A code outside the three named
// becomes "failed", and ReadInput keeps its number beside it.
const char* ReadResultName(uint32_t code) {
  switch (code) {
    case kReadOk: return "report";
    case kReadTimeout: return "timeout";
    case kReadNotOpen: return "not_open";
    default: return "failed";
  }
}

// The length of the UTF-8 sequence at text[at], 0 when it is not one.
size_t Utf8Length(const std::string& text, size_t at) {
  // The caller keeps `at` inside the text. For E2 82 AC the first byte gives length 3 and the bits
  // 2; the two that follow make that 0x82 and then 0x20AC.
  const auto b = static_cast<unsigned char>(text[at]);
  size_t len = 0;
  uint32_t min = 0;
  if (b < 0x80) return 1;
  // C0, C1 and F5 to FF begin no valid sequence, and 80 to BF can only continue one, so these get
  // 0. `min` is the smallest code point that needs the length.
  if (b >= 0xC2 && b <= 0xDF) len = 2, min = 0x80;
  else if (b >= 0xE0 && b <= 0xEF) len = 3, min = 0x800;
  else if (b >= 0xF0 && b <= 0xF4) len = 4, min = 0x10000;
  else return 0;
  if (at + len > text.size()) return 0;
  uint32_t cp = b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[at + i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The first byte alone does not rule out a form longer than needed: E0 80 80 decodes to 0, below
  // 0x800. Surrogates and values past 0x10FFFF are refused here too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string Num(uint64_t value) { return std::to_string(value); }

// Milliseconds to the microsecond, printed from whole numbers: the web
// build's printf wrote some doubles wrong ("436.990" for a time before
// 436.500, or nothing at all).
std::string Ms(double value) {
  // A negative time becomes 0. 7.005 becomes 7005 microseconds, printed as 7 and 005; without the
  // padding to three digits it would read as 7.5.
  const auto us = static_cast<unsigned long long>(std::llround(std::max(value, 0.0) * 1000.0));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llu", us / 1000, us % 1000);
  return buf;
}

}  // namespace

std::string HexBytes(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  // Sized up front, two digits a byte, so the loop only puts digits in place: 0x3A becomes "3a". A
  // count of 0 gives an empty string and reads nothing.
  std::string hex(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    const size_t len = Utf8Length(text, at);
    if (len == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text, at, len);
    }
    at += len;
  }
  return out + "\"";
}

namespace {

// A firmware file as the header or the footer names it.
std::string FirmwareJson(const std::vector<uint8_t>& header, const std::string& sha256) {
  return "{\"header\":\"" + HexBytes(header.data(), header.size()) + "\",\"sha256\":" +
         JsonString(sha256) + "}";
}

}  // namespace

// Records each device change as the front end is given it, then passes it on.
class RecordingHidPlatform::Target : public DeviceEventTarget {
 public:
  Target(RecordingHidPlatform& owner, DeviceEventTarget* inner) : owner_(owner), inner_(inner) {}
  void PostDeviceChange(uint32_t event, uintptr_t data) override {
    // Only the low 16 bits choose the word. The whole event goes into "code", so nothing is lost
    // when the word is "other".
    const char* name = (event & 0xFFFF) == kDeviceArrival          ? "arrival"
                       : (event & 0xFFFF) == kDeviceRemoveComplete ? "removal"
                       : (event & 0xFFFF) == kDeviceNodesChanged   ? "nodes_changed"
                                                                   : "other";
    // Recorded before it is passed on, so that calls the inner target makes in answer get later
    // lines, unless a write under way holds the change back.
    owner_.Change(std::string(",\"event\":\"") + name + "\",\"code\":" + Num(event) +
                  ",\"data\":" + Num(static_cast<uint64_t>(data)));
    if (inner_ != nullptr) inner_->PostDeviceChange(event, data);
  }
  void* NativeWindow() const override { return inner_ != nullptr ? inner_->NativeWindow() : nullptr; }

 private:
  RecordingHidPlatform& owner_;
  DeviceEventTarget* const inner_;
};

struct RecordingHidPlatform::Registration {
  // Owned here because the inner back end is given a bare pointer to it: it has to outlive the
  // inner registration.
  std::unique_ptr<Target> target;
  NotifyHandle inner = nullptr;
};

RecordingHidPlatform::RecordingHidPlatform(HidPlatform& inner, std::FILE* out,
                                           const RecordingHeader& header)
    : RecordingHidPlatform(inner, out, 0, header) {}

// `start_` is set before the header is written, and event times count from it. `limit` matters
// only when `out` is null.
RecordingHidPlatform::RecordingHidPlatform(HidPlatform& inner, std::FILE* out, size_t limit,
                                           const RecordingHeader& header)
    : inner_(inner), out_(out), limit_(limit), start_(std::chrono::steady_clock::now()) {
  std::string firmware = "null";
  // Either one is enough to name a file. With neither the field is null, which the reader takes as
  // no file known yet.
  if (!header.firmware_header.empty() || !header.firmware_sha256.empty()) {
    firmware = FirmwareJson(header.firmware_header, header.firmware_sha256);
  }
  // Not held to the bound: a header longer than `limit` still goes in, since a recording cannot be
  // read without its first line.
  Line("{\"type\":\"header\",\"format\":" + Num(kRecordingFormat) +
       ",\"program\":" + JsonString(header.program) + ",\"version\":" + JsonString(header.version) +
       ",\"platform\":\"" + PlatformName() + "\",\"backend\":" + JsonString(header.backend) +
       ",\"language\":" + JsonString(header.language) + ",\"date\":\"" + UtcDate() +
       "\",\"firmware\":" + firmware + "}",
       false);
}

std::unique_ptr<RecordingHidPlatform> RecordingHidPlatform::InMemory(HidPlatform& inner,
                                                                     size_t limit,
                                                                     const RecordingHeader& header) {
  return std::unique_ptr<RecordingHidPlatform>(
      new RecordingHidPlatform(inner, nullptr, limit, header));
}

RecordingHidPlatform::~RecordingHidPlatform() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A file of its own is closed and named by RecordingFile's end.
  if (out_ != nullptr && !file_) std::fflush(out_);
}

double RecordingHidPlatform::Now() const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
  return static_cast<double>(us) / 1000.0;
}

bool RecordingHidPlatform::Line(const std::string& text, bool bounded) {
  if (out_ == nullptr) {
    // The line feed counts too: with a limit of 100 and 90 bytes kept, an event line of 9 bytes
    // still fits and one of 10 does not. `full_` stays set, so a shorter event cannot slip in
    // after a gap.
    if (full_ || (bounded && memory_.size() + text.size() + 1 > limit_)) {
      full_ = true;
      return false;
    }
    memory_ += text;
    memory_ += '\n';
    return true;
  }
  // Buffered: the file is flushed at the footer, so recording adds no
  // system call to a transfer.
  if ((std::fputs(text.c_str(), out_) < 0 || std::fputc('\n', out_) == EOF) && healthy_) {
    // Only the first failure is kept, as later ones may just follow from it. Later lines are still
    // tried and still counted as events.
    healthy_ = false;
    problem_ = std::strerror(errno);
  }
  return true;
}

void RecordingHidPlatform::Event(const char* type, double t, const std::string& rest) {
  std::lock_guard<std::mutex> lock(mutex_);
  EventLocked(type, t, rest);
}

void RecordingHidPlatform::EventLocked(const char* type, double t, const std::string& rest) {
  if (finished_) return;
  // Threads take the lock in their own order: the times stay in line order.
  last_t_ = std::max(last_t_, t);
  // A thread that measured 4.9 but got the lock after one with 5.0 is written with 5.0, because
  // the reader refuses a time that goes back.
  char head[96];
  std::snprintf(head, sizeof head, "{\"n\":%u,\"t\":%s,\"type\":\"%s\"", events_ + 1,
                Ms(last_t_).c_str(), type);
  std::string line = head;
  line += rest;
  line += '}';
  // The number moves on only when the line was taken, so an event left out at the bound is not
  // counted in the footer.
  if (Line(line)) ++events_;
}

void RecordingHidPlatform::Change(const std::string& rest) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A receiver that leaves the bus on a command does so before the write
  // returns: its removal is recorded after the write that caused it, as a
  // replay must deliver it.
  if (writing_ > 0) {
    // The time of arrival is kept but no line is written yet; Write puts it out when the last
    // write under way has ended.
    deferred_.emplace_back(Now(), rest);
    return;
  }
  EventLocked("change", Now(), rest);
}

uint32_t RecordingHidPlatform::IdOf(HidHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ids_.find(handle);
  return it == ids_.end() ? 0 : it->second;
}

std::string RecordingHidPlatform::FooterLocked(const std::string& outcome, int exit_status,
                                               const std::vector<uint8_t>& firmware_header,
                                               const std::string& firmware_sha256) const {
  std::string said = outcome;
  // `events_` is then the number of the last event that fitted; a limit of 65536 is told as 64
  // KiB.
  if (full_) {
    said += " (the recording stopped at its bound of " + Num(limit_ / 1024) +
            " KiB after event " + Num(events_) + ": what came later is not in it)";
  }
  std::string firmware;
  if (!firmware_sha256.empty()) {
    firmware = ",\"firmware\":" + FirmwareJson(firmware_header, firmware_sha256);
  }
  return "{\"type\":\"footer\",\"t\":" + Ms(std::max(last_t_, Now())) + ",\"events\":" +
         Num(events_) + ",\"outcome\":" + JsonString(said) +
         ",\"exit_status\":" + std::to_string(exit_status) + firmware + "}";
}

bool RecordingHidPlatform::Finish(const std::string& outcome, int exit_status,
                                  const std::vector<uint8_t>& firmware_header,
                                  const std::string& firmware_sha256) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!finished_) {
    finished_ = true;
    Line(FooterLocked(outcome, exit_status, firmware_header, firmware_sha256), false);
    // Buffered lines may fail only now, at the flush, while ferror still shows an earlier failure.
    // Neither replaces a problem already noted.
    if (out_ != nullptr && (std::fflush(out_) != 0 || std::ferror(out_) != 0) && healthy_) {
      healthy_ = false;
      problem_ = std::strerror(errno);
    }
    std::string why;
    // Comes after the footer and the flush because Commit closes the stream; `out_` must not be
    // used once it has run.
    if (file_ && !file_->Commit(&why)) {
      // The close's words begin with the write's when they are the same.
      if (healthy_ || why.rfind(problem_, 0) == 0) problem_ = why;
      else problem_ += "; " + why;
      healthy_ = false;
    }
  }
  return healthy_;
}

std::string RecordingHidPlatform::WithFooter(const std::string& outcome, int exit_status,
                                             const std::vector<uint8_t>& firmware_header,
                                             const std::string& firmware_sha256) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memory_ + FooterLocked(outcome, exit_status, firmware_header, firmware_sha256) + "\n";
}

bool RecordingHidPlatform::Healthy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once finished the stream may be closed, so `finished_` is tested before ferror can touch it.
  return healthy_ && (out_ == nullptr || finished_ || std::ferror(out_) == 0);
}

std::string RecordingHidPlatform::Problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

InterfaceSet RecordingHidPlatform::OpenInterfaceSet() {
  const InterfaceSet set = inner_.OpenInterfaceSet();
  // Taken before the paths are walked, so that the walk does not count into the time of the call.
  const double t = Now();
  if (set == nullptr) {
    // null is a call that failed, an empty list one that found no interface; the reader keeps the
    // two apart.
    Event("snapshot", t, ",\"paths\":null");
    return set;
  }
  std::string paths;
  ForEachInterfacePath(inner_, set, [&](uint32_t, const std::u16string& path) {
    paths += (paths.empty() ? "" : ",") + JsonString(Utf16ToUtf8(path));
    return true;
  });
  Event("snapshot", t, ",\"paths\":[" + paths + "]");
  return set;
}

HidHandle RecordingHidPlatform::Open(const std::u16string& path, uint32_t access, uint32_t share,
                                     uint32_t flags) {
  const HidHandle handle = inner_.Open(path, access, share, flags);
  const double t = Now();
  std::string id = "null";
  if (handle != kInvalidHidHandle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A handle value given out again after Close gets a new number, so the two openings stay
    // apart. The lock ends with this block because Event takes the same mutex, which cannot be
    // locked twice.
    ids_[handle] = next_id_;
    id = Num(next_id_++);
  }
  Event("open", t,
        ",\"path\":" + JsonString(Utf16ToUtf8(path)) + ",\"access\":" + Num(access) +
            ",\"handle\":" + id);
  return handle;
}

bool RecordingHidPlatform::GetAttributes(HidHandle handle, HidAttributes* attributes) {
  const bool ok = inner_.GetAttributes(handle, attributes);
  std::string rest = ",\"handle\":" + Num(IdOf(handle)) + (ok ? ",\"ok\":true" : ",\"ok\":false");
  // The attributes are read only after success, and the reader refuses them beside a false "ok".
  if (ok) {
    rest += ",\"vendor_id\":" + Num(attributes->vendor_id) +
            ",\"product_id\":" + Num(attributes->product_id) +
            ",\"version_number\":" + Num(attributes->version_number);
  }
  Event("attributes", Now(), rest);
  return ok;
}

void RecordingHidPlatform::Close(HidHandle handle) {
  // Looked up before the entry is erased; afterwards IdOf would give 0.
  const uint32_t id = IdOf(handle);
  inner_.Close(handle);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.erase(handle);
  }
  Event("close", Now(), ",\"handle\":" + Num(id));
}

bool RecordingHidPlatform::Write(HidHandle handle, const uint8_t* report, uint32_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the inner call, so that Change holds back a removal posted while it runs.
    ++writing_;
  }
  const bool ok = inner_.Write(handle, report, count);
  const double t = Now();
  std::string rest = ",\"handle\":" + Num(IdOf(handle)) + ",\"report\":\"" +
                     HexBytes(report, count) + (ok ? "\",\"ok\":true" : "\",\"ok\":false");
  // Asked of the inner back end directly: the text belongs to this event and makes no error_text
  // line of its own.
  if (!ok) rest += ",\"error\":" + JsonString(inner_.LastErrorText(handle));
  std::lock_guard<std::mutex> lock(mutex_);
  EventLocked("write", t, rest);
  if (--writing_ == 0) {
    // When writes overlap, the changes wait for the last to end. The lock is held from the write's
    // line through these, so no other event gets between. A change that came at 10.2 during a
    // write ending at 12.0 is written with 12.0.
    for (const auto& [at, change] : deferred_) EventLocked("change", std::max(at, t), change);
    deferred_.clear();
  }
  return ok;
}

std::string RecordingHidPlatform::LastErrorText(HidHandle handle) {
  std::string text = inner_.LastErrorText(handle);
  Event("error_text", Now(), ",\"handle\":" + Num(IdOf(handle)) + ",\"text\":" + JsonString(text));
  return text;
}

uint32_t RecordingHidPlatform::ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                                         uint32_t timeout_ms) {
  const double begun = Now();
  const uint32_t code = inner_.ReadInput(handle, report, capacity, timeout_ms);
  const double t = Now();
  char head[128];
  std::snprintf(head, sizeof head,
                ",\"handle\":%u,\"timeout_ms\":%u,\"waited_ms\":%s,\"result\":\"%s\"",
                IdOf(handle), timeout_ms, Ms(t - begun).c_str(), ReadResultName(code));
  std::string rest = head;
  if (code == kReadOk) {
    // The call gives back no length, so all `capacity` bytes of the buffer are recorded, however
    // many the device filled.
    rest += ",\"report\":\"" + HexBytes(report, capacity) + "\"";
  } else if (code != kReadTimeout) {
    // Covers not_open as well as failed: the reader wants the code and the error with both.
    rest += ",\"code\":" + Num(code) + ",\"error\":" + JsonString(inner_.LastErrorText(handle));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  EventLocked("read", t, rest);
  return code;
}

std::vector<std::u16string> RecordingHidPlatform::DeniedInterfaces(uint16_t vendor_id,
                                                                   uint16_t product_id) {
  std::vector<std::u16string> paths = inner_.DeniedInterfaces(vendor_id, product_id);
  // "path": the first or ""; "paths" only when there are several, so that a
  // recording of one reads as it always has.
  std::string rest = ",\"vendor_id\":" + Num(vendor_id) + ",\"product_id\":" +
                     Num(product_id) + ",\"path\":" +
                     JsonString(paths.empty() ? std::string() : Utf16ToUtf8(paths.front()));
  if (paths.size() > 1) {
    rest += ",\"paths\":[";
    for (size_t i = 0; i < paths.size(); ++i) {
      rest += (i == 0 ? "" : ",") + JsonString(Utf16ToUtf8(paths[i]));
    }
    rest += "]";
  }
  Event("denied", Now(), rest);
  return paths;
}

NotifyHandle RecordingHidPlatform::RegisterNotifications(DeviceEventTarget* window) {
  auto registration = std::make_unique<Registration>();
  registration->target = std::make_unique<Target>(*this, window);
  // Called without the lock, since a change posted from inside it would come back through Target
  // to Change, which takes the lock.
  registration->inner = inner_.RegisterNotifications(registration->target.get());
  if (registration->inner == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  registrations_.push_back(std::move(registration));
  // The front end's handle is the address of the Registration. It stays the same when the vector
  // grows, as the vector holds only pointers.
  return registrations_.back().get();
}

void RecordingHidPlatform::UnregisterNotifications(NotifyHandle handle) {
  // Keeps the Target alive until the inner back end has been told to let go of it. That call is
  // made outside the lock, so a change still on its way can take the mutex. An unknown handle does
  // nothing.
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
