// A decorator in front of any receiver-connection back end that writes what
// passed through it to a recording, one JSON object a line: a header (the
// program, the platform and back end, the language, the date, the firmware
// file's header and SHA-256, never its bytes), every call with its time from
// the start and its result, and a footer with how the update ended.
// platform/replay/ plays such a recording back.
//
// The file holds the interface paths and IDs, the reports both ways and the
// system's error texts: nothing about the user beyond the device paths.
//
// A recording kept in memory (the web page's, which has no file to write)
// has a bound: once the next line would pass it the recording stops, every
// later event is left out, and the footer's outcome says after which event
// it stopped. The beginning is what a replay needs, so it is the part kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid_platform.h"

class RecordingFile;

// The recording format this program writes (and the newest it reads).
inline constexpr int kRecordingFormat = 1;

struct RecordingHeader {
  std::string program;   // "vantrel-update"
  std::string version;   // the program's version
  std::string backend;   // "hidraw", "sim", "win32"
  std::string language;  // the user-interface language, "0x0409"
  // The firmware file the update is to write, when it is known up front
  // (the command line); empty when the user picks it later (the dialog).
  std::vector<uint8_t> firmware_header;
  std::string firmware_sha256;
};

class RecordingHidPlatform : public HidPlatform {
 public:
  // Writes the header to `out` at once; `out` stays the caller's and must
  // outlive this object.
  RecordingHidPlatform(HidPlatform& inner, std::FILE* out, const RecordingHeader& header);
  // A recording into a new file at `path` (UTF-8), given that name when
  // Finish ends it (see RecordingFile); never the file `avoid` (the firmware
  // file being written; "" for none). Null with `error` (naming the path)
  // when it cannot be created.
  static std::unique_ptr<RecordingHidPlatform> ToFile(HidPlatform& inner, const std::string& path,
                                                      const RecordingHeader& header,
                                                      std::string* error,
                                                      const std::string& avoid = "");
  // A recording kept in memory, at most `limit` bytes before its footer.
  static std::unique_ptr<RecordingHidPlatform> InMemory(HidPlatform& inner, size_t limit,
                                                        const RecordingHeader& header);
  ~RecordingHidPlatform() override;

  // The footer: how the update ended, in the front end's words, and the
  // exit status; and the firmware file when it was chosen after the header
  // (in the dialog): its header and SHA-256, none when `firmware_sha256` is
  // empty. Once; later calls return the first answer. Flushes the file
  // (and closes and names it when it is this object's). True when every
  // line reached it.
  bool Finish(const std::string& outcome, int exit_status,
              const std::vector<uint8_t>& firmware_header = {},
              const std::string& firmware_sha256 = "");
  // Whether every line so far reached the file.
  bool Healthy() const;
  // Why it did not (the system's words, and where the file is left); ""
  // while it is healthy.
  std::string Problem() const;
  // In memory: the recording so far, ended by the footer Finish would write
  // now (same arguments), while the recording goes on. The web page saves
  // it after each update.
  std::string WithFooter(const std::string& outcome, int exit_status,
                         const std::vector<uint8_t>& firmware_header = {},
                         const std::string& firmware_sha256 = "") const;

  InterfaceSet OpenInterfaceSet() override;
  bool EnumInterface(InterfaceSet set, uint32_t index) override {
    return inner_.EnumInterface(set, index);
  }
  bool GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail, uint32_t detail_size,
                          uint32_t* required_size) override {
    return inner_.GetInterfaceDetail(set, index, detail, detail_size, required_size);
  }
  uint32_t DetailFixedSize() const override { return inner_.DetailFixedSize(); }
  void CloseInterfaceSet(InterfaceSet set) override { inner_.CloseInterfaceSet(set); }
  void* AllocDetail(uint32_t size) override { return inner_.AllocDetail(size); }
  void FreeDetail(void* buffer) override { inner_.FreeDetail(buffer); }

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
  class Target;
  struct Registration;

  // `out` null: in memory, up to `limit` bytes.
  RecordingHidPlatform(HidPlatform& inner, std::FILE* out, size_t limit,
                       const RecordingHeader& header);
  std::string FooterLocked(const std::string& outcome, int exit_status,
                           const std::vector<uint8_t>& firmware_header,
                           const std::string& firmware_sha256) const;

  // Milliseconds since the header, to the microsecond.
  double Now() const;
  // Writes one event line: "n", "t" and "type", then `rest`, the other
  // fields as JSON text, each led by a comma. Thread-safe.
  void Event(const char* type, double t, const std::string& rest);
  void EventLocked(const char* type, double t, const std::string& rest);
  // A device change, as the front end is given it (`rest` as above).
  void Change(const std::string& rest);
  // The recording's number for an inner handle; 0 for one it never opened.
  uint32_t IdOf(HidHandle handle);
  // False when the line was left out: the memory's bound was reached.
  bool Line(const std::string& text, bool bounded = true);

  HidPlatform& inner_;
  std::FILE* const out_;
  std::unique_ptr<RecordingFile> file_;  // ToFile's: closed and named by Finish
  const size_t limit_;
  std::string memory_;
  bool full_ = false;  // the bound was reached: the recording stopped
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  uint32_t events_ = 0;
  uint32_t next_id_ = 1;
  std::map<HidHandle, uint32_t> ids_;
  bool finished_ = false;
  double last_t_ = 0;
  int writing_ = 0;  // writes under way
  std::vector<std::pair<double, std::string>> deferred_;  // changes during them
  bool healthy_ = true;
  std::string problem_;
  std::vector<std::unique_ptr<Registration>> registrations_;
};

// Bytes as lower-case hexadecimal, two digits each, no separators.
std::string HexBytes(const uint8_t* bytes, size_t count);
// Text as a JSON string, quotes included; bytes that are not UTF-8 become
// U+FFFD, so a path or message from the system never spoils the line.
std::string JsonString(const std::string& text);
