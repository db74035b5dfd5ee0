/*
 * Puts a recorder or a replay between the program and its HID back end, and settles the exit
 * status at the end. LoadReplay or StartRecording comes first and fills an owned pointer; Platform
 * then picks the back end from these pointers, and Finish closes what is set. A replay takes
 * precedence over a recorder in both. With neither, the caller's back end and exit status pass
 * through.
 */
#include "app/record_replay.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware/firmware_file.h"
#include "platform/record/sha256.h"
#include "res/messages.h"

namespace {

bool ReadWhole(const std::string& path, std::string* text) {
  std::error_code ec;
  // Never a FIFO or a device: reading it could block for ever.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

RecordReplay::~RecordReplay() = default;

bool RecordReplay::LoadReplay(const RecordOptions& options, std::string* error) {
  std::string text;
  if (!ReadWhole(options.replay, &text)) {
    *error = Tr("cannot read the recording given to --replay (it must be a regular file)");
    return false;
  }
  std::string why;
  std::optional<Recording> recording = ParseRecording(text, &why);
  if (!recording) {
    *error = TrFormat("the recording cannot be replayed: %s", why.c_str());
    return false;
  }
  // A load that failed has returned by now and left replay_ as it was.
  replay_ = std::make_unique<ReplayHidPlatform>(
      std::move(*recording), options.replay_fast ? ReplaySpeed::Fast : ReplaySpeed::Recorded);
  return true;
}

bool RecordReplay::StartRecording(const RecordOptions& options, HidPlatform& inner,
                                  RecordingHeader header, const std::string& firmware_file,
                                  std::string* error) {
  // A firmware file that cannot be fingerprinted does not stop the recording; both fields are
  // emptied so that the header never carries half a fingerprint.
  if (!firmware_file.empty() &&
      !FileFingerprint(firmware_file, kFirmwareHeaderSize, &header.firmware_header,
                       &header.firmware_sha256)) {
    header.firmware_header.clear();
    header.firmware_sha256.clear();
  }
  std::string why;
  recorder_ = RecordingHidPlatform::ToFile(inner, options.record, header, &why);
  if (!recorder_) {
    *error = TrFormat("cannot write the recording given to --record: %s", why.c_str());
    return false;
  }
  return true;
}

HidPlatform& RecordReplay::Platform(HidPlatform* inner) {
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
    // A faithful replay of a failed update keeps that failure: status 1 stays 1, while a
    // difference turns even 0 into 5.
    return same ? exit_status : kExitReplayDiffers;
  }
  if (recorder_) {
    const bool healthy =
        recorder_->Finish(outcome, exit_status, firmware_header, firmware_sha256);
    // This destroys the recorder, so a reference to it that Platform returned earlier must not be
    // used afterwards.
    recorder_.reset();
    if (!healthy) {
      std::fputs(TrFormat("%s: the recording could not be written whole", program).c_str(), err);
      std::fputs("\n", err);
      return exit_status == 0 ? 1 : exit_status;
    }
  }
  return exit_status;
}

std::string OutcomeOfExitStatus(int exit_status) {
  if (exit_status == 0) return "succeeded";
  if (exit_status == 1) return "failed";
  if (exit_status == 2) return "usage error";
  // Status 130 gives "stopped by signal 2"; 128 itself falls through to "exit status 128".
  if (exit_status > 128) return "stopped by signal " + std::to_string(exit_status - 128);
  return "exit status " + std::to_string(exit_status);
}

