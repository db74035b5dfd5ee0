#include "firmware/update_lifecycle.h"


UpdateLifecycle::UpdateLifecycle(ReceiverSession& session, UpdateListener& listener,
                                 LifecycleOptions options)
    : session_(session), listener_(listener), options_(std::move(options)) {
  if (!Repeating() || !options_.lock_key_of) return;
  session_.Hid().SetReceiverFilter([this](const std::u16string& path, const HidAttributes& ids) {
    if (followed_.empty()) return true;
    const std::string key = options_.lock_key_of(path);
    if (key == followed_) return true;
    if (!key.empty() && ids.product_id == kBootModeProductId) seen_other_ = key;
    return false;
  });
}

bool UpdateLifecycle::Find() {
  seen_other_.clear();
  const bool found = session_.Find();
  // A walk that found nothing saw every receiver: one that waited and is
  // not there any more waits no longer. One that found the followed one
  // may have stopped before the other.
  if (!found || !seen_other_.empty()) other_waiting_ = seen_other_;
  return found;
}

UpdateLifecycle::~UpdateLifecycle() {
  if (Repeating()) session_.Hid().SetReceiverFilter(nullptr);
}

ResultCode UpdateLifecycle::EndCode() const {
  return ResultCodeOf(last_end_, session_.LastFailure().outcome).value_or(ResultCode::Updated);
}

std::string UpdateLifecycle::LockKey() const {
  const std::u16string& path = const_cast<ReceiverSession&>(session_).Hid().DevicePath();
  return options_.lock_key_of ? options_.lock_key_of(path) : std::string();
}

std::chrono::steady_clock::time_point UpdateLifecycle::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::optional<std::chrono::milliseconds> UpdateLifecycle::WaitBound() const {
  switch (phase_) {
    case LifecyclePhase::Searching:
    case LifecyclePhase::Ready: return options_.waits.search;
    case LifecyclePhase::Switching: return options_.waits.boot_loader;
    case LifecyclePhase::Returning: return options_.waits.return_after_write;
    default: return std::nullopt;
  }
}

void UpdateLifecycle::BeginWait() {
  stop_at_wait_end_ = false;
  const std::optional<std::chrono::milliseconds> bound = WaitBound();
  deadline_.reset();
  if (bound) deadline_ = Now() + *bound;
}

void UpdateLifecycle::AwaitRestart(LifecyclePhase phase) {
  phase_ = phase;
  BeginWait();
  leaving_ = true;
  leaving_pid_ = session_.Ids().pid;
}

bool UpdateLifecycle::AskStop() {
  if (stop_asked_) return true;
  if (stop_ && stop_()) stop_asked_ = true;
  return stop_asked_;
}

uint32_t UpdateLifecycle::ChangeOf(uint32_t event) {
  switch (event & 0xFFFF) {
    case kDeviceNodesChanged: return kChangeNodes;
    case kDeviceArrival: return kChangeArrival;
    case kDeviceRemoveComplete: return kChangeRemoval;
    default: return 0;
  }
}

bool UpdateLifecycle::ProductMatches() const {
  return image_ == nullptr || image_->IsFor(ProductCodeForKind(session_.Kind()));
}

bool UpdateLifecycle::StillThere() {
  // The channels are still those of the device told to restart; the system
  // stops answering on them once it has gone, even when a device comes back
  // under the same path. Where a system answers on a departed device's
  // handle all the same, a receiver found in another mode than the one it
  // left in has come back.
  HidAttributes attributes;
  CHid& hid = session_.Hid();
  if (!hid.Platform().GetAttributes(hid.WriteHandle(), &attributes)) return false;
  return !Find() || session_.Ids().pid == leaving_pid_;
}

ReceiverLeft UpdateLifecycle::Search() {
  if (!Find()) return ReceiverLeft::NotKnown;
  return session_.InBootLoader() ? ReceiverLeft::BootLoader : ReceiverLeft::Application;
}

bool UpdateLifecycle::TakeLock() {
  if (lock_ != nullptr || options_.locks == nullptr) return true;
  UpdateLockAttempt attempt = options_.locks->TryLock(LockKey());
  if (attempt.hold == nullptr) {
    // Busy or refused alike: a lock not taken is never counted as granted.
    busy_pid_ = attempt.holder_pid;
    refusal_ = attempt;
    if (!attempt.problem.empty()) listener_.OnLockProblem(attempt.problem);
    listener_.OnBusy(attempt.holder_pid);
    return false;
  }
  lock_ = attempt.hold;
  if (!attempt.problem.empty()) listener_.OnLockProblem(attempt.problem);
  return true;
}

