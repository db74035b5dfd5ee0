// UpdateLifecycle: one receiver's cycle from found to back in application
// mode, around the session's steps: the search and probe, the confirmation,
// the switch, the wait for the boot loader (with the guard against the
// receiver still leaving), the write, the wait for the return and the
// version check. Written once for every front end: the dialogs feed it
// from their user-interface thread (and run its write on their worker),
// the command line from each receiver's thread.
//
// It is synchronous and owns no thread: its owner feeds it the device
// changes, the user's answers, the stop requests and the end of a wait
// (TimeUp), and hears what happened through its UpdateListener, the one
// the session's steps talk to as well. Which wait
// runs, how long it lasts and what a stop during it does are decided here
// (LifecycleWaits, WaitBound, Deadline); the owner only runs the wait.
//
// The rules it keeps, the same under every front end:
//   * One success rule: *written* (the CRC confirmed, the restart sent) is
//     not *back* (application mode, the version read); a receiver that does
//     not come back is its own end.
//   * One stop policy: a stop asked for before the switch touches nothing;
//     between the switch and the erase the receiver is left in its boot
//     loader (answered on its arrival there, or before the write); during
//     the write it stops after the current block.
//   * One updater per receiver: the receiver's lock is taken before the
//     update's first command to it and held until it is back or the update
//     has ended; a receiver held by another updater is not even probed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "firmware/firmware_image.h"
#include "firmware/receiver_session.h"
#include "firmware/update_result.h"
#include "platform/inhibitor.h"
#include "platform/update_lock.h"

enum class LifecyclePhase {
  Searching,     // waiting for the receiver, probing what arrives
  Ready,         // found and probed: waiting for the confirmation
  Switching,     // told to restart in its boot loader, not yet seen there
  InBootLoader,  // in its boot loader, the write not yet begun
  Writing,
  Returning,     // written and told to restart: waiting for its return
  Ended,
};

// What a look at the receiver found, for a view that shows it.
struct Sighting {
  bool found = false;        // a receiver is present
  bool probed = false;       // it was probed: `probe` holds the answer
  ProbeResult probe = ProbeResult::NotReceiver;
  bool busy = false;         // another updater holds it: not probed
  uint32_t holder_pid = 0;
  bool leaving = false;      // the receiver told to restart is still there
};

// How long each of the cycle's waits lasts.
struct LifecycleWaits {
  using Ms = std::chrono::milliseconds;
  Ms boot_loader{30000};         // after the switch, for the boot loader
  Ms return_after_write{15000};  // after the write, for application mode
  std::optional<Ms> search;      // for a receiver to probe; none: until stopped
  // A stop while the switch is awaited gives the receiver this long to
  // arrive in its boot loader, so that the end says where it is (answered
  // on its arrival, before the erase); zero: the stop ends the wait at once.
  Ms stop_arrival_grace{0};

  // A dialog waits for a receiver as long as it is open.
  static LifecycleWaits ForDialog() { return {}; }
  // A command line waits `wait` for each: the receiver, its boot loader,
  // its return.
  static LifecycleWaits ForCommandLine(std::chrono::seconds wait) {
    LifecycleWaits waits;
    waits.boot_loader = waits.return_after_write = wait;
    waits.search = wait;
    waits.stop_arrival_grace = Ms(500);
    return waits;
  }
};

