// A recording (--replay, replay-info) as a user may attach it: damaged,
// cut off, edited. Reading it ends with a recording or a message naming
// the line, never a crash; a recording that reads replays its first calls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/replay/recording.h"
#include "platform/replay/replay_hid_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<Recording> recording = ParseRecording(text, &error);
  if (!recording) {
    if (error.rfind("line ", 0) != 0) __builtin_trap();
    return 0;
  }
  for (const RecordedEvent& e : recording->events) {
    if (e.type == RecordedEvent::Type::Write) StepOfReport(e.report, 1);
  }
  ReplayHidPlatform replay(std::move(*recording), ReplaySpeed::Fast);
  InterfaceSet set = replay.OpenInterfaceSet();
  if (set != nullptr) {
    uint32_t size_needed = 0;
    for (uint32_t i = 0; replay.EnumInterface(set, i); ++i) {
      replay.GetInterfaceDetail(set, i, nullptr, 0, &size_needed);
    }
    replay.CloseInterfaceSet(set);
  }
  std::string message;
  replay.Finish(0, &message);
  return 0;
}