Sighting UpdateLifecycle::SearchAndProbe(uint32_t changes) {
  Sighting seen;
  // The worker owns the receiver from the boot loader to the end of the
  // write; an ended update looks at nothing until its owner begins anew.
  if (phase_ == LifecyclePhase::InBootLoader || phase_ == LifecyclePhase::Writing ||
      phase_ == LifecyclePhase::Ended) {
    return seen;
  }
  // The search's wait begins with its first look.
  if (phase_ == LifecyclePhase::Searching && !deadline_ && options_.waits.search) BeginWait();
  // A change may be another receiver's: while this one has not yet left for
  // its restart (after the switch or the reset), probing it would ask it in
  // its old mode and take that for the new one. An arrival seen meanwhile
  // may be its own in the new mode, come before the old device's removal:
  // it is kept, and what stands on the port is probed once the old device
  // has gone.
  if (leaving_) {
    if (StillThere()) {
      if ((changes & kChangeArrival) != 0) arrival_while_leaving_ = true;
      seen.found = true;
      seen.leaving = true;
      return seen;
    }
    leaving_ = false;
    if (arrival_while_leaving_) changes |= kChangeArrival;
    arrival_while_leaving_ = false;
  }
  seen.found = Find();
  // The receiver handed over has gone: the search is held to its port no
  // longer, and what stands there now is probed.
  if (!seen.found && handed_over_ && awaits_click_ && phase_ == LifecyclePhase::Searching) {
    followed_.clear();
    handed_over_ = awaits_click_ = false;
    seen.found = Find();
    changes |= kChangeArrival;
  }
  if (!seen.found || (changes & kChangeArrival) == 0) return seen;

  // Nobody else may be talking to it: a receiver another updater holds is
  // not even probed.
  const bool searching = phase_ == LifecyclePhase::Searching || phase_ == LifecyclePhase::Ready;
  if (searching && !TakeLock()) {
    seen.busy = true;
    seen.holder_pid = busy_pid_;
    if (!Repeating()) End(LifecycleEnd::Busy);
    return seen;
  }
  seen.probed = true;
  seen.probe = session_.Probe();
  Advance(seen.probe);
  // A dialog keeps the lock only while an update runs.
  if (Repeating() && (phase_ == LifecyclePhase::Searching ||
                      (phase_ == LifecyclePhase::Ready && !found_in_boot_))) {
    lock_.reset();
  }
  return seen;
}

void UpdateLifecycle::Advance(ProbeResult probe) {
  const bool app = probe == ProbeResult::AppReady;
  const bool boot = probe == ProbeResult::BootReady;
  switch (phase_) {
    case LifecyclePhase::Searching:
    case LifecyclePhase::Ready:
      if (app || boot) {
        found_in_boot_ = boot;
        // Leaving the receiver in its boot loader for a file it would
        // refuse helps nobody: settled before the switch.
        if (!ProductMatches()) {
          End(LifecycleEnd::OtherProduct);
          return;
        }
        phase_ = LifecyclePhase::Ready;
        listener_.OnReady(found_in_boot_);
      } else {
        phase_ = LifecyclePhase::Searching;
      }
      return;
    case LifecyclePhase::Switching:
      // Back in application mode: the switch was not taken. A dialog
      // offers its button again; a command line waits on to its end.
      if (app && Repeating()) {
        phase_ = LifecyclePhase::Ready;
        listener_.OnReady(false);
        return;
      }
      if (!boot) return;
      if (!ProductMatches()) {
        End(LifecycleEnd::OtherProduct);
        return;
      }
      // The first safe point after the switch: nothing erased yet.
      if (AskStop()) {
        End(LifecycleEnd::StoppedInBootLoader);
        return;
      }
      phase_ = LifecyclePhase::InBootLoader;
      listener_.OnInBootLoader();
      return;
    case LifecyclePhase::Returning:
      if (zone_refused_ && (app || boot)) {
        returned_ = app ? ReceiverLeft::Application : ReceiverLeft::BootLoader;
        if (app) listener_.OnBack(session_.AppVersion());
        End(LifecycleEnd::ZoneRefused);
        return;
      }
      if (app) {
        const uint32_t version = session_.AppVersion();
        listener_.OnBack(version);
        // The confirmation promised the file's version: a receiver that
        // runs another one did not take the image.
        const bool expected =
            image_ == nullptr || version == image_->Version().ReportedWord();
        End(expected ? LifecycleEnd::Back : LifecycleEnd::WrongVersion);
      } else if (boot) {
        End(LifecycleEnd::RestartedInBootLoader);
      }
      return;
    default: return;
  }
}

