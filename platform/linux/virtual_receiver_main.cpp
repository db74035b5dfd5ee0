// vantrel-virtual-receiver: the simulated receiver as a real HID device of
// this machine, for demos and for the tests that run on a real kernel.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/standard_descriptors.h"
#include "platform/linux/uhid_receiver_bridge.h"
#include "platform/linux/uhid_recording_player.h"
#include "platform/linux/virtual_receiver_options.h"
#include "wire/receiver_wire.h"

namespace {

constexpr const char* kProgram = "vantrel-virtual-receiver";
// The kernel may take seconds to add a device when it runs emulated.
constexpr auto kAppearTimeout = std::chrono::seconds(20);
constexpr long kPollNs = 50L * 1000 * 1000;
// How long a receiver back after a reset waits for a program to use it.
constexpr auto kUnusedGrace = std::chrono::seconds(10);

void Say(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

const char* ModeName(ReceiverMode mode) {
  return mode == ReceiverMode::Application ? "application mode" : "boot mode";
}

// Whole or not at all: a reader polling for the file never sees half of it.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, f) == size;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

void ReportAppearance(const UhidReceiverBridge::Status& status) {
  char ids[32];
  std::snprintf(ids, sizeof ids, "%04x:%04x", kSimReceiverVendorId,
                status.mode == ReceiverMode::Application ? kSimAppProductId : kSimBootProductId);
  Say(std::string("on the bus as ") + status.node + " (" + ids + ", " + ModeName(status.mode) +
      ")");
}

// --play: the recording as the device, until it is played out, differs or
// a signal stops it.
int Play(const VirtualReceiverOptions& options, sigset_t* stop_signals) {
  // Never a FIFO or a device: reading it could block for ever.
  std::error_code ec;
  std::ifstream in;
  if (std::filesystem::is_regular_file(options.play, ec)) in.open(options.play, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    Say("cannot read " + options.play + " (it must be a regular file)");
    return 1;
  }
  std::string why;
  std::optional<Recording> recording = ParseRecording(text, &why);
  if (!recording) {
    Say("the recording cannot be played: " + options.play + ": " + why);
    return 1;
  }
  UhidRecordingPlayer player(std::move(*recording), "Vantrel virtual receiver", options.phys);
  const std::string node = player.Start(kAppearTimeout);
  if (node.empty()) {
    Say(player.Message());
    return 1;
  }
  Say("on the bus as " + node + ", playing " + options.play);
  const std::string ready = node + "\n";
  if (!options.ready_file.empty() &&
      !WriteFileAtomically(options.ready_file, ready.data(), ready.size())) {
    Say("cannot write " + options.ready_file + ": " + std::strerror(errno));
    return 1;
  }
  const timespec now{0, 0};
  const auto result = player.Play(
      [&] {
        const int sig = sigtimedwait(stop_signals, nullptr, &now);
        return sig == SIGINT || sig == SIGTERM;
      },
      Say);
  Say(player.Message());
  const int rc = result == UhidRecordingPlayer::Result::AsRecorded ? 0
                 : result == UhidRecordingPlayer::Result::Differs  ? kExitPlayDiffers
                                                                   : 1;
  if (!options.verdict.empty()) {
    const std::string verdict =
        std::string(rc == 0 ? "as recorded" : rc == kExitPlayDiffers ? "differs" : "failed") +
        "\n" + player.Message() + "\n";
    if (!WriteFileAtomically(options.verdict, verdict.data(), verdict.size())) {
      Say("cannot write " + options.verdict + ": " + std::strerror(errno));
      return rc == 0 ? 1 : rc;
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenStandardDescriptors()) return 1;
  std::string error;
  const auto options =
      ParseVirtualReceiverOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) {
    Say(error + " (see --help)");
    return 2;
  }
  if (options->help) {
    std::fputs(VirtualReceiverUsage().c_str(), stdout);
    return 0;
  }

  // Taken by sigtimedwait below; blocked before any thread starts, so that
  // every thread inherits the mask and none is interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // SIGUSR1 pulls the receiver out and plugs it in again, as a user does
  // after a failed update: it powers up in its boot loader once erased.
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (!options->play.empty()) return Play(*options, &stop_signals);

  int rc = 0;
  {
    UhidReceiverBridge bridge(options->config, "Vantrel virtual receiver", options->phys);
    ReceiverModel& model = bridge.Model();
    if (options->disappear_at_write != 0) {
      ReceiverFault fault;
      fault.action = FaultAction::Disappear;
      fault.code = CMD_WRITE_FLASH;
      fault.from_nth = options->disappear_at_write;
      fault.times = 1;
      model.AddFault(fault);
    }
    model.PlugIn();

    const std::string node = bridge.WaitOnBus(options->config.start_mode, kAppearTimeout);
    if (node.empty()) {
      const std::string why = bridge.Error();
      Say("cannot put the receiver on the bus: " +
          (why.empty() ? std::string("the kernel made no hidraw node in time") : why));
      return 1;
    }
    UhidReceiverBridge::Status shown = bridge.GetStatus();
    ReportAppearance(shown);
    const std::string ready = node + "\n";
    if (!options->ready_file.empty() &&
        !WriteFileAtomically(options->ready_file, ready.data(), ready.size())) {
      Say("cannot write " + options->ready_file + ": " + std::strerror(errno));
      return 1;
    }

    // The receiver's return after a reset, while --exit-after-reset waits
    // for the updater to let go of it.
    struct Return {
      uint32_t appearance;
      std::chrono::steady_clock::time_point since;
    };
    std::optional<Return> back;
    const timespec poll_interval{0, kPollNs};
    for (;;) {
      const int sig = sigtimedwait(&stop_signals, nullptr, &poll_interval);
      if (sig == SIGINT || sig == SIGTERM) break;
      if (sig == SIGUSR1) {
        model.Unplug();
        model.PlugIn();
        continue;
      }

      const UhidReceiverBridge::Status status = bridge.GetStatus();
      if (!status.error.empty()) {
        Say("cannot put the receiver back on the bus: " + status.error);
        rc = 1;
        break;
      }
      if (!status.settled) continue;
      if (status.present && !status.node.empty() &&
          (status.appearances != shown.appearances || status.node != shown.node)) {
        ReportAppearance(status);
        shown = status;
      } else if (!status.present && shown.present) {
        Say("left the bus");
        shown = status;
      }
      // The boot loader answers a reset and the receiver comes back in
      // application mode: a device in that mode once a reset has been
      // counted is the one that came back. The updater then looks at it
      // again (a search opens and closes the node before the channels are
      // opened), so it stays until a program has sent it a report and let
      // go of it, or nothing has used it for a while.
      if (options->exit_after_reset && model.CommandCount(CMD_RESET) > 0 && status.present &&
          status.mode == ReceiverMode::Application && !status.node.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (!back || back->appearance != status.appearances) {
          back = Return{status.appearances, now};
        }
        if (!status.open && (status.reports > 0 || now - back->since >= kUnusedGrace)) break;
      } else {
        back.reset();
      }
    }

    if (!options->dump_zone.empty()) {
      const std::vector<uint8_t> zone = model.Zone();
      if (!WriteFileAtomically(options->dump_zone, zone.data(), zone.size())) {
        Say("cannot write " + options->dump_zone + ": " + std::strerror(errno));
        rc = 1;
      }
    }
    if (!options->record.empty()) {
      const std::string record = CommandRecord(model.OutputLog());
      if (!WriteFileAtomically(options->record, record.data(), record.size())) {
        Say("cannot write " + options->record + ": " + std::strerror(errno));
        rc = 1;
      }
    }
  }  // the device leaves the bus here
  return rc;
}