struct LifecycleOptions {
  // Where the receivers' locks are kept; null: no lock.
  UpdateLocks* locks = nullptr;
  // The lock key (the port) of an interface path.
  std::function<std::string(const std::u16string& path)> lock_key_of;
  // Keeps the machine awake and up from the erase to the write's end; null:
  // nothing does.
  Inhibitor* inhibitor = nullptr;
  // Whose cycle it is, which settles every rule that differs between them.
  //  * OneUpdate (a command line, which goes on at once): a receiver found
  //    stays locked while it waits for the confirmation; one held by another
  //    updater ends the update; the cycle ends once.
  //  * Repeating (a dialog): a receiver is locked only once its update
  //    begins; the cycle begins again once one has ended, and a receiver
  //    that came back is ready again at once; one that comes back in
  //    application mode after its switch, or whose switch is asked again,
  //    starts over; the receiver switched is followed by its lock key (its
  //    port) through its boot loader and back: no other one is looked at,
  //    probed or switched meanwhile, and one seen waiting in its boot loader
  //    is kept for the update after this one (OtherWaiting).
  enum class Cycle { OneUpdate, Repeating } cycle = Cycle::OneUpdate;
  LifecycleWaits waits = LifecycleWaits::ForDialog();
  // The clock the deadlines are read from; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class UpdateLifecycle {
 public:
  UpdateLifecycle(ReceiverSession& session, UpdateListener& listener, LifecycleOptions options);
  ~UpdateLifecycle();
  UpdateLifecycle(const UpdateLifecycle&) = delete;
  UpdateLifecycle& operator=(const UpdateLifecycle&) = delete;

  // The file to write, known before the receiver (a command line): its
  // product is checked at the probe and its version at the return. Null (a
  // dialog, which asks for the file in the boot loader): neither.
  void SetImage(const FirmwareImage* image) { image_ = image; }
  // Asked at every safe point; true stops the update there.
  void SetStopRequest(std::function<bool()> stop) { stop_ = std::move(stop); }

  // One look at the receiver for a set of device changes (kChange* bits;
  // kChangeArrival for the first look): a search, and a probe where the
  // phase wants one.
  static constexpr uint32_t kChangeNodes = 1, kChangeArrival = 2, kChangeRemoval = 4;
  Sighting SearchAndProbe(uint32_t changes);
  // The kChange* bit of a device-change event as a window receives it; 0
  // for an event that changes nothing here.
  static uint32_t ChangeOf(uint32_t event);

