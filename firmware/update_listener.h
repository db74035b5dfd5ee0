// UpdateListener: all a front end hears of one receiver's update, and the
// questions it answers. The cycle (UpdateLifecycle) and the session's steps
// (ReceiverSession) talk to the one listener its owner gave; the owner
// renders what it is told (the dialog's controls and boxes, the command
// line's rows). Every call has a default, so a front end writes only what
// it shows: one that knows its file before the receiver (the command line)
// leaves the file questions alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The stages a write passes through, in order.
enum class UpdateStage {
  Preparing,   // a file was chosen and confirmed; the receiver is opened
  ZoneQuery,
  Erasing,
  Writing,     // progress follows
  Finishing,
  CrcCheck,
  Restarting,  // the CRC matched; the receiver is told to restart
};

// How an update ended.
enum class LifecycleEnd {
  None,                   // not ended
  Back,                   // back in application mode with the file's version
  NotBack,                // written, but not back within the wait
  WrongVersion,           // back, but with another version than the file's
  RestartedInBootLoader,  // after the write it came back in its boot loader
  NotFound,               // no receiver within the wait
  NoAnswer,               // a receiver that does not answer, or another model
  OtherProduct,           // a receiver of another product than the file's
  Busy,                   // another updater holds the receiver
  Declined,               // the user said no; nothing touched
  Refused,                // the version rules said no; nothing touched
  StoppedUntouched,       // a stop before the switch
  StoppedInBootLoader,    // a stop between the switch and the erase
  Stopped,                // a stop during the write, after a block
  StoppedReturning,       // a stop while the written receiver restarts
  NoBootLoader,           // switched, but never seen in its boot loader
  WriteFailed,            // the write failed (the session's failure says where)
  ZoneRefused,            // the file cannot be written from the zone the receiver told:
                          // nothing erased, the receiver told to restart
};

class UpdateListener {
 public:
  virtual ~UpdateListener() = default;

  // --- the cycle ------------------------------------------------------------------------
  // Found and probed, ready to be confirmed (in either mode).
  virtual void OnReady(bool in_boot_loader) { (void)in_boot_loader; }
  // The receiver is told to restart in its boot loader now (after the last
  // stop check before it).
  virtual void OnSwitching() {}
  // After the switch, the receiver waits in its boot loader: its owner
  // writes it (Write) or first asks for the file.
  virtual void OnInBootLoader() {}
  // The CRC matched and the receiver was told to restart: its return is
  // awaited.
  virtual void OnWritten() {}
  // Its file refused for its zone, the receiver was told to restart
  // unwritten: its return is awaited as after a write.
  virtual void OnRestartUnwritten() {}
  // Back in application mode with `version`.
  virtual void OnBack(uint32_t version) { (void)version; }
  // Another updater holds the receiver, or its lock cannot be taken at all
  // (OnLockProblem said why first): either way nothing touches it.
  virtual void OnBusy(uint32_t holder_pid) { (void)holder_pid; }
  // What stands in the lock's way (`problem`): before OnBusy when it is
  // refused; alone, with the lock held, when the update goes on unlocked
  // as its owner asked.
  virtual void OnLockProblem(const std::string& problem) { (void)problem; }
  virtual void OnEnded(LifecycleEnd end) { (void)end; }

  // --- the file, asked in the boot loader (a dialog) ------------------------------------
  // The firmware file to write; nullopt when the user chose none.
  virtual std::optional<std::u16string> ChooseFile() { return std::nullopt; }
  // Whether to write the file's version over the receiver's
  // (`device_version`, VERSION_NONE when it is not known).
  virtual bool ConfirmVersions(uint32_t file_version, uint32_t device_version) {
    (void)file_version;
    (void)device_version;
    return false;
  }
  // A fixed text about the file that ends the update, where the dialog
  // shows one.
  virtual void ShowFileProblem(const char16_t* text) { (void)text; }

  // --- the write ------------------------------------------------------------------------
  virtual void OnStage(UpdateStage stage) { (void)stage; }
  // The bar's position, 0 to 100, once per block while writing.
  virtual void OnProgress(int position) { (void)position; }
  // The receiver confirmed the image and was told to restart (the write's
  // last step, before OnWritten).
  virtual void OnSucceeded() {}
  // Asked after the erase and after each block: true ends the write there
  // (Stopped), with the receiver left in its boot loader.
  virtual bool StopRequested() { return false; }
};