bool UpdateLifecycle::Proceed() {
  // The switch asked again: a receiver that ignored the first one (or has
  // not left yet) is probed anew and, found in application mode, switched
  // again.
  const bool anew = phase_ == LifecyclePhase::Switching || phase_ == LifecyclePhase::Searching;
  if (anew && Repeating()) {
    awaits_click_ = false;
    leaving_ = false;
    arrival_while_leaving_ = false;
    phase_ = LifecyclePhase::Searching;
    SearchAndProbe(kChangeArrival);
  }
  if (phase_ != LifecyclePhase::Ready) return false;
  if (!TakeLock()) {
    End(LifecycleEnd::Busy);
    return false;
  }
  if (AskStop()) {
    End(LifecycleEnd::StoppedUntouched);
    return false;
  }
  awaits_click_ = false;
  if (Repeating()) followed_ = LockKey();
  if (found_in_boot_) {
    phase_ = LifecyclePhase::InBootLoader;
    listener_.OnInBootLoader();
    return true;
  }
  AwaitRestart(LifecyclePhase::Switching);
  listener_.OnSwitching();
  session_.SwitchToBootLoader();
  return true;
}

UpdateOutcome UpdateLifecycle::Write(const FirmwareImage& image) {
  if (phase_ != LifecyclePhase::InBootLoader) return UpdateOutcome::NotRun;
  // Nothing is erased for an update already asked to stop.
  if (AskStop()) {
    End(LifecycleEnd::StoppedInBootLoader);
    return UpdateOutcome::Stopped;
  }
  phase_ = LifecyclePhase::Writing;
  const UpdateOutcome outcome = [&] {
    InhibitorHold awake(options_.inhibitor);
    return session_.WriteFirmware(image, listener_);
  }();
  if (outcome == UpdateOutcome::Succeeded) {
    AwaitRestart(LifecyclePhase::Returning);
    listener_.OnWritten();
  } else if (session_.LastFailure().restarted) {
    // Refused for the zone it told: the session has told it to restart.
    zone_refused_ = true;
    returned_ = ReceiverLeft::NotKnown;
    AwaitRestart(LifecyclePhase::Returning);
    listener_.OnRestartUnwritten();
  } else {
    // A stop answered before the erase (no block counted) costs nothing
    // but the restart.
    const bool before_erase = session_.LastFailure().blocks == 0;
    End(outcome != UpdateOutcome::Stopped ? LifecycleEnd::WriteFailed
        : before_erase                    ? LifecycleEnd::StoppedInBootLoader
                                          : LifecycleEnd::Stopped);
  }
  return outcome;
}

void UpdateLifecycle::Decline(bool refused) {
  End(refused ? LifecycleEnd::Refused : LifecycleEnd::Declined);
}

void UpdateLifecycle::TimeUp() {
  if (stop_at_wait_end_) {
    StopWaiting();
    return;
  }
  // A receiver that did not restart within the wait is no longer awaited:
  // the next look probes what stands there.
  if (AwaitingRestart()) {
    leaving_ = false;
    arrival_while_leaving_ = false;
  }
  switch (phase_) {
    case LifecyclePhase::Searching:
    case LifecyclePhase::Ready:
      End(session_.Ids().vid == kReceiverVendorId ? LifecycleEnd::NoAnswer
                                                   : LifecycleEnd::NotFound);
      return;
    case LifecyclePhase::Switching: End(LifecycleEnd::NoBootLoader); return;
    case LifecyclePhase::Returning:
      End(zone_refused_ ? LifecycleEnd::ZoneRefused : LifecycleEnd::NotBack);
      return;
    default: return;
  }
}

