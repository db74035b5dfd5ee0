// ReceiverSession: one receiver's update, from the search to the return.
// It owns the receiver's connection (CHid, with its command and reply
// reports), what is known of the receiver (kind, IDs, the last
// application-mode version) and the update's working state, and runs the
// steps by name: find, probe, switch to the boot loader, select the file,
// and the write (zone query, erase, blocks, finish, CRC check, reset).
// Nothing in it is shared with another session, so one process may run
// several at once, each on its own thread.
//
// A front end hears the stages and the progress and answers the questions
// (which file, confirm the versions) as the update's listener. A session is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "firmware/device_state.h"
#include "firmware/firmware_image.h"
#include "firmware/update_listener.h"
#include "firmware/update_outcome.h"
#include "hid/hid.h"
#include "protocol/transactions.h"

class FileSource;

// What the probe of a receiver just found learnt.
enum class ProbeResult {
  NotReceiver,         // nothing found, or not the receiver's vendor
  CannotOpen,          // its channels did not open
  NoAnswer,            // it did not answer
  AppUnsupported,      // application mode, a product code no file is for
  AppReady,            // application mode, supported: version known
  BootUnsupported,
  BootReady,           // boot mode, supported: ready to be written
};

// Where and why an update stopped, for a message that says so.
struct UpdateFailure {
  UpdateOutcome outcome = UpdateOutcome::NotRun;
  uint32_t block = 0;        // WriteFailed: the block that failed, from 1; Stopped: blocks written
  uint32_t blocks = 0;       // WriteFailed, Stopped: how many the image has (0: before the erase)
  FileVerdict file = FileVerdict::Ok;  // FileRefused: the rule the file broke
  // FileRefused for the zone alone (the file by itself passes): the
  // receiver, unerased, was told to restart into its firmware.
  bool restarted = false;
  uint32_t read_code = 0;    // the reads since the last command (kReadOk: a reply came)
  std::string system_error;  // what the system said of the last failed transfer
};

// Why an update stopped, in one line: the step, for a block its number, and
// what the system said ("... (block 20 of 112: No such device)").
std::string FailureText(const UpdateFailure& failure);

class ReceiverSession {
 public:
  explicit ReceiverSession(HidPlatform& platform);
  ReceiverSession(const ReceiverSession&) = delete;
  ReceiverSession& operator=(const ReceiverSession&) = delete;

  CHid& Hid() { return hid_; }
  const DeviceState& State() const { return state_; }
  uint16_t Kind() const { return state_.Kind(); }
  uint32_t AppVersion() const { return state_.app_version; }
  // The receiver's IDs as last matched by a search.
  DevInfo Ids() const { return hid_.Ids(); }
  DeviceState& State() { return state_; }

  // --- steps ------------------------------------------------------------------------------
  // Searches for the receiver: true when one is present (the IDs then tell
  // its mode). Registers the device notifications on the first call.
  bool Find();
  // Whether the receiver last matched was in its boot loader.
  bool InBootLoader() const { return hid_.Ids().pid == kBootModeProductId; }
  // A receiver (either mode) that is present but that this user may not
  // open: its path, or empty. Tells "no receiver" from "no access to it".
  std::u16string DeniedReceiver();
  // Asks the receiver just found its product code, and in application mode
  // its version.
  ProbeResult Probe();
  // The same for a receiver found by other means (a list of them): its
  // interface path and the IDs it was listed with.
  ProbeResult ProbeAt(std::u16string path, DevInfo ids);
  // The product code of the last probe's answer, supported or not (0 when
  // none came).
  uint16_t ProbedProductCode() const { return probed_product_; }
  // Application mode: tells the receiver to restart in its boot loader.
  bool SwitchToBootLoader();
  // Asks the listener for the file, reads and checks it for the receiver's
  // kind, and asks it to confirm the versions. Succeeded: `image`
  // holds the file to write.
  UpdateOutcome SelectFirmware(FileSource& files, UpdateListener& listener, uint16_t product_code,
                               FirmwareImage* image);
  // The file last chosen, and the header read from it (zero where the file
  // was too short to hold it).
  const std::u16string& FirmwarePath() const { return firmware_path_; }
  const FirmwareHeader& FileHeader() const { return header_; }
  // Boot mode: writes `image` (its header already accepted for this
  // receiver) and restarts the receiver on success.
  UpdateOutcome WriteFirmware(const FirmwareImage& image, UpdateListener& listener);

  // How the last update ended, and where.
  const UpdateFailure& LastFailure() const { return failure_; }
  // How many bytes of the region the bar counts as done.
  uint32_t BytesDone() const { return bytes_done_; }

  // How long the erase may take before the update gives up on it.
  uint32_t erase_wait_limit_ms = kBootEraseWaitLimitMs;

 private:
  UpdateOutcome Fail(UpdateOutcome outcome);
  UpdateOutcome Refuse(FileVerdict verdict);

  CHid hid_;
  DeviceState state_;
  UpdateFailure failure_;
  std::u16string firmware_path_;
  FirmwareHeader header_;
  uint32_t bytes_done_ = 0;
  uint16_t probed_product_ = 0;
  uint8_t block_buffer_[152] = {};
};
