// --record and --replay, as every front end takes them: the recorder put in
// front of the back end, or the replay put in its place, and the footer or
// the verdict once the program is done.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/record/recording_hid_platform.h"
#include "platform/replay/replay_hid_platform.h"

struct RecordOptions {
  std::string record;         // --record FILE: write a recording
  std::string replay;         // --replay FILE: play one back instead of a receiver
  bool replay_fast = false;   // --replay-speed fast
};

// A replay that differs from its recording.
inline constexpr int kExitReplayDiffers = 5;

// How a recording ended.
enum class RecordingEnd {
  None,     // there is none (no --record)
  Written,  // whole, under the name asked for
  Cut,      // some of it could not be written (a full disk), or not named
};
// Its name in the JSON summary ("written", "cut"); null for None.
const char* RecordingEndName(RecordingEnd end);

class RecordReplay {
 public:
  RecordReplay() = default;
  ~RecordReplay();
  RecordReplay(const RecordReplay&) = delete;
  RecordReplay& operator=(const RecordReplay&) = delete;

  // With --replay: reads the recording. False with `error` (naming the
  // line) when it cannot be read.
  bool LoadReplay(const RecordOptions& options, std::string* error);
  // With --record: creates the file and writes the header. False with
  // `error` when it cannot be created, or the path names `firmware_file`
  // or anything else already there: nothing is touched then. `firmware_file` is the file the update is to
  // write when known ("" when not): its header and SHA-256 go into the
  // header.
  bool StartRecording(const RecordOptions& options, HidPlatform& inner, RecordingHeader header,
                      const std::string& firmware_file, std::string* error);

  bool Replaying() const { return replay_ != nullptr; }
  // The back end the program is to use: the replay, the recorder in front
  // of `inner`, or `inner` itself (which may be null while replaying).
  HidPlatform& Platform(HidPlatform* inner);
  ReplayHidPlatform* Replay() { return replay_.get(); }

  // Once the program is done: writes the recording's footer and gives the
  // file its name, or ends the replay; says on `err` how the replay ended,
  // or that the recording could not be written whole (and why). Returns the
  // exit status to leave with: kExitReplayDiffers when the replay differed,
  // otherwise `exit_status`: a recording that could not be written never
  // changes the update's status. The firmware file goes into the footer
  // when it was chosen after the header (see RecordingHidPlatform::Finish).
  int Finish(int exit_status, const std::string& outcome, std::FILE* err, const char* program,
             const std::vector<uint8_t>& firmware_header = {},
             const std::string& firmware_sha256 = "");
  // The recording's end alone, for a summary written before Finish (which
  // then only tells it); a second call returns the first one's answer.
  RecordingEnd EndRecording(const std::string& outcome, int exit_status,
                            const std::vector<uint8_t>& firmware_header = {},
                            const std::string& firmware_sha256 = "");

 private:
  std::unique_ptr<RecordingHidPlatform> recorder_;
  std::unique_ptr<ReplayHidPlatform> replay_;
};