void UpdateLifecycle::StopWaiting() {
  stop_asked_ = true;
  if (phase_ == LifecyclePhase::Switching && !stop_at_wait_end_ &&
      options_.waits.stop_arrival_grace.count() > 0) {
    stop_at_wait_end_ = true;
    const auto grace_end = Now() + options_.waits.stop_arrival_grace;
    if (!deadline_ || grace_end < *deadline_) deadline_ = grace_end;
    return;
  }
  stop_at_wait_end_ = false;
  switch (phase_) {
    case LifecyclePhase::Searching: End(LifecycleEnd::StoppedUntouched); return;
    // Found in its boot loader, it stays there.
    case LifecyclePhase::Ready:
      End(found_in_boot_ ? LifecycleEnd::StoppedInBootLoader : LifecycleEnd::StoppedUntouched);
      return;
    case LifecyclePhase::Switching:
    case LifecyclePhase::InBootLoader: End(LifecycleEnd::StoppedInBootLoader); return;
    case LifecyclePhase::Returning:
      End(zone_refused_ ? LifecycleEnd::ZoneRefused : LifecycleEnd::StoppedReturning);
      return;
    default: return;
  }
}

void UpdateLifecycle::End(LifecycleEnd end) {
  if (phase_ == LifecyclePhase::Ended) return;
  // Where it leaves the receiver, decided here once for every view.
  switch (end) {
    case LifecycleEnd::RestartedInBootLoader:
      left_in_boot_ = true;
      left_cut_short_ = false;
      break;
    case LifecycleEnd::StoppedInBootLoader:
    case LifecycleEnd::Stopped:
      left_in_boot_ = left_cut_short_ = true;
      break;
    case LifecycleEnd::WriteFailed:
      left_cut_short_ = OutcomeAfterErase(session_.LastFailure().outcome);
      // Nothing erased: it may have been replugged since the switch.
      left_ = left_cut_short_ ? ReceiverLeft::BootLoader : Search();
      left_in_boot_ = left_ == ReceiverLeft::BootLoader;
      break;
    case LifecycleEnd::ZoneRefused:
      left_ = returned_;
      left_in_boot_ = left_ == ReceiverLeft::BootLoader;
      left_cut_short_ = false;
      break;
    case LifecycleEnd::Declined:
    case LifecycleEnd::Refused:
    case LifecycleEnd::OtherProduct:
      // Found there, switched there, or its file declined or refused there
      // (a dry run's receiver in its boot loader stays in it).
      left_in_boot_ = found_in_boot_ || phase_ == LifecyclePhase::Switching ||
                      phase_ == LifecyclePhase::InBootLoader;
      left_cut_short_ = false;
      break;
    default:
      left_in_boot_ = left_cut_short_ = false;
      break;
  }
  if (end != LifecycleEnd::WriteFailed && end != LifecycleEnd::ZoneRefused) {
    left_ = left_in_boot_ ? ReceiverLeft::BootLoader : ReceiverLeft::AsFound;
  }
  zone_refused_ = false;
  end_ = last_end_ = end;
  phase_ = LifecyclePhase::Ended;
  deadline_.reset();
  stop_at_wait_end_ = false;
  lock_.reset();
  listener_.OnEnded(end);
  if (!Repeating()) return;
  const bool back = end == LifecycleEnd::Back || end == LifecycleEnd::WrongVersion ||
                    (end == LifecycleEnd::ZoneRefused && left_ == ReceiverLeft::Application);
  Reset();
  // Left in its boot loader after its write, the receiver waits for a
  // click; so does another that waited meanwhile, once this one is done
  // with: the update after this one takes it. A receiver cut short in its
  // boot loader, or not seen back, is followed no longer.
  awaits_click_ = end == LifecycleEnd::RestartedInBootLoader || end == LifecycleEnd::NotBack;
  handed_over_ = false;
  if (!other_waiting_.empty() && !left_in_boot_ && end != LifecycleEnd::NotBack) {
    followed_ = other_waiting_;
    awaits_click_ = handed_over_ = true;
    other_waiting_.clear();
    return;
  }
  followed_.clear();
  other_waiting_.clear();
  if (back) {
    phase_ = LifecyclePhase::Ready;
    listener_.OnReady(false);
  }
}

void UpdateLifecycle::Reset() {
  phase_ = LifecyclePhase::Searching;
  end_ = LifecycleEnd::None;
  found_in_boot_ = false;
  stop_asked_ = false;
  stop_at_wait_end_ = false;
  deadline_.reset();
  // A receiver told to restart is still followed through its restart.
  lock_.reset();
}