  // The confirmation: the switch (or, for a receiver found in its boot
  // loader, OnInBootLoader at once). False when the update ended instead,
  // or when nothing awaits a confirmation. Repeating, a confirmation
  // while the switch is awaited, or once an update has ended, begins the
  // cycle anew: the receiver (the followed one, or the one waiting in its
  // boot loader) is probed again and switched or written.
  bool Proceed();
  // In the boot loader: the write of `image`, the stop policy around it,
  // its stages told to the listener. Returns the session's outcome.
  UpdateOutcome Write(const FirmwareImage& image);
  // The user declined, or the version rules refused: nothing touched.
  void Decline(bool refused);
  // Whether the owner's wait runs now, and which: the boot loader's
  // arrival after the switch, or the return after the write.
  bool AwaitingRestart() const {
    return phase_ == LifecyclePhase::Switching || phase_ == LifecyclePhase::Returning;
  }
  // How long the wait of this phase lasts from its start (an owner that
  // runs a timer from there); none: nothing bounds it, or nothing is
  // awaited.
  std::optional<std::chrono::milliseconds> WaitBound() const;
  // When the wait that runs now ends, on the options' clock (an owner that
  // waits for changes until then); none as for WaitBound.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const {
    return WaitBound() ? deadline_ : std::nullopt;
  }
  // The owner's wait ran out (its timer fired, or its clock passed
  // Deadline): ends the update as the phase says.
  void TimeUp();
  // Ends the update as `end` (a view's own reason to end it).
  void End(LifecycleEnd end);
  // The owner was asked to stop while it waits: ends the update as the
  // phase says where the receiver is; while the switch is awaited, with a
  // grace in the waits, at its arrival or at the shortened Deadline.
  void StopWaiting();

  LifecyclePhase Phase() const { return phase_; }
  LifecycleEnd Ending() const { return end_; }
  bool FoundInBootLoader() const { return found_in_boot_; }
  // The last lock not taken: who holds it, or why it cannot be taken.
  const UpdateLockAttempt& LockRefusal() const { return refusal_; }
  // Whether this update holds its receiver's lock now.
  bool HoldsLock() const { return lock_ != nullptr; }
  // The lock key of the receiver last found.
  std::string LockKey() const;
  // Whether a stop was asked for at a safe point (the owner's reason).
  bool StopWasAsked() const { return stop_asked_; }
  // Where the last update to end left the receiver, kept through a new
  // cycle: waiting in its boot loader (found there and left, stopped, a
  // write that failed after its erase, a restart into it), and whether
  // the update was cut short there (a stop, or a failure once the erase
  // had begun), so that it has to be run again.
  bool LeftInBootLoader() const { return left_in_boot_; }
  bool LeftCutShort() const { return left_cut_short_; }
  // Where the last update to end left the receiver, as last seen: after a
  // failure before the erase it is searched for again (a receiver replugged
  // meanwhile is back in application mode).
  ReceiverLeft Left() const { return left_; }
  // The code of the last update to end, kept through a new cycle.
  ResultCode EndCode() const;
  // Repeating: another receiver than the followed one was seen
  // waiting in its boot loader; it is neither probed nor switched.
  bool OtherWaiting() const { return !other_waiting_.empty(); }
  // Repeating: the receiver the next update takes waits in its boot
  // loader for the user's go-ahead, not written at once: the last update
  // left it there after its write, or it is the other receiver that waited
  // meanwhile (HandedOver).
  bool AwaitsClick() const {
    return awaits_click_ && (phase_ == LifecyclePhase::Searching ||
                             (phase_ == LifecyclePhase::Ready && found_in_boot_));
  }
  bool HandedOver() const { return awaits_click_ && handed_over_; }

 private:
  // A new cycle (a dialog's, once an update has ended).
  void Reset();
  // The receiver's lock, unless held already; false when another updater
  // holds it (OnBusy said so).
  bool TakeLock();
  void Advance(ProbeResult probe);
  bool StillThere();
  // The session's search, keeping what it saw of another receiver.
  bool Find();
  // Where the receiver stands now, by a new search.
  ReceiverLeft Search();
  bool ProductMatches() const;
  bool AskStop();
  std::chrono::steady_clock::time_point Now() const;
  bool Repeating() const { return options_.cycle == LifecycleOptions::Cycle::Repeating; }
  // The deadline of the wait the phase begins now.
  void BeginWait();
  // The receiver told to restart: `phase` awaits it, followed until the
  // device it left has gone.
  void AwaitRestart(LifecyclePhase phase);

  ReceiverSession& session_;
  UpdateListener& listener_;
  const LifecycleOptions options_;
  const FirmwareImage* image_ = nullptr;
  std::function<bool()> stop_;
  LifecyclePhase phase_ = LifecyclePhase::Searching;
  LifecycleEnd end_ = LifecycleEnd::None;
  bool found_in_boot_ = false;
  // Told to restart (switch, reset) and not yet seen gone.
  bool leaving_ = false;
  uint16_t leaving_pid_ = 0;  // the product ID it left with
  bool arrival_while_leaving_ = false;
  bool stop_asked_ = false;
  // A stop came while the switch was awaited: the wait's end is its end.
  bool stop_at_wait_end_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  uint32_t busy_pid_ = 0;  // the holder named by the last refusal
  bool left_in_boot_ = false;
  bool left_cut_short_ = false;
  ReceiverLeft left_ = ReceiverLeft::AsFound;
  // The file was refused for the zone and the receiver told to restart;
  // where it came back, once seen.
  bool zone_refused_ = false;
  ReceiverLeft returned_ = ReceiverLeft::NotKnown;
  UpdateLockHold lock_;
  UpdateLockAttempt refusal_;
  LifecycleEnd last_end_ = LifecycleEnd::None;
  // Repeating: the lock key the search is held to ("": none), and that
  // of another receiver seen in its boot loader meanwhile.
  std::string followed_;
  std::string other_waiting_;
  std::string seen_other_;  // in the search under way
  bool awaits_click_ = false;
  bool handed_over_ = false;
};
