// Makes the recordings of tests/data/recordings/ from the simulated
// receiver, and the firmware file they write. Run by
// scripts/make-recordings.sh; the files are never edited by hand.
//
// Usage: make_recordings DIRECTORY VERSION
//
// cli-*.jsonl: the command line's `--yes --allow-reinstall --wait 2 update
// receiver.dat`, replayed through the program by replay-recordings.sh;
// dialog-*.jsonl: the dialog, a user pressing the button and choosing the
// file (DialogRecordingCases), replayed through the dialog by replay_tests.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/record/sha256.h"
#include "replay_fixture.h"

namespace {

struct Made {
  const char* name;
  ReceiverMode mode;
  std::vector<ReceiverFault> faults;
  uint32_t controller_input_ms = 0;
};

bool Save(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_recordings DIRECTORY VERSION\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  RecordingHeader cli = TestHeader();
  cli.program = "vantrel-update";
  cli.version = argv[2];
  RecordingHeader dialog = cli;
  dialog.program = "vantrel-update-gui";

  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRecordedRegion);
  const std::vector<uint8_t> bytes = DatBytes(dat);
  const std::filesystem::path file = dir / "receiver.dat";
  if (!WriteDatFile(file, dat)) return 1;
  cli.firmware_header.assign(bytes.begin(), bytes.begin() + kFirmwareHeaderSize);
  cli.firmware_sha256 = Sha256Hex(bytes.data(), bytes.size());

  const Made runs[] = {
      {"cli-application", ReceiverMode::Application, {}},
      {"cli-boot", ReceiverMode::Boot, {}},
      {"cli-controller-input", ReceiverMode::Application, {SlowApplicationAnswers()},
       kControllerInputMs},
      {"cli-silent", ReceiverMode::Application, {Fault(FaultAction::Silent, kAnyCommand)}},
      {"cli-wrong-crc", ReceiverMode::Application, {Fault(FaultAction::CorruptCrc, CMD_CHECK_CRC)}},
  };
  int status = 0;
  for (const Made& m : runs) {
    SimHidBus bus;
    ReceiverConfig config = TestReceiver(m.mode);
    config.unrelated_input_interval_ms = m.controller_input_ms;
    ReceiverModel& receiver = bus.AddReceiver(config);
    for (const ReceiverFault& f : m.faults) receiver.AddFault(f);
    const std::string text =
        Record(bus, [&](HidPlatform& p) { return CliUpdate(p, file.string()).code; }, cli);
    if (!Save(dir / (std::string(m.name) + ".jsonl"), text)) status = 1;
  }

  // Pulled out at the 30th block, plugged in again: the first run fails,
  // the second finds the receiver in its boot loader and writes it whole.
  {
    SimHidBus bus;
    ReceiverModel& receiver = bus.AddReceiver(TestReceiver());
    receiver.AddFault(Fault(FaultAction::Disappear, CMD_WRITE_FLASH, 30, 300));
    const std::string removed =
        Record(bus, [&](HidPlatform& p) { return CliUpdate(p, file.string()).code; }, cli);
    if (!receiver.WaitForBus(ReceiverMode::Boot, 5000)) status = 1;
    receiver.ClearFaults();
    const std::string recovered =
        Record(bus, [&](HidPlatform& p) { return CliUpdate(p, file.string()).code; }, cli);
    if (!Save(dir / "cli-removal-mid-write.jsonl", removed)) status = 1;
    if (!Save(dir / "cli-removal-recovery.jsonl", recovered)) status = 1;
  }

  for (const DialogRecordingCase& m : DialogRecordingCases()) {
    SimHidBus bus;
    ReceiverConfig config = TestReceiver(m.mode);
    config.unrelated_input_interval_ms = m.controller_input_ms;
    ReceiverModel& receiver = bus.AddReceiver(config);
    for (const ReceiverFault& f : m.faults) receiver.AddFault(f);
    const std::string text = RecordDialog(bus, Utf8ToUtf16(file.string()), m.user, dialog);
    if (!Save(dir / m.file, text)) status = 1;
  }
  return status;
}
