/*
 * Puts a recorder in front of the program's back end, or a replay in its place, and closes it with
 * the run's outcome. LoadReplay or StartRecording comes first, then Platform gives the back end to
 * use, and Finish comes last. EndRecording may close the recording earlier, when its result is
 * needed before Finish.
 */
#include "app/record_replay.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware/firmware_file.h"
#include "platform/record/sha256.h"
#include "res/messages.h"

RecordReplay::~RecordReplay() = default;

bool RecordReplay::LoadReplay(const RecordOptions& options, std::string* error) {
  std::string text;
  std::string why;
  if (!ReadRecordingFile(options.replay, &text, &why)) {
    *error = TrFormat("cannot read the recording given to --replay (%s)", why.c_str());
    return false;
  }
  std::optional<Recording> recording = ParseRecording(text, &why);
  if (!recording) {
    *error = TrFormat("the recording cannot be replayed: %s", why.c_str());
    return false;
  }
  replay_ = std::make_unique<ReplayHidPlatform>(
      std::move(*recording), options.replay_fast ? ReplaySpeed::Fast : ReplaySpeed::Recorded);
  return true;
}

bool RecordReplay::StartRecording(const RecordOptions& options, HidPlatform& inner,
                                  RecordingHeader header, const std::string& firmware_file,
                                  std::string* error) {
  // A firmware file that cannot be fingerprinted does not stop the recording: both fields are
  // emptied, so the header does not carry half a fingerprint.
  if (!firmware_file.empty() &&
      !FileFingerprint(firmware_file, kFirmwareHeaderSize, &header.firmware_header,
                       &header.firmware_sha256)) {
    header.firmware_header.clear();
    header.firmware_sha256.clear();
  }
  std::string why;
  recorder_ = RecordingHidPlatform::ToFile(inner, options.record, header, &why, firmware_file);
  if (!recorder_) {
    *error = TrFormat("cannot write the recording given to --record: %s", why.c_str());
    return false;
  }
  return true;
}

HidPlatform& RecordReplay::Platform(HidPlatform* inner) {
  // The replay is looked at first, so it wins if both were set up; inner is dereferenced only when
  // neither was.
  if (replay_) return *replay_;
  if (recorder_) return *recorder_;
  return *inner;
}

int RecordReplay::Finish(int exit_status, const std::string& outcome, std::FILE* err,
                         const char* program, const std::vector<uint8_t>& firmware_header,
                         const std::string& firmware_sha256) {
  if (replay_) {
    std::string message;
    const bool same = replay_->Finish(exit_status, &message);
    std::fprintf(err, "%s: %s\n", program, message.c_str());
    // A differing replay hides the program's own status: a run that ended with 0 then exits with
    // 5.
    return same ? exit_status : kExitReplayDiffers;
  }
  if (recorder_) {
    // The update's status stays the update's: the recording is told apart.
    if (EndRecording(outcome, exit_status, firmware_header, firmware_sha256) ==
        RecordingEnd::Cut) {
      std::fprintf(err, "%s (%s)\n",
                   TrFormat("%s: the recording could not be written whole", program).c_str(),
                   recorder_->Problem().c_str());
    }
    // Frees the recorder, so a reference to it that Platform gave out must not be used after this;
    // a second Finish finds none and just returns its status.
    recorder_.reset();
  }
  return exit_status;
}

RecordingEnd RecordReplay::EndRecording(const std::string& outcome, int exit_status,
                                        const std::vector<uint8_t>& firmware_header,
                                        const std::string& firmware_sha256) {
  if (!recorder_) return RecordingEnd::None;
  // The recorder is kept here, since Finish still asks it for its result and its Problem text.
  return recorder_->Finish(outcome, exit_status, firmware_header, firmware_sha256)
             ? RecordingEnd::Written
             : RecordingEnd::Cut;
}

const char* RecordingEndName(RecordingEnd end) {
  switch (end) {
    case RecordingEnd::Written: return "written";
    case RecordingEnd::Cut: return "cut";
    case RecordingEnd::None: break;
  }
  return nullptr;
}
